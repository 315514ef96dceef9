/*
 * Runs real system programs through run_program and checks the exit code, the captured output, the
 * exact environment and the result when a deadline passes or nothing starts.
 */
#include "vpntolvek/platform/test_process.hpp"

#include <gtest/gtest.h>

namespace vpntolvek::platform::testing {
namespace {

TEST(RunProgram, CapturesOutputsExitCodeAndExactEnvironment) {
  const auto env = run_program("/usr/bin/env", {}, Environment{{"ONLY", "this"}});
  EXPECT_EQ(env.exit_code, 0);
  EXPECT_EQ(env.out, "ONLY=this\n");

  // No environment is passed here, only input for stdin; cat echoes it while it is still being
  // written.
  const auto cat = run_program("/bin/cat", {}, std::nullopt, std::string(200'000, 'x'));
  EXPECT_EQ(cat.out.size(), 200'000u);  // larger than a pipe buffer: no deadlock

  const auto failing = run_program("/bin/ls", {"/nonexistent-for-test"});
  EXPECT_NE(failing.exit_code, 0);
  EXPECT_FALSE(failing.err.empty());
}

TEST(RunProgram, KillsAChildThatOutlivesItsDeadline) {
  // The child would sleep 30 s against a 100 ms deadline, so -1 is no status it returned itself.
  const auto slow = run_program("/bin/sleep", {"30"}, std::nullopt, {}, std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
}

TEST(RunProgram, AMissingProgramIsNotAnExit) { EXPECT_EQ(run_program("/nonexistent/program", {}).exit_code, -1); }

}  // namespace
}  // namespace vpntolvek::platform::testing
