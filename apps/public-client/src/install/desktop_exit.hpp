#pragma once
// Asking running desktop apps to exit. The exit socket: the uninstaller
// connects to one app's own socket, makes sure the server is that very
// process in that audit session, sends the 6-byte exit request and reads the
// 6-byte acknowledgement, all within the caller's deadline. The fallback is
// SIGTERM through the discovered pidfd, only to an app in the caller's own
// audit session. The release transition ends this installation's apps of
// the caller's session the same way, waits for them, and afterwards starts
// each again hidden under its own user.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "install/desktop_discovery.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::install {

inline constexpr std::array<std::uint8_t, 6> kExitRequest{'V', 'T', 'U', 'X', 0x01, 0x01};
inline constexpr std::array<std::uint8_t, 6> kExitAcknowledgement{'V', 'T', 'U', 'A', 0x01, 0x01};

// The code of a failed exchange ("uninstall_pipe_connect_failed", ...) and
// the system's reason; `missing_socket` marks a connect that found no
// server (the app serves no exit socket).
struct DesktopExitError {
  std::string code;
  std::optional<platform::SystemError> reason;
  bool missing_socket = false;

  std::string message() const { return code; }
  std::string diagnostic() const { return code; }
  std::optional<base::Error> cause() const;
};

struct ExitTarget {
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  uid_t uid = 0;
};

// One exchange; ends by `deadline` of `clock`.
std::expected<void, DesktopExitError> request_desktop_exit_by_pipe(const ExitTarget& target, const base::Clock& clock,
                                                                   std::chrono::steady_clock::time_point deadline);

// SIGTERM to the discovered process when `session` is the caller's own
// audit session; false (nothing sent) otherwise.
base::Result<bool> post_desktop_exit_message(const DesktopProcess& process, std::uint32_t session);

// What the release transition needs to start an ended app again.
struct EndedDesktopApp {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::map<std::string, std::string> environment;
};

struct DesktopExitOptions {
  std::chrono::milliseconds wait_limit{10'000};
};

// Ends this installation's desktop apps in the caller's audit session:
// SIGTERM to each, then polls until all are gone. Failure after the limit:
// "desktop did not exit within the uninstall deadline". Apps of other
// sessions are left alone.
base::Result<std::vector<EndedDesktopApp>> request_desktop_exit_by_window(const std::filesystem::path& install_root,
                                                                          const base::Clock& clock,
                                                                          const DesktopExitOptions& options = {});

// Starts `current/vpntolvek-desktop --start-hidden` once per ended app, as
// its user in a new session with its display and session variables; never
// as root (an app that ran as root is not started again).
base::Result<> launch_desktop_hidden(const std::filesystem::path& install_root,
                                     const std::vector<EndedDesktopApp>& apps);

}  // namespace vpntolvek::install
