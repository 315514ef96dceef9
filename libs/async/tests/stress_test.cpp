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

}  // namespace
}  // namespace vpntolvek::async
