// The write-behind socket beneath TLS, seen through TlsStream on both ends
// over loopback with the test CA: coalesced writes that keep order and that
// readiness sees, back-pressure that a deadline ends, and a send failure
// reported on every later write.
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>

// The layer itself is private to the library; one test drives it directly.
#include "../src/detail/write_behind_socket.hpp"
#include "net_support.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tls_server.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using vpntolvek::testing::TestCa;

const async::Clock& socket_clock() { return async::real_clock(); }
async::SteadyTime socket_deadline() { return socket_clock().steady_now() + 10s; }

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
  auto tcp = co_await listener->accept(socket_clock(), socket_deadline());
  if (!tcp) co_return std::nullopt;
  auto tls = co_await tls_accept(std::move(*tcp), context, socket_clock(), socket_deadline());
  if (!tls) co_return std::nullopt;
  co_return std::move(*tls);
}

asio::awaitable<std::optional<TlsStream>> connect_one(std::uint16_t port) {
  auto context = TlsClientContext::create();
  if (!context) co_return std::nullopt;
  auto tcp = co_await connect_tcp("127.0.0.1", port, {}, socket_clock(), socket_deadline());
  if (!tcp) co_return std::nullopt;
  auto tls = co_await tls_handshake(std::move(*tcp), *context, "127.0.0.1", socket_clock(), socket_deadline());
  if (!tls) co_return std::nullopt;
  co_return std::move(*tls);
}

// Echoes everything until the end of the stream.
asio::awaitable<bool> echo(TlsStream* tls) {
  std::vector<std::uint8_t> buf(7000);
  for (;;) {
    auto n = co_await tls->read_some(buf, socket_clock(), socket_deadline());
    if (!n) co_return n.error().kind() == TlsErrorKind::Closed;
    auto w = co_await tls->write_all({buf.data(), *n}, socket_clock(), socket_deadline());
    if (!w) co_return false;
  }
}

// Writes `bytes` in pieces of varied sizes while reading the echo back.
asio::awaitable<std::vector<std::uint8_t>> write_pieces(TlsStream* tls, std::vector<std::uint8_t> bytes) {
  std::mt19937 gen(7);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + gen() % 60000);
    auto w = co_await tls->write_all({bytes.data() + at, n}, socket_clock(), socket_deadline());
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
    auto chosen = co_await async::select_biased(when_readable(*tls), async::when_due(socket_clock(), socket_deadline()));
    if (chosen != 0) break;
    auto n = co_await tls->read_some(buf, socket_clock(), socket_deadline());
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
    kinds.push_back(runtime.block_on(write_with_deadline(&*p.client, &socket_clock(), 4 << 20)).value());
  }
  for (const auto& kind : kinds) {
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, TlsErrorKind::Io);
  }
}

// The layer over the client end of a loopback connection, driven directly.
struct LayerOverLoopback {
  // Small: buffers of 4 KiB each way, so that the kernel soon has no room.
  enum class Buffers { Default, Small };
  explicit LayerOverLoopback(Buffers buffers = Buffers::Default) {
    namespace ip = asio::ip;
    ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
    ip::tcp::socket client(io);
    if (buffers == Buffers::Small) {
      client.open(ip::tcp::v4());
      client.set_option(asio::socket_base::send_buffer_size(4096));
      acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    layer.emplace(std::move(client));
  }
  asio::io_context io;
  asio::ip::tcp::socket server{io};
  std::optional<detail::WriteBehindSocket> layer;
};

// Flushes of different writers may wait at once (a send's, and the closing
// handshake's after the reader answered a close): each completes once the
// queue drained, and cancelling one leaves the others waiting.
TEST(WriteBehindSocketLayer, EveryWaitingFlushCompletesAndACancelledOneAlone) {
  LayerOverLoopback link;
  auto& io = link.io;
  auto& server = link.server;
  auto& socket = *link.layer;

  const auto bytes = pattern(200000, 5);
  std::optional<boost::system::error_code> wrote;
  socket.async_write_some(asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) { wrote = ec; });
  std::vector<std::optional<boost::system::error_code>> flushed(3);
  asio::cancellation_signal cancel_second;
  socket.async_flush([&](boost::system::error_code ec) { flushed[0] = ec; });
  socket.async_flush(asio::bind_cancellation_slot(cancel_second.slot(),
                                                  [&](boost::system::error_code ec) { flushed[1] = ec; }));
  socket.async_flush([&](boost::system::error_code ec) { flushed[2] = ec; });
  cancel_second.emit(asio::cancellation_type::terminal);

  std::vector<std::uint8_t> got(bytes.size());
  std::optional<boost::system::error_code> read;
  asio::async_read(server, asio::buffer(got), [&](boost::system::error_code ec, std::size_t) { read = ec; });
  io.run_for(std::chrono::seconds(10));  // returns once nothing is left to do

  ASSERT_TRUE(wrote && read);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(got == bytes);
  ASSERT_TRUE(flushed[0] && flushed[1] && flushed[2]);
  EXPECT_FALSE(*flushed[0]);
  EXPECT_EQ(*flushed[1], asio::error::operation_aborted);
  EXPECT_FALSE(*flushed[2]);
  EXPECT_EQ(socket.unsent(), 0u);
}

// A flush whose bytes the kernel takes at once hands them over in the call;
// what it cannot take goes on with the flusher, in order.
TEST(WriteBehindSocketLayer, AFlushTheKernelTakesAtOnceNeedsNoWaitAndTheRestIsLeftToTheFlusher) {
  LayerOverLoopback link(LayerOverLoopback::Buffers::Small);
  auto& io = link.io;
  auto& server = link.server;
  auto& socket = *link.layer;

  // The writer flushes as its write completes, as a WebSocket or TLS send does.
  auto write_and_flush = [&](const std::vector<std::uint8_t>& bytes) {
    std::optional<std::optional<boost::system::error_code>> flushed;
    socket.async_write_some(asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_FALSE(ec);
      flushed = socket.try_flush();
    });
    io.restart();
    while (!flushed) io.run_one();
    return *flushed;
  };

  // Room in the kernel: the bytes are there for the peer when the call returns.
  const auto small = pattern(1000, 6);
  auto done = write_and_flush(small);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
  EXPECT_EQ(socket.unsent(), 0u);
  std::vector<std::uint8_t> got(small.size());
  asio::read(server, asio::buffer(got));
  EXPECT_TRUE(got == small);
  // Nothing queued: done at once.
  EXPECT_TRUE(socket.try_flush().has_value());

  // No room for all of it: the head goes in the call, the rest with the flusher.
  const auto large = pattern(200000, 8);
  EXPECT_FALSE(write_and_flush(large).has_value());
  EXPECT_GT(socket.unsent(), 0u);
  std::vector<std::uint8_t> head(large.size());
  boost::system::error_code ignored;
  server.non_blocking(true);
  const std::size_t at_once = server.read_some(asio::buffer(head), ignored);
  server.non_blocking(false);
  ASSERT_GT(at_once, 0u);
  ASSERT_LT(at_once, large.size());
  std::optional<boost::system::error_code> flushed;
  socket.async_flush([&](boost::system::error_code ec) { flushed = ec; });
  std::vector<std::uint8_t> got_large(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(at_once));
  std::vector<std::uint8_t> rest(large.size() - at_once);
  std::optional<boost::system::error_code> read;
  asio::async_read(server, asio::buffer(rest), [&](boost::system::error_code ec, std::size_t) { read = ec; });
  io.restart();
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(flushed && read);
  EXPECT_FALSE(*flushed);
  EXPECT_FALSE(*read);
  got_large.insert(got_large.end(), rest.begin(), rest.end());
  EXPECT_TRUE(got_large == large);
  EXPECT_EQ(socket.unsent(), 0u);
}

}  // namespace
}  // namespace vpntolvek::net
