/*
 * Checks that a raise reaches the listeners taken before it, whether or not they are waiting yet,
 * and is not kept for listeners taken later. Small coroutines wait on a listener alone or in a
 * select beside a stop watch, and the returned number tells what woke them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> wait_listener(NotifyListener listener) {
  co_await listener.wait();
  co_return 1;
}

asio::awaitable<std::size_t> select_notified(NotifyListener listener, WatchReceiver<bool> stop) {
  // Gives 0 for the stop watch and 1 for the notification; the watch comes first, so it wins if
  // both are ready.
  auto chosen = co_await select_biased(when_changed(stop), when_notified(listener));
  co_return chosen;
}

TEST(Notify, WakesEveryCurrentWaiterAndStoresNothingForLaterOnes) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto notify = std::make_shared<Notify>();
  // listen() runs here on the test's thread, before the spawn, so the raise below counts even if
  // the task has not started.
  auto a = runtime.spawn(wait_listener(notify->listen()));
  auto b = runtime.spawn(wait_listener(notify->listen()));
  notify->notify_waiters();
  EXPECT_EQ(a.join_blocking().value(), 1);
  EXPECT_EQ(b.join_blocking().value(), 1);
  // A listener taken after the raise waits for the next one.
  auto late = notify->listen();
  EXPECT_FALSE(late.notified());
  auto c = runtime.spawn(wait_listener(late));
  notify->notify_waiters();
  EXPECT_EQ(c.join_blocking().value(), 1);
}

TEST(Notify, ARaiseBetweenListenAndWaitIsNotMissed) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  Notify notify;
  auto listener = notify.listen();
  notify.notify_waiters();
  EXPECT_TRUE(listener.notified());
  EXPECT_EQ(runtime.block_on(wait_listener(listener)).value(), 1);
}

TEST(Notify, SelectsOnItAndACancelledWaitLeavesNothingBehind) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto notify = std::make_shared<Notify>();
  auto [stop_tx, stop_rx] = Watch<bool>::create(false);
  auto first = runtime.spawn(select_notified(notify->listen(), stop_rx));
  stop_tx.send(true);
  EXPECT_EQ(first.join_blocking().value(), 0u);
  // A new watch is needed: the first one holds an unseen change, which would make the biased
  // select answer 0 again.
  auto [stop2_tx, stop2_rx] = Watch<bool>::create(false);
  auto second = runtime.spawn(select_notified(notify->listen(), stop2_rx));
  notify->notify_waiters();
  EXPECT_EQ(second.join_blocking().value(), 1u);
  auto aborted = runtime.spawn(wait_listener(notify->listen()));
  aborted.abort();
  EXPECT_TRUE(aborted.join_blocking().is_cancelled());
  // Raises once more after a wait was aborted, when a waiter left behind would still be reached.
  notify->notify_waiters();
}

}  // namespace
}  // namespace vpntolvek::async
