/*
 * Binds the desktop pipe and serves it later, as two separate steps. Binding yields an object that
 * owns the listener and needs none of the client's handles. Starting it passes the listener, the
 * links turned into a connection context, the stop signal and the clock to the pipe server.
 */
#include "runtime/desktop_listener.hpp"

#include <utility>

namespace vpntolvek::runtime {
namespace {

class DesktopIpcPipe final : public BoundDesktopPipe {
 public:
  explicit DesktopIpcPipe(desktop_ipc::DesktopPipeListener listener) : listener_(std::move(listener)) {}

  async::JoinHandle<base::Result<void>> start(async::Runtime& runtime, DesktopIpcLinks links,
                                              async::WatchReceiver<bool> stop, const async::Clock& clock) override {
    // The listener moves out of this object, so a second call would have no listener left to
    // serve.
    return desktop_ipc::DesktopIpc::start(runtime, std::move(listener_), desktop_connection_context(std::move(links)),
                                          std::move(stop), clock);
  }

 private:
  desktop_ipc::DesktopPipeListener listener_;
};

}  // namespace

desktop_ipc::DesktopConnectionContext desktop_connection_context(DesktopIpcLinks links) {
  // The links come by value and are moved out field by field, so a caller that still needs a
  // handle passes a copy.
  return desktop_ipc::DesktopConnectionContext{
      .authorization = desktop_ipc::AuthorizationLink{.requests = std::move(links.authorization_requests),
                                                      .state = std::move(links.sign_in_state)},
      .dralvex = std::move(links.dralvex),
      .transport = std::move(links.transport),
      .resource_manager = std::move(links.resource_manager),
      .management = std::move(links.management),
      .namespace_configuration_url = std::move(links.namespace_configuration_url),
      .log = {}};
}

base::Result<std::unique_ptr<BoundDesktopPipe>> bind_desktop_ipc_pipe(async::Runtime& runtime,
                                                                      const desktop_ipc::DesktopPipeSettings& settings) {
  auto bound = desktop_ipc::bind_desktop_pipe(runtime.executor(), settings);
  if (!bound) return std::unexpected(std::move(bound).error());
  return std::make_unique<DesktopIpcPipe>(std::move(*bound));
}

}  // namespace vpntolvek::runtime
