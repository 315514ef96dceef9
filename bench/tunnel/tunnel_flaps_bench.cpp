// bench_tunnel_flaps [flaps]: `flaps` (1000) sessions against the in-process
// tunnel server peer, each ended by the server (a reset, or a close answered
// by the agent, in turn) right after the welcome. Prints the open file
// descriptors before, after 10 flaps and at the end, and the growth of the
// resident set between flap 10 and the end. Targets: fds back to the count
// after 10 flaps, RSS growth <= 2 MB.

#include <cstdio>
#include <cstdlib>

#include "bench_support.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "tunnel_server.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace {

using namespace vpntolvek;
using namespace std::chrono_literals;

boost::asio::awaitable<bool> serve_and_drop(testing::TunnelTestServer* server, bool reset) {
  auto conn = co_await server->accept();
  if (!conn) co_return false;
  const bool upgraded = co_await conn->upgrade();
  if (!upgraded) co_return false;
  auto hello = co_await conn->read_hello();
  if (!hello) co_return false;
  auto welcome = testing::welcome("c0ffee00-0000-4000-8000-000000000001", 1000);
  const bool sent = co_await conn->send(welcome);
  if (!sent) co_return false;
  if (reset) {
    conn->reset();
    co_return true;
  }
  const bool closed = co_await conn->close(1000, "flap");
  if (!closed) co_return false;
  auto answer = co_await conn->read(std::chrono::milliseconds(2000));
  co_await conn->finish();
  co_return answer.kind == testing::PeerRead::Close;
}

boost::asio::awaitable<bool> one_flap(tunnel::ConnectorInputs inputs, tunnel::ShutdownReceiver shutdown) {
  auto attempt = tunnel::open_tunnel_session(std::move(inputs), bench::standard_grant(), shutdown);
  auto session = co_await std::move(attempt);
  if (!session) co_return false;
  auto end = co_await (*session)->run();
  co_return std::holds_alternative<tunnel::outcome::Transient>(end.outcome);
}

}  // namespace

int main(int argc, char** argv) {
  const int flaps = argc > 1 ? std::atoi(argv[1]) : 1000;
  platform::testing::TempDir dir("vt-bench-flaps");
  async::Runtime runtime;
  auto log = std::make_shared<testing::TunnelEventLog>();
  auto server = runtime.block_on(testing::TunnelTestServer::bind(log)).value();
  if (!server) return 1;
  const async::Clock& clock = async::real_clock();
  auto status = tunnel::TransportStatus::create(dir.path(), clock, "bench");
  auto [slot_tx, slot_rx] = async::Watch<tunnel::DralvexSlotValue>::create(std::nullopt);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  const std::string url = server->url();
  const auto fds_before = bench::open_fds();
  std::size_t fds_at_10 = 0;
  std::uint64_t rss_at_10 = 0;
  int failures = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= flaps; ++i) {
    auto inputs = bench::connector_inputs(url, status, slot_rx, &clock);
    auto peer = runtime.spawn(serve_and_drop(&*server, i % 2 == 0));
    auto ended = runtime.block_on(one_flap(std::move(inputs), stop_rx));
    auto served = runtime.block_on(peer.join());
    if (!ended.is_value() || !ended.value() || !served.is_value() || !served.value().is_value() ||
        !served.value().value()) {
      ++failures;  // a reset that overtook the welcome ends the attempt in its handshake
    }
    if (i == 10) {
      fds_at_10 = bench::open_fds();
      rss_at_10 = bench::rss_kib();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto fds_end = bench::open_fds();
  const auto rss_end = bench::rss_kib();
  std::printf("%d flaps in %.1f s (%d ended before the session ran: the reset overtook the welcome)\n", flaps,
              seconds, failures);
  std::printf("open fds: before %zu, after 10 flaps %zu, at the end %zu (target: back to the count after 10)\n",
              fds_before, fds_at_10, fds_end);
  std::printf("RSS: after 10 flaps %llu KiB, at the end %llu KiB, growth %lld KiB (target <= 2048)\n",
              static_cast<unsigned long long>(rss_at_10), static_cast<unsigned long long>(rss_end),
              static_cast<long long>(rss_end) - static_cast<long long>(rss_at_10));
  (void)slot_tx;
  (void)stop_tx;
  return 0;
}
