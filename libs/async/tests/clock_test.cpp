/*
 * Checks that adding to a time stops at the ends of its range, and that a wait given
 * Duration::max() stays pending until its task is aborted. The second test runs a table of waits
 * with one shared signature, each on a fresh runtime. For each it starts the wait, gives it every
 * chance to fire early, and then expects it unfinished and the abort to end it as cancelled.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

using namespace std::chrono_literals;
using testing::yield;

TEST(Clock, SaturatingAddStopsAtTheEndsOfTheRange) {
  const SteadyTime at(24h);
  EXPECT_EQ(saturating_add(at, 1s), at + 1s);
  // A plain sum of 24h and Duration::max() would overflow the signed tick count.
  EXPECT_EQ(saturating_add(at, Duration::max()), SteadyTime::max());
  EXPECT_EQ(saturating_add(SteadyTime::max(), 1ns), SteadyTime::max());
  EXPECT_EQ(saturating_add(SteadyTime::min(), -1ns), SteadyTime::min());
  ManualClock clock;
  EXPECT_EQ(deadline_after(clock, Duration::max()), SteadyTime::max());
}

// Every wait given "no limit" must wait until cancelled, not fire at once.
struct Unlimited {
  std::string name;
  bool on_manual_clock;
  std::function<asio::awaitable<void>(Runtime*, const Clock*, WatchReceiver<int>)> wait;
};

asio::awaitable<void> unlimited_sleep(Runtime*, const Clock* clock, WatchReceiver<int>) {
  co_await sleep(*clock, Duration::max());
}

asio::awaitable<void> unlimited_timeout(Runtime*, const Clock* clock, WatchReceiver<int> rx) {
  auto r = co_await timeout(*clock, Duration::max(), rx.changed());
  EXPECT_FALSE(r.has_value()) << "must not be reached";
}

asio::awaitable<void> unlimited_when_due(Runtime*, const Clock* clock, WatchReceiver<int> rx) {
  auto index = co_await select_biased(when_due(*clock, deadline_after(*clock, Duration::max())), when_changed(rx));
  // Two branches can only give 0 or 1, so 99 fails whichever of them ends the select.
  EXPECT_EQ(index, 99u) << "must not be reached";
}

asio::awaitable<int> wait_for_change(WatchReceiver<int> rx) {
  bool changed = co_await rx.changed();
  co_return changed ? 1 : 0;
}

asio::awaitable<void> unlimited_drain(Runtime* runtime, const Clock* clock, WatchReceiver<int> rx) {
  JoinSet<int> set(*runtime);
  // This child waits on a watch that is never sent to, so the set stays occupied and drain cannot
  // return for lack of tasks.
  set.spawn(0, wait_for_change(rx));
  auto drained = co_await set.drain(*clock, Duration::max());
  EXPECT_TRUE(drained.joined.empty()) << "must not be reached";
}

TEST(Clock, AnUnlimitedWaitWaitsUntilCancelled) {
  const std::vector<Unlimited> cases = {
      {"sleep", true, unlimited_sleep},
      {"timeout", true, unlimited_timeout},
      {"when_due", true, unlimited_when_due},
      {"drain", true, unlimited_drain},
      {"real sleep", false, unlimited_sleep},
      {"real timeout", false, unlimited_timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(RuntimeOptions::dedicated());
    ManualClock manual;
    const Clock* clock = c.on_manual_clock ? static_cast<const Clock*>(&manual) : &real_clock();
    // The sender must live as long as the wait: dropping it would end changed() with false.
    auto [tx, rx] = Watch<int>::create(0);
    auto h = runtime.spawn(c.wait(&runtime, clock, rx));
    if (c.on_manual_clock) {
      // Advancing before the wait has registered with the clock would move time past nothing and
      // prove nothing.
      EXPECT_TRUE(manual.wait_for_sleepers(1));
      manual.advance(1000h);
    }
    // A round trip through the runtime lets work already queued there run before the handle is
    // read.
    EXPECT_TRUE(runtime.block_on(yield()).is_value());
    EXPECT_FALSE(h.is_finished());
    h.abort();
    EXPECT_TRUE(h.join_blocking().is_cancelled());
  }
}

}  // namespace
}  // namespace vpntolvek::async
