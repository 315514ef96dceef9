#pragma once
// The desktop pipe as the standard client meets it: bound first of all
// (step 1 of the assembly), started as the essential task `DesktopIpc` once
// the client runs, with a connection context built from the client's handles.
//
// `bind_local_desktop_pipe` is the stand-in while the pipe server is not part
// of this build: it binds the same socket with the same error texts and holds
// it until the stop signal, serving nobody. The real server plugs in as
// another `DesktopPipeBinder`.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/coordinator_messages.hpp"
#include "dralvex/observer_handle.hpp"
#include "resources/management_coordinator.hpp"
#include "resources/resource_manager.hpp"
#include "tunnel/transport_status.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::runtime {

inline constexpr std::string_view kDesktopSocketName = "VpnTolvek.Desktop.v1";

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

// The socket `run/vpntolvek/VpnTolvek.Desktop.v1` under the system root (or
// `socket_path`); `create_directory` makes its directory root-owned 0755.
base::Result<std::unique_ptr<BoundDesktopPipe>> bind_local_desktop_pipe(async::Runtime& runtime,
                                                                        std::filesystem::path socket_path,
                                                                        bool create_directory);

// The socket path under the current system root.
std::filesystem::path system_desktop_socket_path();

}  // namespace vpntolvek::runtime
