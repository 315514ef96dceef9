#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::platform {
namespace {
namespace fs = std::filesystem;

class ReleaseFs : public ::testing::Test {
 protected:
  std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  platform::testing::TempDir temp_{"vt-release-fs"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ReleaseFs, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const auto file = dir_ / "record.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  ASSERT_TRUE(write_file_atomic(file, "second"));
  EXPECT_EQ(slurp(file), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A directory where the file belongs: the write fails and leaves no temp.
  fs::create_directory(dir_ / "blocked");
  EXPECT_FALSE(write_file_atomic(dir_ / "blocked", "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(ReleaseFs, ExclusiveCreateCarriesContentAndRefusesExisting) {
  const auto file = dir_ / "update.lock";
  ASSERT_TRUE(create_file_exclusive(file, "{\"a\": 1}"));
  EXPECT_EQ(slurp(file), "{\"a\": 1}");
  const auto again = create_file_exclusive(file, "other");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists());
  EXPECT_EQ(slurp(file), "{\"a\": 1}");
  // A dangling symlink at the path also counts as taken (link never follows).
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.lock");
  EXPECT_FALSE(create_file_exclusive(dir_ / "dangling.lock", "x"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// A failing directory flush after the rename or link: the step happened, so
// it is reported done with its durability uncertain, never as a failure.
TEST_F(ReleaseFs, AFailedDirectoryFlushAfterThePlacementIsReportedDone) {
  struct Case {
    const char* name;
    std::function<OsResult<Placed>()> step;
    std::function<bool()> in_place;
  };
  const std::vector<Case> cases = {
      {"atomic write", [&] { return write_file_atomic(dir_ / "record.json", "new"); },
       [&] { return slurp(dir_ / "record.json") == "new"; }},
      {"exclusive create", [&] { return create_file_exclusive(dir_ / "update.lock", "lock"); },
       [&] { return slurp(dir_ / "update.lock") == "lock"; }},
      {"symlink switch", [&] { return replace_symlink(dir_ / "current", "releases/r2"); },
       [&] { return fs::read_symlink(dir_ / "current") == "releases/r2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const auto durable = c.step();
      ASSERT_TRUE(durable);
      EXPECT_TRUE(durable->durable());
    }
    fs::remove(dir_ / "update.lock");
    testing::FailDirectoryFlush fault(EIO);
    const auto uncertain = c.step();
    ASSERT_TRUE(uncertain) << "the entry is in place: not a failure";
    EXPECT_FALSE(uncertain->durable());
    EXPECT_EQ(uncertain->flush_error->code, EIO);
    EXPECT_TRUE(c.in_place());
  }
}

TEST_F(ReleaseFs, ReadRegularFileRefusesFifoAndReportsMissing) {
  const auto missing = read_regular_file(dir_ / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_regular_file(dir_ / "fifo"));
  fs::create_directory(dir_ / "d");
  EXPECT_FALSE(read_regular_file(dir_ / "d"));
  ASSERT_TRUE(write_file_atomic(dir_ / "big", std::string(100, 'x')));
  EXPECT_FALSE(read_regular_file(dir_ / "big", 99));
  EXPECT_EQ(read_regular_file(dir_ / "big", 100)->value(), std::string(100, 'x'));
}

TEST_F(ReleaseFs, SymlinkSwitchReplacesDanglingAndLiveLinks) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  const auto link = dir_ / "current";
  fs::create_symlink(dir_ / "gone", link);
  ASSERT_TRUE(replace_symlink(link, dir_ / "a"));
  EXPECT_EQ(fs::read_symlink(link), dir_ / "a");
  ASSERT_TRUE(replace_symlink(link, dir_ / "b"));
  EXPECT_EQ(fs::read_symlink(link), dir_ / "b");
  EXPECT_EQ(inspect_no_follow(link).value(), FileKind::symlink);
  EXPECT_EQ(inspect_follow(link).value(), FileKind::directory);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(ReleaseFs, SafeDirectoryNeverWritesThroughPlantedLinks) {
  const auto outside = dir_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "victim") << "keep";
  auto root = SafeDirectory::create_and_open(dir_ / "dest" / "deep");
  ASSERT_TRUE(root);
  // A symlink where a directory is expected is refused.
  fs::create_symlink(outside, dir_ / "dest" / "deep" / "bin");
  EXPECT_FALSE(root->create_child_directory("bin"));
  // A symlink where a file is expected is replaced, not followed.
  fs::create_symlink(outside / "victim", dir_ / "dest" / "deep" / "tool");
  auto file = root->create_file("tool", 0644);
  ASSERT_TRUE(file);
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  ASSERT_TRUE(file->write_all(bytes));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(slurp(outside / "victim"), "keep");
  EXPECT_EQ(slurp(dir_ / "dest" / "deep" / "tool"), "new");
  // A hard link to a file outside is replaced too.
  fs::create_hard_link(outside / "victim", dir_ / "dest" / "deep" / "hard");
  ASSERT_TRUE(root->create_file("hard", 0644));
  EXPECT_EQ(slurp(outside / "victim"), "keep");
  const std::string_view bads[] = {"", ".", "..", "a/b", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(root->create_file(bad, 0644)) << bad;
    EXPECT_FALSE(root->create_child_directory(bad)) << bad;
  }
  // The destination itself must not be a symlink.
  fs::create_symlink(outside, dir_ / "linked-dest");
  EXPECT_FALSE(SafeDirectory::create_and_open(dir_ / "linked-dest"));
}

// A directory that already exists where files are written must be this
// user's alone: every way of opening one for writing refuses it otherwise,
// and nothing is created in it.
TEST_F(ReleaseFs, ExistingDirectoriesOthersCouldWriteInAreRefused) {
  struct Case {
    const char* what;
    fs::perms perms;
    bool other_owner;
  };
  const Case cases[] = {
      {"group-writable", fs::perms(0775), false},
      {"world-writable", fs::perms(0757), false},
      {"owned by another user", fs::perms(0755), true},
  };
  using Open = std::function<bool(const fs::path& parent, const fs::path& dir)>;
  const std::pair<const char*, Open> openers[] = {
      {"SafeDirectory::create_and_open",
       [](const fs::path&, const fs::path& dir) {
         auto opened = SafeDirectory::create_and_open(dir);
         if (opened) return false;
         EXPECT_EQ(opened.error().code, EACCES);
         EXPECT_NE(opened.error().message().find("writable by group or others"), std::string::npos);
         return true;
       }},
      {"SafeDirectory::create_child_directory",
       [](const fs::path& parent, const fs::path& dir) {
         auto root = SafeDirectory::create_and_open(parent);
         EXPECT_TRUE(root);
         if (!root) return false;
         auto opened = root->create_child_directory(dir.filename().string());
         return !opened && opened.error().code == EACCES;
       }},
      {"Directory::create_owned",
       [](const fs::path&, const fs::path& dir) {
         auto opened = Directory::create_owned(dir);
         return !opened && opened.error().code == EACCES;
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, open] : openers) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << name);
      const auto parent = dir_ / "data";
      const auto dir = parent / "downloads";
      fs::create_directories(dir);
      fs::permissions(dir, c.perms);
      if (c.other_owner) {
        ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
      }
      EXPECT_TRUE(open(parent, dir));
      EXPECT_TRUE(fs::is_empty(dir));
      fs::remove_all(parent);
    }
  }
  // The same directory made this user's alone is accepted.
  fs::create_directories(dir_ / "data" / "downloads");
  fs::permissions(dir_ / "data" / "downloads", fs::perms(0755));
  EXPECT_TRUE(SafeDirectory::create_and_open(dir_ / "data" / "downloads"));
  EXPECT_TRUE(Directory::create_owned(dir_ / "data" / "downloads"));
}

TEST_F(ReleaseFs, PathsWithNulAreRefused) {
  const fs::path cut = dir_.string() + std::string("/a\0b", 4);
  EXPECT_FALSE(write_file_atomic(cut, "x"));
  EXPECT_FALSE(resolve_path(dir_.string() + std::string("\0/x", 3)));
  EXPECT_FALSE(inspect_no_follow(cut));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(ReleaseFs, AdvisoryLockExcludesAnotherProcess) {
  const auto lock_path = dir_ / "state.lock";
  auto held = AdvisoryLock::acquire(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto other = AdvisoryLock::acquire(lock_path, std::chrono::milliseconds(20));
    ::_exit(other ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  held = AdvisoryLock();
  EXPECT_TRUE(AdvisoryLock::acquire(lock_path, std::chrono::milliseconds(0)));
}

// Any account that could open a lock file could hold its lock for as long as
// it liked. A file left readable by an earlier version, or held already
// through such a handle, is replaced, so the lock is ours at once and no one
// else can open what is there afterwards.
TEST_F(ReleaseFs, NoOtherUserCanOpenOrHoldAnAdvisoryLock) {
  const auto lock_path = dir_ / "state.lock";
  struct Case {
    const char* name;
    std::function<void()> before;
    bool held_by_another = false;
  };
  const Case cases[] = {
      {"no file yet", [] {}},
      {"readable by everyone", [&] { testing::write_text(lock_path, ""); fs::permissions(lock_path, fs::perms(0644)); }},
      {"owned by another user",
       [&] { testing::write_text(lock_path, ""); ASSERT_EQ(::chown(lock_path.c_str(), 65534, 65534), 0); }},
      {"with a second name", [&] {
         testing::write_text(lock_path, "");
         fs::permissions(lock_path, fs::perms(0600));
         fs::create_hard_link(lock_path, dir_ / "second-name");
       }},
      {"held by another user", [&] { testing::write_text(lock_path, ""); fs::permissions(lock_path, fs::perms(0644)); },
       true},
  };
  fs::permissions(dir_, fs::perms(0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    std::optional<testing::LockHolderAs> intruder;
    if (c.held_by_another) {
      intruder.emplace(lock_path, 65534);
      ASSERT_TRUE(intruder->holding()) << intruder->outcome();
    }
    auto held = AdvisoryLock::acquire(lock_path, std::chrono::milliseconds(0));
    ASSERT_TRUE(held) << held.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    held = AdvisoryLock();
    EXPECT_EQ(testing::LockHolderAs(lock_path, 65534).outcome(), "open: 13");
    // Only the one lock file is left beside what the case put there.
    std::error_code ec;
    fs::remove(dir_ / "second-name", ec);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    fs::remove(lock_path);
  }
}

TEST_F(ReleaseFs, AdvisoryLockRefusesAFolderAnotherUserMayChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"writable by others", [](const fs::path& d) { fs::permissions(d, fs::perms(0777)); }},
      {"owned by another user", [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }},
      {"reached through a link", [&](const fs::path& d) {
         fs::create_directory(dir_ / "real");
         fs::create_directory_symlink(dir_ / "real", d / "hop");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_ / c.name;
    fs::create_directory(folder);
    c.make(folder);
    const auto lock_path = std::string(c.name) == "reached through a link" ? folder / "hop" / "x.lock" : folder / "x.lock";
    EXPECT_FALSE(AdvisoryLock::acquire(lock_path, std::chrono::milliseconds(0)));
    EXPECT_FALSE(fs::exists(lock_path));
  }
}

}  // namespace
}  // namespace vpntolvek::platform
