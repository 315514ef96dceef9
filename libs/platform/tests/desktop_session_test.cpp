#include "vpntolvek/platform/desktop_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopSession, InstanceLockIsHeldOncePerFileUntilReleased) {
  testing::TempDir dir;
  const fs::path path = dir.path() / instance_lock_name(3);
  EXPECT_EQ(path.filename(), "desktop.s3.lock");
  auto first = try_instance_lock(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  auto second = try_instance_lock(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Another session's lock is another file.
  auto other = try_instance_lock(dir.path() / instance_lock_name(4));
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other);
  first->reset();
  auto again = try_instance_lock(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // A folder where the file belongs is an error, not "held".
  fs::create_directory(dir.path() / "d.lock");
  EXPECT_FALSE(try_instance_lock(dir.path() / "d.lock"));
}

TEST(DesktopSession, ActivationReachesTheRunningInstance) {
  testing::TempDir dir;
  const fs::path path = dir.path() / activation_socket_name(3);
  EXPECT_FALSE(send_activation(path, std::chrono::milliseconds(0)));
  std::atomic<int> activations{0};
  auto server = ActivationServer::start(path, [&] { ++activations; });
  ASSERT_TRUE(server);
  EXPECT_TRUE(send_activation(path, std::chrono::seconds(2)));
  EXPECT_TRUE(send_activation(path, std::chrono::seconds(2)));
  EXPECT_EQ(activations, 2);
  server->reset();
  EXPECT_FALSE(fs::exists(path));
  // A stale socket file of a dead instance is replaced.
  auto stale = ActivationServer::start(path, [] {});
  ASSERT_TRUE(stale);
  auto replaced = ActivationServer::start(path, [&] { ++activations; });
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(send_activation(path, std::chrono::seconds(2)));
  EXPECT_EQ(activations, 3);
}

TEST(DesktopSession, ProcessWaitAndFiles) {
  auto child = spawn_process("/bin/sleep", std::vector<std::string>{"30"});
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_EQ(wait_for_process_exit(pid, std::chrono::milliseconds(0)), ProcessWait::TimedOut);
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(wait_for_process_exit(pid, std::chrono::milliseconds(0)), ProcessWait::Gone);

  auto self = own_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(same_file(*self, "/proc/self/exe"), true);
  EXPECT_EQ(same_file(*self, "/bin/sh"), false);
  EXPECT_FALSE(same_file("/no/such/file", "/bin/sh"));
}

}  // namespace
}  // namespace vpntolvek::platform
