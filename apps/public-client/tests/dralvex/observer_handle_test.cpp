/*
 * Checks how DralvexObserverHandle turns replies, lost replies and a closed queue into results for
 * its callers. A Queue holds both ends of the command channel and of the two watches, and the
 * handle is built on the ends a client uses. The tests either move the command receiver into the
 * `answer` coroutine, which replies by command type, or destroy it so that nobody listens. Status
 * and lifecycle are read from the watches and take no part in that exchange.
 */
#include "dralvex/observer_handle.hpp"

#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"

namespace vpntolvek::dralvex {
namespace {

using boost::asio::awaitable;

// `handle` is declared last because it is initialised from the three pairs above it. The test
// keeps the other ends: `channel.second` to serve or drop commands, `status.first` to publish.
struct Queue {
  std::pair<async::ChannelSender<DralvexCommand>, async::ChannelReceiver<DralvexCommand>> channel =
      async::Channel<DralvexCommand>::create(kDralvexCommandQueueCapacity);
  std::pair<async::WatchSender<DralvexSnapshot>, async::WatchReceiver<DralvexSnapshot>> status =
      async::Watch<DralvexSnapshot>::create(DralvexSnapshot{.activation = {}, .revision = 1});
  std::pair<async::WatchSender<DralvexLifecycleSnapshot>, async::WatchReceiver<DralvexLifecycleSnapshot>> lifecycle =
      async::Watch<DralvexLifecycleSnapshot>::create(DralvexLifecycleSnapshot{.revision = 1, .state = {}});
  DralvexObserverHandle handle{channel.first, status.second, lifecycle.second};
};

// A stand-in observer: answers each command once, as told.
awaitable<void> answer(async::ChannelReceiver<DralvexCommand> rx, bool drop_replies) {
  while (auto message = co_await rx.recv()) {
    // The unanswered command dies with this iteration and takes its reply sender along, so the
    // caller sees a lost reply while the queue itself is still open.
    if (drop_replies) continue;
    std::visit(
        [](auto& cmd) {
          using C = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<C, command::Refresh>) {
            cmd.reply.send(RefreshReply(std::unexpected(DralvexObserverError(DralvexObserverErrorKind::IntentStore))));
          } else if constexpr (std::is_same_v<C, command::Confirm>) {
            // Revision 7 plays the current one: `confirm(7)` gets the id, while `confirm(6)` is
            // Stale.
            if (cmd.expected_revision == 7) {
              cmd.reply.send(ConfirmReply(*base::parse_canonical_uuid("8d0a4a9e-3f55-4bd1-9d3f-5b8c1e0a2f11")));
            } else {
              cmd.reply.send(ConfirmReply(std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Stale))));
            }
          } else if constexpr (std::is_same_v<C, command::Cancel>) {
            cmd.reply.send(CommandReply(std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Rejected))));
          } else {
            // `disconnect(3)` carries a revision and succeeds; an empty revision would get
            // Unavailable from here.
            cmd.reply.send(cmd.expected_revision ? CommandReply()
                                                 : CommandReply(std::unexpected(
                                                       DralvexCommandError(DralvexCommandErrorKind::Unavailable))));
          }
        },
        *message);
  }
}

TEST(DralvexObserverHandleTest, PassesEachReplyOnAndReadsTheWatchesWithoutTheQueue) {
  async::Runtime runtime;
  Queue q;
  auto observer = runtime.spawn(answer(std::move(q.channel.second), false));
  auto& h = q.handle;
  auto confirmed = runtime.block_on(h.confirm(7)).value();
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(confirmed->canonical(), "8d0a4a9e-3f55-4bd1-9d3f-5b8c1e0a2f11");
  EXPECT_EQ(runtime.block_on(h.confirm(6)).value().error().kind(), DralvexCommandErrorKind::Stale);
  EXPECT_EQ(runtime.block_on(h.cancel(1)).value().error().kind(), DralvexCommandErrorKind::Rejected);
  EXPECT_TRUE(runtime.block_on(h.disconnect(3)).value().has_value());
  // A failed cycle is no snapshot for the desktop, but the error stays visible to those who ask.
  EXPECT_FALSE(runtime.block_on(h.refresh_status()).value().has_value());
  // The same failed cycle gives two shapes: `refresh_status` returns an empty optional, whereas
  // `refresh` returns a filled one with the error inside.
  auto raw = runtime.block_on(h.refresh()).value();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->error().kind(), DralvexObserverErrorKind::IntentStore);
  q.status.first.send(DralvexSnapshot{.activation = {}, .has_intent = true, .revision = 9});
  EXPECT_EQ(h.status().revision, 9u);
  EXPECT_TRUE(h.status().has_intent);
  EXPECT_EQ(h.lifecycle().revision, 1u);
}

TEST(DralvexObserverHandleTest, AClosedQueueOrADroppedReplyIsUnavailable) {
  async::Runtime runtime;
  {
    Queue q;
    auto observer = runtime.spawn(answer(std::move(q.channel.second), true));
    EXPECT_EQ(runtime.block_on(q.handle.confirm(1)).value().error().kind(), DralvexCommandErrorKind::Unavailable);
    EXPECT_EQ(runtime.block_on(q.handle.cancel(1)).value().error().kind(), DralvexCommandErrorKind::Unavailable);
    // An empty outer optional means that no reply came at all, unlike the failed cycle in the test
    // above, where the reply came and held an error.
    EXPECT_FALSE(runtime.block_on(q.handle.refresh()).value().has_value());
  }
  {
    Queue q;
    { auto gone = std::move(q.channel.second); }
    EXPECT_EQ(runtime.block_on(q.handle.disconnect(std::nullopt)).value().error().kind(),
              DralvexCommandErrorKind::Unavailable);
    EXPECT_FALSE(runtime.block_on(q.handle.refresh_status()).value().has_value());
    // The last watched values stay readable after the observer is gone.
    EXPECT_EQ(q.handle.status().revision, 1u);
  }
}

}  // namespace
}  // namespace vpntolvek::dralvex
