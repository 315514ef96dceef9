#pragma once
// Running the same program again with the machine's rights, the way a user
// grants them: pkexec asks (or refuses) and runs the copy, which we wait for.

#include <span>
#include <string>

#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::platform {

// True when the process already has the machine's rights (effective uid 0).
bool process_is_elevated();

// pkexec's exits for a dismissed dialog and a refused authorisation.
inline constexpr int kElevationDismissed = 126;
inline constexpr int kElevationNotAuthorized = 127;

// Runs `<system root>/usr/bin/pkexec <running executable> args...` and waits
// for it; its exit status. pkexec clears the environment itself.
OsResult<ExitStatus> run_elevated_copy(std::span<const std::string> args);

}  // namespace vpntolvek::platform
