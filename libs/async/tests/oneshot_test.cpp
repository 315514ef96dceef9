/*
 * Follows a single answer from sender to receiver, including what each side sees when the other is
 * dropped. A watch named go holds the answering task back, so the tests decide when it sends or
 * gives up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

asio::awaitable<void> answer_later(OneshotSender<std::string> tx, WatchReceiver<int> go) {
  // False means the watch's sender is gone; the task then ends, and destroying tx unsent closes
  // the oneshot.
  bool alive = co_await go.changed();
  if (alive) tx.send("pong");
}

TEST(Oneshot, DeliversOneValue) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = Oneshot<std::string>::create();
  auto [go_tx, go_rx] = Watch<int>::create(0);
  auto answering = runtime.spawn(answer_later(std::move(tx), go_rx));
  // Nothing has been sent on go yet, so the task cannot have answered, however the threads are
  // scheduled.
  EXPECT_FALSE(rx.is_ready());
  go_tx.send(1);
  auto got = runtime.block_on(rx.recv());
  ASSERT_TRUE(got.is_value());
  EXPECT_EQ(got.value(), "pong");
  EXPECT_TRUE(answering.join_blocking().is_value());
}

TEST(Oneshot, ADroppedSenderClosesWithoutAnAnswer) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = Oneshot<std::string>::create();
  auto [go_tx, go_rx] = Watch<int>::create(0);
  auto answering = runtime.spawn(answer_later(std::move(tx), go_rx));
  {
    auto gone = std::move(go_tx);  // the task ends without answering
  }
  auto got = runtime.block_on(rx.recv());
  // Two layers: this says that the receiving coroutine completed, while the optional inside says
  // whether an answer came.
  ASSERT_TRUE(got.is_value());
  EXPECT_EQ(got.value(), std::nullopt);
}

TEST(Oneshot, ASendToADroppedReceiverFails) {
  auto [tx, rx] = Oneshot<std::unique_ptr<int>>::create();
  EXPECT_FALSE(tx.is_closed());
  {
    // Moving into a local destroys the receiver at the end of this block, while tx lives on.
    auto gone = std::move(rx);
  }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

// Takes pointers so that the receiver stays with the test, which can still receive the answer
// after the select.
asio::awaitable<std::size_t> select_reply(OneshotReceiver<int>* reply, WatchReceiver<bool>* stop) {
  std::size_t which = co_await select_biased(when_changed(*stop), when_ready(*reply));
  co_return which;
}

TEST(Oneshot, SelectSeesTheAnswerWithoutTakingIt) {
  Runtime runtime(RuntimeOptions::dedicated());
  auto [tx, rx] = Oneshot<int>::create();
  auto [stop_tx, stop_rx] = Watch<bool>::create(false);
  EXPECT_TRUE(tx.send(5));
  // Index 1 is the reply; the stop watch comes first but was never sent to.
  EXPECT_EQ(runtime.block_on(select_reply(&rx, &stop_rx)).value(), 1u);
  EXPECT_EQ(runtime.block_on(rx.recv()).value(), 5);
}

}  // namespace
}  // namespace vpntolvek::async
