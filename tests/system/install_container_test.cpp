// `vpntolvek --install` against a real systemd: the services it registers
// run, its decisions on a second run, how the agent service stops and
// fails, `--status` for any user, and what an unprivileged user cannot
// change afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "product_container.hpp"

namespace vpntolvek::system_tests {
namespace {

std::string ready_line(std::string_view action, std::string_view origin = "manual") {
  return "VPN Tolvek Client installation is ready at /var/lib/vpntolvek. The Windows services were registered and "
         "started. Action: " +
         std::string(action) + ". Origin: " + std::string(origin) + ".\n";
}

class Install : public ProductContainer {
 protected:
  void install_fresh() {
    auto installed = agent({"--install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    ASSERT_EQ(installed.out, ready_line("fresh-install"));
    ASSERT_TRUE(wait_running(kClientUnit)) << box().journal(kClientUnit);
    ASSERT_TRUE(wait_running(kUpdaterUnit)) << box().journal(kUpdaterUnit);
  }
  std::string release_dir() const {
    auto link = box().run({"readlink", std::string(kDataDir) + "/current"});
    return link.out.substr(0, link.out.find('\n'));
  }
};

TEST_F(Install, FreshInstallRunsBothServicesFromTheNewRelease) {
  install_fresh();
  if (HasFatalFailure()) return;
  const auto release = release_dir();
  EXPECT_EQ(release.rfind("/var/lib/vpntolvek/releases/bootstrap-0.1.101-", 0), 0u) << release;
  for (const char* unit : {kClientUnit, kUpdaterUnit}) {
    SCOPED_TRACE(unit);
    auto verified = box().run({"systemd-analyze", "verify", std::string("/etc/systemd/system/") + unit});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    // A notify unit is active only once its program sent READY=1.
    EXPECT_EQ(prop(unit, "Type"), "notify");
    EXPECT_EQ(prop(unit, "SubState"), "running");
    EXPECT_EQ(prop(unit, "UnitFileState"), "enabled");
    EXPECT_EQ(version_of_pid(main_pid(unit)), "0.1.101");
  }
  auto exe = box().run({"readlink", "/proc/" + std::to_string(main_pid(kClientUnit)) + "/exe"});
  EXPECT_EQ(exe.out, release + "/vpntolvek\n");

  if (box().run({"test", "-x", "/usr/bin/desktop-file-validate"}).exit_code == 0) {
    for (const char* entry :
         {"/usr/local/share/applications/vpntolvek/vpntolvek.desktop", "/etc/xdg/autostart/vpntolvek.desktop"}) {
      auto validated = box().run({"desktop-file-validate", entry});
      EXPECT_EQ(validated.exit_code, 0) << entry << validated.out << validated.err;
    }
  }

  // The uninstall entry, read as the registry stores it: one file per
  // value, its type on the first line.
  const std::string key =
      "/etc/vpntolvek/registry/HKLM/software/microsoft/windows/currentversion/uninstall/"
      "%7Bb4c8c93b-8f89-4d0d-a7b8-6f3a8656f9da%7D/";
  const std::pair<const char*, std::string> values[] = {
      {"displayname", "VPN Tolvek"},
      {"displayversion", "0.1.101"},
      {"installlocation", "/var/lib/vpntolvek"},
      {"uninstallstring", "\"/var/lib/vpntolvek/current/vpntolvek\" --uninstall"},
      {"quietuninstallstring", "\"/var/lib/vpntolvek/current/vpntolvek\" --uninstall"},
  };
  for (const auto& [name, expected] : values) {
    auto value = box().read_file(key + name + ".v");
    ASSERT_TRUE(value) << name;
    auto text = value->substr(value->find('\n') + 1);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    EXPECT_EQ(value->substr(0, value->find('\n')), "REG_SZ") << name;
    EXPECT_EQ(text, expected) << name;
  }

  // Nothing the installation made is writable by its group or by others.
  auto writable = box().run({"find", kDataDir, "/etc/systemd/system/vpntolvek-client.service",
                             "/etc/systemd/system/vpntolvek-updater.service", "/etc/vpntolvek/registry",
                             "/var/lib/VpnTolvekUninstallGuards", "/usr/local/share/applications/vpntolvek",
                             "/etc/xdg/autostart/vpntolvek.desktop", "!", "-type", "l", "-perm", "/022"});
  EXPECT_EQ(writable.exit_code, 0) << writable.err;
  EXPECT_EQ(writable.out, "");
}

struct Decision {
  const char* name;
  // Each entry one command run inside before the second run.
  std::vector<std::vector<std::string>> prepare;
  const char* action;
  bool client_restarted;
  const char* stderr_prefix;  // nullptr: nothing on standard error
};

// The cases run one after the other on one installation: each leaves a
// complete installation behind, which is what the next one starts from.
TEST_F(Install, SecondRunDecidesFromTheInstalledRelease) {
  const std::string data = kDataDir;
  const Decision cases[] = {
      {"same build again", {}, "reuse-installed-release", false, nullptr},
      {"older build over a newer record",
       {{"sed", "-i", "s/\"version\": *\"0.1.101\"/\"version\": \"9.9.9\"/", data + "/active-release.json"}},
       "reuse-installed-release",
       false,
       nullptr},
      {"current points elsewhere",
       {{"cp", "-a", data + "/current/", data + "/releases/elsewhere"},
        {"ln", "-sfn", data + "/releases/elsewhere", data + "/current"}},
       "repair-release-state",
       true,
       nullptr},
      {"garbled record",
       {{"sh", "-c", "printf '{garbled' > " + data + "/active-release.json"}},
       "fresh-install",
       false,
       "ignoring unparseable active release record during bootstrap install: "},
  };
  install_fresh();
  if (HasFatalFailure()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = main_pid(kClientUnit);
    const auto updater = main_pid(kUpdaterUnit);
    for (const auto& step : c.prepare) ASSERT_EQ(box().run(step).exit_code, 0) << step.front();
    auto again = agent({"--install"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, ready_line(c.action));
    if (c.stderr_prefix == nullptr) {
      EXPECT_EQ(again.err, "");
    } else {
      EXPECT_EQ(again.err.rfind(c.stderr_prefix, 0), 0u) << again.err;
      EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
    }
    ASSERT_TRUE(wait_running(kClientUnit));
    ASSERT_TRUE(wait_running(kUpdaterUnit));
    if (c.client_restarted) {
      EXPECT_NE(main_pid(kClientUnit), client);
    } else {
      EXPECT_EQ(main_pid(kClientUnit), client);
      EXPECT_EQ(main_pid(kUpdaterUnit), updater);
    }
    // Whatever was decided, `current` and the record agree afterwards.
    auto status = agent({"--status", "--json"});
    EXPECT_NE(status.out.find("\"active_matches_current\": true"), std::string::npos) << status.out;
  }
}

TEST_F(Install, StopIsCleanAndABadSettingRestartsAfterTheDelay) {
  install_fresh();
  if (HasFatalFailure()) return;
  auto stopped = box().run({"systemctl", "stop", kClientUnit});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(prop(kClientUnit, "ActiveState"), "inactive");
  EXPECT_EQ(prop(kClientUnit, "ExecMainStatus"), "0");
  EXPECT_EQ(prop(kClientUnit, "Result"), "success");
  EXPECT_EQ(prop(kClientUnit, "NRestarts"), "0");
  auto log = box().run({"sh", "-c", "cat /var/lib/vpntolvek/logs/*"}).out;
  const auto entered = log.find("service main entered");
  const auto starting = log.find("service starting runtime; client_version=0.1.101");
  const auto stopped_line = log.find("service runtime stopped; ok=true");
  ASSERT_NE(entered, std::string::npos) << log;
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(stopped_line, std::string::npos) << log;
  EXPECT_LT(entered, starting);
  EXPECT_LT(starting, stopped_line);

  write_settings({{"CLIENT_MAX_TUNNEL_STREAMS", "0"}});
  ASSERT_EQ(box().run({"systemctl", "start", "--no-block", kClientUnit}).exit_code, 0);
  ASSERT_TRUE(testing::SystemdContainer::wait_for([&] { return prop(kClientUnit, "NRestarts") == "1"; },
                                                  std::chrono::seconds(20)))
      << box().journal(kClientUnit);
  EXPECT_NE(box().journal(kClientUnit).find("CLIENT_MAX_TUNNEL_STREAMS must be greater than zero"), std::string::npos);
  // The restart came after the unit's delay, not at once. systemd counts
  // the restart as it schedules it and logs the new start a moment later,
  // so the journal is read until that start is in it.
  std::string times;
  std::vector<double> failures;
  std::vector<double> starts;
  const auto read_journal = [&] {
    times = box().run({"journalctl", "--no-pager", "-o", "short-monotonic", "-u", kClientUnit}).out;
    failures.clear();
    starts.clear();
    std::istringstream lines(times);
    for (std::string line; std::getline(lines, line);) {
      const double at = std::strtod(line.c_str() + 1, nullptr);
      if (line.find("Main process exited, code=exited, status=1") != std::string::npos) failures.push_back(at);
      if (line.find("Starting vpntolvek-client.service") != std::string::npos) starts.push_back(at);
    }
    return !failures.empty() && !starts.empty() && starts.back() > failures.front();
  };
  EXPECT_TRUE(testing::SystemdContainer::wait_for(read_journal, std::chrono::seconds(10))) << times;
  ASSERT_FALSE(failures.empty()) << times;
  ASSERT_FALSE(starts.empty()) << times;
  EXPECT_GE(starts.back() - failures.front(), 4.5) << times;
  EXPECT_LE(starts.back() - failures.front(), 8.0) << times;
  box().run({"systemctl", "stop", kClientUnit});
}

// SIGTERM while the agent is still starting: the test holds the lock of the
// endpoint's registry key, which the assembly takes before READY, so the
// signal arrives at a known point of the start. The start ends at once,
// cleanly, while the lock is still held, and systemd does not start it again.
TEST_F(Install, SigtermWhileStartingEndsTheStartCleanly) {
  install_fresh();
  if (HasFatalFailure()) return;
  ASSERT_EQ(box().run({"systemctl", "stop", kClientUnit}).exit_code, 0);
  const std::string logs = std::string(kDataDir) + "/logs";
  ASSERT_EQ(box().run({"sh", "-c", "rm -f " + logs + "/*"}).exit_code, 0);
  auto key = box().run({"find", "/etc/vpntolvek/registry", "-type", "d", "-iname", "windowsclient"});
  const auto key_dir = key.out.substr(0, key.out.find('\n'));
  ASSERT_FALSE(key_dir.empty()) << key.out << key.err;
  // One process holds the lock: on a cgroup v1 host the container's systemd
  // may never hear that a unit's cgroup went empty after its main process,
  // and would wait out the stop timeout for a second one.
  ASSERT_EQ(box().run({"systemd-run", "--unit=vt-hold-registry", "--quiet", "/usr/bin/python3", "-c",
                       "import fcntl, os, time\nfd = os.open('" + key_dir +
                           "', os.O_RDONLY)\nfcntl.flock(fd, fcntl.LOCK_EX)\ntime.sleep(3600)\n"})
                .exit_code,
            0);
  auto lock_held = [&] { return box().run({"flock", "--nonblock", key_dir, "true"}).exit_code != 0; };
  ASSERT_TRUE(testing::SystemdContainer::wait_for(lock_held));

  ASSERT_EQ(box().run({"systemctl", "start", "--no-block", kClientUnit}).exit_code, 0);
  auto log = [&] { return box().run({"sh", "-c", "cat " + logs + "/* 2>/dev/null"}).out; };
  ASSERT_TRUE(testing::SystemdContainer::wait_for(
      [&] { return log().find("service starting runtime") != std::string::npos && main_pid(kClientUnit) != 0; }))
      << box().journal(kClientUnit);
  // The agent holds the key's folder open while it waits for its lock.
  const auto pid = std::to_string(main_pid(kClientUnit));
  ASSERT_TRUE(testing::SystemdContainer::wait_for([&] {
    return box().run({"sh", "-c", "readlink /proc/" + pid + "/fd/*"}).out.find(key_dir + "\n") != std::string::npos;
  })) << box().journal(kClientUnit);
  ASSERT_EQ(prop(kClientUnit, "ActiveState"), "activating");
  ASSERT_EQ(box().run({"kill", "-TERM", pid}).exit_code, 0);

  // Within the 10 s the lock wait would last without the stop.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::SystemdContainer::wait_for(
      [&] {
        const auto state = prop(kClientUnit, "ActiveState");
        return state == "inactive" || state == "failed" || prop(kClientUnit, "SubState") == "auto-restart";
      },
      std::chrono::seconds(10)))
      << box().journal(kClientUnit);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::seconds(5));
  std::printf("ended %.2f s after SIGTERM, the lock still held\n", std::chrono::duration<double>(took).count());
  EXPECT_TRUE(lock_held()) << "the start ended only because the lock was freed";
  EXPECT_EQ(prop(kClientUnit, "ActiveState"), "inactive") << box().journal(kClientUnit);
  EXPECT_EQ(prop(kClientUnit, "SubState"), "dead");
  EXPECT_EQ(prop(kClientUnit, "ExecMainStatus"), "0");
  EXPECT_EQ(prop(kClientUnit, "Result"), "success");
  EXPECT_EQ(prop(kClientUnit, "NRestarts"), "0");
  const auto lines = log();
  const auto entered = lines.find("service main entered");
  const auto starting = lines.find("service starting runtime; client_version=0.1.101");
  const auto stopped = lines.find("service runtime stopped; ok=true");
  ASSERT_NE(entered, std::string::npos) << lines;
  ASSERT_NE(starting, std::string::npos) << lines;
  ASSERT_NE(stopped, std::string::npos) << lines;
  EXPECT_LT(entered, starting);
  EXPECT_LT(starting, stopped);
  EXPECT_EQ(lines.find("service failed"), std::string::npos) << lines;
  ASSERT_EQ(box().run({"systemctl", "stop", "vt-hold-registry.service"}).exit_code, 0);
  // Nothing starts it again once the lock is free.
  EXPECT_EQ(prop(kClientUnit, "ActiveState"), "inactive");
  EXPECT_EQ(prop(kClientUnit, "NRestarts"), "0");
}

// One installation goes through the states in turn.
TEST_F(Install, StatusIsTheSameForAnyUser) {
  const std::string data = kDataDir;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> expected;  // pieces of the JSON
  };
  const Case cases[] = {
      {"nothing installed",
       [] {},
       {"\"service\": {\n    \"code\": \"not_installed\"", "\"updater_service\": {\n    \"code\": \"not_installed\"",
        "\"healthy\": false"}},
      {"healthy", [&] { install_fresh(); }, {"\"code\": \"running\"", "\"healthy\": true", "\"repair_required\": false"}},
      {"updater stopped",
       [&] { box().run({"systemctl", "stop", kUpdaterUnit}); },
       {"\"updater_service\": {\n    \"code\": \"stopped\"", "\"healthy\": false", "\"repair_required\": true"}},
      {"garbled record",
       [&] { box().run({"sh", "-c", "printf '{garbled' > " + data + "/active-release.json"}); },
       {"\"healthy\": false", "\"repair_required\": true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    if (HasFatalFailure()) return;
    auto root = agent({"--status", "--json"});
    auto nobody = agent({"--status", "--json"}, true);
    EXPECT_EQ(root.exit_code, 0) << root.err;
    EXPECT_EQ(nobody.exit_code, 0) << nobody.err;
    EXPECT_EQ(nobody.out, root.out);
    EXPECT_EQ(nobody.err, root.err);
    for (const auto& piece : c.expected) EXPECT_NE(root.out.find(piece), std::string::npos) << piece << "\n" << root.out;
  }
}

TEST_F(Install, AnUnprivilegedUserCannotChangeTheInstallation) {
  install_fresh();
  if (HasFatalFailure()) return;
  const auto release = release_dir();
  const auto guards = box().run({"find", "/var/lib/VpnTolvekUninstallGuards", "-mindepth", "1", "-maxdepth", "1"});
  const auto guard_dir = guards.out.substr(0, guards.out.find('\n'));
  ASSERT_FALSE(guard_dir.empty());
  EXPECT_EQ(box().run({"stat", "-c", "%a %u:%g", guard_dir, guard_dir + "/uninstall.lock"}).out, "755 0:0\n644 0:0\n");
  const std::string places[] = {kDataDir,
                                release,
                                std::string(kDataDir) + "/state",
                                "/etc/systemd/system",
                                "/etc/vpntolvek/registry/HKLM",
                                guard_dir,
                                "/usr/local/share/applications/vpntolvek",
                                "/etc/xdg/autostart"};
  const auto before = box().run({"sh", "-c", "ls -laR /var/lib/vpntolvek /etc/systemd/system /etc/vpntolvek "
                                             "/var/lib/VpnTolvekUninstallGuards /usr/local/share/applications "
                                             "/etc/xdg/autostart | md5sum"});
  for (const auto& place : places) {
    SCOPED_TRACE(place);
    EXPECT_NE(as_nobody({"touch", place + "/vt-new"}).exit_code, 0);
    EXPECT_NE(as_nobody({"mkdir", place + "/vt-dir"}).exit_code, 0);
    EXPECT_NE(as_nobody({"ln", "-s", "/tmp", place + "/vt-link"}).exit_code, 0);
  }
  const std::vector<std::string> files = {release + "/vpntolvek", std::string(kDataDir) + "/current",
                                          std::string(kDataDir) + "/active-release.json",
                                          "/etc/systemd/system/vpntolvek-client.service", guard_dir + "/uninstall.lock",
                                          "/etc/xdg/autostart/vpntolvek.desktop"};
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    EXPECT_NE(as_nobody({"mv", "-f", file, file + ".moved"}).exit_code, 0);
    EXPECT_NE(as_nobody({"ln", "-sfn", "/tmp", file}).exit_code, 0);
    EXPECT_NE(as_nobody({"sh", "-c", "printf x >> \"$0\"", file}).exit_code, 0);
  }
  const auto after = box().run({"sh", "-c", "ls -laR /var/lib/vpntolvek /etc/systemd/system /etc/vpntolvek "
                                            "/var/lib/VpnTolvekUninstallGuards /usr/local/share/applications "
                                            "/etc/xdg/autostart | md5sum"});
  EXPECT_EQ(after.out, before.out);
  // A user's read lock on the guard is not an uninstall: the repair goes on.
  // One process holds it (see the SIGTERM case: a unit of two processes may
  // make the next case's reset wait out its stop timeout on a cgroup v1 host).
  auto reader = box().run({"systemd-run", "--unit=vt-guard-reader", "--uid=65534", "--quiet", "/usr/bin/python3", "-c",
                           "import fcntl, os, time\nfd = os.open('" + guard_dir +
                               "/uninstall.lock', os.O_RDONLY)\nfcntl.flock(fd, fcntl.LOCK_SH)\ntime.sleep(3600)\n"});
  ASSERT_EQ(reader.exit_code, 0) << reader.err;
  ASSERT_TRUE(testing::SystemdContainer::wait_for([&] { return prop("vt-guard-reader.service", "SubState") == "running"; }));
  auto repaired = agent({"--repair-installation"});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
}

// A product data folder whose name holds a blank, "%" and "$": the units
// pass systemd's own check and their programs read back to that folder.
TEST_F(Install, AnOddDataFolderNameIsEscapedInTheUnits) {
  const std::string odd = "/var/lib/vt odd %n $HOME";
  // Single quotes: systemd reads the value as it stands.
  write_settings({{"CLIENT_PRODUCT_DATA_DIR", "'" + odd + "'"}});
  auto installed = box().run({std::string(kBuildCopy) + "/vpntolvek", "--install"}, {{"CLIENT_PRODUCT_DATA_DIR", odd}});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  for (const char* unit : {kClientUnit, kUpdaterUnit}) {
    SCOPED_TRACE(unit);
    auto verified = box().run({"systemd-analyze", "verify", std::string("/etc/systemd/system/") + unit});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_NE(prop(unit, "ExecStart").find("path=" + odd + "/current/"), std::string::npos) << prop(unit, "ExecStart");
    EXPECT_TRUE(wait_running(unit)) << box().journal(unit);
  }
}

}  // namespace
}  // namespace vpntolvek::system_tests
