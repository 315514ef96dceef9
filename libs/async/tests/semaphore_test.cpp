/*
 * Checks that a semaphore caps concurrent holders, grants permits in queue order and gets every
 * permit back when a waiting task is aborted. Coroutines run on worker threads while the test
 * thread polls the waiter count, so each step starts from a known queue state. Shared counters and
 * a mutex-guarded list carry what the holders saw back to the assertions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

// Holds a permit until `go` reaches `me + 1`, counting how many hold one at once.
asio::awaitable<int> hold(std::shared_ptr<Semaphore> sem, WatchReceiver<int> go, std::shared_ptr<std::atomic<int>> now,
                          std::shared_ptr<std::atomic<int>> peak, std::shared_ptr<std::vector<int>> order, int me,
                          std::shared_ptr<std::mutex> order_mutex) {
  auto permit = co_await sem->acquire();
  {
    std::lock_guard lock(*order_mutex);
    order->push_back(me);
  }
  const int held = ++*now;
  int seen = peak->load();
  // A failed exchange reloads `seen`, so the loop ends once this count is stored or another task
  // has stored one at least as high.
  while (held > seen && !peak->compare_exchange_weak(seen, held)) {
  }
  while (go.borrow() < me + 1) {
    const bool changed = co_await go.changed();
    if (!changed) break;
  }
  // Counted down while the permit is still held; the other way round, the next holder could push
  // the count to 4 with only three permits out.
  --*now;
  co_return me;
}

TEST(Semaphore, AtMostThePermitsAreHeldAndWaitersGoInOrder) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto sem = std::make_shared<Semaphore>(3);
  auto [go_tx, go_rx] = Watch<int>::create(0);
  auto now = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  auto order = std::make_shared<std::vector<int>>();
  auto order_mutex = std::make_shared<std::mutex>();
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(runtime.spawn(hold(sem, go_rx, now, peak, order, i, order_mutex)));
  // A permit is taken before its holder records itself: wait for the records,
  // or a late one lands among the waiters' and the order says nothing.
  auto recorded = [&](std::size_t n) {
    for (;;) {
      {
        std::lock_guard lock(*order_mutex);
        if (order->size() == n) return;
      }
      std::this_thread::yield();
    }
  };
  recorded(3);
  for (int i = 3; i < 6; ++i) {
    // Each waiter must be queued before the next is spawned, or two workers could enqueue them in
    // either order. For i = 3 the loop waits for one waiter, for i = 5 for three.
    tasks.push_back(runtime.spawn(hold(sem, go_rx, now, peak, order, i, order_mutex)));
    while (sem->waiting() != static_cast<std::size_t>(i - 2)) std::this_thread::yield();
  }
  EXPECT_FALSE(sem->try_acquire().has_value());
  // One holder at a time lets go, so the order of the grants is what the list records.
  for (int k = 1; k <= 3; ++k) {
    // Sending 1 ends only task 0, whose permit goes to task 3; that one stays until the value
    // reaches 4.
    go_tx.send(k);
    recorded(static_cast<std::size_t>(3 + k));
  }
  // One send frees tasks 3, 4 and 5, which need 4, 5 and 6.
  go_tx.send(6);
  for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().is_value());
  EXPECT_EQ(peak->load(), 3);
  EXPECT_EQ(sem->available(), 3u);
  ASSERT_EQ(order->size(), 6u);
  EXPECT_EQ(std::vector<int>(order->begin() + 3, order->end()), (std::vector<int>{3, 4, 5}));
}

asio::awaitable<void> acquire_once(std::shared_ptr<Semaphore> sem) {
  auto permit = co_await sem->acquire();
}

TEST(Semaphore, ACancelledWaitTakesNothing) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto sem = std::make_shared<Semaphore>(1);
  auto held = sem->try_acquire();
  ASSERT_TRUE(held.has_value());
  auto waiting = runtime.spawn(acquire_once(sem));
  while (sem->waiting() != 1) std::this_thread::yield();
  waiting.abort();
  EXPECT_TRUE(waiting.join_blocking().is_cancelled());
  EXPECT_EQ(sem->waiting(), 0u);
  held->release();
  EXPECT_EQ(sem->available(), 1u);
  // The permit is free for the next one.
  EXPECT_TRUE(runtime.block_on(acquire_once(sem)).is_value());
  EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, AReleaseWhileAWaiterIsAbortedLosesNoPermit) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  auto sem = std::make_shared<Semaphore>(1);
  for (int round = 0; round < 200; ++round) {
    auto held = sem->try_acquire();
    ASSERT_TRUE(held.has_value());
    auto waiting = runtime.spawn(acquire_once(sem));
    while (sem->waiting() != 1) std::this_thread::yield();
    std::thread releaser([&] { held->release(); });
    // Either side may win: the waiter is cancelled in the queue, or gets the permit and gives it
    // back as its coroutine ends. The join result is therefore ignored and only the permit count
    // matters.
    waiting.abort();
    releaser.join();
    (void)waiting.join_blocking();
    ASSERT_EQ(sem->available(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace vpntolvek::async
