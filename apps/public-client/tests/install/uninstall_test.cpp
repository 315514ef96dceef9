// The pieces of the two-phase uninstall on a temporary system root: which
// install roots may be deleted, the removal itself, the ready file, the
// parent pin and the wait for the ready file with real child processes.

#include "install/uninstall.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.hpp"
#include "vpntolvek/base/report.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/removal_root.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::StepClock;
using testing::write_text;

// Gives each test a small install root with one release inside a temporary system root, and an
// environment whose folders lie there too. Several tests expect files owned by uid 0, or change
// owners and mounts, so the binary has to run as root.
class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The removal check refuses paths that are not canonical. A symbolic link on the way to the
    // temporary folder would otherwise make each case fail for that reason instead of its own.
    system_root_ = fs::canonical(dir_.path());
    root_ = system_root_ / "var/lib/vpntolvek";
    fs::create_directories(root_ / "releases/r1");
    write_text(root_ / "releases/r1/vpntolvek", "agent");
    env_.system_root = system_root_;
    env_.folder_parent = system_root_ / "var/lib";
    env_.clock = &clock_;
    // Waits only move the virtual clock, so tests can count the pauses and compare the exact time
    // passed.
    env_.pause = [this](std::chrono::milliseconds d) { clock_.pass(d); };
  }

  // The full message for a refused root; the table below then needs only the part that differs.
  std::string refusal(const fs::path& root, std::string_view reason) const {
    return fmt::format("refusing to remove install root {}: {}", root.string(), reason);
  }

  platform::testing::TempDir dir_{"vt-uninstall"};
  fs::path system_root_;
  fs::path root_;
  StepClock clock_;
  UninstallEnvironment env_;
};

TEST_F(Uninstall, OnlyARootOfOurOwnMayBeRemoved) {
  fs::create_directories(system_root_ / "home/user");
  fs::create_directories(system_root_ / "lib64");
  fs::create_directories(system_root_ / "srv/no-releases/logs");
  fs::create_directories(system_root_ / "srv/empty");
  fs::create_directories(system_root_ / "srv/users/releases");
  // The folder does hold `releases`, so its owner is the one thing left to refuse it for. Changing
  // the owner needs root rights.
  ASSERT_EQ(::chown((system_root_ / "srv/users").c_str(), 1000, 1000), 0);
  fs::create_directory_symlink(root_, system_root_ / "srv/link");
  write_text(system_root_ / "srv/file", "x");
  struct Case {
    fs::path root;
    std::string reason;  // empty: accepted
  };
  // System folders are refused both by their real path, such as /home, and by the same place under
  // the temporary root. Paths with `..` or a trailing slash are refused although they lead to
  // existing folders, because the spelling itself is checked.
  const Case cases[] = {
      {root_, ""},
      // Cut short after everything inside was removed: only the folder is left.
      {system_root_ / "srv/empty", ""},
      {"relative/root", "not an absolute path"},
      {root_ / "../vpntolvek", "not a canonical path"},
      {root_ / "releases/..", "not a canonical path"},
      {fs::path(root_.string() + "/"), "not a canonical path"},
      {system_root_ / "srv/missing", "it does not exist"},
      {system_root_ / "srv/link", "it is a symbolic link"},
      {system_root_ / "srv/file", "it is not a directory"},
      {system_root_ / "srv/users", "it is not owned by root"},
      {system_root_ / "srv/no-releases", "it holds no releases folder"},
      {"/", "it is a filesystem root"},
      {"/home", "it is a system folder"},
      {"/var/lib", "it is a system folder"},
      {"/root", "it is a system folder"},
      {system_root_, "it is a system folder"},
      {system_root_ / "home", "it is a system folder"},
      {system_root_ / "var/lib", "it is a system folder"},
      {system_root_ / "lib64", "it is a system folder"},
  };
  for (const auto& c : cases) {
    // Only the check runs here and nothing is removed, so rows may name real folders such as
    // /var/lib.
    auto checked = check_install_root_for_removal(c.root, system_root_);
    if (c.reason.empty()) {
      EXPECT_TRUE(checked) << c.root << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.root;
      EXPECT_EQ(checked.error().message(), refusal(c.root, c.reason));
    }
  }
}

// Two links lead out of the root, one at its top and one deep inside a release, so both levels of
// the walk are covered. The links must go while the file behind them stays.
TEST_F(Uninstall, RemovalFollowsNoLinkAndTakesReleasesLast) {
  const fs::path outside = system_root_ / "srv/outside";
  write_text(outside / "keep", "kept");
  fs::create_directories(root_ / "logs");
  write_text(root_ / "logs/client.log", "line");
  fs::create_directory_symlink(outside, root_ / "linked");
  fs::create_directory_symlink(outside, root_ / "releases/r1/linked");
  ASSERT_TRUE(remove_install_root(root_, env_));
  // symlink_status looks at the name itself, so even a dangling link left in place of the root
  // would fail this.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_EQ(read_text(outside / "keep"), "kept");
  // The first attempt succeeded, so the retry wait was never entered.
  EXPECT_EQ(clock_.pauses, 0);
  // Already gone: success at once.
  EXPECT_TRUE(remove_install_root(root_, env_));
}

// A mount inside the root is never crossed: every attempt stops there, the
// attempts are 500 ms apart, and the last failure is the cause.
TEST_F(Uninstall, AMountInsideTheRootIsNeverCrossed) {
  fs::create_directories(root_ / "logs/mounted");
  // The mounts are made in a forked child so that its changed namespace ends with it and the other
  // tests keep theirs. Test macros would not report from there, so each check has its own exit
  // code.
  const int child = platform::testing::fork_child([&]() -> int {
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    // A new mount namespace can still share mount events with the old one. Making the whole tree
    // private keeps the tmpfs below from showing up outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount("tmpfs", (root_ / "logs/mounted").c_str(), "tmpfs", 0, "size=1m") != 0) return 12;
    write_text(root_ / "logs/mounted/inside", "x");
    auto removed = remove_install_root(root_, env_);
    if (removed) return 20;
    const auto expected = fmt::format("failed to remove directory {} after waiting for processes to exit",
                                      root_.string());
    if (removed.error().message() != expected) return 21;
    // The top message speaks only of waiting for processes, so the real cause has to be looked for
    // in the whole error chain.
    if (base::format_one_line(removed.error()).find("refusing to cross the mount point") == std::string::npos) {
      return 22;
    }
    // Nine pauses of 500 ms make 4500 ms on a clock that starts at zero, which fits ten attempts
    // with no pause after the last.
    if (clock_.pauses != 9 || clock_.steady_now() != std::chrono::steady_clock::time_point{} + 4500ms) return 23;
    if (!fs::exists(root_ / "logs/mounted/inside")) return 24;
    // Everything else went; `releases` is taken last and so is still there.
    if (!fs::exists(root_ / "releases/r1/vpntolvek")) return 25;
    // Released during the attempts (the third pause): the next one succeeds.
    auto env = env_;
    int pauses = 0;
    // Replaces the pause in a copy of the environment, so `env_` and its pause count stay as they
    // are. An unmount that fails is not checked here but shows up as exit code 26 or 27.
    env.pause = [&](std::chrono::milliseconds) {
      if (++pauses == 3) (void)::umount((root_ / "logs/mounted").c_str());
    };
    if (!remove_install_root(root_, env)) return 26;
    // Three pauses mean that the fourth attempt removed the root. A larger count would mean that
    // it went on waiting after the mount was gone.
    if (pauses != 3 || fs::exists(root_)) return 27;
    return 0;
  });
  ASSERT_GT(child, 0);
  // Any other value is the exit code of the check that failed, for example 23 for the pause count.
  EXPECT_EQ(platform::testing::wait_child(child), 0);
}

// The ready file's name is first taken by a link to another file. Writing through the link would
// overwrite that file, so the link itself has to be replaced.
TEST_F(Uninstall, TheReadyFileReplacesALinkAndMakesItsFolder) {
  const fs::path target = system_root_ / "etc/target";
  write_text(target, "untouched");
  const fs::path ready = system_root_ / "var/lib/u/ready";
  fs::create_directories(ready.parent_path());
  fs::create_symlink(target, ready);
  ASSERT_TRUE(write_uninstall_ready_file(ready));
  EXPECT_EQ(read_text(target), "untouched");
  // Asks about the name without following it; a link to a regular file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ready)));
  EXPECT_EQ(read_text(ready), "ready");

  // Neither `new` nor `a` exists yet, so more than one level of folders has to be made.
  const fs::path nested = system_root_ / "var/lib/new/a/ready";
  ASSERT_TRUE(write_uninstall_ready_file(nested));
  EXPECT_EQ(read_text(nested), "ready");
}

TEST_F(Uninstall, TheParentIsPinnedAndOnlyOurOwnIsWaitedFor) {
  // A reaped child's pid names no process any more.
  auto gone = platform::spawn_process("/bin/true", std::vector<std::string>{});
  ASSERT_TRUE(gone);
  const int gone_pid = gone->pid();
  // The child must be reaped here, not just ended: until then its pid still names a zombie
  // process.
  ASSERT_TRUE(gone->wait_for(10s).value());
  // 0 and 4294967295 are no ordinary pids: as a signed number the latter is -1, and system calls
  // such as kill give both a meaning of their own. They must be refused like the dead pid, with
  // the number printed as it was given.
  for (std::uint32_t pid : {0u, static_cast<std::uint32_t>(gone_pid), 4294967295u}) {
    auto pinned = pin_uninstall_parent(pid);
    ASSERT_FALSE(pinned) << pid;
    EXPECT_EQ(pinned.error().message(), fmt::format("uninstall first phase process {} is not running", pid));
  }
  // Alive, but not this process's parent: never waited for.
  auto sleeper = platform::spawn_process("/bin/sleep", std::vector<std::string>{"60"});
  ASSERT_TRUE(sleeper);
  auto other = pin_uninstall_parent(static_cast<std::uint32_t>(sleeper->pid()));
  ASSERT_TRUE(other);
  // Pinning a process that is not the parent succeeds but holds no process, and the wait then
  // reports success while the sleeper is still running.
  EXPECT_FALSE(other->process.has_value());
  EXPECT_TRUE(wait_for_parent_exit(*other, env_));
  ASSERT_TRUE(sleeper->kill());
  (void)sleeper->wait_for(10s);
  // Our own parent is pinned, and waited for only as long as allowed.
  auto own = pin_uninstall_parent(static_cast<std::uint32_t>(::getppid()));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->process.has_value());
  // The parent of this test outlives it, so only the limit can end the wait.
  env_.parent_exit_limit = 10ms;
  auto waited = wait_for_parent_exit(*own, env_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "timed out waiting for uninstall first phase to exit");
}

// The child's end, observed before the wait starts, so that the answer does
// not depend on how fast the machine is.
void await_end_unreaped(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so the code under test can still collect its exit
  // status. Without WNOHANG the call blocks until the child ends.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

// Each row starts a shell as the second phase and checks which comes first for the waiting side:
// the file or the child's end.
TEST_F(Uninstall, TheFirstPhaseWaitsForTheReadyFileOrTheSecondPhasesEnd) {
  const fs::path ready = system_root_ / "var/lib/ready";
  struct Case {
    // With `sh -c`, the argument after the script becomes $0, so scripts write to the ready path
    // without having it pasted into their text.
    std::string script;
    bool ended_first;
    std::string error;  // empty: success
  };
  // In the first row the child has already ended when the wait starts, and the file is there too:
  // the file decides and the result is success. Without the file any end is an error, told as an
  // exit code or as a signal.
  const Case cases[] = {
      {"printf ready > \"$0\"; exit 0", true, ""},
      {"printf ready > \"$0\"; exec sleep 60", false, ""},
      {"exit 1", true, "uninstall second phase exited before cleanup started: exit code: 1"},
      {"exit 255", true, "uninstall second phase exited before cleanup started: exit code: 255"},
      {"kill -9 $$", true, "uninstall second phase exited before cleanup started: signal: 9"},
  };
  for (const auto& c : cases) {
    // A file left by the row before would make this one succeed at once.
    fs::remove(ready);
    auto child = platform::spawn_process("/bin/sh", std::vector<std::string>{"-c", c.script, ready.string()});
    ASSERT_TRUE(child);
    const int pid = child->pid();
    if (c.ended_first) await_end_unreaped(pid);
    // A child still running: each poll gives it real time to write.
    env_.pause = [&](std::chrono::milliseconds d) {
      clock_.pass(d);
      // Waits up to 5000 steps of about 1 ms for the file, while the virtual clock moves by only
      // one poll. A slow machine therefore does not use up the virtual time limit.
      for (int i = 0; i < 5000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(1ms);
    };
    auto waited = wait_for_uninstall_ready_file(*child, ready, env_);
    if (c.error.empty()) {
      EXPECT_TRUE(waited) << c.script << ": " << waited.error().message();
    } else {
      ASSERT_FALSE(waited) << c.script;
      EXPECT_EQ(waited.error().message(), c.error);
    }
    (void)child->kill();
    (void)child->wait_for(10s);
  }
}

// The child sleeps in real time while the 60 s pass on the virtual clock, so it is still alive
// when the wait gives up.
TEST_F(Uninstall, TheFirstPhaseGivesUpAfterSixtySecondsWithoutTheReadyFile) {
  auto child = platform::spawn_process("/bin/sleep", std::vector<std::string>{"60"});
  ASSERT_TRUE(child);
  auto waited = wait_for_uninstall_ready_file(*child, system_root_ / "var/lib/ready", env_);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "timed out waiting for uninstall second phase to start cleanup");
  // Exactly 60 s is not yet more: one poll beyond it.
  EXPECT_EQ(clock_.pauses, 601);
  // The second phase is never stopped by the first.
  auto still = child->wait_for(0ms);
  ASSERT_TRUE(still);
  // The call itself succeeds but carries no exit status, which is how a child that still runs is
  // reported.
  EXPECT_FALSE(still->has_value());
  (void)child->kill();
  (void)child->wait_for(10s);
}

// A folder is deleted only if both its place and its name fit. Each of the two others breaks just
// one of these conditions, and all three have the same contents.
TEST_F(Uninstall, OnlyTheUninstallersOwnFolderIsDeleted) {
  const auto make = [&](const fs::path& folder) {
    fs::create_directories(folder);
    write_text(folder / "vpntolvek-uninstall", "copy");
    write_text(folder / "ready", "ready");
  };
  const fs::path own = system_root_ / "var/lib" / ("vpntolvek-uninstall-" + base::Uuid::random_v4().canonical());
  // Has the right name with a valid UUID, but lies outside the folder parent set in `env_`.
  const fs::path other_place = system_root_ / "srv" / own.filename();
  const fs::path other_name = system_root_ / "var/lib/vpntolvek-uninstall-not-a-uuid";
  for (const auto& f : {own, other_place, other_name}) make(f);
  // No result is looked at; that a folder was left alone shows only in what is still on disk.
  for (const auto& f : {own, other_place, other_name}) remove_uninstall_folder(f, env_);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other_place / "vpntolvek-uninstall"));
  EXPECT_TRUE(fs::exists(other_name / "vpntolvek-uninstall"));
}

// The uninstaller's folder is made by one mkdir: whatever is already there
// under that name (another user's folder, a link) makes it fail.
TEST_F(Uninstall, TheUninstallersFolderIsAlwaysNewAndPrivate) {
  const fs::path base = system_root_ / "var/lib";
  const fs::path fresh = base / "vpntolvek-uninstall-fresh";
  ASSERT_TRUE(platform::create_private_directory(fresh));
  // lstat does not follow links, so the mode and owner are those of the new entry itself.
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so the mode has to be exactly 0700 and
  // not only private for group and others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);

  const fs::path users = base / "vpntolvek-uninstall-users";
  fs::create_directories(users);
  ASSERT_EQ(::chown(users.c_str(), 1000, 1000), 0);
  const fs::path link = base / "vpntolvek-uninstall-link";
  // Nothing creates `srv` in this test, so the link dangles. mkdir still fails on it, because it
  // does not follow a link in the last part of the path.
  fs::create_directory_symlink(system_root_ / "srv", link);
  // The folder made above is in the list as well: even a proper private folder is not used a
  // second time.
  for (const auto& taken : {fresh, users, link}) {
    auto made = platform::create_private_directory(taken);
    ASSERT_FALSE(made) << taken;
    EXPECT_TRUE(made.error().already_exists()) << taken;
  }
}

}  // namespace
}  // namespace vpntolvek::install
