// The installation modes of the real `vpntolvek`, under a temporary system
// root that holds a fake systemctl, a fake pkexec and the web engine file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "update/release_paths.hpp"
#include "update/update_telemetry.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using vpntolvek::platform::testing::Environment;
using vpntolvek::platform::testing::ProgramOutcome;
using vpntolvek::platform::testing::run_program;

const std::string kAgentProgram = std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek";

using vpntolvek::platform::testing::read_text;

// Sets the mode after the write and replaces all of it, so the result doesn't depend on the umask.
// Scripts pass 0755 to be executable.
void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  vpntolvek::platform::testing::write_text(path, text);
  fs::permissions(path, perms);
}

// The constructor lays out the root and `agent` runs the copied program on it. The tests need root
// themselves, since they switch to uid 65534, change file owners and mount file systems.
class InstallModes : public ::testing::Test {
 protected:
  InstallModes() {
    // Runs as uid 65534 must get through this directory to reach the agent and the fake programs.
    fs::permissions(root(), fs::perms(0755));
    fs::create_directories(root() / "etc/systemd/system");
    fs::create_directories(root() / "usr/bin");
    fs::create_directories(root() / "fake-systemd");
    // The fake pkexec runs with its caller's rights, so uid 65534 has to be able to create
    // `pkexec.args` here.
    fs::permissions(root() / "fake-systemd", fs::perms(0777));
    fs::copy_file(fs::path(VT_SOURCE_DIR) / "apps/public-client/tests/install/fake_systemctl.sh",
                  root() / "usr/bin/systemctl");
    // The content doesn't matter to an install, only that the file is there. The last test removes
    // it and expects a refusal.
    write_text(root() / "usr/lib/libwebkit2gtk-4.1.so.0", "engine");
    // Records its arguments; exits with the code in pkexec.exit (0 when absent).
    write_text(root() / "usr/bin/pkexec",
               "#!/bin/sh\nd=\"${0%/usr/bin/pkexec}\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
               "\"$d/fake-systemd/pkexec.args\"\n[ -f \"$d/pkexec.exit\" ] && exit \"$(cat \"$d/pkexec.exit\")\"\nexit 0\n",
               fs::perms(0755));
    // The build being installed: the agent and, until the desktop app is
    // built here, a stand-in for it beside the agent.
    fs::create_directories(root() / "build");
    fs::copy_file(kAgentProgram, agent_path());
    write_text(root() / "build/vpntolvek-desktop", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  }

  fs::path agent_path() const { return root() / "build/vpntolvek"; }
  fs::path root() const { return dir_.path(); }
  fs::path data() const { return root() / "var/lib/vpntolvek"; }

  // PATH leaves out the temporary `usr/bin`, so the fake pkexec is reached through
  // VPNTOLVEK_SYSTEM_ROOT and not by a search.
  Environment env() const {
    return Environment{{"VPNTOLVEK_SYSTEM_ROOT", root().string()},
                       {"CLIENT_PRODUCT_DATA_DIR", data().string()},
                       {"PATH", "/usr/bin:/bin"}};
  }

  // With `as_nobody` the same command goes through setpriv, which drops the user, the group and
  // the supplementary groups. None of root's groups then opens a file to the run.
  ProgramOutcome agent(std::vector<std::string> args, bool as_nobody = false) const {
    if (!as_nobody) return run_program(agent_path(), args, env());
    std::vector<std::string> full{"--reuid=65534", "--regid=65534", "--clear-groups", agent_path().string()};
    full.insert(full.end(), args.begin(), args.end());
    return run_program("/usr/bin/setpriv", full, env());
  }

  // Initialised before the constructor's body starts, which is why the body can already use
  // `root()`.
  vpntolvek::platform::testing::TempDir dir_{"vt-modes"};
};

TEST_F(InstallModes, BootstrapInstallThenStatusForAnyUser) {
  auto installed = agent({"--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "VPN Tolvek Client installation is ready at " + data().string() +
                               ". The Windows services were registered and started. Action: fresh-install. Origin: "
                               "manual.\n");
  // Nothing of the installation is writable by anyone but its owner.
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    // Linux reports mode 0777 for a symbolic link whatever it points at, so `current` would fail a
    // check that says nothing about access.
    if (entry.is_symlink()) continue;
    const auto perms = entry.symlink_status().permissions();
    EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << entry.path();
  }
  EXPECT_TRUE(fs::exists(root() / "etc/systemd/system/vpntolvek-client.service"));
  // The menu and start-at-login entries, through `current`, and the uninstall entry.
  const auto menu = read_text(root() / "usr/local/share/applications/vpntolvek/vpntolvek.desktop");
  EXPECT_EQ(menu, "[Desktop Entry]\nType=Application\nName=VPN Tolvek\nExec=\"" + data().string() +
                      "/current/vpntolvek-desktop\"\nPath=" + data().string() + "/current\n");
  const auto startup = read_text(root() / "etc/xdg/autostart/vpntolvek.desktop");
  // The searched text includes the closing quote, so `--start-hidden` must stand outside the
  // quoted path as an argument of its own.
  EXPECT_NE(startup.find("/current/vpntolvek-desktop\" --start-hidden\n"), std::string::npos) << startup;
  // Runs just where the machine has the validator; elsewhere the text comparisons above have to
  // do.
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    for (const auto& entry : {root() / "usr/local/share/applications/vpntolvek/vpntolvek.desktop",
                              root() / "etc/xdg/autostart/vpntolvek.desktop"}) {
      auto validated = run_program("/usr/bin/desktop-file-validate", {entry.string()});
      EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;
    }
  }
  const auto uninstall_key =
      root() / "etc/vpntolvek/registry/HKLM";
  // The registry is kept as paths under the system root. This looks at the top of the hive, not at
  // the values in it.
  EXPECT_TRUE(fs::exists(uninstall_key));

  auto as_root = agent({"--status", "--json"});
  auto as_nobody = agent({"--status", "--json"}, true);
  ASSERT_EQ(as_root.exit_code, 0) << as_root.err;
  ASSERT_EQ(as_nobody.exit_code, 0) << as_nobody.err;
  // Equal output means that uid 65534 can read all that the status is drawn from, so the modes
  // checked above must not be tightened to owner-only.
  EXPECT_EQ(as_nobody.out, as_root.out);
  EXPECT_NE(as_root.out.find("\"healthy\": true"), std::string::npos) << as_root.out;
}

TEST_F(InstallModes, GarbledActiveRecordIsReportedOnceAndTreatedAsAbsent) {
  // Written before the install, so the bootstrap finds a record that exists but cannot be parsed.
  write_text(data() / "active-release.json", "{garbled");
  auto installed = agent({"--install"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  // `rfind` with position 0 matches at the very start or not at all. The text after the prefix is
  // the parser's own and is left open.
  EXPECT_EQ(installed.err.rfind("ignoring unparseable active release record during bootstrap install: ", 0), 0u)
      << installed.err;
  // One newline means one line in all: a second report, or another warning beside it, would fail
  // here.
  EXPECT_EQ(std::count(installed.err.begin(), installed.err.end(), '\n'), 1);
  EXPECT_NE(installed.out.find("Action: fresh-install."), std::string::npos);
}

TEST_F(InstallModes, WithoutRootTheCommandRunsElevatedOrFails) {
  // The source folder need not exist, because the fake pkexec records the command and runs
  // nothing. Its exit code 0 becomes the agent's own.
  auto handed = agent({"--install", "--source-dir", "/a b/c"}, true);
  EXPECT_EQ(handed.exit_code, 0) << handed.err;
  // The script writes one argument to a line, so `/a b/c` on a single line shows that the space
  // did not split it. The program comes first, as a resolved absolute path.
  EXPECT_EQ(read_text(root() / "fake-systemd/pkexec.args"),
            fs::canonical(agent_path()).string() + "\n--install\n--source-dir\n/a b/c\n");
  // 126 is what pkexec gives when the user dismisses the authentication dialog. The agent turns it
  // into exit code 1 and a message of its own.
  write_text(root() / "pkexec.exit", "126");
  auto dismissed = agent({"--repair-installation"}, true);
  EXPECT_EQ(dismissed.exit_code, 1);
  EXPECT_EQ(dismissed.err, "Error: failed to request elevation via UAC\n");
}

// A sanitizer's own warnings ("==PID==..." lines) about a machine without
// /proc, taken out of a program's error output.
std::string without_sanitizer_lines(const std::string& err) {
  std::string kept;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    // `end` is one past the newline, so a kept line keeps its newline. For "==7==x\nError: y" the
    // first piece is 0 to 7 and is dropped; no newline follows, so the second runs to the end at
    // 15 and is kept.
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 2, "==") != 0) kept.append(err, at, end - at);
    at = end;
  }
  return kept;
}

// An update's install that fails before the command's own steps (the
// elevation refused, the running program's path unknown) ends its attempt
// as failed and gives `update.lock` up all the same, or the updater would
// wait out a lock nobody holds.
TEST_F(InstallModes, AnUpdateInstallThatFailsEarlyMarksTheAttemptFailedAndDropsTheLock) {
  // `as_nobody` picks which of the two failures is provoked. `error` is expected twice: after
  // "Error: " in the output, and at the start of the message in the stored report.
  struct Case {
    std::string name;
    bool as_nobody;
    std::string error;
  };
  const Case cases[] = {
      {"elevation refused", true, "failed to request elevation via UAC"},
      {"no path of the running program", false, "failed to resolve current executable path"},
  };
  const vpntolvek::update::StorePaths paths{data()};
  // The release id equals the attempt's `target_release_id` below. Nothing creates the bundle
  // folder, as both errors are expected before it matters.
  const std::vector<std::string> args{"--install", "--source-dir", (root() / "bundle").string(), "--release-id",
                                      "r-new", "--install-origin", "auto-update", "--no-update-check"};
  write_text(root() / "pkexec.exit", "126");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the report, the lock and the changed ownership that the previous case left.
    fs::remove_all(data());
    fs::create_directories(data());
    vpntolvek::update::UpdateTelemetryReport attempt;
    attempt.attempt_id = vpntolvek::base::Uuid::random_v4();
    attempt.from_version = "0.1.100";
    attempt.target_version = "0.1.101";
    attempt.target_release_id = "r-new";
    // An unfinished status, so the `failed` read back at the end can only have been written by the
    // run.
    attempt.status = vpntolvek::update::UpdateTelemetryStatus::handoff_started;
    ASSERT_TRUE(vpntolvek::update::write_update_telemetry(paths, attempt));
    write_text(paths.update_lock(), "{}");
    ProgramOutcome ran;
    if (c.as_nobody) {
      // A folder the unprivileged process may write, so that only the
      // elevation stands in its way.
      for (const auto& entry : fs::recursive_directory_iterator(data())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
      }
      // The iterator yields what is inside the folder but not the folder itself. Creating or
      // removing a file needs write access to the directory that holds it.
      ASSERT_EQ(::chown(data().c_str(), 65534, 65534), 0);
      ran = agent(args, true);
    } else {
      // Without /proc the program cannot learn its own path. A sanitizer's
      // leak check needs /proc too, so it is left out there.
      std::vector<std::string> hidden{
          "-m", "/bin/sh", "-c",
          "mount -t tmpfs none /proc && ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec \"$0\" \"$@\"",
          agent_path().string()};
      // For `sh -c` the agent's path is `$0` and these are `$@`, so they arrive unsplit. The mount
      // is made in the namespace that `-m` opens, which leaves the machine's /proc alone.
      hidden.insert(hidden.end(), args.begin(), args.end());
      ran = run_program("/usr/bin/unshare", hidden, env());
    }
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(without_sanitizer_lines(ran.err).rfind("Error: " + c.error, 0), 0u) << ran.err;
    EXPECT_FALSE(fs::exists(paths.update_lock()));
    const auto report = vpntolvek::update::load_update_telemetry(paths.update_state());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->status, vpntolvek::update::UpdateTelemetryStatus::failed);
    EXPECT_EQ(report->failure_phase, "install");
    EXPECT_EQ(report->failure_code, "install_failed");
    // An absent message becomes an empty string, which fails the comparison instead of reading an
    // empty optional.
    EXPECT_EQ(report->failure_message.value_or("").rfind(c.error, 0), 0u) << report->failure_message.value_or("");
    // The same id shows that the existing attempt was closed, not a new one recorded in its place.
    EXPECT_EQ(report->attempt_id, attempt.attempt_id);
  }
}

TEST_F(InstallModes, ServiceModeFromAShellFails) {
  auto served = agent({"--service"});
  EXPECT_EQ(served.exit_code, 1);
  // The whole text is compared, so it also fixes how a chain is printed: the outer message first,
  // its cause indented below.
  EXPECT_EQ(served.err,
            "Error: failed to start Windows service dispatcher\n\nCaused by:\n    not started by the service manager "
            "(NOTIFY_SOCKET is not set)\n");
}

TEST_F(InstallModes, NoWebEngineNoInstallation) {
  fs::remove(root() / "usr/lib/libwebkit2gtk-4.1.so.0");
  auto installed = agent({"--install"});
  EXPECT_EQ(installed.exit_code, 1);
  EXPECT_EQ(installed.err, "Error: webview2_runtime_unavailable\n");
  // The engine is looked for before anything is put into the release store, so a refused install
  // leaves no release behind.
  EXPECT_FALSE(fs::exists(data() / "releases"));
}

}  // namespace
