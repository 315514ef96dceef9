/*
 * Checks the uninstall guard, a lock file in a folder named after the install root's device and
 * inode, on real files below a temporary system root. Provisioning creates folder and file,
 * acquiring takes the lock, probing tells whether it is held, and releasing removes the folder
 * again. The tests keep the probe's three outcomes apart: held, not held, and an error code when
 * the guard is absent or has the wrong type, owner or mode. Several steps change owners or drop to
 * another user, so they need root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "vpntolvek/platform/uninstall_guard.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

class UninstallGuardTest : public ::testing::Test {
 protected:
  // The variable has to be set before the first guard call, because the guard directory is looked
  // up below it. Only var/lib is created, not the guard directory, so each test starts without a
  // guard.
  void SetUp() override {
    ::setenv(std::string(kSystemRootVariable).c_str(), (temp_.path() / "root").c_str(), 1);
    ASSERT_TRUE(create_directory_tree(temp_.path() / "root/var/lib").has_value());
    ASSERT_TRUE(create_directory_tree(install_root_).has_value());
  }
  void TearDown() override { ::unsetenv(std::string(kSystemRootVariable).c_str()); }

  // Needs the install root to exist, since its device and inode make the name, but not the guard
  // itself: the path can be asked for before provisioning.
  fs::path guard_file() const {
    return uninstall_guard_file_path(install_root_, uninstall_guard_directory().value()).value();
  }
  // Folds the probe's outcomes into one string, "yes", "no" or the error code, so that a
  // comparison with "no" cannot pass on an error.
  std::string probe_code() const {
    const auto probed = probe_uninstall_guard(install_root_);
    return probed ? (*probed ? "yes" : "no") : probed.error().code;
  }

  // Must stay above install_root_, whose initializer reads it; members are built in the order they
  // are declared.
  testing::TempDir temp_{"vt-guard"};
  const fs::path install_root_ = temp_.path() / "data";
};

TEST_F(UninstallGuardTest, NameIsTheRootsDeviceAndInode) {
  struct stat st {};
  ASSERT_EQ(::stat(install_root_.c_str(), &st), 0);
  char name[40];
  // Two zero-padded fields of 16 hex digits and a dash make 33 characters, which fit in 40 bytes
  // with the terminator. Device 0x801 and inode 0x2a give 0000000000000801-000000000000002a.
  std::snprintf(name, sizeof name, "%016llx-%016llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const auto dir = uninstall_guard_directory().value();
  EXPECT_EQ(dir, temp_.path() / "root/var/lib/VpnTolvekUninstallGuards");
  EXPECT_EQ(guard_file(), dir / name / "uninstall.lock");
  // Another path to the same root leads to the same guard.
  fs::create_directory_symlink(install_root_, temp_.path() / "alias");
  EXPECT_EQ(uninstall_guard_file_path(temp_.path() / "alias", dir).value(), guard_file());
  EXPECT_EQ(uninstall_guard_file_path(temp_.path() / "missing", dir).error().code,
            "uninstall_guard_install_root_unavailable");
}

TEST_F(UninstallGuardTest, LifecycleAbsentProvisionedHeldReleased) {
  // Nothing is provisioned yet, and that is an error rather than "no".
  EXPECT_EQ(probe_code(), "uninstall_guard_directory_open_failed");
  ASSERT_TRUE(provision_uninstall_guard(install_root_).has_value());
  const auto file = guard_file();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
  // one of those fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(probe_code(), "no");

  auto held = acquire_uninstall_guard(install_root_);
  ASSERT_TRUE(held.has_value()) << held.error().code;
  EXPECT_EQ(probe_code(), "yes");
  // The second attempt fails even in the process that holds the guard. Classic fcntl locks belong
  // to the whole process and would let it through.
  EXPECT_EQ(acquire_uninstall_guard(install_root_).error().code, "uninstall_guard_acquire_failed");
  // Provisioning again (a repair beside the uninstall) is refused and
  // leaves the held guard as it is.
  EXPECT_EQ(provision_uninstall_guard(install_root_).error().code, "uninstall_guard_file_create_failed");
  EXPECT_EQ(probe_code(), "yes");

  // The handle is moved in and is used up by the release. The guard's own folder goes, while the
  // directory shared by all guards stays.
  ASSERT_TRUE(release_uninstall_guard(std::move(*held)).has_value());
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_TRUE(fs::exists(file.parent_path().parent_path()));
  EXPECT_EQ(probe_code(), "uninstall_guard_directory_open_failed");

  // Here the handle just goes out of scope without a release: the lock ends, but file and folder
  // remain, so the probe finds a free guard instead of none.
  ASSERT_TRUE(provision_uninstall_guard(install_root_).has_value());
  { auto dropped = acquire_uninstall_guard(install_root_); ASSERT_TRUE(dropped.has_value()); }
  EXPECT_EQ(probe_code(), "no");  // a failed second phase leaves the guard provisioned
}

// A read lock anyone can take is never an uninstall, and the probe itself takes no lock.
TEST_F(UninstallGuardTest, AReadLockOfAnotherUserIsNotAnUninstall) {
  ASSERT_TRUE(provision_uninstall_guard(install_root_).has_value());
  const auto file = guard_file();
  // The other user must reach the guard: the temporary folder is root's own.
  fs::permissions(temp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  // Two pipes keep the processes in step: the child writes to ready once it holds its lock, then
  // waits on done until the parent has made its checks. The child's return values 2 to 7 tell
  // which step failed.
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const int pid = testing::fork_child([&] {
    if (!testing::drop_root(65534)) return 2;
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return 3;
    // Zeroed start and length cover the file from its first byte to its end, however long it
    // grows. An open file description lock also requires l_pid to be zero.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return 4;
    // Not root: no write access, so no write lock either.
    if (::open(file.c_str(), O_RDWR) >= 0) return 5;
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) return 6;
    // Waiting here keeps fd open and with it the read lock; the lock ends when the child exits.
    if (::read(done[0], &c, 1) != 1) return 7;
    return 0;
  });
  ASSERT_GT(pid, 0);
  // Only the child writes `ready` and reads `done`: a child that gave up
  // early then ends the parent's read.
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  const auto got = ::read(ready[0], &c, 1);
  if (got != 1) {
    ADD_FAILURE() << "the child ended with " << testing::wait_child(pid);
    ::close(ready[0]);
    ::close(done[1]);
    return;
  }
  EXPECT_EQ(probe_code(), "no");
  EXPECT_TRUE(provision_uninstall_guard(install_root_).has_value());
  // Its read lock only makes the acquisition fail.
  EXPECT_EQ(acquire_uninstall_guard(install_root_).error().code, "uninstall_guard_acquire_failed");
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  // The child must be gone before the last acquisition below, or its read lock would still be in
  // the way.
  EXPECT_EQ(testing::wait_child(pid), 0);
  ::close(ready[0]);
  ::close(done[1]);
  EXPECT_TRUE(acquire_uninstall_guard(install_root_).has_value());
}

TEST_F(UninstallGuardTest, DeviationsAreErrorsNeverNo) {
  struct Case {
    const char* name;
    // Receives the path of the lock file and reaches the folder and the guard root through
    // parent_path(). A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(const fs::path& file);
    const char* code;
  };
  const Case cases[] = {
      {"missing file", [](const fs::path& f) { fs::remove(f); }, "uninstall_guard_probe_failed"},
      {"group-writable file", [](const fs::path& f) { ::chmod(f.c_str(), 0664); }, "uninstall_guard_acl_mismatch"},
      {"file of another owner", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 0), 0); },
       "uninstall_guard_acl_mismatch"},
      {"symlinked file",
       [](const fs::path& f) {
         // The renamed file keeps its owner and mode, so the link is the only thing wrong and the
         // type check has to catch it.
         fs::rename(f, f.parent_path() / "real");
         fs::create_symlink(f.parent_path() / "real", f);
       },
       "uninstall_guard_not_regular_file"},
      {"directory as file", [](const fs::path& f) {
         // The directory gets the mode a guard file should have, so only its type is off.
         fs::remove(f);
         fs::create_directory(f);
         ::chmod(f.c_str(), 0644);
       },
       "uninstall_guard_not_regular_file"},
      {"world-writable folder", [](const fs::path& f) { ::chmod(f.parent_path().c_str(), 0777); },
       "uninstall_guard_acl_mismatch"},
      {"group-writable guard root", [](const fs::path& f) { ::chmod(f.parent_path().parent_path().c_str(), 0775); },
       "uninstall_guard_acl_mismatch"},
      {"symlinked folder",
       [](const fs::path& f) {
         const auto dir = f.parent_path();
         fs::rename(dir, dir.parent_path() / "elsewhere");
         fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
       },
       "uninstall_guard_directory_invalid"},
      {"symlinked guard root",
       [](const fs::path& f) {
         // The moved directory keeps its correct owner and mode, so following the link would find
         // nothing wrong.
         const auto root = f.parent_path().parent_path();
         fs::rename(root, root.parent_path() / "elsewhere-root");
         fs::create_directory_symlink(root.parent_path() / "elsewhere-root", root);
       },
       "uninstall_guard_directory_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = uninstall_guard_directory().value();
    // Each case starts from nothing. remove_all deletes a link without following it, so
    // elsewhere-root outlives its case, while elsewhere lies inside the guard root and goes with
    // it.
    fs::remove_all(dir);
    ASSERT_TRUE(provision_uninstall_guard(install_root_).has_value());
    // Held by root: still an error on a spoiled guard.
    auto held = acquire_uninstall_guard(install_root_);
    ASSERT_TRUE(held.has_value());
    c.spoil(guard_file());
    EXPECT_EQ(probe_code(), c.code);
  }
}

TEST_F(UninstallGuardTest, ProvisionKeepsAnExistingFileAndRefusesASpoiledOne) {
  ASSERT_TRUE(provision_uninstall_guard(install_root_).has_value());
  const auto file = guard_file();
  { std::ofstream(file) << "x"; }
  ASSERT_TRUE(provision_uninstall_guard(install_root_).has_value());
  // The single byte written above is still there, so provisioning neither truncated nor replaced
  // the file.
  EXPECT_EQ(fs::file_size(file), 1u);
  ::chmod(file.c_str(), 0666);
  // A wrong mode is reported, not repaired.
  EXPECT_EQ(provision_uninstall_guard(install_root_).error().code, "uninstall_guard_acl_mismatch");
  fs::remove(file);
  // The target is normally a regular file of root with mode 0644, so it would pass the owner and
  // mode checks if the link were followed.
  fs::create_symlink("/etc/passwd", file);
  EXPECT_EQ(provision_uninstall_guard(install_root_).error().code, "uninstall_guard_not_regular_file");
}

}  // namespace
}  // namespace vpntolvek::platform
