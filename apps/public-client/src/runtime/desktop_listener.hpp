#pragma once
// The desktop pipe as the standard client meets it: bound first of all
// (step 1 of the assembly), started as the essential task `DesktopIpc` once
// the client runs, with a connection context built from the client's handles.
//
// `bind_desktop_ipc_pipe` is the production binder over the pipe server;
// tests may plug in another `DesktopPipeBinder`.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/coordinator_messages.hpp"
#include "desktop_ipc/connection_context.hpp"
#include "desktop_ipc/desktop_ipc.hpp"
#include "dralvex/observer_handle.hpp"
#include "resources/management_coordinator.hpp"
#include "resources/resource_manager.hpp"
#include "tunnel/transport_status.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::runtime {

// What the desktop connections reach: built from the standard client when
// the runtime starts `DesktopIpc`.
struct DesktopIpcLinks {
  auth::RequestSender authorization_requests;
  async::WatchReceiver<auth::ServiceAuthState> sign_in_state;
  std::optional<dralvex::DralvexObserverHandle> dralvex;
  tunnel::TransportStatus transport;
  resources::ResourceManagerHandle resource_manager;
  resources::ResourceManagementCoordinator management;
  std::string namespace_configuration_url;
};

// A bound desktop pipe, not yet serving.
class BoundDesktopPipe {
 public:
  virtual ~BoundDesktopPipe() = default;
  // Spawns the listener task: success once `stop` is set (or its sender is
  // gone) and every connection ended; failure when the socket itself fails.
  virtual async::JoinHandle<base::Result<void>> start(async::Runtime& runtime, DesktopIpcLinks links,
                                                      async::WatchReceiver<bool> stop, const async::Clock& clock) = 0;
};

// Binds the first instance of the pipe. Errors read "failed to bind desktop
// named pipe" over the bind's own error.
using DesktopPipeBinder = std::function<base::Result<std::unique_ptr<BoundDesktopPipe>>(async::Runtime& runtime)>;

// The pipe server's context over the client's handles: every component is
// present, and the staleness lines go to the client log.
desktop_ipc::DesktopConnectionContext desktop_connection_context(DesktopIpcLinks links);

// Binds the pipe server's socket (`DesktopPipeSettings::system(debug)` in
// production); `start` runs `DesktopIpc` over `desktop_connection_context`.
base::Result<std::unique_ptr<BoundDesktopPipe>> bind_desktop_ipc_pipe(async::Runtime& runtime,
                                                                      const desktop_ipc::DesktopPipeSettings& settings);

}  // namespace vpntolvek::runtime
