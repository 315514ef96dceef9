/*
 * Pins real processes (the test program and sleep children) and compares the facts held by the pin
 * with the system's own answers. A pin stays usable after its process has ended, while a new pin
 * of the same pid then gives none. That is checked both before and after the child is reaped.
 */
#include "vpntolvek/platform/process_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessTable, PinsALiveProcessWithItsFacts) {
  const auto pids = list_process_ids().value();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());

  auto self = pin_process(::getpid()).value();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->uid(), ::getuid());
  EXPECT_EQ(self->gid(), ::getgid());
  EXPECT_NE(self->start_time(), 0u);
  ASSERT_TRUE(self->image());
  EXPECT_EQ(self->image()->path, fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(self->image()->deleted);
  // Device and inode show it is the same file, not just the same path. The extra parentheses keep
  // the macro from splitting the braces at the comma.
  EXPECT_EQ((FileIdentity{self->image()->device, self->image()->inode}), file_identity("/proc/self/exe").value());
  EXPECT_FALSE(self->exited());
  const std::string_view names[] = {"PATH", "VT_NOT_SET_ANYWHERE"};
  const auto env = self->environment(names).value();
  EXPECT_TRUE(env.contains("PATH"));
  EXPECT_FALSE(env.contains("VT_NOT_SET_ANYWHERE"));
}

TEST(ProcessTable, AnEndedProcessIsNoneEvenBeforeItIsReaped) {
  const std::vector<std::string> args{"30"};
  auto child = spawn_process("/bin/sleep", args).value();
  auto pinned = pin_process(child.pid()).value();
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(pinned->send_signal(kSignalKill));
  // This waits without reaping, which is left to child.wait_for below, so the next check meets a
  // zombie.
  EXPECT_TRUE(pinned->wait_exit(std::chrono::seconds(10)).value());
  // A zombie still has its /proc entry, but it is gone.
  EXPECT_FALSE(pin_process(child.pid()).value());
  EXPECT_TRUE(pinned->send_signal(kSignalKill));  // no error once gone
  ASSERT_TRUE(child.wait_for(std::chrono::seconds(10)).value());
  EXPECT_FALSE(pin_process(child.pid()).value());
  // A process that is gone is an empty answer, not an error: the outer result still holds a value.
  EXPECT_EQ(process_image_name(child.pid()).value(), std::nullopt);
}

TEST(ProcessTable, AnImageDeletedUnderTheProcessIsJudgedByItsOriginalPath) {
  testing::TempDir dir("vt-proc");
  const auto copy = dir.path() / "sleeper";
  fs::copy_file("/bin/sleep", copy);
  const std::vector<std::string> args{"30"};
  auto child = spawn_process(copy, args).value();
  // Let the child exec its image before it is removed.
  for (int i = 0; i < 2000; ++i) {
    // Polls for about 2 s at most; until the link names the copy, the child has not reached the
    // image this test is about.
    auto link = process_image_link(child.pid()).value();
    if (link && *link == copy.string()) break;
    ::usleep(1000);
  }
  fs::remove(copy);
  auto pinned = pin_process(child.pid()).value();
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(pinned->image());
  EXPECT_TRUE(pinned->image()->deleted);
  // Linux adds " (deleted)" to the link of a removed image; the path must come back without it.
  EXPECT_EQ(pinned->image()->path, copy);
  EXPECT_EQ(process_image_name(child.pid()).value(), "sleeper");
  ASSERT_TRUE(child.kill());
  (void)child.wait_for(std::chrono::seconds(10));
}

}  // namespace
}  // namespace vpntolvek::platform
