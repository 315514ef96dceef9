/*
 * Checks that the running program finds its own absolute path, comparing it with the built
 * platform_test by file identity, so a differently spelled build path still matches.
 */
#include "vpntolvek/platform/process.hpp"
#include "build_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(Process, CurrentExecutableIsThisTestProgram) {
  const auto exe = vpntolvek::platform::current_executable();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_TRUE(std::filesystem::equivalent(*exe, std::filesystem::path(VT_BINARY_DIR) / "libs/platform/platform_test"));
}

}  // namespace
