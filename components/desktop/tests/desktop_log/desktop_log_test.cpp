// The desktop log on real files: the line, the redaction, the rotation limit,
// a long message, a planted symlink, and where the folder comes from.

#include "desktop_log/desktop_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::desktop_log {
namespace {

// Appends lines to a desktop log in a temporary folder and reads the files back, then checks how
// the log folder is chosen from the environment. A line is the time, the process id and the
// message with its blanks collapsed and private parts redacted. When a line would push the file
// past the limit, the file first becomes desktop.log.1 and a new one is started. The sizes are
// worked out to the byte, so the expected prefix has to match the written one exactly.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct DesktopLogTest : ::testing::Test {
  platform::testing::TempDir temp{"vt-desktop-log"};
  // The fixture does not create this folder. The first append has to do so, parents included.
  std::filesystem::path dir = temp.path() / "VpnTolvek" / "logs";
  std::filesystem::path file = dir / "desktop.log";
  std::string prefix(std::uint64_t ms) { return fmt_prefix(ms); }
  static std::string fmt_prefix(std::uint64_t ms) {
    return std::to_string(ms) + " pid=" + std::to_string(platform::current_process_id()) + " ";
  }
};

TEST_F(DesktopLogTest, WritesOneRedactedLineWithSingleBlanks) {
  // Blanks at both ends go and inner runs shrink to one. The token keeps its name and loses only
  // its value, while the mail address is replaced whole.
  ASSERT_TRUE(append_desktop_log_line(dir, "  sign-in  failed access_token=abc   for a@b.example ", 1700));
  EXPECT_EQ(read(file), prefix(1700) + "sign-in failed access_token=[REDACTED] for [REDACTED]\n");
  // Only the owner may read and write the file, which is mode 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DesktopLogTest, RotatesOnlyPastTheLimitAndKeepsOnePreviousFile) {
  ASSERT_TRUE(append_desktop_log_line(dir, "first", 1));
  // Must equal the next line byte for byte. With process id 123 it is "2 pid=123 x" and a line
  // feed, 12 bytes, so the padding stops 12 bytes short of the limit.
  const std::string line = prefix(2) + "x\n";
  {
    // The file padded to the limit minus the next line: appended in place.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(kRotationLimitBytes - line.size(), 'a');
  }
  ASSERT_TRUE(append_desktop_log_line(dir, "x", 2));
  // Reaching the limit exactly is still allowed, so nothing has been rotated yet.
  EXPECT_EQ(std::filesystem::file_size(file), kRotationLimitBytes);
  EXPECT_FALSE(std::filesystem::exists(dir / "desktop.log.1"));
  {
    // The inner block closes the stream, so the text is on disk before the next append.
    std::ofstream out(dir / "desktop.log.1", std::ios::binary | std::ios::trunc);
    out << "old previous";
  }
  // One byte more rotates first; the old previous file is replaced.
  ASSERT_TRUE(append_desktop_log_line(dir, "y", 3));
  EXPECT_EQ(read(file), prefix(3) + "y\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "desktop.log.1"), kRotationLimitBytes);
}

TEST_F(DesktopLogTest, AMessageLongerThanTheLimitIsWrittenWhole) {
  ASSERT_TRUE(append_desktop_log_line(dir, "before", 1));
  // One word without blanks, so collapsing leaves it unchanged and the file can be compared whole.
  // The short line before it is still rotated out, and the long one is neither cut nor split.
  const std::string big(1'153'434, 'm');  // 1.1 MiB, one word
  ASSERT_TRUE(append_desktop_log_line(dir, big, 2));
  EXPECT_EQ(read(file), prefix(2) + big + "\n");
  EXPECT_EQ(read(dir / "desktop.log.1"), prefix(1) + "before\n");
}

TEST_F(DesktopLogTest, ASymlinkAtTheLogLosesTheLine) {
  // Made by hand because the link has to be in place before the first append.
  std::filesystem::create_directories(dir);
  const auto target = temp.path() / "elsewhere";
  { std::ofstream out(target); }
  std::filesystem::create_symlink(target, file);
  // The append must fail instead of following the link, and the target stays empty.
  EXPECT_FALSE(append_desktop_log_line(dir, "secret-free line", 1));
  EXPECT_EQ(read(target), "");
}

TEST_F(DesktopLogTest, TheFolderComesFromXdgStateHomeThenHome) {
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  const char* saved_home = std::getenv("HOME");
  // The values are copied because changing the environment can invalidate the pointers. Afterwards
  // the pointers only tell whether a variable was set.
  const std::string state_copy = saved_state ? saved_state : "";
  const std::string home_copy = saved_home ? saved_home : "";
  ::setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(desktop_log_directory(), std::filesystem::path("/state/VpnTolvek/logs"));
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(desktop_log_directory(), std::filesystem::path("/home/u/.local/state/VpnTolvek/logs"));
  ::unsetenv("HOME");
  // With neither variable set there is no folder at all, rather than a guessed one.
  EXPECT_EQ(desktop_log_directory(), std::nullopt);
  // A variable that was not set at the start has already been removed above, so only those that
  // had a value are put back.
  if (saved_state) ::setenv("XDG_STATE_HOME", state_copy.c_str(), 1);
  if (saved_home) ::setenv("HOME", home_copy.c_str(), 1);
}

}  // namespace
}  // namespace vpntolvek::desktop_log
