#pragma once
// The server end of the uninstaller's exit request: a SOCK_SEQPACKET socket
// (the path from `uninstall_exit_socket_path`) on a thread of its own,
// "vt-uninst-exit". Only peers of uid 0 are served; any other peer is closed
// unanswered and the server keeps listening. The first root peer uses the
// server up: the name is removed, one message of at most 7 bytes is read
// within the read deadline, and only the exact request "VTUX" 01 01 calls
// `on_request` (which starts the app's exit) before "VTUA" 01 01 is sent.
//
//   auto watcher = UninstallExitWatcher::start(path, [&] { exit_desktop_app(); });
//   ...
//   watcher->stop();   // waits at most 250 ms for the thread

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vpntolvek::platform {

inline constexpr std::string_view kExitRequest{"VTUX\x01\x01", 6};
inline constexpr std::string_view kExitAcknowledgement{"VTUA\x01\x01", 6};

struct UninstallExitTimings {
  std::chrono::milliseconds start_report{2000};
  std::chrono::milliseconds read{2000};
  std::chrono::milliseconds write{2000};
  std::chrono::milliseconds stop{250};
};

class UninstallExitWatcher {
 public:
  // Failures: "uninstall_pipe_worker_failed", "uninstall_pipe_bind_failed"
  // (the name exists already, or cannot be made), "uninstall_pipe_start_timeout".
  static std::expected<std::unique_ptr<UninstallExitWatcher>, std::string> start(std::filesystem::path path,
                                                                                 std::function<void()> on_request,
                                                                                 UninstallExitTimings timings = {});
  ~UninstallExitWatcher();
  UninstallExitWatcher(const UninstallExitWatcher&) = delete;
  UninstallExitWatcher& operator=(const UninstallExitWatcher&) = delete;

  // Sends the stop signal and waits for the thread at most the stop timing;
  // a thread still serving a client is let go and ends on its own.
  void stop();

  struct Shared;

 private:
  explicit UninstallExitWatcher(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  bool stopped_ = false;
};

}  // namespace vpntolvek::platform
