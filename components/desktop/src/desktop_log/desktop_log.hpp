#pragma once
// The desktop app's own log: "desktop.log" under
// $XDG_STATE_HOME/VpnTolvek/logs (default $HOME/.local/state; with neither
// variable nothing is written). Every message is redacted with the product's
// one redaction and written as "{unix_ms} pid={pid} {message}\n"; before a
// line would take the file past 1 MiB the file becomes "desktop.log.1" (the
// one previous file, replaced). Each write opens, appends and closes; the
// file is 0600 and opened link-proof, so a planted symlink loses the line.
// Writing is best effort: `write_desktop_log` never reports a failure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::desktop_log {

inline constexpr std::string_view kLogFileName = "desktop.log";
inline constexpr std::string_view kPreviousLogFileName = "desktop.log.1";
inline constexpr std::uint64_t kRotationLimitBytes = 1'048'576;

// The log folder from the environment, or nullopt when it has none.
std::optional<std::filesystem::path> desktop_log_directory();

// Creates the folder, redacts, rotates when needed and appends one line.
base::Result<void> append_desktop_log_line(const std::filesystem::path& directory, std::string_view message,
                                           std::uint64_t unix_ms);

// Best effort at the clock's current time; every failure is dropped.
void write_desktop_log(std::string_view message, const base::Clock& clock = base::real_clock());

}  // namespace vpntolvek::desktop_log
