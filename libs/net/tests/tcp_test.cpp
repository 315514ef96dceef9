/*
 * Runs TCP streams and listeners against real loopback sockets and checks what each end sees. Most
 * scenarios are coroutines that bind a listener, connect a client to the port it reports, accept
 * the server end and then drive both ends by hand, so one coroutine plays both peers. The tests
 * run these coroutines to completion on a runtime and compare what they return, with the real
 * clock unless a deadline itself is under test. Checks inside the coroutines use EXPECT macros,
 * since the ASSERT ones contain a plain return, which a coroutine cannot have.
 */
#include "vpntolvek/net/tcp.hpp"

#include <array>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "net_support.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/select.hpp"

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Makes a view, not a copy: the characters must outlive the write that uses the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Collects bytes until a read fails, and expects that failure to be the peer's orderly end. The 5
// s deadline starts afresh with each read, so it limits a silence and not the whole transfer.
asio::awaitable<std::string> read_to_end(TcpStream& s, const async::Clock& clock) {
  std::string out;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf, clock, clock.steady_now() + 5s);
    if (!n) {
      EXPECT_EQ(n.error().kind(), TcpErrorKind::Closed);
      co_return out;
    }
    // Just the first *n bytes are new; the rest of the buffer may still hold an earlier read.
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<void> round_trip(std::string ip, const async::Clock& clock) {
  auto listener = co_await TcpListener::bind(ip);
  EXPECT_TRUE(listener.has_value());
  // The IPv4 run connects by name, so it goes through name resolution as well; the IPv6 run uses
  // the address itself. The listener is bound to the one address only, so "localhost" has to end
  // up at 127.0.0.1.
  auto host = ip == "127.0.0.1" ? std::string("localhost") : ip;
  auto client = co_await connect_tcp(host, listener->port(), {.user_timeout = 3000ms}, clock, clock.steady_now() + 5s);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().diagnostic());
  auto server = co_await listener->accept(clock, clock.steady_now() + 5s);
  EXPECT_TRUE(server.has_value());
  EXPECT_TRUE(client->peer_address()->is_loopback);
  EXPECT_EQ(client->peer_address()->port, listener->port());
  // Both ends must describe the same connection: what the server calls its peer is the client's
  // own address and port.
  EXPECT_EQ(server->peer_address(), client->local_address());

  EXPECT_TRUE(co_await client->write_all(bytes_of("ping"), clock, clock.steady_now() + 5s));
  // The server's read_to_end finishes only when the stream ends. Without this half-close it would
  // run into its deadline and fail the Closed check.
  EXPECT_TRUE(client->shutdown_write());
  EXPECT_EQ(co_await read_to_end(*server, clock), "ping");
  // Reading goes on after our own half-close.
  EXPECT_TRUE(co_await server->write_all(bytes_of("pong"), clock, clock.steady_now() + 5s));
  server->close();
  EXPECT_EQ(co_await read_to_end(*client, clock), "pong");
}

asio::awaitable<TcpError> refused(const async::Clock& clock) {
  std::uint16_t port = 0;
  {
    // Leaving the block destroys the listener, and the port number outlives it. The connect below
    // then aims at a loopback port that was valid a moment ago and has nobody listening.
    auto listener = co_await TcpListener::bind("127.0.0.1");
    port = listener->port();
  }
  auto client = co_await connect_tcp("127.0.0.1", port, {}, clock, clock.steady_now() + 5s);
  co_return client.error();
}

// Bind stands for "a connection was accepted", so that success cannot be mistaken for the TimedOut
// the test expects. The deadline is taken from the clock when the coroutine starts running, not
// when it is spawned.
asio::awaitable<TcpErrorKind> accept_kind(TcpListener* l, const async::Clock* clock) {
  auto r = co_await l->accept(*clock, clock->steady_now() + 1s);
  co_return r ? TcpErrorKind::Bind : r.error().kind();
}

// Connecting and accepting use the real clock, so the read is the one thing here that waits on the
// given clock. The server end stays in scope without writing; if it were closed, the read would
// end early instead of reaching its deadline.
asio::awaitable<TcpErrorKind> silent_read(TcpListener* l, std::uint16_t port, const async::Clock* clock) {
  const auto& real = async::real_clock();
  auto client = co_await connect_tcp("127.0.0.1", port, {}, real, real.steady_now() + 5s);
  auto server = co_await l->accept(real, real.steady_now() + 5s);
  if (!client || !server) co_return TcpErrorKind::Bind;
  std::array<std::uint8_t, 16> buf{};
  auto r = co_await client->read_some(buf, *clock, clock->steady_now() + 30s);
  co_return r ? TcpErrorKind::Bind : r.error().kind();
}

// Whether the stream is readable now (a due deadline loses to a ready stream).
asio::awaitable<bool> readable_now(TcpStream& s, const async::Clock& clock) {
  // The order of the arguments decides the answer: the deadline is already due, so placed first it
  // would win even over a readable stream. Because it is due, this never waits.
  auto chosen = co_await async::select_biased(when_readable(s), async::when_due(clock, clock.steady_now()));
  co_return chosen == 0;
}

// Records five answers about readiness while three bytes and then the end of the stream pass
// through the client.
asio::awaitable<std::vector<bool>> readiness_steps(const async::Clock* clock_ptr) {
  const auto& clock = *clock_ptr;
  std::vector<bool> steps;
  auto listener = co_await TcpListener::bind("127.0.0.1");
  auto client = co_await connect_tcp("127.0.0.1", listener->port(), {}, clock, clock.steady_now() + 5s);
  auto server = co_await listener->accept(clock, clock.steady_now() + 5s);
  steps.push_back(co_await readable_now(*client, clock));  // nothing sent yet
  EXPECT_TRUE(co_await server->write_all(bytes_of("abc"), clock, clock.steady_now() + 5s));
  auto woke = co_await async::select_biased(when_readable(*client));  // waits for the bytes
  steps.push_back(woke == 0);
  // Room for two of the three bytes: the first read takes "ab" and leaves "c", which must keep the
  // stream readable, and the second read takes the 1 byte left.
  std::array<std::uint8_t, 2> small{};
  auto n = co_await client->read_some(small, clock, clock.steady_now() + 5s);
  EXPECT_EQ(n.value_or(0), 2u);
  steps.push_back(co_await readable_now(*client, clock));  // one byte left
  n = co_await client->read_some(small, clock, clock.steady_now() + 5s);
  EXPECT_EQ(n.value_or(0), 1u);
  steps.push_back(co_await readable_now(*client, clock));  // drained
  server->close();
  woke = co_await async::select_biased(when_readable(*client));  // the end is readable too
  steps.push_back(woke == 0);
  n = co_await client->read_some(small, clock, clock.steady_now() + 5s);
  EXPECT_EQ(n.error().kind(), TcpErrorKind::Closed);
  co_return steps;
}

TEST(Tcp, WhenReadableIsReadyForBytesAndTheEndAndTakesNothing) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto steps = run(runtime, readiness_steps(&async::real_clock()));
  // In order: nothing sent, "abc" arrived, "c" left over, drained, peer closed.
  EXPECT_EQ(steps, (std::vector<bool>{false, true, true, false, true}));
}

// What the no-wait read and write answered, step by step.
struct NoWaitSteps {
  // The starting values are ones the test does not accept, so a step that was skipped shows as a
  // failure. 99 cannot be a real read count either, as the buffer holds 64 bytes.
  std::size_t read_before_bytes = 99;
  std::string read_after_bytes;
  std::size_t read_when_drained = 99;
  std::size_t written_until_full = 0;
  std::size_t written_when_full = 99;
  bool readable_after_empty_read = true;
  TcpErrorKind read_after_end = TcpErrorKind::Bind;
  TcpErrorKind write_after_reset = TcpErrorKind::Bind;
};

// Walks one connection through empty, filled, drained, ended, full and reset. For the no-wait
// calls a result of 0 means "nothing possible now", while the end of the stream and a reset come
// back as errors.
asio::awaitable<NoWaitSteps> no_wait_steps(const async::Clock* clock_ptr) {
  const auto& clock = *clock_ptr;
  NoWaitSteps steps;
  auto listener = co_await TcpListener::bind("127.0.0.1");
  auto client = co_await connect_tcp("127.0.0.1", listener->port(), {}, clock, clock.steady_now() + 5s);
  auto server = co_await listener->accept(clock, clock.steady_now() + 5s);
  std::array<std::uint8_t, 64> buf{};
  // An error becomes 99, which keeps it apart from the 0 of an open stream without bytes.
  steps.read_before_bytes = client->try_read_some(buf).value_or(99);
  // A read that found nothing leaves the stream waiting for bytes, not ready.
  steps.readable_after_empty_read = co_await readable_now(*client, clock);
  EXPECT_TRUE(co_await server->write_all(bytes_of("abc"), clock, clock.steady_now() + 5s));
  auto woke = co_await async::select_biased(when_readable(*client));
  EXPECT_EQ(woke, 0u);
  const auto n = client->try_read_some(buf).value_or(0);
  steps.read_after_bytes.assign(reinterpret_cast<const char*>(buf.data()), n);
  steps.read_when_drained = client->try_read_some(buf).value_or(99);
  EXPECT_TRUE(server->shutdown_write());
  woke = co_await async::select_biased(when_readable(*client));
  EXPECT_EQ(woke, 0u);
  auto ended = client->try_read_some(buf);
  steps.read_after_end = ended ? TcpErrorKind::Bind : ended.error().kind();
  // The peer reads nothing: the kernel's buffers fill, and then a write
  // takes nothing instead of waiting.
  const std::vector<std::uint8_t> chunk(256 * 1024, 'x');
  // Stops at the first write that takes nothing. The bound of 4096 rounds of 256 KiB caps the
  // attempt at 1 GiB; if the buffers never filled, written_when_full would keep its 99 and the
  // test would fail.
  for (int i = 0; i < 4096; ++i) {
    auto w = client->try_write_some(chunk);
    if (!w || *w == 0) {
      steps.written_when_full = w.value_or(99);
      break;
    }
    steps.written_until_full += *w;
  }
  // Closed with our bytes unread, the peer answers them with a reset.
  server->close();
  // The reset needs a moment to arrive, and until then a write may still return a count. Up to 100
  // tries, 10 ms apart, give it about a second.
  for (int i = 0; i < 100; ++i) {
    auto w = client->try_write_some(chunk);
    if (!w) {
      steps.write_after_reset = w.error().kind();
      break;
    }
    co_await async::sleep(clock, 10ms);
  }
  co_return steps;
}

TEST(Tcp, NoWaitReadsAndWritesMoveWhatTheKernelHasAndNeverWait) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto steps = run(runtime, no_wait_steps(&async::real_clock()));
  EXPECT_EQ(steps.read_before_bytes, 0u);
  EXPECT_FALSE(steps.readable_after_empty_read);
  EXPECT_EQ(steps.read_after_bytes, "abc");
  EXPECT_EQ(steps.read_when_drained, 0u);
  EXPECT_GT(steps.written_until_full, 0u);
  EXPECT_EQ(steps.written_when_full, 0u);
  // The two endings must stay distinguishable: a half-close is reported as Closed, a reset as Io.
  EXPECT_EQ(steps.read_after_end, TcpErrorKind::Closed);
  EXPECT_EQ(steps.write_after_reset, TcpErrorKind::Io);
}

// A gathered write of `sizes`: the pieces hold a running pattern, so a lost,
// doubled or swapped piece shows in what the peer reads.
struct GatheredCase {
  std::vector<std::size_t> sizes;
  bool at_once_only;  // try_write_gathered alone, on a socket with room
};

// What the peer read, next to what it should have read given the bytes the write accepted.
struct GatheredSeen {
  std::size_t taken_at_once = 0;
  std::string read;
  std::string expected;
};

asio::awaitable<GatheredSeen> gathered_write(const async::Clock* clock_ptr, GatheredCase c) {
  const auto& clock = *clock_ptr;
  auto listener = co_await TcpListener::bind("127.0.0.1");
  auto client = co_await connect_tcp("127.0.0.1", listener->port(), {}, clock, clock.steady_now() + 5s);
  auto server = co_await listener->accept(clock, clock.steady_now() + 5s);
  GatheredSeen seen;
  std::vector<std::string> pieces;
  for (std::size_t size : c.sizes) {
    std::string piece;
    // The letter follows the offset in the whole stream, not in the piece: sizes 3, 0, 5, 1 give
    // "abc", "", "defgh", "i".
    for (std::size_t i = 0; i < size; ++i) piece.push_back(static_cast<char>('a' + (seen.expected.size() + i) % 26));
    seen.expected += piece;
    pieces.push_back(std::move(piece));
  }
  // Built only after the last piece is in place. A growing vector moves its strings, and short
  // strings usually keep their characters inside the object, so spans taken earlier could dangle.
  std::vector<std::span<const std::uint8_t>> spans;
  for (const auto& piece : pieces) spans.push_back(bytes_of(piece));
  if (c.at_once_only) {
    seen.taken_at_once = client->try_write_gathered(spans).value_or(0);
    // A no-wait write may stop early, so just the accepted prefix is expected: with 100 pieces of
    // 10 bytes and 64 taken, 640 of the 1000.
    seen.expected.resize(seen.taken_at_once);
    client->close();
    seen.read = co_await read_to_end(*server, clock);
    co_return seen;
  }
  // The peer reads while the write waits for room.
  auto [done_tx, done_rx] = async::Oneshot<std::string>::create();
  // The lambda captures nothing and gets its values as parameters, which the coroutine frame
  // keeps; captures would vanish with the temporary lambda.
  asio::co_spawn(
      server->strand(),
      [](TcpStream* s, const async::Clock* clock, async::OneshotSender<std::string> tx) -> asio::awaitable<void> {
        tx.send(co_await read_to_end(*s, *clock));
      }(&*server, clock_ptr, std::move(done_tx)),
      asio::detached);
  auto written = co_await client->write_all_gathered(spans, clock, clock.steady_now() + 10s);
  EXPECT_TRUE(written.has_value());
  EXPECT_TRUE(client->shutdown_write());
  // Besides fetching the text, this keeps the server stream alive until the detached reader is
  // done with it.
  auto got = co_await done_rx.recv();
  if (got) seen.read = std::move(*got);
  co_return seen;
}

TEST(Tcp, GatheredWritesKeepTheOrderOfTheirPiecesInOneStream) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  // Empty pieces must neither end the write nor shift what follows, and a write of nothing but
  // empty pieces must still complete.
  const GatheredCase cases[] = {
      {{3, 0, 5, 1}, true},
      // One call takes the first 64 pieces at most; the rest is the caller's.
      {std::vector<std::size_t>(100, 10), true},
      {std::vector<std::size_t>(100, 10), false},
      {{0, 0}, false},
      // More than the kernel holds: the write waits for the reader, piece by piece in order.
      {{1 << 20, 7, 3 << 20, 0, 1 << 20}, false},
  };
  for (const auto& c : cases) {
    auto seen = run(runtime, gathered_write(&async::real_clock(), c));
    EXPECT_EQ(seen.read.size(), seen.expected.size()) << c.sizes.size();
    // Compared as a bool so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(seen.read == seen.expected) << c.sizes.size();
    if (c.at_once_only && c.sizes.size() == 100) {
      EXPECT_EQ(seen.taken_at_once, TcpStream::kMaxGatheredPieces * 10);
    }
  }
}

class TcpTest : public ::testing::TestWithParam<std::string> {};

// Both ends on one loopback family: bytes, half-close and addresses.
TEST_P(TcpTest, ConnectsWritesHalfClosesAndReadsBack) {
  async::Runtime runtime;
  const auto& clock = async::real_clock();
  const std::string ip = GetParam();
  run(runtime, round_trip(ip, clock));
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpTest, ::testing::Values("127.0.0.1", "::1"));

TEST(Tcp, RefusedConnectCarriesTheSystemReason) {
  async::Runtime runtime;
  const auto& clock = async::real_clock();
  auto error = run(runtime, refused(clock));
  EXPECT_EQ(error.kind(), TcpErrorKind::Connect);
  ASSERT_TRUE(error.cause().has_value());
  // The system's wording stays in the cause, while the conversion to base::Error gives the general
  // message.
  EXPECT_EQ(error.cause()->message(), "Connection refused");
  EXPECT_EQ(base::Error(error).message(), "could not connect");
}

// A silent peer: the read ends exactly at the deadline of the given clock.
TEST(Tcp, ReadAndAcceptEndAtTheirDeadlineAndAcceptStaysUsable) {
  async::Runtime runtime;
  async::ManualClock clock;
  auto listener_h = runtime.spawn(TcpListener::bind("127.0.0.1"));
  auto listener = std::move(listener_h.join_blocking().value());
  ASSERT_TRUE(listener.has_value());

  auto accept_h = runtime.spawn(accept_kind(&*listener, &clock));
  // The accept must be asleep before time moves. Advanced earlier, the clock would already read 1
  // s when the deadline is computed, which would then lie at 2 s and never be reached.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  EXPECT_EQ(accept_h.join_blocking().value(), TcpErrorKind::TimedOut);

  auto port = listener->port();
  // Uses the listener whose accept has just timed out, so a successful accept here shows it still
  // works.
  auto read_h = runtime.spawn(silent_read(&*listener, port, &clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // One second short of the 30 s deadline the read must still be pending; the next second lands
  // exactly on it.
  clock.advance(29s);
  EXPECT_FALSE(read_h.is_finished());
  clock.advance(1s);
  EXPECT_EQ(read_h.join_blocking().value(), TcpErrorKind::TimedOut);
}

TEST(Tcp, ListenerRefusesANonAddress) {
  async::Runtime runtime;
  auto r = run(runtime, TcpListener::bind("not-an-address"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TcpErrorKind::Bind);
}

}  // namespace
}  // namespace vpntolvek::net
