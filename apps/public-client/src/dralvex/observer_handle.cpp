/*
 * Turns each call into one queued command and a wait for its one-shot answer. A method creates the
 * reply channel, moves the sender into the command and hands the command with the receiver to
 * `ask`; refresh_status builds on refresh instead. Nothing is kept between calls, and an empty
 * optional from `ask` means that no answer came.
 */
#include "dralvex/observer_handle.hpp"

namespace vpntolvek::dralvex {

namespace {

// Sends one command built around a fresh reply channel and waits for the
// answer; nullopt when the queue is closed or the reply was dropped.
template <class Reply, class Command>
asio::awaitable<std::optional<Reply>> ask(const async::ChannelSender<DralvexCommand>& commands, Command command,
                                          async::OneshotReceiver<Reply> reply_rx) {
  DralvexCommand message{std::move(command)};
  // The message carries the reply's sender, so after this move the waiting side holds just the
  // receiver. A command destroyed unanswered therefore ends the wait below with nullopt.
  const bool sent = co_await commands.send(std::move(message));
  if (!sent) {
    co_return std::nullopt;
  }
  co_return co_await reply_rx.recv();
}

}  // namespace

asio::awaitable<std::optional<RefreshReply>> DralvexObserverHandle::refresh() const {
  auto [tx, rx] = async::Oneshot<RefreshReply>::create();
  command::Refresh cmd{std::move(tx)};
  co_return co_await ask<RefreshReply>(commands_, std::move(cmd), std::move(rx));
}

asio::awaitable<std::optional<DralvexSnapshot>> DralvexObserverHandle::refresh_status() const {
  auto reply = co_await refresh();
  // Two layers can be empty: the optional when no answer came, the expected inside it when the
  // cycle failed. The order matters, since `*reply` may be read only once the optional is known to
  // hold a value. The cycle's error is lost here; refresh keeps it.
  if (!reply || !*reply) {
    co_return std::nullopt;
  }
  co_return std::move(**reply);
}

asio::awaitable<ConfirmReply> DralvexObserverHandle::confirm(std::uint64_t expected_revision) const {
  auto [tx, rx] = async::Oneshot<ConfirmReply>::create();
  command::Confirm cmd{expected_revision, std::move(tx)};
  auto reply = co_await ask<ConfirmReply>(commands_, std::move(cmd), std::move(rx));
  // No answer becomes Unavailable, while a refusal from the observer, such as Stale, passes
  // through unchanged below.
  if (!reply) {
    co_return std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Unavailable));
  }
  co_return std::move(*reply);
}

asio::awaitable<CommandReply> DralvexObserverHandle::cancel(std::uint64_t expected_revision) const {
  auto [tx, rx] = async::Oneshot<CommandReply>::create();
  command::Cancel cmd{expected_revision, std::move(tx)};
  auto reply = co_await ask<CommandReply>(commands_, std::move(cmd), std::move(rx));
  if (!reply) {
    co_return std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Unavailable));
  }
  co_return std::move(*reply);
}

asio::awaitable<CommandReply> DralvexObserverHandle::disconnect(std::optional<std::uint64_t> expected_revision) const {
  auto [tx, rx] = async::Oneshot<CommandReply>::create();
  // The optional goes on as it is, so "no revision" stays distinct from revision 0.
  command::Disconnect cmd{expected_revision, std::move(tx)};
  auto reply = co_await ask<CommandReply>(commands_, std::move(cmd), std::move(rx));
  if (!reply) {
    co_return std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Unavailable));
  }
  co_return std::move(*reply);
}

}  // namespace vpntolvek::dralvex
