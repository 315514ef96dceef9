// bench_tunnel_handshake [count]: `count` (200) sequential tunnel handshakes
// (TCP, TLS with a test-CA certificate, WebSocket upgrade, client_hello,
// server_welcome) against tests/peers/ws_check.py --tunnel, the server an
// independent implementation. Prints p50/p99/max, and as the baseline
// `openssl s_time -new` (TCP + TLS only) on the same port: its mean time per
// connection and the ratio of our p99 to it. Target: p99 <= 10 ms.
// Arguments: [count [wss [system-roots]]]; the agent refuses plain ws.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <vector>

#include "bench_support.hpp"
#include "test_ca.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tls_client.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace {

using namespace vpntolvek;
using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

// Opens sessions strictly one after another. Each session is destroyed at the end of its
// iteration, after its time was stored, so neither teardown nor a second open session weighs on a
// sample.
boost::asio::awaitable<std::vector<double>> handshakes(std::string url, int count, tunnel::TransportStatus status,
                                                       tunnel::DralvexObservationReceiver observations,
                                                       tunnel::ShutdownReceiver shutdown) {
  const async::Clock& clock = async::real_clock();
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto inputs = bench::connector_inputs(url, status, observations, &clock);
    auto grant = bench::standard_grant();
    // Inputs and grant are built before the clock starts, which keeps their cost out of the
    // sample.
    auto t0 = std::chrono::steady_clock::now();
    auto attempt = tunnel::open_tunnel_session(std::move(inputs), std::move(grant), shutdown);
    auto session = co_await std::move(attempt);
    // Stored before the result is checked, so an attempt that fails still leaves its time as the
    // last entry.
    times.push_back(Millis(std::chrono::steady_clock::now() - t0).count());
    if (!session) {
      std::fprintf(stderr, "handshake %d failed: %s\n", i, tunnel::diagnostic(session.error()).c_str());
      break;
    }
  }
  co_return times;
}

// Mean milliseconds per connection as seen from outside: the wall time of the whole openssl
// process divided by the connections it reports. With 5000 ms and 2500 connections the result is
// 2.0. Zero means no count was found, and main then prints a ratio of 0 instead of dividing.
double s_time_ms_per_connection(std::uint16_t port, const std::string& ca, int seconds) {
  std::vector<std::string> args{"s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new",
                                "-CAfile", ca, "-time", std::to_string(seconds)};
  auto start = std::chrono::steady_clock::now();
  auto out = platform::testing::run_program("/usr/bin/openssl", args, std::nullopt, {}, 120s);
  double wall = Millis(std::chrono::steady_clock::now() - start).count();
  std::smatch m;
  // s_time prints two counts. This pattern needs the "s" right after the number, so it takes the
  // first line, whose seconds are CPU time; that is why only the count is used and the time is
  // measured here.
  std::regex re(R"((\d+) connections in [0-9.]+s)");
  if (!std::regex_search(out.out, m, re)) {
    std::fprintf(stderr, "s_time gave no count:\n%s%s\n", out.out.c_str(), out.err.c_str());
    return 0;
  }
  return wall / std::stod(m[1]);
}

// The vector is taken by value so that sorting leaves the caller's order alone. It must not be
// empty, because size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Rounds to the nearest zero-based rank. For 200 samples, p99 gives 0.99 * 199 + 0.5 = 197.51,
  // so index 197, and p50 gives index 100.
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  if (argc > 2 && std::string(argv[2]) != "wss") {
    std::fprintf(stderr, "only wss: the agent refuses a plain ws tunnel URL\n");
    return 2;
  }
  platform::testing::TempDir dir("vt-bench-tunnel");
  auto ca = vpntolvek::testing::TestCa::open(dir.path()).value();
  auto cert = ca.issue("tunnel", vpntolvek::testing::TestCa::loopback()).value();
  // Trust exactly the test CA. With SSL_CERT_DIR naming the system store
  // every attempt also loads that whole directory (see the report).
  ::setenv("SSL_CERT_FILE", ca.root_file().string().c_str(), 1);
  // With "system-roots" an inherited SSL_CERT_DIR stays in place, so the cost of loading that
  // directory shows up in the handshake times.
  if (!(argc > 3 && std::string(argv[3]) == "system-roots")) ::unsetenv("SSL_CERT_DIR");
  std::vector<std::string> peer_args{VT_PEERS_DIR + "/ws_check.py", "--tunnel", "--quiet",
                                     "--cert", cert.cert.string(), "--key", cert.key.string()};
  platform::testing::BackgroundProgram peer(VT_PYTHON, peer_args);
  // The peer's first output line is its port; waiting for it also keeps the first attempt from
  // starting before the peer has reported in.
  auto port_line = peer.read_line();
  if (!port_line) {
    std::fprintf(stderr, "the peer did not start\n");
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_line));
  async::Runtime runtime;
  auto status = tunnel::TransportStatus::create(dir.path(), async::real_clock(), "bench");
  // Nothing is sent on either watch. The senders stay in scope during the run, so the sessions see
  // an empty slot and no shutdown request.
  auto [slot_tx, slot_rx] = async::Watch<tunnel::DralvexSlotValue>::create(std::nullopt);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  const std::string url = "wss://localhost:" + std::to_string(port) + "/tunnel";
  auto times = runtime.block_on(handshakes(url, count, status,
                                           slot_rx, stop_rx))
                   .value();
  // Empty only when count is zero or negative, which includes a non-numeric argument that atoi
  // turns into 0. The percentiles and max_element below need at least one sample.
  if (times.empty()) return 1;
  const double p50 = percentile(times, 0.50), p99 = percentile(times, 0.99);
  const double max = *std::max_element(times.begin(), times.end());
  // Runs after the agent's handshakes are done, so the two loads do not compete for the same peer.
  const double baseline = s_time_ms_per_connection(port, ca.root_file().string(), 5);
  std::printf("tunnel handshakes: %zu   p50 %.2f ms   p99 %.2f ms   max %.2f ms   (target p99 <= 10 ms)\n",
              times.size(), p50, p99, max);
  std::printf("openssl s_time -new (TCP+TLS only): %.2f ms per connection   ratio p99/s_time %.2f\n", baseline,
              baseline > 0 ? p99 / baseline : 0.0);
  (void)slot_tx;
  (void)stop_tx;
  return 0;
}
