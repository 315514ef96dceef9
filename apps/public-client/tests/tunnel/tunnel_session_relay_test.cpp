// A whole session through the tunnel peer's relay mode: the agent connects
// over wss, its real resource manager accepts the route the peer publishes
// through desired-state pages, and a TCP client of the peer's user port
// reaches an echo origin through one resource stream and back, byte for byte
// and within both windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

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
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/base/sha256.hpp"
#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

using session_test::real;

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

// One agent session, with its real resource manager, connected over wss to a
// relay peer with one route per origin port.
struct RelaySession {
  platform::testing::TempDir dir{"vt-session-relay"};
  testing::TestCa ca = testing::TestCa::open(dir.path() / "ca").value();
  testing::IssuedCertificate cert = ca.issue("relay", testing::TestCa::loopback()).value();
  TrustOnly trust{ca.root_file()};
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::optional<testing::RelayPeer> relay;
  std::optional<async::WatchSender<bool>> relay_stop;
  async::JoinHandle<bool> served;
  std::optional<async::WatchSender<bool>> manager_stop;
  std::optional<resources::ResourceManagerStart> manager;
  async::JoinHandle<void> coordinator;
  std::optional<async::WatchSender<bool>> stop;
  async::JoinHandle<SessionEnd> session;

  // Origins first: they must outlive the session that reaches them.
  void start(std::vector<std::uint16_t> origin_ports, std::uint32_t peer_window, std::uint64_t max_streams = 16) {
    relay = runtime
                .block_on(testing::RelayPeer::bind(
                    runtime, {.origin_ports = std::move(origin_ports), .window = peer_window, .tls = cert}))
                .value();
    ASSERT_TRUE(relay.has_value());
    auto [relay_stop_tx, relay_stop_rx] = async::Watch<bool>::create(false);
    relay_stop.emplace(std::move(relay_stop_tx));
    served = runtime.spawn(relay->serve(relay_stop_rx));

    credentials::StateEnvironment env{&platform::real_file_ops(), dir.path() / "sys"};
    const paths::ClientPaths paths{dir.path() / "data"};
    const base::Uuid endpoint{{7}};
    std::shared_ptr<resources::ResourceCacheStore> cache =
        resources::open_resource_desired_state_store(paths, endpoint, env).value();
    std::shared_ptr<resources::ResourceRestrictionStore> restrictions =
        resources::open_resource_restriction_store(paths, endpoint, env).value();
    auto [manager_stop_tx, manager_stop_rx] = async::Watch<bool>::create(false);
    manager_stop.emplace(std::move(manager_stop_tx));
    resources::ResourceManagerOptions options;
    options.log = [](std::string) {};
    manager.emplace(
        resources::start_resource_manager(runtime, real(), {cache, restrictions}, manager_stop_rx, options));
    auto [requests_tx, requests_rx] = async::Channel<resources::ResourceManagementMessage>::create(8);
    requests = std::make_unique<async::ChannelReceiver<resources::ResourceManagementMessage>>(std::move(requests_rx));
    coordinator = runtime.spawn(testing::answer_coordinator(requests.get(), testing::CoordinatorAnswer::Accept));
    auto [closed_tx, closed_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
    auto [projection_tx, projection_rx] =
        async::Watch<resources::ManagementProjection>::create(resources::ManagementProjection{});
    projection.emplace(std::move(projection_tx));
    auto [slot_tx, slot_rx] = async::Watch<DralvexSlotValue>::create(DralvexSlotValue{});
    slot.emplace(std::move(slot_tx));
    auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
    stop.emplace(std::move(stop_tx));
    auto config = session_test::session_config(relay->tunnel_url(), kMaxTunnelMessageBytes);
    config.max_tunnel_streams = max_streams;
    ConnectorInputs inputs{.config = config,
                           .observations = slot_rx,
                           .status = TransportStatus::create(dir.path(), real(), "h"),
                           .manager = manager->handle,
                           .coordinator = resources::ResourceManagementCoordinator(requests_tx, closed_tx, projection_rx),
                           .endpoint_id = endpoint,
                           .clock = &real(),
                           .runtime = &runtime};
    AccessGrant grant = session_test::standard_grant();
    auto opened = runtime.block_on(open_tunnel_session(std::move(inputs), std::move(grant), stop_rx)).value();
    ASSERT_TRUE(opened.has_value());
    session = runtime.spawn(session_test::run_session(std::move(*opened)));
    ASSERT_TRUE(runtime.block_on(relay->wait_routes(10s)).value()) << "the agent accepted the published routes";
  }

  // Stops the session (a shutdown, nothing else) and everything around it.
  void finish() {
    stop->send(true);
    auto ended = session.join_blocking();
    ASSERT_TRUE(ended.is_value());
    EXPECT_EQ(ended.value().outcome, TunnelSessionOutcome(outcome::Shutdown{}));
    relay_stop->send(true);
    EXPECT_TRUE(served.join_blocking().value());
    manager_stop->send(true);
    (void)manager->task.join_blocking();
    coordinator.abort();
    (void)coordinator.join_blocking();
  }

  const testing::RelayCounters& counters() const { return relay->counters(); }

 private:
  std::unique_ptr<async::ChannelReceiver<resources::ResourceManagementMessage>> requests;
  std::optional<async::WatchSender<resources::ManagementProjection>> projection;
  std::optional<async::WatchSender<DralvexSlotValue>> slot;
};

TEST(TunnelSessionRelay, AClientOfTheRelayReachesTheOriginThroughOneResourceStreamAndBack) {
  RelaySession r;
  auto origin =
      r.runtime.block_on(testing::TestOrigin::start(r.runtime, {.kind = testing::OriginKind::Echo})).value().value();
  r.start({origin.port()}, 100000);
  if (HasFatalFailure()) return;

  // 1 MiB both ways through windows of 64 KiB (agent) and 100,000 bytes (peer).
  std::vector<std::uint8_t> bytes(1 << 20);
  std::mt19937 random(14);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  auto back = r.runtime.block_on(round_trip(&r.runtime, r.relay->user_port(0), bytes)).value();
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_EQ(base::sha256_digest(back), base::sha256_digest(bytes));
  EXPECT_EQ(r.counters().streams_opened.load(), 1u);
  EXPECT_EQ(r.counters().window_violations.load(), 0u);
  EXPECT_EQ(r.counters().bytes_to_agent.load(), bytes.size());
  EXPECT_EQ(r.counters().bytes_from_agent.load(), bytes.size());
  EXPECT_EQ(r.counters().bytes_to_clients.load(), bytes.size());
  EXPECT_EQ(r.counters().closes_from_agent.load(), 0u) << "the client's end closed the stream";
  EXPECT_EQ(r.counters().resets_from_agent.load(), 0u);
  r.finish();
}

// The bytes of stream `seed` at `at`, so that a reader checks what it got
// without keeping what was sent.
std::uint8_t pattern_byte(std::uint32_t seed, std::uint64_t at) {
  std::uint64_t x = (at + 1) * 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(seed) << 40);
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x * 0xBF58476D1CE4E5B9ULL >> 56);
}

struct Trip {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> first_wrong;  // the first offset whose byte differs
  base::Sha256Digest sent_digest{};
  base::Sha256Digest received_digest{};
};

// Writes `size` bytes in writes of random sizes (1 byte to 64 KiB).
awaitable<void> write_pattern(std::shared_ptr<net::TcpStream> c, std::uint32_t seed, std::uint64_t size, Trip* trip) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> chunk;
  base::Sha256 digest;
  while (trip->sent < size) {
    const auto n = std::min<std::uint64_t>(size - trip->sent, 1 + random() % 65536);
    chunk.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) chunk[i] = pattern_byte(seed, trip->sent + i);
    auto w = co_await c->write_all(chunk, real(), async::deadline_after(real(), 60s));
    if (!w) co_return;
    digest.update(chunk);
    trip->sent += n;
  }
  trip->sent_digest = digest.finish();
}

// `size` bytes to the relay's user port `port` and back through an echo
// origin, each byte read checked against what was written at its offset.
// A stream's close ends both its directions, so the client ends its input
// only once everything came back, as round_trip does.
awaitable<Trip> patterned_round_trip(async::Runtime* runtime, std::uint16_t port, std::uint32_t seed,
                                     std::uint64_t size) {
  auto trip = std::make_unique<Trip>();
  auto connected = co_await net::connect_tcp("127.0.0.1", port, {}, real(), async::deadline_after(real(), 5s));
  if (!connected) co_return *trip;
  auto c = std::make_shared<net::TcpStream>(std::move(*connected));
  auto writer = runtime->spawn(write_pattern(c, seed, size, trip.get()));
  std::vector<std::uint8_t> buf(65536);
  base::Sha256 digest;
  bool input_ended = false;
  for (;;) {
    if (trip->received >= size && !input_ended) {
      (void)co_await writer.join();
      (void)c->shutdown_write();
      input_ended = true;
    }
    auto n = co_await c->read_some(buf, real(), async::deadline_after(real(), 60s));
    if (!n) break;
    for (std::size_t i = 0; i < *n && !trip->first_wrong; ++i) {
      if (buf[i] != pattern_byte(seed, trip->received + i)) trip->first_wrong = trip->received + i;
    }
    digest.update({buf.data(), *n});
    trip->received += *n;
  }
  writer.abort();
  (void)co_await writer.join();
  trip->received_digest = digest.finish();
  co_return *trip;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kStreamBytes = 1 << 20;  // the same shape at a sanitizer's pace
#else
constexpr std::uint64_t kStreamBytes = 8 << 20;
#endif

TEST(TunnelSessionRelay, SixtyFourStreamsBothWaysArriveWholeAndInOrderWithinEveryWindow) {
  RelaySession r;
  auto fast =
      r.runtime.block_on(testing::TestOrigin::start(r.runtime, {.kind = testing::OriginKind::Echo})).value().value();
  // Reads 4 KiB at a time with a pause: the agent's writes to it back up and
  // its window to the peer closes while the other streams go on.
  testing::OriginOptions slow_options{
      .kind = testing::OriginKind::Echo, .read_size = 4096, .read_pause = std::chrono::milliseconds(1)};
  auto slow = r.runtime.block_on(testing::TestOrigin::start(r.runtime, std::move(slow_options))).value().value();
  constexpr std::uint32_t kStreams = 64;
  r.start({fast.port(), slow.port()}, 1U << 20, kStreams);
  if (HasFatalFailure()) return;

  std::vector<async::JoinHandle<Trip>> trips;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    const std::uint16_t port = r.relay->user_port(i % 8 == 0 ? 1 : 0);  // every eighth to the slow reader
    trips.push_back(r.runtime.spawn(patterned_round_trip(&r.runtime, port, i + 1, kStreamBytes)));
  }
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    auto trip = trips[i].join_blocking().value();
    SCOPED_TRACE(i);
    EXPECT_EQ(trip.sent, kStreamBytes);
    EXPECT_EQ(trip.received, kStreamBytes);
    EXPECT_EQ(trip.first_wrong, std::nullopt);
    EXPECT_EQ(trip.received_digest, trip.sent_digest);
  }
  EXPECT_EQ(r.counters().streams_opened.load(), kStreams);
  EXPECT_EQ(r.counters().window_violations.load(), 0u);
  EXPECT_EQ(r.counters().updates_ahead_of_data.load(), 0u);
  EXPECT_GT(r.counters().updates_from_agent.load(), 0u);
  EXPECT_EQ(r.counters().resets_from_agent.load(), 0u);
  EXPECT_EQ(r.counters().bytes_from_agent.load(), kStreams * kStreamBytes);
  r.finish();
}

// Reads what a source sends until told to stop; counts it.
awaitable<std::uint64_t> drain(std::uint16_t port, async::WatchReceiver<bool> stop) {
  std::uint64_t got = 0;
  auto connected = co_await net::connect_tcp("127.0.0.1", port, {}, real(), async::deadline_after(real(), 5s));
  if (!connected) co_return got;
  std::vector<std::uint8_t> buf(65536);
  while (!stop.borrow()) {
    auto n = co_await connected->read_some(buf, real(), async::deadline_after(real(), 10s));
    if (!n) break;
    got += *n;
  }
  connected->close(true);
  co_return got;
}

// Small round trips, one after another; the slowest of them.
awaitable<std::optional<async::Duration>> slowest_small_trip(std::uint16_t port, int trips) {
  auto connected = co_await net::connect_tcp("127.0.0.1", port, {}, real(), async::deadline_after(real(), 5s));
  if (!connected) co_return std::nullopt;
  async::Duration slowest{};
  std::vector<std::uint8_t> message(100, 0x5a);
  std::vector<std::uint8_t> buf(100);
  for (int i = 0; i < trips; ++i) {
    const auto began = real().steady_now();
    if (!co_await connected->write_all(message, real(), async::deadline_after(real(), 10s))) co_return std::nullopt;
    for (std::size_t got = 0; got < message.size();) {
      auto n = co_await connected->read_some(std::span(buf).subspan(got), real(), async::deadline_after(real(), 10s));
      if (!n) co_return std::nullopt;
      got += *n;
    }
    slowest = std::max(slowest, real().steady_now() - began);
    co_await async::sleep(real(), 20ms);
  }
  (void)connected->shutdown_write();
  co_return slowest;
}

TEST(TunnelSessionRelay, ASaturatingStreamLeavesTheSlowOnesTheirTurn) {
  RelaySession r;
  testing::OriginOptions source_options{.kind = testing::OriginKind::Source, .source_bytes = std::size_t{1} << 40};
  auto source = r.runtime.block_on(testing::TestOrigin::start(r.runtime, std::move(source_options))).value().value();
  auto echo =
      r.runtime.block_on(testing::TestOrigin::start(r.runtime, {.kind = testing::OriginKind::Echo})).value().value();
  r.start({source.port(), echo.port()}, 1U << 20);
  if (HasFatalFailure()) return;

  auto [drain_stop_tx, drain_stop_rx] = async::Watch<bool>::create(false);
  auto drained = r.runtime.spawn(drain(r.relay->user_port(0), drain_stop_rx));
  // The flood is on before the small streams open.
  const auto flood_deadline = std::chrono::steady_clock::now() + 20s;
  while (r.counters().bytes_to_clients.load() < (8U << 20) && std::chrono::steady_clock::now() < flood_deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(r.counters().bytes_to_clients.load(), 8U << 20) << "the flood did not start";
  std::vector<async::JoinHandle<std::optional<async::Duration>>> slow;
  for (int i = 0; i < 7; ++i) slow.push_back(r.runtime.spawn(slowest_small_trip(r.relay->user_port(1), 20)));
  for (auto& s : slow) {
    auto slowest = s.join_blocking().value();
    ASSERT_TRUE(slowest.has_value()) << "a small stream's bytes did not come back";
    // Turns of the session take microseconds; a stream left behind the
    // flood's output would wait for seconds, or for ever.
    EXPECT_LT(*slowest, 2s);
  }
  drain_stop_tx.send(true);
  EXPECT_GT(drained.join_blocking().value(), 8U << 20);
  EXPECT_EQ(r.counters().window_violations.load(), 0u);
  r.finish();
}

}  // namespace
}  // namespace vpntolvek::tunnel
