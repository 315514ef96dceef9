#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

using testing::yield;

asio::awaitable<bool> send_one(ChannelSender<int> tx, int value) {
  bool sent = co_await tx.send(value);
  co_return sent;
}

// With capacity 2, the third send waits until the receiver takes one.
asio::awaitable<void> third_send_waits(Runtime* runtime) {
  auto [tx, rx] = Channel<int>::create(2);
  bool sent1 = co_await tx.send(1);
  bool sent2 = co_await tx.send(2);
  EXPECT_TRUE(sent1 && sent2);
  auto third = runtime->spawn(send_one(tx, 3));
  co_await yield();
  EXPECT_FALSE(third.is_finished());
  auto first = co_await rx.recv();
  EXPECT_EQ(first, 1);
  auto sent = co_await third.join();
  EXPECT_TRUE(sent.is_value() && sent.value());
  auto second = co_await rx.recv();
  auto last = co_await rx.recv();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(last, 3);
}

TEST(Channel, TheSendBeyondCapacityWaitsForAReceive) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(third_send_waits(&runtime)).is_value());
}

TEST(Channel, TrySendNeverWaits) {
  auto [tx, rx] = Channel<int>::create(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Sent);
  {
    auto gone = std::move(rx);
  }
  EXPECT_EQ(tx.try_send(5), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

// Taking a run at once frees a place per item taken: every sender waiting
// for room is woken, not only the first, and the run stops where `take` says.
asio::awaitable<void> a_run_taken_wakes_every_waiting_sender(Runtime* runtime) {
  auto [tx, rx] = Channel<int>::create(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  auto third = runtime->spawn(send_one(tx, 3));
  auto fourth = runtime->spawn(send_one(tx, 4));
  co_await yield();
  EXPECT_FALSE(third.is_finished() || fourth.is_finished());

  std::vector<int> run;
  EXPECT_EQ(rx.try_recv_while(run, [](int) { return true; }), 2u);
  EXPECT_EQ(run, (std::vector<int>{1, 2}));
  for (int turn = 0; turn < 100 && !(third.is_finished() && fourth.is_finished()); ++turn) co_await yield();
  // A sender left waiting would wait for good: the test ends instead.
  const bool both_sent = third.is_finished() && fourth.is_finished();
  EXPECT_TRUE(both_sent);
  if (!both_sent) co_return;
  EXPECT_TRUE((co_await third.join()).value());
  EXPECT_TRUE((co_await fourth.join()).value());

  EXPECT_EQ(rx.try_recv_while(run, [](int next) { return next < 4; }), 1u);
  EXPECT_EQ(run, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv_while(run, [](int) { return true; }), 0u);
}

TEST(Channel, ARunTakenAtOnceWakesEveryWaitingSender) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(a_run_taken_wakes_every_waiting_sender(&runtime)).is_value());
}

asio::awaitable<std::vector<std::optional<int>>> receive_three(ChannelReceiver<int> rx) {
  std::vector<std::optional<int>> got;
  for (int i = 0; i < 3; ++i) {
    auto item = co_await rx.recv();
    got.push_back(item);
  }
  co_return got;
}

asio::awaitable<void> drained_waits(ChannelSender<int> tx) { co_await tx.drained(); }

// drained() ends once the receiver took the last item, not at each one it
// takes; at once when nothing is queued, and when the receiver is dropped.
asio::awaitable<void> drained_ends_when_empty(Runtime* runtime) {
  auto [tx, rx] = Channel<int>::create(4);
  co_await drained_waits(tx);  // nothing queued
  EXPECT_TRUE(tx.empty());
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_FALSE(tx.empty());
  auto waiting = runtime->spawn(drained_waits(tx));
  co_await yield();
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(rx.try_recv(), 1);
  co_await yield();
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(co_await rx.recv(), 2);
  EXPECT_TRUE((co_await waiting.join()).is_value());

  EXPECT_EQ(tx.try_send(3), TrySend::Sent);
  auto until_gone = runtime->spawn(drained_waits(tx));
  co_await yield();
  EXPECT_FALSE(until_gone.is_finished());
  {
    auto gone = std::move(rx);
  }
  EXPECT_TRUE((co_await until_gone.join()).is_value());
}

TEST(Channel, DrainedEndsOnceTheReceiverTookEverything) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(drained_ends_when_empty(&runtime)).is_value());
}

TEST(Channel, TheLastSenderDroppedClosesOnlyAfterTheQueueIsDrained) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = Channel<int>::create(2);
  auto tx2 = tx;
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx2.try_send(2), TrySend::Sent);
  {
    auto gone = std::move(tx);
  }
  EXPECT_FALSE(rx.is_closed());  // tx2 is still there
  {
    auto gone = std::move(tx2);
  }
  EXPECT_FALSE(rx.is_closed());  // two items are still queued
  auto got = runtime.block_on(receive_three(std::move(rx)));
  ASSERT_TRUE(got.is_value());
  EXPECT_EQ(got.value(), (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, IsReadableSeesWhatItsBranchSees) {
  auto [tx, rx] = Channel<int>::create(2);
  auto sees = [&rx = rx] {
    const bool direct = rx.is_readable();
    EXPECT_EQ(direct, when_readable(rx).is_ready());
    return direct;
  };
  EXPECT_FALSE(sees());  // empty, a sender left
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_TRUE(sees());  // an item
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_FALSE(sees());
  {
    auto gone = std::move(tx);
  }
  EXPECT_TRUE(sees());  // every sender gone: try_recv() says closed
}

TEST(Channel, AWaitingReceiverIsWokenByTheLastSenderDropped) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = Channel<int>::create(8);
  auto receiver = runtime.spawn(receive_three(std::move(rx)));
  EXPECT_EQ(tx.try_send(5), TrySend::Sent);
  {
    auto gone = std::move(tx);
  }
  auto got = receiver.join_blocking();
  ASSERT_TRUE(got.is_value());
  EXPECT_EQ(got.value(), (std::vector<std::optional<int>>{5, std::nullopt, std::nullopt}));
}

asio::awaitable<void> dropped_receiver_fails_sends(Runtime* runtime) {
  auto [tx, rx] = Channel<int>::create(1);
  bool sent1 = co_await tx.send(1);
  EXPECT_TRUE(sent1);
  auto blocked = runtime->spawn(send_one(tx, 2));  // waits: the channel is full
  co_await yield();
  EXPECT_FALSE(blocked.is_finished());
  {
    auto gone = std::move(rx);
  }
  auto r = co_await blocked.join();
  EXPECT_TRUE(r.is_value());
  EXPECT_FALSE(r.value());
  bool sent = co_await tx.send(3);
  EXPECT_FALSE(sent);
}

TEST(Channel, ADroppedReceiverMakesSendsFail) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(dropped_receiver_fails_sends(&runtime)).is_value());
}

asio::awaitable<void> produce(ChannelSender<std::pair<int, int>> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    bool sent = co_await tx.send({producer, i});
    if (!sent) co_return;
  }
}

asio::awaitable<std::map<int, std::vector<int>>> consume(ChannelReceiver<std::pair<int, int>> rx) {
  std::map<int, std::vector<int>> got;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    got[item->first].push_back(item->second);
  }
  co_return got;
}

TEST(Channel, ManyProducersAcrossThreadsLoseNothingAndKeepTheirOrder) {
  Runtime runtime(RuntimeOptions{.worker_threads = 8});
  constexpr int kProducers = 6;
  constexpr int kItems = 2000;
  auto [tx, rx] = Channel<std::pair<int, int>>::create(8);
  auto consumer = runtime.spawn(consume(std::move(rx)));
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) producers.push_back(runtime.spawn(produce(tx, p, kItems)));
  {
    auto gone = std::move(tx);
  }
  for (auto& p : producers) EXPECT_TRUE(p.join_blocking().is_value());
  auto got = consumer.join_blocking();
  ASSERT_TRUE(got.is_value());
  ASSERT_EQ(got.value().size(), static_cast<std::size_t>(kProducers));
  std::vector<int> expected(kItems);
  for (int i = 0; i < kItems; ++i) expected[i] = i;
  for (auto& [producer, items] : got.value()) EXPECT_EQ(items, expected) << "producer " << producer;
}

// A sender woken for a free place and aborted before it resumes, whose place
// another sender takes, re-enlists and throws at once: its dead waiter must
// not swallow the next wake, or a live sender behind it waits with room free.
// Everything runs on the one worker thread, so the order is fixed.
asio::awaitable<void> aborted_send_loses_no_wake(Runtime* runtime) {
  auto [tx, rx] = Channel<int>::create(1);
  EXPECT_EQ(tx.try_send(0), TrySend::Sent);
  auto a = runtime->spawn(send_one(tx, 1));
  co_await yield();
  EXPECT_FALSE(a.is_finished());
  // Without a co_await in between: A is aborted, then woken for the free
  // place, which another sender takes before A runs again.
  a.abort();
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  co_await yield();
  EXPECT_TRUE(a.is_finished());
  auto a_result = co_await a.join();
  EXPECT_TRUE(a_result.is_cancelled());
  auto c = runtime->spawn(send_one(tx, 3));
  co_await yield();
  EXPECT_FALSE(c.is_finished());
  EXPECT_EQ(rx.try_recv(), 2);  // room again: C must be woken
  co_await yield();
  EXPECT_TRUE(c.is_finished());
  if (!c.is_finished()) c.abort();
  auto c_result = co_await c.join();
  EXPECT_TRUE(c_result.is_value() && c_result.value());
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Channel, AnAbortedSendThatWasWokenLosesNoWakeUp) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(aborted_send_loses_no_wake(&runtime)).is_value());
}

// --- reserve() and when_writable() --------------------------------------------

// Holds one frame; waits for room or for its stop signal, whichever first.
// Returns the frame still held when the stop won (-1 when it was sent).
asio::awaitable<int> pump_one(ChannelSender<int> tx, WatchReceiver<bool> stop, int frame) {
  for (;;) {
    auto index = co_await select_biased(when_changed(stop), when_writable(tx));
    if (index == 0) co_return frame;
    if (tx.try_send(frame) == TrySend::Sent) co_return -1;
  }
}

asio::awaitable<void> pump_keeps_its_frame(Runtime* runtime) {
  auto [tx, rx] = Channel<int>::create(1);
  auto [stop_tx, stop_rx] = Watch<bool>::create(false);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  auto stopped = runtime->spawn(pump_one(tx, stop_rx, 7));
  co_await yield();
  EXPECT_FALSE(stopped.is_finished());
  stop_tx.send(true);
  auto kept = co_await stopped.join();
  EXPECT_TRUE(kept.is_value() && kept.value() == 7);  // the stop won, the frame is kept
  EXPECT_EQ(rx.size(), 1u);
  // The same pump with room made: it sends.
  auto sending = runtime->spawn(pump_one(tx, stop_tx.subscribe(), 8));
  co_await yield();
  EXPECT_FALSE(sending.is_finished());
  EXPECT_EQ(rx.try_recv(), 1);
  auto sent = co_await sending.join();
  EXPECT_TRUE(sent.is_value() && sent.value() == -1);
  EXPECT_EQ(rx.try_recv(), 8);
}

TEST(Channel, APumpSelectingOnWhenWritableKeepsItsFrameWhenTheStopWins) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(pump_keeps_its_frame(&runtime)).is_value());
}

asio::awaitable<bool> reserve_and_send(ChannelSender<int> tx, int value) {
  auto permit = co_await tx.reserve();
  if (!permit) co_return false;
  co_return permit->send(value);
}

asio::awaitable<void> permits_hold_places(Runtime* runtime) {
  auto [tx, rx] = Channel<int>::create(2);
  auto first = tx.try_reserve();
  EXPECT_TRUE(first);
  if (!first) co_return;
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  // One item and one held place: the capacity is used up.
  EXPECT_FALSE(tx.try_reserve());
  EXPECT_EQ(tx.try_send(2), TrySend::Full);
  auto waiting = runtime->spawn(reserve_and_send(tx, 3));
  auto cancelled = runtime->spawn(reserve_and_send(tx, 4));
  co_await yield();
  EXPECT_FALSE(waiting.is_finished());
  cancelled.abort();  // a cancelled reserve() holds nothing
  auto c = co_await cancelled.join();
  EXPECT_TRUE(c.is_cancelled());
  first.reset();  // the unused permit frees its place for the waiting sender
  auto w = co_await waiting.join();
  EXPECT_TRUE(w.is_value() && w.value());
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // A permit outliving the receiver fails its send.
  auto late = tx.try_reserve();
  EXPECT_TRUE(late);
  if (!late) co_return;
  {
    auto gone = std::move(rx);
  }
  EXPECT_FALSE(late->send(5));
  auto none = co_await tx.reserve();
  EXPECT_FALSE(none);
}

TEST(Channel, APermitHoldsAPlaceUntilUsedOrDropped) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(permits_hold_places(&runtime)).is_value());
}

asio::awaitable<void> readable_when_closed(Runtime*) {
  auto [tx, rx] = Channel<int>::create(1);
  {
    auto gone = std::move(tx);
  }
  auto index = co_await select_biased(when_readable(rx));
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // ready, and empty: closed
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, WhenReadableIsAlsoReadyOnceEverySenderIsGone) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(readable_when_closed(&runtime)).is_value());
}

}  // namespace
}  // namespace vpntolvek::async
