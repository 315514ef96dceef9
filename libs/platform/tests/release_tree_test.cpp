/*
 * Exercises removing, flushing and copying within directory trees on a real file system. The
 * fixture gives each test its own temporary folder, and the tests build their layouts there with a
 * small writer that creates parent folders as needed. The common rule under test is staying inside
 * the named tree: links are deleted as links, a mount inside is refused with EXDEV, and a link
 * above the path fails with ELOOP. The mount test works in a forked child to keep its namespace
 * apart, and the last test must be able to chown to another account.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
  // Built from temp_, so it has to stay declared after it: members initialise in declaration
  // order.
  const fs::path dir_ = temp_.path();
};

TEST_F(ReleaseTree, RemovesNestedTreeAndAcceptsMissingPath) {
  spit(dir_ / "staging/a/b/c.txt", "c");
  spit(dir_ / "staging/top.txt", "t");
  fs::create_directories(dir_ / "staging/empty/deeper");
  ASSERT_TRUE(remove_tree(dir_ / "staging"));
  // symlink_status looks at the entry itself. Plain exists would follow a leftover dangling link
  // and report it as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "staging")));
  // Removing what is already absent counts as success, even when the parents are missing too, so a
  // caller can repeat the removal.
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
  // The child reports by number, since a failed expectation there would not reach the parent's
  // test result: 10 to 12 mean the setup was not possible, 1 to 4 name the check that failed, 0 is
  // a pass.
  const int pid = testing::fork_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    // A new mount namespace keeps the propagation type of the mounts it copies. Without this step
    // a shared root would pass the bind mount below back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    // Both folders sit in the same temporary folder, so a bind mount normally shows the same
    // device number on either side and comparing st_dev would not reveal the boundary.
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
  // The target does not exist, so the flush must not depend on opening what a link points to.
  fs::create_symlink("/nonexistent", dir_ / "tree/dangling");
  EXPECT_TRUE(sync_tree(dir_ / "tree"));
  EXPECT_FALSE(sync_tree(dir_ / "tree/c.txt"));
  EXPECT_FALSE(sync_tree(dir_ / "missing"));
}

// Another account owns a folder above a tree and swaps a component for a
// link to a folder only root may use: nothing there is removed, flushed or
// written through the link.
TEST_F(ReleaseTree, ALinkInAFolderAboveThePathIsNeverFollowed) {
  const auto target = dir_ / "root-only";
  const auto owned = dir_ / "owned";
  const auto tree = owned / "var" / "tree";
  spit(dir_ / "source.bin", "attacker's");
  // Both layouts make owned/var/tree resolve to target/tree, where real files wait. A call that
  // followed the link would therefore find something to work on.
  const std::pair<const char*, std::function<void()>> links[] = {
      {"a folder high on the path", [&] { fs::create_directory_symlink(target, owned / "var"); }},
      {"the folder holding the tree",
       [&] {
         fs::create_directory(owned / "var");
         fs::create_directory_symlink(target / "tree", tree);
       }},
  };
  struct Case {
    const char* name;
    std::function<OsResult<>()> call;
  };
  const Case cases[] = {
      {"remove_tree", [&] { return remove_tree(tree / "sub"); }},
      {"sync_tree", [&] { return sync_tree(tree / "sub"); }},
      {"sync_directory", [&] { return sync_directory(tree / "sub"); }},
      {"sync_file", [&] { return sync_file(tree / "file"); }},
      {"replace_with_copy", [&] { return replace_with_copy(dir_ / "source.bin", tree / "file"); }},
      {"copy_to_new_file", [&] { return copy_to_new_file(dir_ / "source.bin", tree / "fresh", 0777); }},
  };
  // Snapshot of paths plus file contents. Iteration order is unspecified, so the lines are sorted
  // to make two snapshots comparable.
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      std::string line = entry.path().string();
      if (entry.is_regular_file()) line += " " + testing::read_text(entry.path());
      out.push_back(std::move(line));
    }
    std::ranges::sort(out);
    return out;
  };
  for (const auto& [where, make] : links) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", the link at " << where);
      // The layout is rebuilt for each pair of link and call, so changes made by one call cannot
      // affect the next. remove_all deletes the link in owned without entering its target.
      fs::remove_all(owned);
      fs::remove_all(target);
      spit(target / "tree" / "file", "root's own");
      spit(target / "tree" / "sub" / "inner", "root's own");
      fs::create_directory(owned);
      ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
      make();
      const auto before = listing();
      const auto result = c.call();
      ASSERT_FALSE(result);
      // The exact code matters: ENOENT would only show that the path did not lead anywhere, not
      // that the link was refused.
      EXPECT_EQ(result.error().code, ELOOP);
      EXPECT_EQ(listing(), before);
    }
  }
}

}  // namespace
}  // namespace vpntolvek::platform
