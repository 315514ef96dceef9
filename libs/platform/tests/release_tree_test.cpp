#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include "vpntolvek/platform/release_tree.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {
namespace fs = std::filesystem;

void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class ReleaseTree : public ::testing::Test {
 protected:
  testing::TempDir temp_{"vt-release-tree"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ReleaseTree, RemovesNestedTreeAndAcceptsMissingPath) {
  spit(dir_ / "staging/a/b/c.txt", "c");
  spit(dir_ / "staging/top.txt", "t");
  fs::create_directories(dir_ / "staging/empty/deeper");
  ASSERT_TRUE(remove_tree(dir_ / "staging"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "staging")));
  EXPECT_TRUE(remove_tree(dir_ / "staging"));
  EXPECT_TRUE(remove_tree(dir_ / "no/such/parent/staging"));
}

TEST_F(ReleaseTree, LinksAreRemovedNeverFollowed) {
  spit(dir_ / "outside/keep.txt", "keep");
  spit(dir_ / "staging/file", "x");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "staging/dirlink");
  fs::create_symlink(dir_ / "outside/keep.txt", dir_ / "staging/filelink");
  ASSERT_TRUE(remove_tree(dir_ / "staging"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "staging")));
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep.txt"));

  // The staging folder itself a link: the link goes, its target stays whole.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "staging");
  ASSERT_TRUE(remove_tree(dir_ / "staging"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "staging")));
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep.txt"));
}

TEST_F(ReleaseTree, BindMountInsideIsNeverCrossed) {
  spit(dir_ / "outside/keep.txt", "keep");
  spit(dir_ / "staging/file", "x");
  fs::create_directories(dir_ / "staging/sub/mnt");
  const auto outside = dir_ / "outside";
  const auto staging = dir_ / "staging";
  const auto mnt = dir_ / "staging/sub/mnt";
  const int pid = testing::fork_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount(outside.c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
    auto removed = remove_tree(staging);
    if (removed) return 1;
    if (removed.error().code != EXDEV) return 2;
    if (removed.error().message().find("sub/mnt") == std::string::npos) return 3;
    return fs::exists(outside / "keep.txt") ? 0 : 4;
  });
  ASSERT_GT(pid, 0);
  const int status = testing::wait_child(pid);
  if (status >= 10) GTEST_SKIP() << "cannot make a mount namespace here (" << status << ")";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "outside/keep.txt"));
}

TEST_F(ReleaseTree, SyncFlushesTreeAndRefusesNonDirectory) {
  spit(dir_ / "tree/a/b.txt", "b");
  spit(dir_ / "tree/c.txt", "c");
  fs::create_symlink("/nonexistent", dir_ / "tree/dangling");
  EXPECT_TRUE(sync_tree(dir_ / "tree"));
  EXPECT_FALSE(sync_tree(dir_ / "tree/c.txt"));
  EXPECT_FALSE(sync_tree(dir_ / "missing"));
}

}  // namespace
}  // namespace vpntolvek::platform
