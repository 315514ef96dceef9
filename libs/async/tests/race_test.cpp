/*
 * Runs an operation against a list of branches and checks who wins, what the loser leaves behind,
 * and how exceptions and aborts pass through. The operation waits on a oneshot and the only branch
 * is a stop watch, so each test picks the winner by what it sends and when. Two flags shared with
 * the operation record whether its body started and whether its frame was destroyed. Tests that
 * need the race already running wait for the first flag before they act.
 */
#include "vpntolvek/async/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

using namespace std::chrono_literals;
using testing::SetOnExit;
using testing::yield;

// Waits for a value that a Oneshot brings; marks whether it started and
// whether its frame went away.
asio::awaitable<int> answer(OneshotReceiver<int>* rx, std::atomic<bool>* started, std::atomic<bool>* gone) {
  // As a local of the coroutine it sets the flag whenever the frame ends, by return or by
  // cancellation.
  SetOnExit exit{gone};
  started->store(true);
  auto v = co_await rx->recv();
  co_return v.value_or(-1);
}

asio::awaitable<int> op_throws() {
  // Suspends once, so that the exception comes from a resumed operation and not from its first
  // step.
  co_await yield(1);
  throw std::runtime_error("op failed");
}

// In the result, index 0 holds the operation's value and index 1 the position of the winning
// branch, which is 0 here as there is just one.
asio::awaitable<RaceResult<int>> race_answer(OneshotReceiver<int>* rx, WatchReceiver<bool>* stop, RaceTie tie,
                                             std::atomic<bool>* started, std::atomic<bool>* gone) {
  // Calling the coroutine runs none of its body; started stays false unless race() begins it.
  auto op = answer(rx, started, gone);
  auto branches = just(when_changed(*stop));
  auto r = co_await race(std::move(op), std::move(branches), tie);
  co_return r;
}

// Spins until the flag is set, at most 10 s of real time.
bool wait_until(const std::atomic<bool>& flag) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!flag.load()) {
    // Gives up with false, so a race that never starts fails the test instead of hanging it.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Made anew for each race, because the flags are never set back to false.
struct Fixture {
  Runtime runtime{RuntimeOptions::dedicated()};
  std::atomic<bool> started{false};
  std::atomic<bool> gone{false};
};

TEST(Race, TheOperationWinsWhenItCompletesFirst) {
  Fixture f;
  auto [tx, rx] = Oneshot<int>::create();
  auto [stop_tx, stop_rx] = Watch<bool>::create(false);
  tx.send(7);
  auto r = f.runtime.block_on(race_answer(&rx, &stop_rx, RaceTie::Branch, &f.started, &f.gone)).value();
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 7);
}

TEST(Race, ABranchThatBecomesReadyCancelsAndAwaitsTheOperation) {
  Fixture f;
  auto [tx, rx] = Oneshot<int>::create();
  auto [stop_tx, stop_rx] = Watch<bool>::create(false);
  auto task = f.runtime.spawn(race_answer(&rx, &stop_rx, RaceTie::Operation, &f.started, &f.gone));
  // Without this wait the stop could be sent before the race began, which would test the tie at
  // the start instead.
  ASSERT_TRUE(wait_until(f.started));
  stop_tx.send(true);
  // The outer value is block_on's result for the join, the inner one the outcome of the joined
  // task.
  auto r = f.runtime.block_on(task.join()).value().value();
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 0u);
  EXPECT_TRUE(f.gone.load());  // the operation's frame is gone before race() returns
  tx.send(8);                   // the reply slot was never taken: it is still there to use
  EXPECT_EQ(f.runtime.block_on(rx.recv()).value(), std::optional<int>(8));
}

TEST(Race, WhenBothAreReadyAtTheStartTheTieDecides) {
  struct Case {
    RaceTie tie;
    bool started;
    std::size_t index;
  };
  // With Branch the ready stop wins before the operation's body runs, so started stays false; with
  // Operation the body runs, finds the 5 waiting and wins with index 0.
  for (const Case& c : {Case{RaceTie::Branch, false, 1}, Case{RaceTie::Operation, true, 0}}) {
    Fixture f;
    auto [tx, rx] = Oneshot<int>::create();
    auto [stop_tx, stop_rx] = Watch<bool>::create(false);
    tx.send(5);
    stop_tx.send(true);
    auto r = f.runtime.block_on(race_answer(&rx, &stop_rx, c.tie, &f.started, &f.gone)).value();
    EXPECT_EQ(f.started.load(), c.started);
    EXPECT_EQ(r.index(), c.index);
  }
  // Random: a completed answer and a ready branch each win some of the time.
  int operation_wins = 0;
  int branch_wins = 0;
  for (int i = 0; i < 200; ++i) {
    Fixture f;
    auto [tx, rx] = Oneshot<int>::create();
    auto [stop_tx, stop_rx] = Watch<bool>::create(false);
    tx.send(5);
    stop_tx.send(true);
    auto r = f.runtime.block_on(race_answer(&rx, &stop_rx, RaceTie::Random, &f.started, &f.gone)).value();
    (r.index() == 0 ? operation_wins : branch_wins)++;
  }
  // An even choice gives about 100 wins each with a standard deviation near 7, so a bound of 40
  // lies over eight deviations away and chance failures are negligible.
  EXPECT_GT(operation_wins, 40);
  EXPECT_GT(branch_wins, 40);
}

asio::awaitable<std::string> race_failure(WatchReceiver<bool>* stop) {
  auto op = op_throws();
  auto branches = just(when_changed(*stop));
  try {
    auto r = co_await race(std::move(op), std::move(branches), RaceTie::Operation);
    co_return r.index() == 0 ? "value" : "branch";
  } catch (const std::runtime_error& e) {
    // The text is copied into the returned string while the exception is still alive.
    co_return e.what();
  }
}

TEST(Race, TheOperationsExceptionPropagates) {
  Runtime runtime(RuntimeOptions::dedicated());
  auto [stop_tx, stop_rx] = Watch<bool>::create(false);
  // Nothing is sent on the stop watch, so the failure is what ends the race.
  EXPECT_EQ(runtime.block_on(race_failure(&stop_rx)).value(), "op failed");
}

TEST(Race, AbortingTheRaceCancelsBothSides) {
  Fixture f;
  auto [tx, rx] = Oneshot<int>::create();
  auto [stop_tx, stop_rx] = Watch<bool>::create(false);
  auto task = f.runtime.spawn(race_answer(&rx, &stop_rx, RaceTie::Operation, &f.started, &f.gone));
  ASSERT_TRUE(wait_until(f.started));
  task.abort();
  // Unwraps only block_on's layer; the task's own outcome is kept, since it is a cancellation and
  // holds no value.
  auto r = f.runtime.block_on(task.join()).value();
  EXPECT_TRUE(r.is_cancelled());
  // Read after the join, when the aborted race has ended and must have taken the operation's frame
  // with it.
  EXPECT_TRUE(f.gone.load());
}

}  // namespace
}  // namespace vpntolvek::async
