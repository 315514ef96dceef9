#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/path_protection.hpp"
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

// What another account did to the agent: it owned a folder on the way to
// the agent's files and swapped a component for a link to a folder only root
// may use, holding the same names. Every primitive refuses a link in a
// folder on the path (ELOOP), and a link as the file's own name is never
// followed: reads refuse it, writes and removals act on the link itself.
// Nothing is ever read, written, created, dated or removed at the target.
TEST_F(ReleaseFs, ALinkSwappedIntoAnyComponentIsNeverFollowed) {
  const auto data = dir_ / "data";
  const auto target = dir_ / "root-only";
  const auto folder = data / "var" / "lib";  // the files are state.json (there) and fresh (not yet)
  enum class Link { HighFolder, HoldingFolder, FileName };
  const std::pair<Link, const char*> links[] = {
      {Link::HighFolder, "a folder high on the path"},
      {Link::HoldingFolder, "the folder holding the file"},
      {Link::FileName, "the file's own name"},
  };
  const auto build = [&](Link link) {
    fs::remove_all(data);
    fs::remove_all(target);
    fs::create_directories(target / "lib");
    fs::permissions(target, fs::perms(0700));
    testing::write_text(target / "lib" / "state.json", "root's own");
    const std::timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (target / "lib" / "state.json").c_str(), old, 0), 0);
    fs::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    switch (link) {
      case Link::HighFolder: fs::create_directory_symlink(target, data / "var"); break;
      case Link::HoldingFolder:
        fs::create_directory(data / "var");
        fs::create_directory_symlink(target / "lib", folder);
        break;
      case Link::FileName:
        fs::create_directories(folder);
        fs::create_symlink(target / "lib" / "state.json", folder / "state.json");
        fs::create_symlink(target / "lib" / "fresh", folder / "fresh");
        break;
    }
  };
  // Every entry below the target: its kind, its bytes or link, its time.
  const auto snapshot = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      struct stat st {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
      std::string what = entry.path().string() + " " + std::to_string(st.st_mode) + " " +
                         std::to_string(st.st_mtim.tv_sec) + " ";
      if (S_ISREG(st.st_mode)) what += slurp(entry.path());
      if (S_ISLNK(st.st_mode)) what += fs::read_symlink(entry.path()).string();
      out.push_back(std::move(what));
    }
    std::ranges::sort(out);
    return out;
  };
  // The errno a call met, or 0 when it did its work.
  const auto code = [](const auto& result) { return result ? 0 : result.error().code; };
  struct Case {
    const char* name;
    std::function<int()> call;
    int at_file_name;  // what a link as the file's own name gives
  };
  const Case cases[] = {
      {"write_file_atomic", [&] { return code(write_file_atomic(folder / "state.json", "attacker's")); }, 0},
      {"replace_file_through",
       [&] {
         auto r = replace_file_through(folder / "state.json", folder / ".state.tmp", "attacker's");
         return r ? 0 : r.error().error.code;
       },
       0},
      {"create_file_exclusive", [&] { return code(create_file_exclusive(folder / "fresh", "attacker's")); }, EEXIST},
      {"replace_symlink", [&] { return code(replace_symlink(folder / "state.json", "/attacker")); }, 0},
      {"remove_file", [&] { return code(remove_file(folder / "state.json")); }, 0},
      {"read_regular_file", [&] { return code(read_regular_file(folder / "state.json")); }, ELOOP},
      {"ReadFile::open", [&] { return code(ReadFile::open(folder / "state.json")); }, ELOOP},
      {"InspectedFile::open", [&] { return code(InspectedFile::open(folder / "state.json")); }, ELOOP},
      {"modified_unix_seconds", [&] { return code(modified_unix_seconds(folder / "state.json")); }, 0},
      {"AdvisoryLock::acquire",
       [&] { return code(AdvisoryLock::acquire(folder / "fresh", std::chrono::milliseconds(0))); }, ELOOP},
  };
  for (const auto& [link, where] : links) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", the link at " << where);
      build(link);
      const auto before = snapshot();
      const int got = c.call();
      EXPECT_EQ(got, link == Link::FileName ? c.at_file_name : ELOOP);
      EXPECT_EQ(snapshot(), before);
      EXPECT_FALSE(fs::exists(target / "lib" / "fresh"));
      EXPECT_FALSE(fs::exists(target / "lib" / ".state.tmp"));
    }
  }
  // Without a link the same calls reach the file.
  fs::remove_all(data);
  fs::create_directories(folder);
  ASSERT_TRUE(write_file_atomic(folder / "state.json", "ours"));
  EXPECT_EQ(read_regular_file(folder / "state.json")->value(), "ours");
  EXPECT_TRUE(create_file_exclusive(folder / "fresh", "x"));
  EXPECT_TRUE(remove_file(folder / "fresh"));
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
