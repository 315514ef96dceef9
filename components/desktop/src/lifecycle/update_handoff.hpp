#pragma once
// The update hand-over: once the agent reports another version and the user
// is not using the app, start the copy in the release folder "current" as a
// restart helper and exit. All conditions are read, the started flag set and
// the helper started under the bridge mutex, so no user action comes between.
//
//   auto outcome = try_begin_update_handoff(*bridge, any_window_visible, own_version, launcher);

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/bridge_state.hpp"
#include "bridge/desktop_bridge.hpp"

namespace vpntolvek::lifecycle {

inline constexpr std::string_view kHandoffFailedLine = "desktop_update_handoff_failed";
inline constexpr std::string_view kDesktopExecutable = "vpntolvek-desktop";

// Every condition of the hand-over over the state and the visibility. With
// the link down it may still run when the last handshake reported another
// agent version and the link then failed with a protocol fault.
bool handoff_conditions_hold(const bridge::BridgeState& state, bool any_window_visible, std::string_view own_version);

enum class HandoffOutcome { NotStarted, Started, Failed };

// Starts the helper through `launch` when the conditions hold; the started
// flag stays set (and the agent version is remembered) also when it fails.
HandoffOutcome try_begin_update_handoff(bridge::DesktopBridge& bridge, bool any_window_visible,
                                        std::string_view own_version,
                                        const std::function<std::expected<void, std::string>()>& launch);

// Starts `<data dir>/current/vpntolvek-desktop --restart-after-pid <own pid>`
// (inherited environment, no new session) unless that file is the running
// executable itself or is missing.
std::expected<void, std::string> launch_restart_helper(const std::filesystem::path& data_dir);

}  // namespace vpntolvek::lifecycle
