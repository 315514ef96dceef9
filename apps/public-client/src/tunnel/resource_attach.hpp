#pragma once
// Binding a new tunnel session to the resource management coordinator and
// then to the resource manager, before the session reads its first frame.
// Each binding gives the component a queue it posts this session's messages
// on, and is confirmed by one reply.
//
//   SessionBindings bound = co_await attach_resource_subsystems(std::move(request), clock);
//
// Each reply is awaited at most 15 s; then that binding has failed, a late
// reply is dropped, and the component is told the session is gone (the
// coordinator's session-closed watch, the manager's session-ended signal).
// Waiting for room in a component's queue has no limit of its own: the
// session bounds it with its shutdown signal and its receive deadline.
// A failed coordinator binding leaves the manager unbound.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tunnel/tunnel_bindings.hpp"
#include "vpntolvek/async/clock.hpp"

namespace vpntolvek::tunnel {

inline constexpr std::chrono::seconds kAttachReplyLimit{15};

struct AttachRequest {
  base::Uuid session_id;  // the connection id of the server's welcome
  std::optional<resources::ResourceManagementCoordinator> coordinator;
  resources::ResourceManagementIdentity identity;
  bool management_capable = false;
  bool restrictions_capable = false;
  bool descriptions_capable = false;
  std::optional<resources::ResourceManagerHandle> manager;
  resources::SessionBinding binding;
};

boost::asio::awaitable<SessionBindings> attach_resource_subsystems(AttachRequest request, const async::Clock& clock);

// Tells both components that an attach cut short will never complete.
void abandon_attach(const AttachRequest& request);

}  // namespace vpntolvek::tunnel
