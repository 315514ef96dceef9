#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

using namespace std::chrono_literals;

enum class SendBy { Send, Permit, Select };

// Sends `count` items by send(), by reserve(), or by a select on room then
// try_send(); counts each one queued.
asio::awaitable<void> send_items(ChannelSender<int> tx, int count, SendBy how, std::atomic<int>* queued) {
  auto [never_tx, never_rx] = Oneshot<int>::create();
  for (int i = 0; i < count; ++i) {
    if (how == SendBy::Permit) {
      auto permit = co_await tx.reserve();
      if (!permit || !permit->send(i)) co_return;
    } else if (how == SendBy::Select) {
      for (;;) {
        const auto sent = tx.try_send(i);
        if (sent == TrySend::Closed) co_return;
        if (sent == TrySend::Sent) break;
        co_await select_biased(when_ready(never_rx), when_writable(tx));
      }
    } else {
      bool sent = co_await tx.send(i);
      if (!sent) co_return;
    }
    queued->fetch_add(1);
  }
}

asio::awaitable<int> receive_all(ChannelReceiver<int> rx) {
  int got = 0;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    ++got;
  }
  co_return got;
}

// Waits on a watch, a oneshot, a select and a timeout until aborted or the watch's sender is gone.
asio::awaitable<void> watch_waits(WatchReceiver<int> rx, const Clock* clock) {
  auto [never_tx, never_rx] = Oneshot<int>::create();
  for (int turn = 0;; ++turn) {
    if (turn % 3 == 0) {
      const bool changed = co_await rx.changed();
      if (!changed) co_return;
    } else if (turn % 3 == 1) {
      co_await select(when_changed(rx), when_ready(never_rx), when_due(*clock, deadline_after(*clock, 1h)));
      if (rx.sender_gone()) co_return;
      rx.borrow_and_update();
    } else {
      auto r = co_await timeout(*clock, 1h, rx.changed());
      if (r && !*r) co_return;
    }
  }
}

// Tasks are aborted from another thread while channel places and watch
// changes wake them: nothing queued is lost, no sender is left waiting with
// room free, and every task ends.
TEST(Stress, AbortsRacingWakeUpsLoseNothingAndEveryTaskEnds) {
  for (int round = 0; round < 20; ++round) {
    Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    ManualClock clock;
    std::atomic<int> queued{0};
    auto [tx, rx] = Channel<int>::create(2);
    auto [watch_tx, watch_rx] = Watch<int>::create(0);
    auto receiver = runtime.spawn(receive_all(std::move(rx)));
    std::vector<JoinHandle<void>> tasks;
    std::vector<AbortHandle> victims;
    for (int i = 0; i < 12; ++i) {
      tasks.push_back(runtime.spawn(send_items(tx, 200, static_cast<SendBy>(i % 3), &queued)));
      if (i % 3 == 0) victims.push_back(tasks.back().abort_handle());
      tasks.push_back(runtime.spawn(watch_waits(watch_rx, &clock)));
      if (i % 2 == 0) victims.push_back(tasks.back().abort_handle());
    }
    {
      auto gone = std::move(tx);
    }
    std::thread aborter([&] {
      for (auto& v : victims) {
        v.abort();
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 200; ++i) watch_tx.send(i);
    aborter.join();
    {
      auto gone = std::move(watch_tx);  // ends the watch waiters not aborted
    }
    for (auto& t : tasks) {
      auto ended = runtime.block_on(timeout(real_clock(), 20s, t.join()));
      ASSERT_TRUE(ended.is_value() && ended.value().has_value()) << "a task never ended";
    }
    auto got = runtime.block_on(timeout(real_clock(), 20s, receiver.join()));
    ASSERT_TRUE(got.is_value() && got.value().has_value());
    ASSERT_TRUE(got.value()->is_value());
    EXPECT_EQ(got.value()->value(), queued.load());
  }
}

// A branch that can only be waited on in a coroutine of its own, as a
// socket's readiness is: select() then spawns one wait per branch.
Branch spawned_only(Branch branch) {
  branch.enlist = {};
  return branch;
}

// Turn after turn, a short deadline of the manual clock against a watch, by
// a spawning select or by a timeout: every turn's losing wait is cancelled
// while the clock, advanced from another thread, may be waking it.
asio::awaitable<void> deadline_turns(const Clock* clock, WatchReceiver<int> rx, std::atomic<int>* turns) {
  for (int turn = 0;; ++turn) {
    if (rx.sender_gone()) co_return;
    if (turn % 3 == 2) {
      auto r = co_await timeout(*clock, 100ms, rx.changed());
      if (r && !*r) co_return;
    } else {
      auto changed = spawned_only(when_changed(rx));
      auto due = when_due(*clock, deadline_after(*clock, 100ms));
      if (turn % 3 == 0) {
        const std::size_t ready = co_await select(std::move(changed), std::move(due));
        (void)ready;
      } else {
        const std::size_t ready = co_await select_biased(std::move(due), std::move(changed));
        (void)ready;
      }
      rx.borrow_and_update();
    }
    turns->fetch_add(1, std::memory_order_relaxed);
  }
}

// Waits cancelled by a deadline or by an abort while the manual clock wakes
// them from another thread: every wait is resumed exactly once, and every
// task ends.
TEST(Stress, DeadlinesFiredFromAnotherThreadRacingCancelledWaitsResumeEachWaitOnce) {
  for (int round = 0; round < 12; ++round) {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    ManualClock clock;
    std::atomic<int> turns{0};
    auto [watch_tx, watch_rx] = Watch<int>::create(0);
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 12; ++i) tasks.push_back(runtime.spawn(deadline_turns(&clock, watch_rx, &turns)));
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load()) {
        clock.advance(100ms);
        std::this_thread::yield();
      }
    });
    for (int i = 0; turns.load() < 400; ++i) {
      if (i % 8 == 0) watch_tx.send(i);
      std::this_thread::yield();
    }
    for (std::size_t i = 0; i < tasks.size(); i += 3) tasks[i].abort();
    {
      auto gone = std::move(watch_tx);  // ends the tasks not aborted
    }
    for (auto& t : tasks) {
      auto ended = runtime.block_on(timeout(real_clock(), 20s, t.join()));
      ASSERT_TRUE(ended.is_value() && ended.value().has_value()) << "a task never ended";
      EXPECT_FALSE(ended.value()->is_panicked()) << ended.value()->panic_message();
    }
    done = true;
    ticker.join();
  }
}

// A writer as a connection has one: it waits for frames or the stop signal
// and ends when its queue is closed.
asio::awaitable<void> frame_writer(WatchReceiver<int> stop, ChannelReceiver<int> frames) {
  for (;;) {
    const std::size_t ready = co_await select(when_changed(stop), when_readable(frames));
    if (ready == 0) {
      stop.borrow_and_update();
      continue;
    }
    auto frame = frames.try_recv();
    if (!frame && frames.is_closed()) co_return;
  }
}

// A connection: a writer task of its own, turns against a deadline of the
// manual clock, then the writer's queue closed, the writer aborted and
// joined, and a last exchange.
asio::awaitable<void> connection_turns(Runtime* runtime, const Clock* clock, WatchReceiver<int> stop, int turns) {
  auto [frames_tx, frames_rx] = Channel<int>::create(4);
  auto writer = runtime->spawn(frame_writer(stop, std::move(frames_rx)));
  const auto hello_deadline = deadline_after(*clock, 300ms);
  for (int turn = 0; turn < turns; ++turn) {
    auto changed = spawned_only(when_changed(stop));
    auto due = when_due(*clock, hello_deadline);
    const std::size_t ready = co_await select(std::move(changed), std::move(due));
    if (ready == 1) break;
    stop.borrow_and_update();
    (void)frames_tx.try_send(turn);
  }
  {
    auto gone = std::move(frames_tx);
  }
  writer.abort();
  auto joined = co_await writer.join();
  (void)joined;
  auto [reply_tx, reply_rx] = Oneshot<int>::create();
  reply_tx.send(1);
  const std::size_t last = co_await select(when_changed(stop), when_ready(reply_rx));
  (void)last;
}

// Connections end by their deadline, fired from another thread, while
// their writers end on their own and are aborted at once: every wait is
// resumed once and every task ends.
TEST(Stress, WritersAbortedWhileEndingAndDeadlinesFiredFromAnotherThreadEndEveryTask) {
  for (int round = 0; round < 8; ++round) {
    Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    ManualClock clock;
    auto [watch_tx, watch_rx] = Watch<int>::create(0);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      for (int i = 0; !done.load(); ++i) {
        clock.advance(100ms);
        if (i % 4 == 0) watch_tx.send(i);
        std::this_thread::yield();
      }
    });
    {
      JoinSet<void> connections(runtime, JoinSetMode::Group);
      for (int i = 0; i < 40; ++i) connections.spawn(i, connection_turns(&runtime, &clock, watch_rx, 1 + i % 7));
      auto drained = runtime.block_on(connections.drain(real_clock(), 20s));
      ASSERT_TRUE(drained.is_value());
      EXPECT_FALSE(drained.value().timed_out) << "a connection never ended";
    }
    done = true;
    ticker.join();
  }
}

}  // namespace
}  // namespace vpntolvek::async
