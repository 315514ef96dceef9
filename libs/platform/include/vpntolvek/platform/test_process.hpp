#pragma once
// Runs a real program as a child process for tests, the way a user or a
// service manager would: an argv (never a shell), an exact environment,
// standard output and error captured, and a deadline after which the child
// is killed.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpntolvek::platform::testing {

using Environment = std::map<std::string, std::string>;

struct ProgramOutcome {
  int exit_code = -1;  // -1 when it did not exit normally (killed, signalled, not started)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// `env` is the child's whole environment; nullopt inherits this process's.
ProgramOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::optional<Environment>& env = std::nullopt, std::string_view stdin_text = {},
                           std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace vpntolvek::platform::testing
