/*
 * Gets running desktop apps to exit for an uninstall and can start them again. One route exchanges
 * a request and an acknowledgement over the target's exit socket and maps each failure to a fixed
 * code; the other sends the terminate signal to a pinned process. request_desktop_exit_by_window
 * signals the apps of the caller's own session, waits for them all under one deadline and returns
 * records of their user, groups and environment. launch_desktop_hidden starts one app from each
 * record, so the records must be taken while the old processes still exist.
 */
#include "install/desktop_exit.hpp"

#include <fmt/format.h>

#include <string_view>
#include <thread>

#include "vpntolvek/base/context.hpp"
#include "vpntolvek/platform/exit_socket.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/peer_identity.hpp"
#include "vpntolvek/platform/process.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using base::Error;
using Kind = platform::ExitExchangeFailure;

// The only variables copied from an app into its record, and so the only ones
// launch_desktop_hidden hands on from there. Without the display and session bus entries a
// relaunched app could not find the user's desktop session.
constexpr std::string_view kCarriedVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                                  "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "HOME",
                                                  "USER", "LOGNAME", "LANG", "PATH"};

// NotFound and ConnectFailed share one code; request_desktop_exit_by_pipe keeps them apart by a
// flag in its error.
std::string_view code_of(Kind kind) {
  switch (kind) {
    case Kind::NotFound:
    case Kind::ConnectFailed: return "uninstall_pipe_connect_failed";
    case Kind::ServerQueryFailed: return "uninstall_pipe_server_query_failed";
    case Kind::IdentityMismatch: return "uninstall_pipe_server_identity_mismatch";
    case Kind::WriteFailed: return "uninstall_pipe_write_failed";
    case Kind::ReadFailed: return "uninstall_pipe_read_failed";
    case Kind::BadAck: return "uninstall_pipe_bad_ack";
    case Kind::DeadlineElapsed: return "uninstall_pipe_deadline_elapsed";
  }
  return "uninstall_pipe_connect_failed";
}

base::Result<std::uint32_t> own_session() {
  auto session = platform::process_audit_session(platform::current_process_id());
  if (!session) return std::unexpected(Error("uninstall_pipe_session_query_failed", Error(session.error())));
  return *session;
}

}  // namespace

std::optional<base::Error> DesktopExitError::cause() const {
  if (!reason) return std::nullopt;
  return Error(*reason);
}

std::expected<void, DesktopExitError> request_desktop_exit_by_pipe(const ExitTarget& target, const base::Clock& clock,
                                                                   std::chrono::steady_clock::time_point deadline) {
  // The uid, session and pid that form the socket path are also passed as the identity expected of
  // the server. The time left is computed anew on each call, so time spent in one step of the
  // exchange shortens the next, and it turns negative once the deadline has passed.
  platform::ExitExchangeRequest request{
      .socket = platform::uninstall_exit_socket_path(target.uid, target.session, static_cast<pid_t>(target.pid)),
      .server_pid = static_cast<pid_t>(target.pid),
      .server_session = target.session,
      .server_uid = target.uid,
      .request = kExitRequest,
      .answer = kExitAcknowledgement,
      .time_left = [&clock, deadline] { return deadline - clock.steady_now(); },
  };
  auto exchanged = platform::exchange_exit_request(request);
  if (exchanged) return {};
  const auto& failure = exchanged.error();
  return std::unexpected(DesktopExitError{std::string(code_of(failure.kind)), failure.reason,
                                          failure.kind == Kind::NotFound});
}

base::Result<bool> post_desktop_exit_message(const DesktopProcess& process, std::uint32_t session) {
  const auto own = TRY(own_session());
  // The requested session and the process's session must both be the caller's own. Otherwise
  // nothing is sent and the answer is false, which is distinct from an error.
  if (session != own || process.identity.session != own) return false;
  if (auto sent = process.process.send_signal(platform::kSignalTerminate); !sent) {
    return std::unexpected(Error("desktop_uninstall_window_request_failed", Error(sent.error())));
  }
  return true;
}

base::Result<std::vector<EndedDesktopApp>> request_desktop_exit_by_window(const fs::path& install_root,
                                                                          const base::Clock& clock,
                                                                          const DesktopExitOptions& options) {
  const auto own = TRY(own_session());
  std::vector<EndedDesktopApp> ended;
  std::vector<DesktopProcess> asked;
  // No install root or no release folder: no app of this installation runs.
  std::error_code ec;
  if (!fs::is_directory(install_root / "releases", ec)) return ended;
  auto found = TRY(snapshot_desktop_processes(install_root));
  for (auto& app : found) {
    if (app.identity.session != own) continue;
    // Everything needed for a relaunch is read before the signal, since an exited process can no
    // longer supply its environment. An environment that cannot be read does not stop the exit;
    // the record just carries none.
    EndedDesktopApp record{app.process.uid(), app.process.gid(), app.process.groups(), {}};
    auto environment = app.process.environment(kCarriedVariables);
    if (environment) record.environment = std::move(*environment);
    if (auto sent = app.process.send_signal(platform::kSignalTerminate); !sent) {
      return std::unexpected(Error("failed to request desktop exit for uninstall", Error(sent.error())));
    }
    // An app running as root is still signalled and waited for, but leaves no record, so it is not
    // relaunched.
    if (app.process.uid() != 0) ended.push_back(std::move(record));
    asked.push_back(std::move(app));
  }
  if (asked.empty()) return ended;
  // One deadline for the whole list, not one per app: with a limit of 10 s and a first app that
  // takes 7 s, the others have 3 s left. An app that has already exited counts as ended even when
  // its turn comes after the deadline.
  const auto deadline = clock.steady_now() + options.wait_limit;
  for (const auto& app : asked) {
    auto exited = wait_for_desktop_process_exit(app, clock, deadline);
    if (!exited) return std::unexpected(std::move(exited.error()));
    if (!*exited) return std::unexpected(Error("desktop did not exit within the uninstall deadline"));
  }
  return ended;
}

base::Result<> launch_desktop_hidden(const fs::path& install_root, const std::vector<EndedDesktopApp>& apps) {
  const auto program = install_root / "current" / platform::executable_name(platform::Executable::Desktop);
  const std::vector<std::string> args{"--start-hidden"};
  for (const auto& app : apps) {
    // Holds for any list passed in, so the desktop is not started as root from here.
    if (app.uid == 0) continue;
    platform::UserLaunch user{app.uid, app.gid, app.groups, {}};
    for (const auto& [name, value] : app.environment) user.environment.push_back(name + "=" + value);
    auto started = platform::spawn_as_user(program, args, user);
    if (!started) {
      // The first failure ends the loop: apps already started keep running, and later records are
      // not tried.
      return std::unexpected(
          Error(fmt::format("failed to launch desktop {}", base::display(program)), Error(started.error())));
    }
  }
  return {};
}

}  // namespace vpntolvek::install
