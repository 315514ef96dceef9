// The write-behind socket beneath TLS, seen through TlsStream on both ends
// over loopback with the test CA: coalesced writes that keep order and that
// readiness sees, back-pressure that a deadline ends, and a send failure
// reported on every later write.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "net_support.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tls_server.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using vpntolvek::testing::TestCa;

const async::Clock& clock_() { return async::real_clock(); }
async::SteadyTime soon() { return clock_().steady_now() + 10s; }

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

struct Pair {
  std::optional<TlsStream> client;
  std::optional<TlsStream> server;
};

asio::awaitable<std::optional<TlsStream>> accept_one(TcpListener* listener, TlsServerContext context) {
  auto tcp = co_await listener->accept(clock_(), soon());
  if (!tcp) co_return std::nullopt;
  auto tls = co_await tls_accept(std::move(*tcp), context, clock_(), soon());
  if (!tls) co_return std::nullopt;
  co_return std::move(*tls);
}

asio::awaitable<std::optional<TlsStream>> connect_one(std::uint16_t port) {
  auto context = TlsClientContext::create();
  if (!context) co_return std::nullopt;
  auto tcp = co_await connect_tcp("127.0.0.1", port, {}, clock_(), soon());
  if (!tcp) co_return std::nullopt;
  auto tls = co_await tls_handshake(std::move(*tcp), *context, "127.0.0.1", clock_(), soon());
  if (!tls) co_return std::nullopt;
  co_return std::move(*tls);
}

// Echoes everything until the end of the stream.
asio::awaitable<bool> echo(TlsStream* tls) {
  std::vector<std::uint8_t> buf(7000);
  for (;;) {
    auto n = co_await tls->read_some(buf, clock_(), soon());
    if (!n) co_return n.error().kind() == TlsErrorKind::Closed;
    auto w = co_await tls->write_all({buf.data(), *n}, clock_(), soon());
    if (!w) co_return false;
  }
}

// Writes `bytes` in pieces of varied sizes while reading the echo back.
asio::awaitable<std::vector<std::uint8_t>> write_pieces(TlsStream* tls, std::vector<std::uint8_t> bytes) {
  std::mt19937 gen(7);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + gen() % 60000);
    auto w = co_await tls->write_all({bytes.data() + at, n}, clock_(), soon());
    if (!w) break;
    at += n;
  }
  co_return std::vector<std::uint8_t>{};
}

asio::awaitable<std::vector<std::uint8_t>> read_n(TlsStream* tls, std::size_t total, std::size_t chunk) {
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(chunk);
  while (got.size() < total) {
    // Readiness first, as the pumps do: bytes already taken from the socket
    // must count, or this would wait for bytes that never come.
    auto chosen = co_await async::select_biased(when_readable(*tls), async::when_due(clock_(), soon()));
    if (chosen != 0) break;
    auto n = co_await tls->read_some(buf, clock_(), soon());
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

class WriteBehindSocketTest : public ::testing::Test {
 protected:
  Pair connect() {
    auto listener = runtime.block_on(TcpListener::bind("127.0.0.1")).value().value();
    auto server = runtime.spawn(accept_one(&listener, *context));
    Pair p;
    p.client = runtime.block_on(connect_one(listener.port())).value();
    p.server = server.join_blocking().value();
    EXPECT_TRUE(p.client && p.server);
    return p;
  }

  platform::testing::TempDir dir{"vt-write-behind"};
  TestCa ca = TestCa::open(dir.path()).value();
  testing::TrustTestCa trust{ca};
  vpntolvek::testing::IssuedCertificate cert = ca.issue("server", TestCa::loopback()).value();
  std::optional<TlsServerContext> context = TlsServerContext::create(cert.cert, cert.key).value();
  async::Runtime runtime;
};

TEST_F(WriteBehindSocketTest, ManyWritesOfEverySizeArriveWholeAndInOrderBothWays) {
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  const auto bytes = pattern(3 << 20, 1);
  auto echoing = runtime.spawn(echo(&*p.server));
  auto reader = runtime.spawn(read_n(&*p.client, bytes.size(), 1000));
  runtime.block_on(write_pieces(&*p.client, bytes));
  auto got = reader.join_blocking().value();
  ASSERT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
  p.client->shutdown_write();
  EXPECT_TRUE(echoing.join_blocking().value());
}

asio::awaitable<std::optional<TlsErrorKind>> write_with_deadline(TlsStream* tls, const async::Clock* clock,
                                                                 std::size_t size) {
  auto bytes = pattern(size, 3);
  auto w = co_await tls->write_all(bytes, *clock, clock->steady_now() + 1s);
  if (w) co_return std::nullopt;
  co_return w.error().kind();
}

TEST_F(WriteBehindSocketTest, AWriteToAPeerThatNeverReadsEndsAtItsDeadline) {
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  async::ManualClock clock;
  // Far more than the kernel's buffers and the write-behind queue hold.
  auto writer = runtime.spawn(write_with_deadline(&*p.client, &clock, 64 << 20));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(2s);
  auto kind = writer.join_blocking().value();
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, TlsErrorKind::TimedOut);
}

TEST_F(WriteBehindSocketTest, ASendFailureIsReportedByThatWriteAndEveryLaterOne) {
  auto p = connect();
  ASSERT_TRUE(p.client && p.server);
  p.server->close();
  p.server.reset();
  std::vector<std::optional<TlsErrorKind>> kinds;
  for (int i = 0; i < 3; ++i) {
    kinds.push_back(runtime.block_on(write_with_deadline(&*p.client, &clock_(), 4 << 20)).value());
  }
  for (const auto& kind : kinds) {
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, TlsErrorKind::Io);
  }
}

}  // namespace
}  // namespace vpntolvek::net
