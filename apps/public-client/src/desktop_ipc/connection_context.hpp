#pragma once
// What every desktop connection is given: the identity of its client and the
// handles of the components its commands and pushes reach. The listener only
// clones the context for each connection; an optional handle that is absent
// makes its commands answer their "unsupported" code and its push never fire.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/coordinator_messages.hpp"
#include "dralvex/observer_handle.hpp"
#include "resources/management_coordinator.hpp"
#include "resources/resource_manager.hpp"
#include "tunnel/transport_status.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::desktop_ipc {

// Who is at the other end of one accepted connection.
struct DesktopClientIdentity {
  base::Uuid connection_id;  // random, one per accepted client
  std::uint32_t process_id = 0;
  std::uint32_t session_id = 0;  // the audit session
  bool operator==(const DesktopClientIdentity&) const = default;
};

// The standard authorization coordinator as the desktop sees it: its request
// queue and its sign-in state.
struct AuthorizationLink {
  auth::RequestSender requests;
  async::WatchReceiver<auth::ServiceAuthState> state;
};

struct DesktopConnectionContext {
  AuthorizationLink authorization;
  std::optional<dralvex::DralvexObserverHandle> dralvex;
  std::optional<tunnel::TransportStatus> transport;
  std::optional<resources::ResourceManagerHandle> resource_manager;
  std::optional<resources::ResourceManagementCoordinator> management;
  // The namespace configuration address that management pages carry.
  std::optional<std::string> namespace_configuration_url;
  // Where the desktop pipe's few lines go; empty: the client log.
  std::function<void(std::string)> log;
};

// One line through the context's `log`.
void log_line(const DesktopConnectionContext& context, std::string line);

// The coordinator's notion of who owns a browser sign-in.
auth::AttemptOwner attempt_owner(const DesktopClientIdentity& identity);

}  // namespace vpntolvek::desktop_ipc
