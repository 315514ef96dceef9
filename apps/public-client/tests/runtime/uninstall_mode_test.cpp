// `vpntolvek --uninstall` and `--uninstall-second-phase` as whole processes
// on a temporary system root: the fake systemctl, an installation with its
// guard, entries and endpoint identity, and the crash library to stop the
// second phase at every file-changing step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_run.hpp"
#include "credentials/endpoint_identity.hpp"
#include "install/product_registration.hpp"
#include "install/uninstall.hpp"
#include "update/release_store.hpp"
#include "update/release_transition.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "vpntolvek/platform/uninstall_guard.hpp"
#include "build_paths.hpp"

namespace vpntolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kUninstallAgent = fs::path(VT_BINARY_DIR) / "apps/public-client/vpntolvek";

using platform::testing::read_text;
using platform::testing::write_text;

std::string started_and_removed() {
  return std::string(install::kUninstallStartedLine) + std::string(install::kUninstallRemovedLine);
}

class UninstallMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed: the crash runs flush nothing to a disk.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    sysroot_ = base / ("vt-uninstall-mode-" + std::to_string(::getpid()));
    fs::remove_all(sysroot_);
    fs::create_directories(sysroot_);
    ::chmod(sysroot_.c_str(), 0755);
    root_ = sysroot_ / "var/lib/vpntolvek";
  }
  void TearDown() override { fs::remove_all(sysroot_); }

  // Runs `body` with the system root pointing at the test's.
  template <class F>
  auto under_root(F body) {
    ::setenv("VPNTOLVEK_SYSTEM_ROOT", sysroot_.c_str(), 1);
    auto result = body();
    ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
    return result;
  }

  fs::path fake_state() const { return sysroot_ / "fake-systemd"; }
  fs::path unit(std::string_view name) const { return sysroot_ / "etc/systemd/system" / name; }

  // An installed product: one release behind `current`, a log, both units
  // running, the entries, the guard and an endpoint identity.
  void install() {
    fs::remove_all(sysroot_);
    fs::create_directories(sysroot_ / "usr/bin");
    fs::create_directories(fake_state());
    fs::copy_file(fs::path(VT_SOURCE_DIR) / "apps/public-client/tests/install/fake_systemctl.sh",
                  sysroot_ / "usr/bin/systemctl");
    const update::StorePaths paths{root_};
    for (auto name : update::kRequiredReleaseArtifacts) write_text(paths.releases() / "A" / name, std::string(name));
    ASSERT_TRUE(update::switch_current_junction(paths, paths.releases() / "A"));
    write_text(root_ / "logs/client.log", "");
    for (auto name : {"vpntolvek-client.service", "vpntolvek-updater.service"}) {
      write_text(unit(name), "[Service]\n");
      write_text(fake_state() / name, "loaded active running 0\n");
      write_text(fake_state() / (std::string(name) + ".on-stop"), "loaded inactive dead 0\n");
    }
    ASSERT_TRUE(under_root([&] { return platform::provision_uninstall_guard(root_); }));
    ASSERT_TRUE(under_root([&] {
      return install::register_product_shortcuts(install::RegistrationPlaces::system(), root_, "0.1.101");
    }));
    endpoint_id_ = under_root([] {
                     return credentials::load_or_create_endpoint_id(credentials::system_registry(),
                                                                    credentials::kDefaultRegistryKey);
                   })
                       .value()
                       .canonical();
    guard_folder_ = under_root([&] { return platform::uninstall_guard_file_path(root_, platform::uninstall_guard_directory().value()); })
                        .value()
                        .parent_path();
    ASSERT_TRUE(fs::exists(guard_folder_));
  }

  platform::testing::Environment agent_env() const {
    return {{"VPNTOLVEK_SYSTEM_ROOT", sysroot_.string()}, {"PATH", "/usr/bin:/bin"}};
  }

  platform::testing::ProgramOutcome agent(const std::vector<std::string>& args) const {
    return platform::testing::run_program(kUninstallAgent, args, agent_env());
  }

  // The uninstaller's folders left beside the product data directory.
  std::vector<fs::path> uninstall_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(sysroot_ / "var/lib")) {
      if (e.path().filename().string().starts_with("vpntolvek-uninstall-")) out.push_back(e.path());
    }
    return out;
  }

  std::optional<std::string> endpoint_id() {
    auto id = under_root([] {
      return credentials::read_endpoint_id(credentials::system_registry(), credentials::kDefaultRegistryKey);
    });
    if (!id || !*id) return std::nullopt;
    return (*id)->canonical();
  }

  std::string actions() const {
    std::istringstream in(read_text(fake_state() / "calls"));
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
      if (!line.starts_with("show")) out += line + "\n";
    }
    return out;
  }

  // Everything of the product is gone and the identity stayed.
  void expect_removed() {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
    EXPECT_FALSE(fs::exists(guard_folder_));
    EXPECT_TRUE(fs::is_directory(guard_folder_.parent_path()));
    EXPECT_FALSE(fs::exists(unit("vpntolvek-client.service")));
    EXPECT_FALSE(fs::exists(unit("vpntolvek-updater.service")));
    const auto places = install::RegistrationPlaces{sysroot_};
    EXPECT_FALSE(fs::exists(places.start_menu_shortcut()));
    EXPECT_FALSE(fs::exists(places.startup_shortcut()));
    EXPECT_EQ(endpoint_id(), endpoint_id_);
    EXPECT_TRUE(uninstall_folders().empty());
  }

  fs::path sysroot_;
  fs::path root_;
  fs::path guard_folder_;
  std::string endpoint_id_;
};

TEST_F(UninstallMode, UninstallRemovesTheProductAndKeepsTheEndpointIdentity) {
  install();
  const auto r = agent({"--uninstall"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, started_and_removed());
  EXPECT_EQ(r.exit_code, 0);
  expect_removed();
  // The updater goes before the client.
  const auto calls = actions();
  const auto updater = calls.find("disable vpntolvek-updater.service");
  const auto client = calls.find("disable vpntolvek-client.service");
  ASSERT_NE(updater, std::string::npos) << calls;
  ASSERT_NE(client, std::string::npos) << calls;
  EXPECT_LT(updater, client);
  // The uninstall entry's key went; the identity's key stayed.
  const platform::Registry registry(sysroot_);
  EXPECT_FALSE(registry.open_key(install::kUninstallKey).has_value());
  EXPECT_TRUE(registry.open_key(credentials::kDefaultRegistryKey).has_value());

  // Once gone, another run refuses and makes nothing.
  const auto again = agent({"--uninstall"});
  EXPECT_EQ(again.err, "Error: refusing to remove install root " + root_.string() + ": it does not exist\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(uninstall_folders().empty());
}

// A stand-in for the first phase: starts the second phase as its child,
// polls for the ready file as the first phase does, says "ready", and then
// stays until the test opens and closes `hold` (a FIFO), or leaves at once
// when there is none.
const char* kFirstPhaseStandIn = R"(
"$1" --uninstall-second-phase --parent-pid $$ --install-root "$2" --ready-file "$3" &
child=$!
while [ ! -e "$3" ]; do kill -0 $child 2>/dev/null || exit 3; sleep 0.02; done
echo ready
if [ -n "$4" ]; then read line < "$4"; fi
exit 0
)";

TEST_F(UninstallMode, TheSecondPhaseHoldsTheGuardUntilTheFirstPhaseHasGone) {
  install();
  const fs::path ready = sysroot_ / "srv/handover/ready";
  const fs::path hold = sysroot_ / "srv/hold";
  fs::create_directories(hold.parent_path());
  ASSERT_TRUE(platform::testing::make_fifo(hold));
  platform::testing::BackgroundProgram first("/bin/sh",
                                             {"-c", kFirstPhaseStandIn, "sh", kUninstallAgent.string(), root_.string(),
                                              ready.string(), hold.string()},
                                             agent_env());
  ASSERT_EQ(first.read_line(30s), "ready");
  // Everything but the root is gone, the root waits for the first phase.
  EXPECT_EQ(read_text(ready), "ready");
  EXPECT_FALSE(fs::exists(unit("vpntolvek-client.service")));
  EXPECT_FALSE(fs::exists(unit("vpntolvek-updater.service")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "current")));
  EXPECT_TRUE(fs::exists(root_ / "releases/A/vpntolvek"));
  EXPECT_NE(read_text(root_ / "logs/client.log")
                .find("uninstall_quiescence_complete verified_observations=0 acknowledged=0 forced=0"),
            std::string::npos);
  EXPECT_EQ(under_root([&] { return platform::probe_uninstall_guard(root_); }), true);
  const auto repair = agent({"--repair-installation"});
  EXPECT_EQ(repair.exit_code, 1) << repair.out << repair.err;

  { std::ofstream(hold.string()) << "go\n"; }
  EXPECT_EQ(first.read_line(30s), std::string(install::kUninstallRemovedLine.substr(0, install::kUninstallRemovedLine.size() - 1)));
  EXPECT_EQ(first.read_line(30s), std::nullopt);
  expect_removed();
}

TEST_F(UninstallMode, BadInputIsRefusedBeforeAnythingChanges) {
  // A process of another user, alive through the run.
  auto other = platform::spawn_as_user("/bin/sleep", std::vector<std::string>{"600"},
                                       platform::UserLaunch{.uid = 1000, .gid = 1000, .groups = {}, .environment = {}});
  ASSERT_TRUE(other);
  auto gone = platform::spawn_process("/bin/true", std::vector<std::string>{});
  ASSERT_TRUE(gone);
  const auto gone_pid = std::to_string(gone->pid());
  ASSERT_TRUE(gone->wait_for(10s).value());
  fs::create_directories(sysroot_ / "srv");
  struct Case {
    std::string parent_pid;
    std::string install_root;
    std::string err;
    bool remove_guard = false;
    // The ready file in a folder anyone may write to.
    bool open_ready_folder = false;
  };
  const auto refusal = [](const std::string& root, std::string_view reason) {
    return "Error: refusing to remove install root " + root + ": " + std::string(reason) + "\n";
  };
  const std::string link = (sysroot_ / "srv/link").string();
  const std::string dotted = root_.string() + "/../vpntolvek";
  const std::vector<Case> cases{
      {gone_pid, root_.string(), "Error: uninstall first phase process " + gone_pid + " is not running\n"},
      {"0", root_.string(), "Error: uninstall first phase process 0 is not running\n"},
      {std::to_string(other->pid()), "var/lib/vpntolvek", refusal("var/lib/vpntolvek", "not an absolute path")},
      {std::to_string(other->pid()), dotted, refusal(dotted, "not a canonical path")},
      {std::to_string(other->pid()), link, refusal(link, "it is a symbolic link")},
      {std::to_string(other->pid()), root_.string(), "Error: uninstall_guard_acquire_failed\n", true},
      {std::to_string(other->pid()), root_.string(), "Error: failed to create " + (sysroot_ / "srv/open").string(),
       false, true},
  };
  for (const auto& c : cases) {
    install();
    fs::create_directories(sysroot_ / "srv");
    fs::create_directory_symlink(root_, link);
    if (c.remove_guard) fs::remove_all(guard_folder_);
    auto ready = sysroot_ / "srv/ready";
    if (c.open_ready_folder) {
      fs::create_directories(sysroot_ / "srv/open");
      fs::permissions(sysroot_ / "srv/open", fs::perms::all | fs::perms::sticky_bit);
      ready = sysroot_ / "srv/open/ready";
    }
    const auto r = agent({"--uninstall-second-phase", "--parent-pid", c.parent_pid, "--install-root", c.install_root,
                          "--ready-file", ready.string()});
    if (c.open_ready_folder) {
      EXPECT_EQ(r.err.rfind(c.err + "\n\nCaused by:\n", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.install_root;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    // Nothing changed.
    EXPECT_TRUE(fs::exists(unit("vpntolvek-client.service")));
    EXPECT_TRUE(fs::exists(root_ / "current/vpntolvek"));
    EXPECT_EQ(actions(), "");
    EXPECT_FALSE(fs::exists(ready));
  }

  // The first phase reports a second phase that failed before its cleanup,
  // and leaves its folder for the look.
  install();
  fs::remove_all(guard_folder_);
  const auto r = agent({"--uninstall"});
  EXPECT_EQ(r.err,
            "Error: uninstall_guard_acquire_failed\n"
            "Error: uninstall second phase exited before cleanup started: exit code: 1\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(actions(), "");
  EXPECT_EQ(uninstall_folders().size(), 1u);
  ASSERT_TRUE(other->kill());
  (void)other->wait_for(10s);
}

// A first phase that is not this process's parent is never waited for, and
// a ready file planted as a link is replaced, not written through.
TEST_F(UninstallMode, AnotherUsersProcessIsNeverWaitedForAndTheReadyFileIsNoLink) {
  install();
  auto other = platform::spawn_as_user("/bin/sleep", std::vector<std::string>{"600"},
                                       platform::UserLaunch{.uid = 1000, .gid = 1000, .groups = {}, .environment = {}});
  ASSERT_TRUE(other);
  const fs::path target = sysroot_ / "etc/important";
  write_text(target, "kept");
  const fs::path ready = sysroot_ / "srv/ready";
  fs::create_directories(ready.parent_path());
  fs::create_symlink(target, ready);
  const auto r = agent({"--uninstall-second-phase", "--parent-pid", std::to_string(other->pid()), "--install-root",
                        root_.string(), "--ready-file", ready.string()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, install::kUninstallRemovedLine);
  EXPECT_EQ(r.exit_code, 0);
  expect_removed();
  EXPECT_EQ(read_text(target), "kept");
  EXPECT_EQ(read_text(ready), "ready");
  // Still running: it was never signalled or waited for.
  auto still = other->wait_for(0ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  ASSERT_TRUE(other->kill());
  (void)other->wait_for(10s);
}

// The second phase killed before each of its file-changing steps in turn,
// then `--uninstall` again: while the root exists the rerun completes; once
// it is gone the rerun refuses and changes nothing.
TEST_F(UninstallMode, ASecondPhaseCutShortAtAnyStepIsFinishedByTheNextRun) {
  const fs::path ready = sysroot_ / "srv/handover/ready";
  const fs::path count = fs::path(sysroot_.string() + ".count");
  bool finished = false;
  int rerun_completed = 0;
  int rerun_refused = 0;
  for (long n = 1; n < 400 && !finished; ++n) {
    install();
    fs::remove(count);
    // The stand-in starts this script, which execs the agent under the
    // crash library (the stand-in itself runs unharmed).
    const fs::path launcher = sysroot_ / "srv/crashing-agent";
    platform::testing::Environment crash;
    crash_run::arm_crash(crash, n, count);
    std::string script = "#!/bin/sh\n";
    for (const auto& [name, value] : crash) script += "export " + name + "='" + value + "'\n";
    write_text(launcher, script + "exec '" + kUninstallAgent.string() + "' \"$@\"\n");
    fs::permissions(launcher, fs::perms(0755));
    const auto crashed = platform::testing::run_program(
        "/bin/sh", {"-c", kFirstPhaseStandIn, "sh", launcher.string(), root_.string(), ready.string(), ""},
        agent_env());
    if (fs::exists(count)) {
      // The run got through every step: the end of the table.
      finished = true;
      EXPECT_EQ(crashed.out.find("ready\n"), 0u) << crashed.out;
      expect_removed();
      break;
    }
    const bool root_left = fs::exists(fs::symlink_status(root_));
    const auto rerun = agent({"--uninstall"});
    if (root_left) {
      EXPECT_EQ(rerun.exit_code, 0) << "crash at " << n << ": " << rerun.err;
      EXPECT_EQ(rerun.out, started_and_removed()) << "crash at " << n;
      expect_removed();
      ++rerun_completed;
    } else {
      const auto before = actions();
      EXPECT_EQ(rerun.err, "Error: refusing to remove install root " + root_.string() + ": it does not exist\n")
          << "crash at " << n;
      EXPECT_EQ(rerun.exit_code, 1);
      EXPECT_EQ(actions(), before);
      EXPECT_TRUE(uninstall_folders().empty());
      ++rerun_refused;
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(rerun_completed, 0);
  EXPECT_GT(rerun_refused, 0);
  fs::remove(count);
}

// Desktop apps of the installation (the fake app as uid 1000 in an audit
// session of its own) through the real uninstall: one that takes the
// request ends and the uninstall completes; a broken exchange or a
// redirected releases folder fails the second phase before anything goes.
TEST_F(UninstallMode, DesktopAppsAreEndedFirstAndABrokenExchangeStopsTheUninstall) {
  struct Case {
    std::string mode;
    bool redirect_releases;
    std::string second_phase_error;  // empty: the uninstall completes
  };
  const Case cases[] = {
      {"ack-exit", false, ""},
      {"bad-ack-value", false, "uninstall_quiescence_request_failed"},
      // The discovery's own code ("..._releases_root_redirected") is dropped
      // by the quiescence for its stable one.
      {"ack-exit", true, "uninstall_quiescence_discovery_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    install();
    const fs::path records = sysroot_ / "srv/records";
    const fs::path runtime = sysroot_ / "run/user/1000";
    for (const auto& d : {records, runtime}) {
      fs::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), 1000, 1000), 0);
      ::chmod(d.c_str(), 0700);
    }
    fs::path app_dir = root_ / "releases/A";
    if (c.redirect_releases) {
      // `releases` becomes a link to a folder elsewhere holding the same app.
      fs::rename(root_ / "releases", sysroot_ / "srv/moved-releases");
      fs::create_directory_symlink(sysroot_ / "srv/moved-releases", root_ / "releases");
    }
    fs::remove(app_dir / "vpntolvek-desktop");
    fs::copy_file(::vpntolvek::testing::in_build(VT_FAKE_DESKTOP), app_dir / "vpntolvek-desktop");
    fs::permissions(app_dir / "vpntolvek-desktop", fs::perms(0755));
    const fs::path record = records / "app.record";
    // Under the test's system root, where the app makes its exit socket.
    auto app = under_root([&] {
      return platform::spawn_process(app_dir / "vpntolvek-desktop",
                                     std::vector<std::string>{"--mode", c.mode, "--record", record.string(), "--uid",
                                                              "1000", "--gid", "1000", "--loginuid", "1000"});
    });
    ASSERT_TRUE(app);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(fs::exists(record));

    const auto r = agent({"--uninstall"});
    if (c.second_phase_error.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, started_and_removed());
      EXPECT_EQ(r.exit_code, 0);
      auto ended = app->wait_for(10s);
      ASSERT_TRUE(ended);
      EXPECT_TRUE(ended->has_value());
      expect_removed();
    } else {
      EXPECT_EQ(r.err, "Error: " + c.second_phase_error +
                           "\nError: uninstall second phase exited before cleanup started: exit code: 1\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.exit_code, 1);
      // Services, entries and files are untouched; the log says why.
      EXPECT_TRUE(fs::exists(unit("vpntolvek-client.service")));
      EXPECT_TRUE(fs::exists(root_ / "current"));
      EXPECT_EQ(actions(), "");
      EXPECT_NE(read_text(root_ / "logs/client.log").find("uninstall_quiescence_failed"), std::string::npos);
      auto still = app->wait_for(0ms);
      ASSERT_TRUE(still);
      EXPECT_FALSE(still->has_value());
    }
    (void)app->kill();
    (void)app->wait_for(10s);
  }
}

}  // namespace
}  // namespace vpntolvek
