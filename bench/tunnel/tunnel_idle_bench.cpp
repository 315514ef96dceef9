// bench_tunnel_idle [seconds]: voluntary context switches of all the agent's
// threads while one tunnel session sits idle (no streams) for `seconds`
// (60) at heartbeat 10 s, against tests/peers/ws_check.py --tunnel, which
// pings at the heartbeat from its own process. The cost of one heartbeat
// comes from a third of that time at heartbeat 1 s. Target: idle count - 6 x
// per-ping <= 60. Also the signed-out figure: the transport supervisor alone,
// asking for access every 250 ms and told "not authenticated".

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_support.hpp"
#include "test_ca.hpp"
#include "tunnel/transport_supervisor.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace {

using namespace vpntolvek;
using namespace std::chrono_literals;

// Owns the session in the coroutine frame, so it stays alive until run() ends even though the
// spawning function has moved its pointer away.
boost::asio::awaitable<tunnel::SessionEnd> run_for(std::unique_ptr<tunnel::RunningSession> session) {
  auto end = co_await session->run();
  co_return end;
}

// Both fields stay zero when a phase could not be set up; main then takes the per-ping cost as 0
// rather than dividing by zero.
struct Phase {
  std::uint64_t switches = 0;
  std::uint64_t heartbeats = 0;
};

// One session against a peer that pings every `heartbeat_ms`, for `seconds`.
Phase idle_session(async::Runtime& runtime, const std::filesystem::path& dir, int heartbeat_ms, int seconds) {
  // Declared before the peer and the session, so it is destroyed after them and the certificate,
  // key and root file exist for the whole phase. Each call makes its own CA and points
  // SSL_CERT_FILE at it again.
  platform::testing::TempDir ca_dir("vt-bench-idle-ca");
  auto ca = vpntolvek::testing::TestCa::open(ca_dir.path());
  if (!ca) return {};
  auto cert = ca->issue("tunnel", vpntolvek::testing::TestCa::loopback());
  if (!cert) return {};
  ::setenv("SSL_CERT_FILE", ca->root_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  platform::testing::BackgroundProgram peer(
      VT_PYTHON, {VT_PEERS_DIR + "/ws_check.py", "--tunnel", "--quiet", "--ping-ms", std::to_string(heartbeat_ms),
                  "--cert", cert->cert.string(), "--key", cert->key.string()});
  auto port = peer.read_line();
  if (!port) return {};
  const async::Clock& clock = async::real_clock();
  auto status = tunnel::TransportStatus::create(dir, clock, "bench");
  auto [slot_tx, slot_rx] = async::Watch<tunnel::DralvexSlotValue>::create(std::nullopt);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto inputs = bench::connector_inputs("wss://127.0.0.1:" + *port + "/tunnel", status, slot_rx, &clock);
  auto session = runtime.block_on(tunnel::open_tunnel_session(std::move(inputs), bench::standard_grant(), stop_rx)).value();
  if (!session) {
    std::fprintf(stderr, "no session: %s\n", tunnel::diagnostic(session.error()).c_str());
    return {};
  }
  // The session has to run as a task of its own, since this thread spends the measured time
  // asleep.
  auto task = runtime.spawn(run_for(std::move(*session)));
  std::this_thread::sleep_for(200ms);  // settled after the handshake
  // The counters are cumulative, so only the difference of the two readings counts. The sum covers
  // every thread of this process, this one included, so its own sleep adds a little; the peer's
  // switches stay out because it is another process.
  const auto before = bench::thread_status_sum("voluntary_ctxt_switches");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = bench::thread_status_sum("voluntary_ctxt_switches");
  // Sent after the second reading, so the work of shutting down is not charged to the idle time.
  // The heartbeat count arrives with the session's end value and is available only after the join.
  stop_tx.send(true);
  auto end = runtime.block_on(task.join()).value();
  (void)slot_tx;
  return Phase{after - before, end.is_value() ? end.value().heartbeats : 0};
}

// Plays the coordinator for a signed-out user: access token requests are refused, and any other
// request is dropped without a reply. The loop ends when recv() comes back empty, that is, once
// the channel's senders are gone.
boost::asio::awaitable<void> signed_out(async::ChannelReceiver<auth::CoordinatorRequest> rx) {
  for (;;) {
    auto request = co_await rx.recv();
    if (!request) break;
    if (auto* token = std::get_if<auth::request::RequestAccessToken>(&*request)) {
      token->reply.send(auth::access_token_reply::NotAuthenticated{});
    }
  }
}

// Measures the supervisor with no session and no peer process. The coroutine that answers it runs
// in the same process, so the figure includes the switches of both sides of each request.
std::uint64_t signed_out_supervisor(async::Runtime& runtime, const std::filesystem::path& dir, int seconds) {
  const async::Clock& clock = async::real_clock();
  auto status = tunnel::TransportStatus::create(dir, clock, "bench");
  auto [slot_tx, slot_rx] = async::Watch<tunnel::DralvexSlotValue>::create(std::nullopt);
  // The supervisor needs a connector to be built, but no server is started for this URL, because
  // signed_out never hands out a token.
  auto connector = tunnel::build_standard_tunnel_connector(
      bench::connector_inputs("wss://127.0.0.1:9/tunnel", status, slot_rx, &clock));
  auto [tx, rx] = async::Channel<auth::CoordinatorRequest>::create(auth::kRequestChannelCapacity);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto server = runtime.spawn(signed_out(std::move(rx)));
  auto supervisor = tunnel::TransportSupervisor::create(
      tunnel::TransportSupervisorOptions::built_in(), auth::StandardTransportAuthorization(tx, stop_rx),
      std::shared_ptr<const tunnel::TunnelConnector>(std::move(*connector)), status, clock, dir);
  auto task = runtime.spawn(tunnel::TransportSupervisor::run(std::move(*supervisor), stop_rx));
  std::this_thread::sleep_for(200ms);
  const auto before = bench::thread_status_sum("voluntary_ctxt_switches");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = bench::thread_status_sum("voluntary_ctxt_switches");
  // The order below matters: the supervisor is stopped and joined first, then this function's
  // sender is dropped through a scoped move, and only then is the server joined. Joining it while
  // the sender still lived would wait forever, since signed_out leaves its loop only on a closed
  // channel.
  stop_tx.send(true);
  (void)runtime.block_on(task.join());
  { auto drop = std::move(tx); }
  (void)runtime.block_on(server.join());
  (void)slot_tx;
  return after - before;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  platform::testing::TempDir dir("vt-bench-idle");
  async::Runtime runtime;
  // The short phase runs first to price one heartbeat: with 60 seconds it lasts 20 s and sees
  // about 20 pings. The division is integral, so an argument below 3 gives a phase of zero length.
  const Phase fast = idle_session(runtime, dir.path(), 1000, seconds / 3);
  const Phase idle = idle_session(runtime, dir.path(), 10000, seconds);
  // For example, 400 switches over 20 heartbeats make 20 per ping. An idle phase of 60 s then has
  // 6 pings to subtract, so 150 switches leave 150 - 6 * 20 = 30 for the target.
  const double per_ping = fast.heartbeats ? static_cast<double>(fast.switches) / static_cast<double>(fast.heartbeats) : 0;
  const double pings = static_cast<double>(seconds) / 10.0;
  std::printf("heartbeat 1 s, %d s: %llu voluntary switches, %llu heartbeats: %.1f per ping\n", seconds / 3,
              static_cast<unsigned long long>(fast.switches), static_cast<unsigned long long>(fast.heartbeats), per_ping);
  std::printf("heartbeat 10 s, %d s idle: %llu voluntary switches (%llu heartbeats); count - %.0f x per-ping = %.1f "
              "(target <= 60)\n",
              seconds, static_cast<unsigned long long>(idle.switches), static_cast<unsigned long long>(idle.heartbeats),
              pings, static_cast<double>(idle.switches) - pings * per_ping);
  // Both tunnel sessions have been joined by now, so none of their wakeups enter this figure.
  const auto out = signed_out_supervisor(runtime, dir.path(), seconds);
  std::printf("signed out, %d s (an access request every 250 ms): %llu voluntary switches\n", seconds,
              static_cast<unsigned long long>(out));
  return 0;
}
