/*
 * Starts the built agent as a child process and checks what a caller sees of it: the exact bytes
 * on standard output and standard error, and the exit code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "build_paths.hpp"

namespace {

// A live process the agent may pin: the test itself, the agent's parent.
std::string own_pid() { return std::to_string(vpntolvek::platform::current_process_id()); }

using vpntolvek::platform::testing::run_program;

// Runs the built agent as a real child process with the given arguments.
vpntolvek::platform::testing::ProgramOutcome run_agent(const std::vector<std::string>& args) {
  return run_program(VT_BINARY_DIR + "/apps/public-client/vpntolvek", args);
}

TEST(AgentMain, VersionPrintsTheClientVersion) {
  const auto r = run_agent({"--version"});
  EXPECT_EQ(r.out, "0.1.101\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(AgentMain, CommandLineErrorsAreReportedOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--json"}, "Error: --json requires --status\n"},
      {{"--install", "--source-dir"}, "Error: argument --source-dir requires a value\n"},
      {{"a\tb\x1b\xc3\xa9\""}, "Error: unknown argument \"a\\tb\\u{1b}\xc3\xa9\\\"\"\n"},
      {{"\xff"}, "Error: unknown argument \"\xef\xbf\xbd\"\n"},
      {{"--version", "--version"}, "Error: --version cannot be combined with another command flag\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_agent(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST(AgentMain, AFailedModeEndsWithExitCodeOne) {
  // The arguments parse, so the refusal of the relative install root comes from the mode itself.
  const auto r = run_agent({"--uninstall-second-phase", "--parent-pid", own_pid(), "--install-root", "relative",
                            "--ready-file", "/nowhere/ready"});
  EXPECT_EQ(r.err, "Error: refusing to remove install root relative: not an absolute path\n");
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
