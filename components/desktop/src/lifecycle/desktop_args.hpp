#pragma once
// The desktop app's command line and the restart helper's run.
//
//   auto launch = parse_desktop_args(args_after_program, own_pid);
//   // Visible (no argument), Hidden ("--start-hidden"), RestartAfter{pid}
//   // ("--restart-after-pid <pid>"); anything else "unsupported desktop argument"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>

namespace vpntolvek::lifecycle {

inline constexpr std::string_view kStartHidden = "--start-hidden";
inline constexpr std::string_view kRestartAfterPid = "--restart-after-pid";
inline constexpr std::string_view kRestartedLine = "desktop_update_handoff status=restarted visibility=hidden";
inline constexpr std::chrono::milliseconds kRestartWait{30'000};

namespace launch {
struct Visible {
  bool operator==(const Visible&) const = default;
};
struct Hidden {
  bool operator==(const Hidden&) const = default;
};
struct RestartAfter {
  std::uint32_t pid = 0;
  bool operator==(const RestartAfter&) const = default;
};
}  // namespace launch
using LaunchRequest = std::variant<launch::Visible, launch::Hidden, launch::RestartAfter>;

std::expected<LaunchRequest, std::string> parse_desktop_args(std::span<const std::string> args, std::uint32_t own_pid);

// What the helper run touches of the system (tests give their own parts).
struct RestartEnvironment {
  std::chrono::milliseconds wait = kRestartWait;
  std::function<void(std::string_view)> log;  // the desktop log
  // The program started afterwards; empty: this process's own executable.
  std::filesystem::path executable;
};

// Waits for the old process to end, then starts the own executable with
// "--start-hidden" and logs the restart. Failures carry the user-facing text.
std::expected<void, std::string> run_restart_helper(std::uint32_t pid, const RestartEnvironment& environment);

}  // namespace vpntolvek::lifecycle
