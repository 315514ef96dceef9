// Where a woken task runs: after its waker's handler as always, or in the
// waker's own call under a ResumeHere when both share a strand, and then
// only the first task woken.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "vpntolvek/async/resume_here.hpp"

namespace vpntolvek::async {
namespace {

using testing::yield;
using Log = std::vector<std::string>;

// Takes one item, then wakes the next task with it.
asio::awaitable<void> receive_and_hand_on(ChannelReceiver<int> rx, ChannelSender<int> next, Log* log) {
  auto item = co_await rx.recv();
  log->push_back("received " + std::to_string(item.value_or(-1)));
  static_cast<void>(next.try_send(item.value_or(-1)));
  log->push_back("handed on");
}

asio::awaitable<void> receive_last(ChannelReceiver<int> rx, Log* log) {
  static_cast<void>(co_await rx.recv());
  log->push_back("last received");
}

struct WakeCase {
  const char* name;
  bool resume_here;
  bool same_strand;  // the receivers share the waker's strand
  Log expected;
};

asio::awaitable<Log> wake_one(Runtime* runtime, WakeCase c) {
  auto own = co_await asio::this_coro::executor;
  auto strand = c.same_strand ? own : runtime->new_strand();
  auto [tx, rx] = Channel<int>::create(4);
  auto [next_tx, next_rx] = Channel<int>::create(4);
  Log log;
  auto first = runtime->spawn_on(strand, receive_and_hand_on(std::move(rx), next_tx, &log));
  auto last = runtime->spawn_on(strand, receive_last(std::move(next_rx), &log));
  co_await yield();  // both wait
  {
    std::optional<ResumeHere> here;
    if (c.resume_here) here.emplace();
    static_cast<void>(tx.try_send(7));
    log.push_back("waker went on");
  }
  static_cast<void>(co_await first.join());
  static_cast<void>(co_await last.join());
  co_return log;
}

TEST(ResumeHere, TheFirstTaskWokenOnTheWakersStrandRunsInTheWakersCall) {
  const Log posted{"waker went on", "received 7", "handed on", "last received"};
  const WakeCase cases[] = {
      {"no ResumeHere", false, true, posted},
      // The task it wakes in turn still runs after it.
      {"ResumeHere, one strand", true, true, {"received 7", "handed on", "waker went on", "last received"}},
      {"ResumeHere, another strand", true, false, posted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(RuntimeOptions::dedicated());
    auto log = runtime.block_on(wake_one(&runtime, c));
    ASSERT_TRUE(log.is_value());
    EXPECT_EQ(log.value(), c.expected);
  }
}

asio::awaitable<std::size_t> waiting_at_wake(ChannelReceiver<int>* rx) {
  static_cast<void>(co_await select(when_readable(*rx)));
  co_return rx->size();
}

asio::awaitable<void> send_all_with_one_wake(Runtime* runtime) {
  auto [tx, rx] = Channel<int>::create(3);
  auto woken = runtime->spawn(waiting_at_wake(&rx));
  co_await yield();
  std::vector<int> values{1, 2, 3, 4};
  // Room for three: the leading three go, the fourth stays with the caller.
  EXPECT_EQ(tx.try_send_all(std::span<int>(values)), 3u);
  auto seen = co_await woken.join();
  EXPECT_TRUE(seen.is_value() && seen.value() == 3u) << "the receiver woke before all of them were there";
  EXPECT_EQ(values[3], 4);
  for (int want : {1, 2, 3}) EXPECT_EQ(rx.try_recv(), want);
  {
    auto gone = std::move(rx);
  }
  EXPECT_EQ(tx.try_send_all(std::span<int>(values).subspan(3)), 0u);
}

TEST(Channel, TrySendAllQueuesWhatFitsInOrderBehindOneWake) {
  Runtime runtime(RuntimeOptions::dedicated());
  EXPECT_TRUE(runtime.block_on(send_all_with_one_wake(&runtime)).is_value());
}

}  // namespace
}  // namespace vpntolvek::async
