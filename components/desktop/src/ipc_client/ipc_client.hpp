#pragma once
// The IPC worker: the desktop app's one link to the agent. On a thread of its
// own ("vt-desktop-ipc", its own runtime) it keeps at most one connection to
// the agent's desktop socket: it checks that the socket is served by the
// agent's service before writing a byte, offers protocol 5 and falls back
// to 4, 3 and 2 on fresh connections, applies every pushed message to the
// shared `DesktopIpcState`, and writes the commands the bridge queues. After
// a failure it waits 250 ms, doubling up to 5 s, and connects again; the
// desktop log gets one line whenever the kind of failure changes.
//
//   auto state = std::make_shared<DesktopIpcState>(notifier);
//   auto worker = IpcWorker::start(state, IpcClientSettings::system(server_check, log));
//   submit_desktop_command(worker.commands(), command);   // never waits
//   worker.stop();                                         // raise the stop signal, join
//
// A worker dropped without `stop` only raises its stop signal: its thread
// ends by itself, and nothing waits for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ipc_client/ipc_state.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/local_socket.hpp"

namespace vpntolvek::ipc_client {

inline constexpr std::string_view kDesktopSocketName = "VpnTolvek.Desktop.v1";
inline constexpr std::string_view kWorkerThreadName = "vt-desktop-ipc";
inline constexpr std::size_t kCommandQueueCapacity = 8;
inline constexpr std::chrono::milliseconds kFirstReconnectDelay{250};
inline constexpr std::chrono::milliseconds kLongestReconnectDelay{5000};
inline constexpr std::chrono::milliseconds kHandshakeLimit{5000};
inline constexpr std::chrono::milliseconds kWriteLimit{5000};

// One queued command for the agent.
struct IpcCommand {
  std::variant<dp::DesktopCommand, dp::ResourceDesktopCommandV3> command;
};

using CommandSender = async::ChannelSender<IpcCommand>;
using CommandReceiver = async::ChannelReceiver<IpcCommand>;

enum class SubmitError : std::uint8_t { Full, Closed };

// Without waiting: the command's request id, or Full (8 commands wait) or
// Closed (the worker is gone); on an error the command is dropped.
std::expected<base::Uuid, SubmitError> submit_desktop_command(const CommandSender& commands, dp::DesktopCommand command);
std::expected<base::Uuid, SubmitError> submit_ipc_command(const CommandSender& commands,
                                                          dp::ResourceDesktopCommandV3 command);

// Whether the process serving a freshly opened connection is the agent's
// service. Called before any byte is written; refusal ends the attempt.
class ServerCheck {
 public:
  virtual ~ServerCheck() = default;
  virtual bool trusted(platform::LocalConnection& connection) const = 0;
};

struct IpcClientSettings {
  std::filesystem::path socket_path;
  const async::Clock* clock = nullptr;
  std::shared_ptr<const ServerCheck> server_check;
  // The desktop log; gets "desktop_ipc status=failed category=..." lines.
  std::function<void(std::string_view)> log;

  // The product's settings: the agent's socket under the system root, the
  // real clock, the agent service check and the desktop log.
  static IpcClientSettings system();
};

// The check of the running agent service (systemd's MainPID of
// "vpntolvek-client.service", root, no audit session).
class AgentServiceCheck final : public ServerCheck {
 public:
  bool trusted(platform::LocalConnection& connection) const override;
};

// "run/vpntolvek/VpnTolvek.Desktop.v1" under the system root.
std::filesystem::path desktop_socket_path();

// The connection loop; returns when the stop signal is raised or its sender
// is gone, or when every command sender is gone.
boost::asio::awaitable<void> ipc_client_loop(CommandReceiver commands, async::WatchReceiver<bool> stop,
                                             std::shared_ptr<DesktopIpcState> state, IpcClientSettings settings);

class IpcWorker {
 public:
  // Starts the worker's runtime and its one task.
  static IpcWorker start(std::shared_ptr<DesktopIpcState> state, IpcClientSettings settings);

  IpcWorker(IpcWorker&&) noexcept;
  IpcWorker& operator=(IpcWorker&&) noexcept;
  // Gives the worker up: raises the stop signal and does not wait.
  ~IpcWorker();

  const CommandSender& commands() const;
  // Raises the stop signal without waiting.
  void request_stop();
  // Raises the stop signal and waits for the worker to end. False when its
  // body did not return but was ended abnormally (an escaped exception);
  // a second call returns true at once.
  bool stop();

 private:
  struct Impl;
  explicit IpcWorker(std::unique_ptr<Impl> impl);
  void give_up() noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vpntolvek::ipc_client
