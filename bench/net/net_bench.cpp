// net_bench [seconds [host]]: HTTPS GETs (a new connection each) and TLS handshakes
// per second, ours against `openssl s_time -new` on one `openssl s_server
// -www` with a test-CA certificate. The s_time rate is its connection count
// over the wall time we measure (its own "real seconds" is rounded).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/http_client.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_client.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vpntolvek;
namespace asio = boost::asio;
using Seconds = std::chrono::duration<double>;

// The listener lives only inside this coroutine, so the port number outlasts it and can be given
// to the openssl server. A failed bind gives 0.
asio::awaitable<std::uint16_t> free_port() {
  auto listener = co_await net::TcpListener::bind("127.0.0.1");
  co_return listener ? listener->port() : 0;
}

// Returns the number of completed requests, or -1 at the first failure. The time is checked only
// between requests, so the last one may run past the end; main therefore divides by the time it
// measured and not by the length asked for. The client is passed by pointer and must outlive the
// coroutine.
asio::awaitable<long> https_gets(const net::HttpClient* client, std::string url, Seconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  long count = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto reply = co_await client->fetch(net::HttpRequest("GET", url::Url::parse(url).value()), 1 << 20);
    if (!reply) {
      std::fprintf(stderr, "GET failed: %s\n", reply.error().diagnostic().c_str());
      co_return -1;
    }
    ++count;
  }
  co_return count;
}

asio::awaitable<long> handshakes(const net::TlsClientContext* context, std::string host, std::uint16_t port,
                                 Seconds length) {
  const auto& clock = async::real_clock();
  const auto end = std::chrono::steady_clock::now() + length;
  long count = 0;
  while (std::chrono::steady_clock::now() < end) {
    // One deadline covers both the TCP connect and the handshake: if connecting takes 2 s, 3 s are
    // left for TLS. It is set anew for each connection.
    auto deadline = clock.steady_now() + 5s;
    auto tcp = co_await net::connect_tcp(host, port, {}, clock, deadline);
    if (!tcp) co_return -1;
    auto tls = co_await net::tls_handshake(std::move(*tcp), *context, host, clock, deadline);
    if (!tls) {
      std::fprintf(stderr, "handshake failed: %s\n", tls.error().diagnostic().c_str());
      co_return -1;
    }
    // The connection is closed before the next one is opened, so this loop holds at most one at a
    // time, and only a finished handshake is counted.
    tls->close();
    ++count;
  }
  co_return count;
}

// Runs s_time and returns connections per wall second.
double s_time_rate(const std::string& host, std::uint16_t port, const std::string& ca, bool www, int seconds) {
  std::vector<std::string> args{"s_time", "-connect", host + ":" + std::to_string(port), "-new",
                                "-CAfile", ca, "-time", std::to_string(seconds)};
  // With -www s_time also fetches the page, which matches https_gets; without it only the
  // handshake is done, which matches handshakes.
  if (www) args.insert(args.end(), {"-www", "/"});
  auto start = std::chrono::steady_clock::now();
  auto out = platform::testing::run_program("/usr/bin/openssl", args, std::nullopt, {}, 120s);
  double wall = Seconds(std::chrono::steady_clock::now() - start).count();
  std::smatch m;
  // s_time prints two lines with a count, and the "s" right after the number picks the one like
  // "4000 connections in 1.52s", not the one in "real seconds". Only the count is used: 4000 over
  // 5 s of wall time gives 800 per second.
  std::regex re(R"((\d+) connections in [0-9.]+s)");
  if (!std::regex_search(out.out, m, re)) {
    std::fprintf(stderr, "s_time gave no count:\n%s%s\n", out.out.c_str(), out.err.c_str());
    return 0;
  }
  return std::stod(m[1]) / wall;
}

// A ratio above 1 means ours is faster. A rate of 0, which s_time_rate gives when it finds no
// count, prints as ratio 0 instead of dividing by zero.
void report(const char* what, double ours, double theirs) {
  std::printf("%-34s ours %8.1f/s   openssl s_time %8.1f/s   ratio %.2f\n", what, ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // The host the clients name: "localhost" (resolved, SNI) or "127.0.0.1".
  std::string host = argc > 2 ? argv[2] : "localhost";
  platform::testing::TempDir dir("vt-net-bench");
  auto ca = testing::TestCa::open(dir.path()).value();
  auto cert = ca.issue("server", testing::TestCa::loopback()).value();
  ::setenv("SSL_CERT_FILE", ca.root_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");

  async::Runtime runtime(async::RuntimeOptions::dedicated());
  auto port = runtime.block_on(free_port()).value();
  // The server stops after the -naccept number of connections, and all rounds of both sides draw
  // on it. With the default 5 s there are 3 rounds of 4 parts, 60 s in all, so the limit holds up
  // to about 16,600 connections per second.
  platform::testing::BackgroundProgram server(
      "/usr/bin/openssl", std::vector<std::string>{"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                           "1000000", "-cert", cert.cert.string(), "-key", cert.key.string()});
  // Wait until it accepts.
  const auto& clock = async::real_clock();
  for (int i = 0; i < 200; ++i) {
    auto probe = runtime.block_on(net::connect_tcp("127.0.0.1", port, {}, clock, clock.steady_now() + 1s)).value();
    if (probe) break;
    std::this_thread::sleep_for(20ms);
  }

  // Neither the client nor the context is handed a CA file, so SSL_CERT_FILE has to be set before
  // they are made.
  auto client = net::HttpClient::create({}, async::real_clock()).value();
  auto context = net::TlsClientContext::create().value();
  const Seconds length(seconds);

  // Rounds alternate ours and theirs, so that a busy machine weighs on both alike.
  const int rounds = 3;
  const std::string url = "https://" + host + ":" + std::to_string(port) + "/";
  double gets = 0, gets_time = 0, shakes = 0, shakes_time = 0, www_rate = 0, new_rate = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    long n = runtime.block_on(https_gets(&client, url, length)).value();
    gets_time += Seconds(std::chrono::steady_clock::now() - t0).count();
    if (n < 0) return 1;
    gets += static_cast<double>(n);
    // Dividing each rate by the number of rounds adds up to their mean: 900, 1000 and 1100 give
    // 1000. Our own side sums counts and times instead and divides once at the end.
    www_rate += s_time_rate(host, port, ca.root_file().string(), true, seconds) / rounds;
    t0 = std::chrono::steady_clock::now();
    n = runtime.block_on(handshakes(&context, host, port, length)).value();
    shakes_time += Seconds(std::chrono::steady_clock::now() - t0).count();
    // A negative count means a failed connection, and the run ends here without printing a report.
    if (n < 0) return 1;
    shakes += static_cast<double>(n);
    new_rate += s_time_rate(host, port, ca.root_file().string(), false, seconds) / rounds;
  }
  report("HTTPS GET, new connection each", gets / gets_time, www_rate);
  report("TLS handshakes", shakes / shakes_time, new_rate);
  return 0;

}
