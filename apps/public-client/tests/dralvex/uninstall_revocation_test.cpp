/*
 * Checks how an uninstall asks a running observer to disconnect and which of three texts it
 * reports. A fake observer shares a command queue and a lifecycle watch with the code under test:
 * the command goes in through the queue, and progress comes back through the watch. Dropping the
 * queue's receiver stands for no observer, and a lifecycle that stays at disconnecting runs into
 * the limit.
 */
#include "dralvex/uninstall_revocation.hpp"

#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"

namespace vpntolvek::dralvex {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using L = desktop_protocol::DralvexLifecycleState;

// Owns both ends of each channel. Tests move the queue's receiver out, while `handle` takes the
// ends a client needs, so the object must outlive the run.
struct Observer {
  std::pair<async::ChannelSender<DralvexCommand>, async::ChannelReceiver<DralvexCommand>> queue =
      async::Channel<DralvexCommand>::create(kDralvexCommandQueueCapacity);
  std::pair<async::WatchSender<DralvexSnapshot>, async::WatchReceiver<DralvexSnapshot>> status =
      async::Watch<DralvexSnapshot>::create(DralvexSnapshot{.activation = {}, .revision = 1});
  std::pair<async::WatchSender<DralvexLifecycleSnapshot>, async::WatchReceiver<DralvexLifecycleSnapshot>> lifecycle =
      async::Watch<DralvexLifecycleSnapshot>::create(DralvexLifecycleSnapshot{1, L{L::Connected{5}}});
  DralvexObserverHandle handle() { return DralvexObserverHandle(queue.first, status.second, lifecycle.second); }
};

// Accepts the Disconnect, shows "disconnecting", then `after` (none: stays).
awaitable<void> disconnecting_observer(async::ChannelReceiver<DralvexCommand> rx,
                                       async::WatchSender<DralvexLifecycleSnapshot> tx, std::optional<L> after) {
  auto message = co_await rx.recv();
  if (!message) co_return;
  auto& cmd = std::get<command::Disconnect>(*message);
  EXPECT_FALSE(cmd.expected_revision.has_value());
  // Published before the reply, so a caller that has its reply can already see the disconnect
  // under way. Revisions rise from the initial 1 to 2 and then 3.
  tx.send(DralvexLifecycleSnapshot{2, L{L::Disconnecting{}}});
  cmd.reply.send(CommandReply());
  if (after) tx.send(DralvexLifecycleSnapshot{3, *after});
  // Keeps the receiver alive after the reply; returning here would close the queue, which is the
  // condition the unavailable case tests.
  for (;;) {
    auto drained = co_await rx.recv();
    if (!drained) break;
  }
}

TEST(UninstallRevocationTest, CompletedUnavailableAndTimedOut) {
  async::Runtime runtime;
  {
    Observer o;
    auto task = runtime.spawn(disconnecting_observer(std::move(o.queue.second), o.lifecycle.first,
                                                     L{L::ReadyToConfirm{5}}));
    auto r = runtime.block_on(revoke_dralvex_at_uninstall(o.handle(), async::real_clock(), 5s)).value();
    EXPECT_EQ(uninstall_revocation_text(r), "completed");
  }
  {
    Observer o;
    { auto gone = std::move(o.queue.second); }
    auto r = runtime.block_on(revoke_dralvex_at_uninstall(o.handle(), async::real_clock(), 5s)).value();
    EXPECT_EQ(uninstall_revocation_text(r), "unavailable");
  }
  {
    Observer o;
    async::ManualClock clock;
    auto task = runtime.spawn(disconnecting_observer(std::move(o.queue.second), o.lifecycle.first, std::nullopt));
    auto h = runtime.spawn(revoke_dralvex_at_uninstall(o.handle(), clock, 5s));
    // The limit's timer must be registered before the clock moves, or 4999 ms plus 1 ms would not
    // reach it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(4999ms);
    EXPECT_FALSE(h.is_finished());
    clock.advance(1ms);
    EXPECT_EQ(uninstall_revocation_text(h.join_blocking().value()), "timed_out");
    // `o` still holds a sender, so the drain loop would not end by itself.
    task.abort();
  }
}

}  // namespace
}  // namespace vpntolvek::dralvex
