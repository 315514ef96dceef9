#pragma once
// Runs a system tool to completion: an argv (never a shell), an exact
// environment, standard input from /dev/null, both outputs captured, no other
// descriptor of ours, and a deadline after which the child is killed and
// reaped.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>

#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::platform {

struct CommandOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  // The first line of standard error, without its line end.
  std::string first_err_line() const;
};

// Each output keeps at most this many bytes; the rest is read and dropped.
inline constexpr std::size_t kMaxCommandOutput = 1024 * 1024;

// `env` holds "NAME=value" entries and is the child's whole environment.
// ETIMEDOUT when the deadline passed (the child is killed first).
OsResult<CommandOutput> run_command(const std::filesystem::path& program, std::span<const std::string> args,
                                    std::span<const std::string> env, std::chrono::milliseconds deadline);

}  // namespace vpntolvek::platform
