/*
 * Checks opening directories and files without following links, tightening the access of an open
 * file, and replacing a file atomically. File tests first open the directory, then pass its
 * descriptor with a bare name, so the lookup starts at that handle and not at a path. Refusals are
 * compared by error kind, which separates a link from a wrong file type or a missing entry. The
 * last test counts the calls of one successful write through a fault-injecting layer and then
 * repeats the write, failing a different call each time.
 */
#include "vpntolvek/platform/secure_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>

#include "vpntolvek/platform/fault_file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

class SecureFileTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as an empty string, so a lost target shows up as a failed
  // comparison and not as an exception.
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  platform::testing::TempDir temp_{"vt-secure"};
  const fs::path root_ = temp_.path();
};

TEST_F(SecureFileTest, CreatesMissingDirectoriesWithTheLastOneRootOnly) {
  auto dir = open_directory_path(real_file_ops(), root_ / "a" / "b" / "state", 0700);
  ASSERT_TRUE(dir.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a" / "b" / "state").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit
  // fails as well. The modes of a and b are not asserted.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SecureFileTest, RefusesALinkAnywhereOnThePath) {
  fs::create_directories(root_ / "real" / "state");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  // real/state exists behind the link, so an open that followed it would succeed. The link is an
  // ancestor here, hence at_last is false; the second half of the test puts it in the final
  // position.
  auto ancestor = open_directory_path(real_file_ops(), root_ / "link" / "state", 0700);
  ASSERT_FALSE(ancestor.has_value());
  EXPECT_EQ(ancestor.error().kind, PathErrorKind::Symlink);
  EXPECT_FALSE(ancestor.error().at_last);

  fs::create_directory_symlink(root_ / "real" / "state", root_ / "state-link");
  auto last = open_directory_path(real_file_ops(), root_ / "state-link", 0700);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind, PathErrorKind::Symlink);
  EXPECT_TRUE(last.error().at_last);
}

TEST_F(SecureFileTest, ADanglingLinkIsStillALink) {
  // Resolving this link would end in a missing path. Expecting Symlink shows that the entry itself
  // is examined, not its target.
  fs::create_symlink(root_ / "nowhere", root_ / "state");
  auto dir = open_directory_path(real_file_ops(), root_ / "state", 0700);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, PathErrorKind::Symlink);
}

TEST_F(SecureFileTest, AFileWhereADirectoryBelongsIsNotADirectory) {
  std::ofstream(root_ / "state") << "x";
  auto dir = open_directory_path(real_file_ops(), root_ / "state", 0700);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().kind, PathErrorKind::NotDirectory);
  EXPECT_TRUE(dir.error().at_last);
}

TEST_F(SecureFileTest, OnlyRegularFilesOpenAndAFifoDoesNotBlock) {
  auto dir = open_directory_path(real_file_ops(), root_, std::nullopt);
  ASSERT_TRUE(dir.has_value());
  // A plain read-only open of a FIFO waits until a writer appears, and there is none here, so a
  // blocking open would hang the test.
  ASSERT_TRUE(testing::make_fifo(root_ / "fifo"));
  fs::create_directory(root_ / "sub");
  // Points at a directory on purpose: following it would give NotRegular, so the expected Symlink
  // tells the two outcomes apart.
  fs::create_symlink(root_ / "sub", root_ / "link");
  std::ofstream(root_ / "file") << "x";

  struct Case {
    const char* name;
    PathErrorKind kind;
  } cases[] = {{"fifo", PathErrorKind::NotRegular},
               {"sub", PathErrorKind::NotRegular},
               {"link", PathErrorKind::Symlink},
               {"missing", PathErrorKind::NotFound}};
  for (const auto& c : cases) {
    // The two modes can fail at different points. The kernel rejects opening a directory for
    // writing, while opening it for reading works and needs a type check afterwards; the caller
    // must see the same kind either way.
    for (auto kind : {OpenKind::ReadExisting, OpenKind::ReadWriteExisting}) {
      auto fd = open_regular_at(real_file_ops(), dir->get(), c.name, kind);
      ASSERT_FALSE(fd.has_value()) << c.name;
      EXPECT_EQ(fd.error().kind, c.kind) << c.name;
    }
  }
  EXPECT_TRUE(open_regular_at(real_file_ops(), dir->get(), "file", OpenKind::ReadExisting).has_value());
}

TEST_F(SecureFileTest, SecuringSetsOwnerModeAndDropsAcls) {
  std::ofstream(root_ / "file") << "x";
  ::chmod((root_ / "file").c_str(), 0666);
  // An access ACL granting user 1234 read; its presence is what we remove.
  const unsigned char acl[] = {2, 0, 0, 0,                                // version
                               1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,         // user obj rw
                               2, 0, 4, 0, 0xd2, 0x04, 0, 0,               // user 1234 r
                               4, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,         // group obj rw
                               0x10, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,      // mask rw
                               0x20, 0, 6, 0, 0xff, 0xff, 0xff, 0xff};     // other rw
  // Not every file system supports ACLs. The result decides only whether the ACL's removal is
  // checked below; owner and mode are checked regardless.
  const bool acl_set = ::setxattr((root_ / "file").c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
  auto dir = open_directory_path(real_file_ops(), root_, std::nullopt);
  auto fd = open_regular_at(real_file_ops(), dir->get(), "file", OpenKind::ReadExisting);
  ASSERT_TRUE(fd.has_value());
  // Works on the descriptor, so the change lands on the very file that was opened, even if its
  // name were to point elsewhere by then.
  ASSERT_TRUE(secure_handle(real_file_ops(), fd->get(), 0600, false).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  if (acl_set) {
    // With a null buffer and size zero getxattr only asks for the length, so a negative result
    // means the attribute cannot be found.
    EXPECT_LT(::getxattr((root_ / "file").c_str(), "system.posix_acl_access", nullptr, 0), 0);
  }
}

TEST_F(SecureFileTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  auto dir = open_directory_path(real_file_ops(), root_, std::nullopt);
  std::ofstream(root_ / "target") << "old";
  const std::string data = "new content";
  auto w = atomic_write_at(real_file_ops(), dir->get(), "target", "kind",
                           std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(slurp(root_ / "target"), data);
  // The one entry left is the target itself; a leftover temporary would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// Every call of the write fails in turn: the target holds the old or the new
// content, never anything else, and no temporary file stays behind.
TEST_F(SecureFileTest, EveryFailingStepOfAnAtomicWriteLeavesOldOrNew) {
  const std::string data = "new content";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  FaultInjectingFileOps probe;
  {
    auto dir = open_directory_path(real_file_ops(), root_, std::nullopt);
    ASSERT_TRUE(atomic_write_at(probe, dir->get(), "target", "kind", bytes).has_value());
  }
  const std::size_t calls = probe.calls().size();
  // Keeps the loop below from passing with little or nothing to fail.
  ASSERT_GT(calls, 5u);
  for (std::size_t n = 1; n <= calls; ++n) {
    std::ofstream(root_ / "target", std::ios::trunc) << "old";
    FaultInjectingFileOps ops;
    ops.fail_call(n);
    // Opened through the real operations, so the injected count covers just the calls of the write
    // itself.
    auto dir = open_directory_path(real_file_ops(), root_, std::nullopt);
    auto w = atomic_write_at(ops, dir->get(), "target", "kind", bytes);
    const std::string now = slurp(root_ / "target");
    // A write may succeed although one of its calls failed; the new content must then be in place.
    if (w.has_value()) {
      EXPECT_EQ(now, data) << "call " << n;
    } else if (w.error().committed()) {
      EXPECT_EQ(now, data) << "call " << n;
      // An error after commit means the new content is already visible, and only a failed sync may
      // end that way. Calls are numbered from 1 but stored from 0: failing call 3 is found at
      // calls()[2].
      EXPECT_EQ(ops.calls()[n - 1].op, FileOp::Sync);
    } else {
      EXPECT_EQ(now, "old") << "call " << n;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1) << "call " << n;
  }
}

}  // namespace
}  // namespace vpntolvek::platform
