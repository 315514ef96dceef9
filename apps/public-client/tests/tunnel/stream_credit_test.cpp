/*
 * Checks the byte counter that limits how much a stream may send, first through calls that return
 * at once, then through a take that waits on a runtime. Grants add to the counter, takes lower it,
 * and a close makes later calls fail without clearing it. The waiting tests pass a copy to a
 * coroutine and act on the original, so they also rely on copies sharing one state.
 */
#include "tunnel/stream_credit.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"

namespace vpntolvek::tunnel {
namespace {

using boost::asio::awaitable;
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

awaitable<std::expected<std::uint32_t, StreamCreditError>> take(StreamCredit credit, std::size_t max) {
  auto r = co_await credit.take(max);
  co_return r;
}

// Copies the message, since the error is often part of a temporary that is gone after the
// statement.
std::string text(const StreamCreditError& e) { return std::string(e.message()); }

TEST(StreamCredit, TakesAtMostWhatIsThereAndWhatWasAskedFor) {
  StreamCredit credit(100'000);
  auto poll = credit.try_take(16'384);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->taken, 16'384u);
  EXPECT_EQ(credit.available(), 83'616u);
  StreamCredit small(10);
  EXPECT_EQ(small.try_take(16'384)->taken, 10u);
  EXPECT_EQ(small.try_take(16'384)->taken, 0u);  // empty: a listener instead
}

TEST(StreamCredit, GrantsUpToTheLargestWindowAndNotPast) {
  StreamCredit credit(kMax);
  auto over = credit.grant(1);
  // One more than the largest value would wrap to 0; the grant is refused whole and the counter
  // stays full.
  ASSERT_FALSE(over);
  EXPECT_EQ(text(over.error()), "stream credit overflow");
  EXPECT_EQ(credit.available(), kMax);
  EXPECT_TRUE(credit.grant(0));
  StreamCredit one(1);
  // 1 + (kMax - 1) lands exactly on the limit, which is still allowed.
  EXPECT_TRUE(one.grant(kMax - 1));
  EXPECT_FALSE(one.grant(1));
}

TEST(StreamCredit, FailuresCarryTheirTextsAndChangeNothing) {
  StreamCredit credit(5);
  credit.close();
  credit.close();  // twice is harmless
  // The argument is checked before the closed state, so a zero request gets its own text even
  // here.
  EXPECT_EQ(text(credit.try_take(0).error()), "max_bytes must be greater than zero");
  EXPECT_EQ(text(credit.try_take(1).error()), "stream credit is closed");  // even with 5 left
  EXPECT_EQ(text(credit.grant(1).error()), "stream credit is closed");
  EXPECT_EQ(credit.available(), 5u);
}

TEST(StreamCredit, AWaitingTakeWakesOnAGrantAndFailsOnAClose) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  StreamCredit credit(0);
  auto waiting = runtime.spawn(take(credit, 16'384));
  // The grant may land before or after the spawned take first looks; either way it must return 10,
  // not wait for the full 16,384.
  EXPECT_TRUE(credit.grant(10));
  auto got = waiting.join_blocking().value();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 10u);

  // The first take left nothing, so this one can end only through the close.
  auto second = runtime.spawn(take(credit, 16'384));
  credit.close();
  auto failed = second.join_blocking().value();
  ASSERT_FALSE(failed);
  EXPECT_EQ(text(failed.error()), "stream credit is closed");
}

TEST(StreamCredit, AGrantBetweenTheCheckAndTheWaitIsNotMissed) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  StreamCredit credit(0);
  auto poll = credit.try_take(8);
  ASSERT_EQ(poll->taken, 0u);
  EXPECT_TRUE(credit.grant(3));  // lands before the wait begins
  // The listener came with the empty poll, so it must remember a grant made before anyone awaits
  // it.
  EXPECT_TRUE(poll->listener->notified());
  EXPECT_EQ(runtime.block_on(take(credit, 8)).value().value(), 3u);
}

}  // namespace
}  // namespace vpntolvek::tunnel
