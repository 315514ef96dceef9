#include "vpntolvek/platform/elevation.hpp"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/process.hpp"

namespace vpntolvek::platform {

bool process_is_elevated() { return ::geteuid() == 0; }

OsResult<ExitStatus> run_elevated_copy(std::span<const std::string> args) {
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<std::string> argv{exe->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = spawn_process(system_root() / "usr/bin/pkexec", argv);
  if (!child) return std::unexpected(child.error());
  // A person answers the dialog; the elevated copy then runs its whole
  // command. A day is a bound no real installation reaches.
  auto ended = child->wait_for(std::chrono::hours(24));
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) {
    (void)child->kill();
    (void)child->wait_for(std::chrono::seconds(5));
    return std::unexpected(OsError::from_errno(ETIMEDOUT));
  }
  return **ended;
}

}  // namespace vpntolvek::platform
