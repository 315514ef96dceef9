/*
 * Decides whether the desktop may give way to another release and starts that release as a helper.
 * `try_begin_update_handoff` checks the conditions and runs the launcher within one `with_state`
 * call; `launch_restart_helper` does the work of such a launcher once its folder is bound. The
 * helper is given this process's pid to wait for, so after Started this process has to exit for
 * the restart to complete.
 */
#include "lifecycle/update_handoff.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vpntolvek/platform/desktop_session.hpp"
#include "vpntolvek/platform/launch.hpp"

namespace vpntolvek::lifecycle {

namespace {

using Auth = vpntolvek::desktop_protocol::ServiceAuthState;

bool sign_in_under_way(const bridge::BridgeState& s) {
  // The record is dropped whenever the link is not connected, so a missing one counts as no
  // sign-in.
  if (!s.view.auth_state) return false;
  return std::holds_alternative<Auth::Preparing>(s.view.auth_state->value) ||
         std::holds_alternative<Auth::Waiting>(s.view.auth_state->value) ||
         std::holds_alternative<Auth::Finalizing>(s.view.auth_state->value);
}

bool version_differs(const bridge::BridgeState& s, std::string_view own_version) {
  // Off Connected, the update flag has been cleared with the other records, so the remembered
  // version is compared instead. An Io failure does not qualify, nor does an empty `last_failure`.
  if (s.view.availability == bridge::DesktopAvailability::Connected) return s.view.desktop_update_available;
  return s.view.last_agent_binary_version && *s.view.last_agent_binary_version != own_version &&
         s.view.last_failure == ipc_client::IpcFailureCategory::Protocol;
}

}  // namespace

bool handoff_conditions_hold(const bridge::BridgeState& s, bool any_window_visible, std::string_view own_version) {
  return version_differs(s, own_version) && !s.update_handoff_started && !s.exiting && !any_window_visible &&
         !s.open_editor && !s.pending_request && s.reservations.empty() && !s.page_request && !s.page_fetch &&
         s.submissions.empty() && !s.pending_open && !sign_in_under_way(s) &&
         !(s.view.last_agent_binary_version && s.handoff_tried_versions.contains(*s.view.last_agent_binary_version));
}

HandoffOutcome try_begin_update_handoff(bridge::DesktopBridge& bridge, bool any_window_visible,
                                        std::string_view own_version,
                                        const std::function<std::expected<void, std::string>()>& launch) {
  return bridge.with_state([&](bridge::BridgeState& s) {
    if (!handoff_conditions_hold(s, any_window_visible, own_version)) return HandoffOutcome::NotStarted;
    // Set before the launch, so a failed one also blocks later calls. `launch` runs inside
    // `with_state` and holds up other users of the state until it returns.
    s.update_handoff_started = true;
    if (s.view.last_agent_binary_version) s.handoff_tried_versions.insert(*s.view.last_agent_binary_version);
    return launch() ? HandoffOutcome::Started : HandoffOutcome::Failed;
  });
}

std::expected<void, std::string> launch_restart_helper(const std::filesystem::path& data_dir) {
  const std::filesystem::path helper = data_dir / "current" / kDesktopExecutable;
  std::error_code ec;
  // The error_code overload turns a file system error into false instead of an exception.
  if (!std::filesystem::is_regular_file(helper, ec)) {
    return std::unexpected(std::string("current desktop executable is unavailable"));
  }
  // The running image itself would only restart the old release.
  auto self = platform::own_executable();
  if (!self) return std::unexpected(std::string("failed to resolve restart helper path"));
  auto same = platform::same_file(helper, *self);
  // A comparison that cannot be made also refuses the launch.
  if (!same) return std::unexpected(std::string("current desktop executable is unavailable"));
  if (*same) return std::unexpected(std::string("current desktop executable is the running one"));
  // Must match what `parse_desktop_args` accepts: exactly two arguments, the flag and a decimal
  // pid.
  const std::string args[] = {"--restart-after-pid", std::to_string(platform::own_pid())};
  auto child = platform::spawn_process(helper, args);
  if (!child) return std::unexpected(fmt::format("failed to launch desktop restart helper {}", helper.string()));
  return {};
}

}  // namespace vpntolvek::lifecycle
