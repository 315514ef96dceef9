#pragma once
// The Dralvex part of the stop path during an uninstall: ask the observer to
// disconnect the enrolment and wait, within the caller's deadline, until the
// lifecycle has left "disconnecting".
//
//   auto outcome = co_await revoke_dralvex_at_uninstall(handle, clock, 5s);
//   log("uninstall_dralvex_revocation=" + std::string(uninstall_revocation_text(outcome)));

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dralvex/observer_handle.hpp"
#include "vpntolvek/async/clock.hpp"

namespace vpntolvek::dralvex {

enum class UninstallRevocation { completed, unavailable, timed_out };

// "completed", "unavailable", "timed_out".
std::string_view uninstall_revocation_text(UninstallRevocation outcome);

asio::awaitable<UninstallRevocation> revoke_dralvex_at_uninstall(DralvexObserverHandle handle,
                                                                 const async::Clock& clock, async::Duration limit);

}  // namespace vpntolvek::dralvex
