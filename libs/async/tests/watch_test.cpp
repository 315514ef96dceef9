/*
 * Checks a watch as a cell that keeps only its latest value, with each receiver tracking
 * separately what it has seen. Several tests need no runtime, as reading, sending and the seen
 * state work synchronously; the others spawn coroutines that wait in changed(). A sender is
 * dropped by moving it into a local that dies at the next brace, and waiting receivers then get
 * false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

using testing::yield;

// changed() also marks the value as seen, so a plain borrow() is enough and the next round waits
// for a newer send. The acknowledgement keeps the sender from overwriting a value before it is
// recorded.
asio::awaitable<std::vector<int>> record_changes(WatchReceiver<int> rx, ChannelSender<int> ack) {
  std::vector<int> seen;
  for (;;) {
    bool alive = co_await rx.changed();
    if (!alive) break;
    seen.push_back(rx.borrow());
    bool sent = co_await ack.send(seen.back());
    if (!sent) break;
  }
  co_return seen;
}

asio::awaitable<bool> wait_changed(WatchReceiver<int> rx) {
  bool changed = co_await rx.changed();
  co_return changed;
}

TEST(Watch, ReceiverSeesTheLatestValue) {
  auto [tx, rx] = Watch<int>::create(0);
  EXPECT_EQ(rx.borrow(), 0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  // A plain borrow() leaves the value unseen; has_changed() turns false only after
  // borrow_and_update().
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_EQ(rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.borrow(), 2);
}

TEST(Watch, OneLookAnswersWhatTwoLooksDid) {
  // borrow_or() and changed_or_gone() against the two looks each stands for,
  // over a value seen or not and the sender kept or dropped.
  struct Case {
    const char* name;
    bool send;
    bool update;
    bool drop;
  };
  const Case cases[] = {
      {"unchanged, sender kept", false, false, false},
      {"changed, sender kept", true, false, false},
      {"changed and seen, sender kept", true, true, false},
      {"unchanged, sender dropped", false, false, true},
      {"changed, sender dropped", true, false, true},
      {"changed and seen, sender dropped", true, true, true},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = Watch<int>::create(1);
    if (c.send) tx.send(7);
    if (c.update) (void)rx.borrow_and_update();
    if (c.drop) {
      auto gone = std::move(tx);
    }
    // The first check of each pair compares with the separate calls, the second with the answer
    // worked out from the case. After a send of 7 with the sender kept, both give 7; with the
    // sender dropped, both give -1, even if 7 was never seen.
    const int expected_value = rx.sender_gone() ? -1 : rx.borrow();
    EXPECT_EQ(rx.borrow_or(-1), expected_value) << c.name;
    EXPECT_EQ(rx.borrow_or(-1), c.drop ? -1 : (c.send ? 7 : 1)) << c.name;
    EXPECT_EQ(rx.changed_or_gone(), rx.has_changed() || rx.sender_gone()) << c.name;
    EXPECT_EQ(rx.changed_or_gone(), c.drop || (c.send && !c.update)) << c.name;
    EXPECT_EQ(when_changed(rx).is_ready(), rx.changed_or_gone()) << c.name;
  }
}

TEST(Watch, ChangedWakesOncePerSendAndReportsTheSenderGone) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  auto [tx, rx] = Watch<int>::create(0);
  auto [ack_tx, ack_rx] = Channel<int>::create(8);
  auto task = runtime.spawn(record_changes(std::move(rx), std::move(ack_tx)));
  for (int i = 1; i <= 5; ++i) {
    tx.send(i);
    // The receiver acknowledges each value before the next one is sent.
    auto got = runtime.block_on(ack_rx.recv()).value();
    ASSERT_EQ(got, i);
  }
  {
    auto gone = std::move(tx);
  }
  auto seen = task.join_blocking();
  ASSERT_TRUE(seen.is_value());
  EXPECT_EQ(seen.value(), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Watch, ChangedAfterSeveralSendsCountsOnce) {
  Runtime runtime(RuntimeOptions::dedicated());
  auto [tx, rx] = Watch<int>::create(0);
  tx.send(1);
  tx.send(2);
  // Both sends came before the wait, so one changed() covers them and the value 1 is never
  // observed.
  EXPECT_TRUE(runtime.block_on(rx.changed()).value());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, DroppingTheLastSenderWakesEveryReceiver) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  auto [tx, rx] = Watch<int>::create(0);
  auto tx2 = tx;
  std::vector<JoinHandle<bool>> waiting;
  // The three receivers come from a copy at the call, an explicit copy and a subscription. Each
  // task may start before or after the senders go; changed() gives false either way.
  waiting.push_back(runtime.spawn(wait_changed(rx)));
  waiting.push_back(runtime.spawn(wait_changed(WatchReceiver<int>(rx))));
  waiting.push_back(runtime.spawn(wait_changed(tx.subscribe())));
  {
    auto gone = std::move(tx);
  }
  EXPECT_FALSE(rx.sender_gone());  // tx2 still holds it open
  {
    auto gone = std::move(tx2);
  }
  EXPECT_TRUE(rx.sender_gone());
  for (auto& h : waiting) {
    auto r = h.join_blocking();
    ASSERT_TRUE(r.is_value());
    EXPECT_FALSE(r.value());
  }
}

TEST(Watch, ASendWithNoReceiverIsSeenByALaterSubscriber) {
  auto [tx, rx] = Watch<int>::create(0);
  {
    auto gone = std::move(rx);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx.send(7);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(late.borrow(), 7);
  EXPECT_FALSE(late.has_changed());  // a subscriber starts with the current value seen
}

TEST(Watch, AClonedReceiverKeepsWhatItsOriginalHadSeen) {
  auto [tx, rx] = Watch<int>::create(0);
  tx.send(1);
  // The copy takes over the seen state of this moment, so 1 is still new to it. What rx sees later
  // does not reach back to it, while clone2 starts with 1 already seen.
  auto clone = rx;
  EXPECT_TRUE(clone.has_changed());
  rx.borrow_and_update();
  auto clone2 = rx;
  EXPECT_FALSE(clone2.has_changed());
  EXPECT_TRUE(clone.has_changed());
}

}  // namespace
}  // namespace vpntolvek::async
