/*
 * Asks the observer to disconnect, waits for the lifecycle to settle and folds what happened into
 * one of three outcomes. The command and the wait form a single coroutine, so one time limit
 * covers both the reply and the state changes after it.
 */
#include "dralvex/uninstall_revocation.hpp"

#include "vpntolvek/async/timeout.hpp"

namespace vpntolvek::dralvex {

namespace {

bool disconnecting(const DralvexLifecycleSnapshot& s) {
  return std::holds_alternative<desktop_protocol::DralvexLifecycleState::Disconnecting>(s.state.value);
}

asio::awaitable<UninstallRevocation> disconnect_and_wait(DralvexObserverHandle handle) {
  // Subscribed before the command, so no change after the reply is missed.
  auto lifecycle = handle.lifecycle_receiver();
  const auto reply = co_await handle.disconnect(std::nullopt);
  if (!reply) co_return UninstallRevocation::unavailable;
  // The state is read before each wait. If it has already left Disconnecting when the reply
  // arrives, the loop ends at once instead of waiting for a change that may not come.
  while (disconnecting(lifecycle.borrow_and_update())) {
    const bool changed = co_await lifecycle.changed();
    if (!changed) co_return UninstallRevocation::unavailable;
  }
  co_return UninstallRevocation::completed;
}

}  // namespace

std::string_view uninstall_revocation_text(UninstallRevocation outcome) {
  switch (outcome) {
    case UninstallRevocation::completed: return "completed";
    case UninstallRevocation::timed_out: return "timed_out";
    case UninstallRevocation::unavailable: break;
  }
  return "unavailable";
}

asio::awaitable<UninstallRevocation> revoke_dralvex_at_uninstall(DralvexObserverHandle handle,
                                                                 const async::Clock& clock, async::Duration limit) {
  // A Disconnect already queued stays with the observer when the limit passes.
  auto outcome = co_await async::timeout(clock, limit, disconnect_and_wait(std::move(handle)));
  if (!outcome) co_return UninstallRevocation::timed_out;
  co_return *outcome;
}

}  // namespace vpntolvek::dralvex
