#pragma once
// The desktop pipe of the agent: the local socket every desktop app of this
// machine connects to, and the essential task `DesktopIpc` that serves it.
//
//   auto listener = TRY(bind_desktop_pipe(runtime.executor(), DesktopPipeSettings::system(debug)));
//   ...                                          // the rest of the start-up
//   auto task = DesktopIpc::start(runtime, std::move(listener), std::move(context), stop_rx, clock);
//   auto ended = co_await task.join();           // success after the stop signal
//
// Binding is the start-up's first step; the listener accepts nobody until
// the task runs. A client is served only when it is a local interactive user
// (an audit session, and the login manager's word that its process is in a
// local "user" login session of its own uid; without a login manager only
// root); anybody else loses the connection without a frame. Nothing is
// logged about a refusal, except one line when clients are refused for
// want of a login manager.

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>

#include "desktop_ipc/connection_context.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/task.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/peer_identity.hpp"

namespace vpntolvek::desktop_ipc {

inline constexpr std::string_view kDesktopSocketName = "VpnTolvek.Desktop.v1";
// Live connections, in all and of one peer uid; the next client is
// accepted and closed at once, as a client that is not validated is.
inline constexpr std::size_t kMaxDesktopConnections = 254;
inline constexpr std::size_t kMaxDesktopConnectionsPerUser = 32;

struct DesktopPipeSettings {
  std::filesystem::path socket_path;
  // Create the socket's directory when it is missing (--debug; under
  // systemd the unit's RuntimeDirectory= makes it).
  bool create_directory = false;
  // Who may connect is asked of the login manager (logind on the system bus).
  const platform::LoginSessions* sessions = &platform::system_login_sessions();

  // The socket under the system's runtime directory.
  static DesktopPipeSettings system(bool debug);
};

// The bound socket, handed to DesktopIpc::start.
struct DesktopPipeListener {
  platform::LocalListener listener;
  const platform::LoginSessions* sessions = nullptr;
};

// Checks (in --debug: creates) the socket directory and binds the socket.
// Errors read "failed to bind desktop named pipe" over "failed to create
// initial desktop named pipe" or "failed to rebind desktop named pipe after
// rotation" over the system error.
base::Result<DesktopPipeListener> bind_desktop_pipe(const boost::asio::any_io_executor& executor,
                                                    const DesktopPipeSettings& settings);

class DesktopIpc {
 public:
  // Spawns the listener. The task ends with success once `stop` is set (or
  // its sender gone) and every connection has ended; it fails only when the
  // listening socket itself fails. `clock` (the 10 s hello deadline, the
  // pause after running out of descriptors) must outlive the task.
  static async::JoinHandle<base::Result<void>> start(async::Runtime& runtime, DesktopPipeListener listener,
                                                     DesktopConnectionContext context,
                                                     async::WatchReceiver<bool> stop, const async::Clock& clock);
};

}  // namespace vpntolvek::desktop_ipc
