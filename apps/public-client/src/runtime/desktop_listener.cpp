#include "runtime/desktop_listener.hpp"

#include <utility>

#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/locations.hpp"

namespace vpntolvek::runtime {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kBindFailed = "failed to bind desktop named pipe";
constexpr std::string_view kCreateFailed = "failed to create initial desktop named pipe";

// Holds the socket until the stop signal; nobody is served.
asio::awaitable<base::Result<void>> hold_until_stopped(std::shared_ptr<platform::LocalListener> listener,
                                                       async::WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.borrow_and_update()) break;
    const bool alive = co_await stop.changed();
    if (!alive) break;
  }
  listener.reset();
  co_return base::Result<void>{};
}

class LocalDesktopPipe final : public BoundDesktopPipe {
 public:
  explicit LocalDesktopPipe(platform::LocalListener listener)
      : listener_(std::make_shared<platform::LocalListener>(std::move(listener))) {}

  async::JoinHandle<base::Result<void>> start(async::Runtime& runtime, DesktopIpcLinks /*links*/,
                                              async::WatchReceiver<bool> stop, const async::Clock& /*clock*/) override {
    return runtime.spawn(hold_until_stopped(std::move(listener_), std::move(stop)));
  }

 private:
  std::shared_ptr<platform::LocalListener> listener_;
};

}  // namespace

std::filesystem::path system_desktop_socket_path() {
  return platform::location(platform::Location::RuntimeDir) / kDesktopSocketName;
}

base::Result<std::unique_ptr<BoundDesktopPipe>> bind_local_desktop_pipe(async::Runtime& runtime,
                                                                        std::filesystem::path socket_path,
                                                                        bool create_directory) {
  auto directory = platform::prepare_socket_directory(socket_path.parent_path(), create_directory);
  if (!directory) {
    return std::unexpected(base::Error(std::string(kBindFailed), base::Error(std::string(kCreateFailed), base::Error(directory.error()))));
  }
  auto bound = platform::LocalListener::bind(runtime.executor(), socket_path);
  if (!bound) {
    return std::unexpected(base::Error(std::string(kBindFailed), base::Error(std::string(kCreateFailed), base::Error(bound.error()))));
  }
  return std::make_unique<LocalDesktopPipe>(std::move(*bound));
}

}  // namespace vpntolvek::runtime
