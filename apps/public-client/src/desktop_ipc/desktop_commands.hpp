#pragma once
// The desktop commands about the standard sign-in and the Dralvex
// enrolment: each goes to the component that owns it (the authorization
// coordinator or the Dralvex observer) and comes back as exactly one event
// naming the command's request id; "command_rejected" carries the code of a
// command that cannot be done. A change of the stop signal while the work
// runs answers "service_unavailable" at once.

#include <boost/asio/awaitable.hpp>

#include "auth/browser_authorization_error.hpp"
#include "desktop_ipc/connection_context.hpp"
#include "vpntolvek/desktop_protocol/desktop_commands.hpp"

namespace vpntolvek::desktop_ipc {

using desktop_protocol::DesktopCommand;
using desktop_protocol::DesktopEvent;

// `context` and `stop` must outlive the call. Never fails.
boost::asio::awaitable<DesktopEvent> handle_desktop_command(DesktopCommand command,
                                                            const DesktopConnectionContext* context,
                                                            DesktopClientIdentity identity,
                                                            async::WatchReceiver<bool>* stop);

// The code a refusal of the authorization coordinator is answered with.
desktop_protocol::CommandErrorCode authorization_error_code(const auth::BrowserAuthorizationError& error);

}  // namespace vpntolvek::desktop_ipc
