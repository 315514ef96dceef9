// A whole session through the tunnel peer's relay mode: the agent connects
// over wss, its real resource manager accepts the route the peer publishes
// through desired-state pages, and a TCP client of the peer's user port
// reaches an echo origin through one resource stream and back, byte for byte
// and within both windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "fake_origin_manager.hpp"
#include "relay_peer.hpp"
#include "session_test_support.hpp"
#include "test_origin.hpp"
#include "resources/resource_manager.hpp"
#include "resources/resource_stores.hpp"
#include "test_ca.hpp"
#include "tunnel/transport_status.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "tunnel/tunnel_session.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/sha256.hpp"
#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

const async::Clock& real() { return async::real_clock(); }

awaitable<bool> write_everything(std::shared_ptr<net::TcpStream> c, std::vector<std::uint8_t> bytes) {
  auto w = co_await c->write_all(bytes, real(), async::deadline_after(real(), 20s));
  co_return w.has_value();
}

// Writes `bytes` to the relay's user port while it reads them back; once all
// came back it ends its input, and the relay ends the stream and its output.
awaitable<std::vector<std::uint8_t>> round_trip(async::Runtime* runtime, std::uint16_t port,
                                                std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> got;
  auto connected = co_await net::connect_tcp("127.0.0.1", port, {}, real(), async::deadline_after(real(), 5s));
  if (!connected) co_return got;
  auto c = std::make_shared<net::TcpStream>(std::move(*connected));
  const std::size_t want = bytes.size();
  auto writer = runtime->spawn(write_everything(c, std::move(bytes)));
  std::vector<std::uint8_t> buf(65536);
  bool input_ended = false;
  for (;;) {
    if (got.size() >= want && !input_ended) {
      (void)co_await writer.join();
      (void)c->shutdown_write();
      input_ended = true;
    }
    auto n = co_await c->read_some(buf, real(), async::deadline_after(real(), 20s));
    if (!n) break;  // the end of the stream, relayed as the relay's own end of output
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  writer.abort();
  (void)co_await writer.join();
  co_return got;
}

// The agent trusts only the test CA while the test runs.
struct TrustOnly {
  explicit TrustOnly(const std::filesystem::path& root) {
    ::setenv("SSL_CERT_FILE", root.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  ~TrustOnly() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(TunnelSessionRelay, AClientOfTheRelayReachesTheOriginThroughOneResourceStreamAndBack) {
  platform::testing::TempDir dir("vt-session-relay");
  auto ca = testing::TestCa::open(dir.path() / "ca").value();
  auto cert = ca.issue("relay", testing::TestCa::loopback()).value();
  TrustOnly trust(ca.root_file());
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});

  auto origin = runtime.block_on(testing::TestOrigin::start(runtime, {.kind = testing::OriginKind::Echo})).value().value();
  auto relay = runtime
                   .block_on(testing::RelayPeer::bind(
                       runtime, {.origin_ports = {origin.port()}, .window = 100000, .tls = cert}))
                   .value();
  ASSERT_TRUE(relay.has_value());
  auto [relay_stop_tx, relay_stop_rx] = async::Watch<bool>::create(false);
  auto served = runtime.spawn(relay->serve(relay_stop_rx));

  credentials::StateEnvironment env{&platform::real_file_ops(), dir.path() / "sys"};
  const paths::ClientPaths paths{dir.path() / "data"};
  const base::Uuid endpoint{{7}};
  std::shared_ptr<resources::ResourceCacheStore> cache =
      resources::open_resource_desired_state_store(paths, endpoint, env).value();
  std::shared_ptr<resources::ResourceRestrictionStore> restrictions =
      resources::open_resource_restriction_store(paths, endpoint, env).value();
  auto [manager_stop_tx, manager_stop_rx] = async::Watch<bool>::create(false);
  resources::ResourceManagerOptions options;
  options.log = [](std::string) {};
  auto manager = resources::start_resource_manager(runtime, real(), {cache, restrictions}, manager_stop_rx, options);
  auto [requests_tx, requests_rx] = async::Channel<resources::ResourceManagementMessage>::create(8);
  auto coordinator = runtime.spawn(testing::answer_coordinator(&requests_rx, testing::CoordinatorAnswer::Accept));
  auto [closed_tx, closed_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
  auto [projection_tx, projection_rx] =
      async::Watch<resources::ManagementProjection>::create(resources::ManagementProjection{});
  auto [slot_tx, slot_rx] = async::Watch<DralvexSlotValue>::create(DralvexSlotValue{});
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto config = session_test::session_config(relay->tunnel_url(), kMaxTunnelMessageBytes);
  ConnectorInputs inputs{.config = config,
                         .observations = slot_rx,
                         .status = TransportStatus::create(dir.path(), real(), "h"),
                         .manager = manager.handle,
                         .coordinator = resources::ResourceManagementCoordinator(requests_tx, closed_tx, projection_rx),
                         .endpoint_id = endpoint,
                         .clock = &real(),
                         .runtime = &runtime};
  AccessGrant grant = session_test::standard_grant();
  auto opened = runtime.block_on(open_tunnel_session(std::move(inputs), std::move(grant), stop_rx)).value();
  ASSERT_TRUE(opened.has_value());
  auto session = runtime.spawn(session_test::run_session(std::move(*opened)));
  ASSERT_TRUE(runtime.block_on(relay->wait_routes(10s)).value()) << "the agent accepted the published route";

  // 1 MiB both ways through windows of 64 KiB (agent) and 100,000 bytes (peer).
  std::vector<std::uint8_t> bytes(1 << 20);
  std::mt19937 random(14);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  auto back = runtime.block_on(round_trip(&runtime, relay->user_port(0), bytes)).value();
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_EQ(base::sha256_digest(back), base::sha256_digest(bytes));
  EXPECT_EQ(relay->counters().streams_opened.load(), 1u);
  EXPECT_EQ(relay->counters().window_violations.load(), 0u);
  EXPECT_EQ(relay->counters().bytes_to_agent.load(), bytes.size());
  EXPECT_EQ(relay->counters().bytes_from_agent.load(), bytes.size());
  EXPECT_EQ(relay->counters().bytes_to_clients.load(), bytes.size());
  EXPECT_EQ(relay->counters().closes_from_agent.load(), 0u) << "the client's end closed the stream";
  EXPECT_EQ(relay->counters().resets_from_agent.load(), 0u);

  stop_tx.send(true);
  auto ended = session.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_EQ(ended.value().outcome, TunnelSessionOutcome(outcome::Shutdown{}));
  relay_stop_tx.send(true);
  EXPECT_TRUE(served.join_blocking().value());
  manager_stop_tx.send(true);
  (void)manager.task.join_blocking();
  coordinator.abort();
  (void)coordinator.join_blocking();
}

}  // namespace
}  // namespace vpntolvek::tunnel
