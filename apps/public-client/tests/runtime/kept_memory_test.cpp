/*
 * Checks the task that calls a release function once per period until it is stopped, with a
 * hand-moved clock in place of real time. Each test spawns the task, waits until it sleeps, then
 * moves the clock or ends the stop channel, and joins it.
 */
#include "runtime/kept_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "vpntolvek/async/async.hpp"

namespace vpntolvek::runtime {
namespace {

using namespace std::chrono_literals;

TEST(KeptMemory, IsReleasedOncePerPeriodUntilTheStop) {
  async::ManualClock clock;
  async::Runtime runtime;
  std::atomic<int> releases = 0;
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto task = runtime.spawn(release_kept_memory_every(clock, 60s, [&releases] { ++releases; }, stop_rx));
  for (int period = 1; period <= 3; ++period) {
    // The task must be asleep before the clock moves, or its 60 seconds would count from a later
    // time and the 59 + 1 steps would miss.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(59s);
    EXPECT_EQ(releases, period - 1);
    clock.advance(1s);
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // asleep again only after the release
    EXPECT_EQ(releases, period);
  }
  stop_tx.send(true);
  EXPECT_TRUE(task.join_blocking().is_value());
  EXPECT_EQ(releases, 3);
}

TEST(KeptMemory, EndsWhenTheStopIsGone) {
  async::ManualClock clock;
  async::Runtime runtime;
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto task = runtime.spawn(release_kept_memory_every(clock, 60s, [] {}, stop_rx));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  { auto gone = std::move(stop_tx); }
  // No value was sent: losing the sender is enough to end the task.
  EXPECT_TRUE(task.join_blocking().is_value());
}

}  // namespace
}  // namespace vpntolvek::runtime
