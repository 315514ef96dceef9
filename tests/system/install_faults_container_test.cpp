// `vpntolvek --install` and `--repair-installation` on a real systemd when
// the machine is not as they left it: a spoiled or held uninstall guard,
// unit files someone else planted, and a unit folder that cannot take the
// units at all (the release that came with the attempt is rolled back).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "product_container.hpp"
#include "build_paths.hpp"

namespace vpntolvek::system_tests {
namespace {

constexpr const char* kGuards = "/var/lib/VpnTolvekUninstallGuards";
constexpr const char* kUnitDir = "/etc/systemd/system";
constexpr const char* kSource = "/opt/vt-build-next";

class InstallFaults : public ProductContainer {
 protected:
  void install_fresh() {
    auto installed = agent({"--install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    ASSERT_TRUE(wait_running(kClientUnit)) << box().journal(kClientUnit);
    ASSERT_TRUE(wait_running(kUpdaterUnit)) << box().journal(kUpdaterUnit);
  }

  std::string guard_file() const {
    auto found = box().run({"find", kGuards, "-mindepth", "2", "-maxdepth", "2", "-name", "uninstall.lock"});
    return found.out.substr(0, found.out.find('\n'));
  }

  // Holds an open-file-description lock on `file` in a transient unit,
  // as root or as uid 65534, until the unit is stopped.
  void hold_lock(const std::string& unit, const std::string& file, const char* mode, bool as_nobody) const {
    std::vector<std::string> run{"systemd-run", "--unit=" + unit, "--quiet"};
    if (as_nobody) run.push_back("--uid=65534");
    for (const auto& a : {std::string("/usr/bin/python3"), std::string(VT_SOURCE_DIR) + "/tests/peers/ofd_lock.py", file,
                          std::string(mode)}) {
      run.push_back(a);
    }
    auto started = box().run(run);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(testing::SystemdContainer::wait_for([&] {
      const auto log = box().journal(unit + ".service");
      return log.find("locked") != std::string::npos || log.find("refused") != std::string::npos;
    })) << box().journal(unit + ".service");
    ASSERT_EQ(box().journal(unit + ".service").find("refused"), std::string::npos) << box().journal(unit + ".service");
  }

  // The record of an attempt the updater has begun, as the installer of an
  // update finds it.
  void begin_attempt() const {
    ASSERT_TRUE(box().write_file(std::string(kDataDir).append("/update-state.json"),
                                 R"({"schema_version": 1, "attempt_id": "78ce5664-8284-4288-b89b-e548dc67dcb5", )"
                                 R"("from_version": "0.1.101", "target_version": "0.1.102", )"
                                 R"("target_release_id": "r-next", "status": "downloaded", )"
                                 R"("started_at_unix_seconds": 1797415823, "updated_at_unix_seconds": 1797415823})"
                                 "\n"));
  }

  platform::testing::ProgramOutcome install_update_from_source() const {
    return box().run({std::string(kSource).append("/vpntolvek"), "--install", "--source-dir", kSource, "--release-id",
                      "r-next", "--install-origin", "auto-update", "--no-update-check"});
  }

  std::string state() const { return box().read_file(std::string(kDataDir).append("/update-state.json")).value_or(""); }

  // A case of its own on the shared container: the booted state again, the
  // build copied in and the settings written.
  void start_over() {
    box().reset();
    place_build(VT_BINARY_DIR + "/apps/public-client", kBuildCopy);
    write_settings();
  }
};

// Every deviation of the guard from its protected form stops a repair with
// the guard's own code; so does an uninstall in progress (root's write
// lock). A user's read lock changes nothing.
TEST_F(InstallFaults, TheGuardDecidesWhetherARepairMayRun) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> spoil;
    const char* code;  // nullptr: the repair succeeds
  };
  // The access ACL of the file, read for uid 65534: the mode bits stay 0644.
  const std::string acl_script =
      "import os, struct, sys\n"
      "e = [(1, 6, 0xffffffff), (2, 4, 65534), (4, 4, 0xffffffff), (0x10, 4, 0xffffffff), (0x20, 4, 0xffffffff)]\n"
      "os.setxattr(sys.argv[1], 'system.posix_acl_access',"
      " struct.pack('<I', 2) + b''.join(struct.pack('<HHI', *x) for x in e))\n";
  const Case cases[] = {
      {"group-writable", [&](const std::string& f) { ASSERT_EQ(box().run({"chmod", "g+w", f}).exit_code, 0); },
       "uninstall_guard_acl_mismatch"},
      {"owned by 65534", [&](const std::string& f) { ASSERT_EQ(box().run({"chown", "65534", f}).exit_code, 0); },
       "uninstall_guard_acl_mismatch"},
      {"an access ACL",
       [&](const std::string& f) {
         auto set = box().run({"/usr/bin/python3", "-c", acl_script, f});
         ASSERT_EQ(set.exit_code, 0) << set.err;
         EXPECT_EQ(box().run({"stat", "-c", "%a", f}).out, "644\n");
       },
       "uninstall_guard_acl_mismatch"},
      {"a symlink",
       [&](const std::string& f) {
         ASSERT_EQ(box().run({"mv", f, f + ".real"}).exit_code, 0);
         ASSERT_EQ(box().run({"ln", "-s", f + ".real", f}).exit_code, 0);
       },
       "uninstall_guard_not_regular_file"},
      {"root holds the write lock",
       [&](const std::string& f) { hold_lock("vt-guard-writer", f, "write", false); },
       "uninstall_guard_file_create_failed"},
      {"uid 65534 holds a read lock",
       [&](const std::string& f) { hold_lock("vt-guard-reader", f, "read", true); }, nullptr},
  };
  install_fresh();
  if (HasFatalFailure()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = guard_file();
    ASSERT_FALSE(file.empty());
    const auto before = box().run({"sh", "-c", "ls -laR /var/lib/VpnTolvekUninstallGuards; md5sum \"$0\"", file}).out;
    c.spoil(file);
    if (HasFatalFailure()) return;
    const auto spoiled = box().run({"sh", "-c", "ls -laR /var/lib/VpnTolvekUninstallGuards"}).out;
    auto repaired = agent({"--repair-installation"});
    if (c.code == nullptr) {
      EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
      EXPECT_EQ(box().run({"sh", "-c", "ls -laR /var/lib/VpnTolvekUninstallGuards; md5sum \"$0\"", file}).out, before);
    } else {
      EXPECT_EQ(repaired.exit_code, 1) << repaired.out << repaired.err;
      EXPECT_EQ(repaired.out, "");
      EXPECT_NE(repaired.err.find("uninstall_guard_provision_failed"), std::string::npos) << repaired.err;
      EXPECT_NE(repaired.err.find(c.code), std::string::npos) << repaired.err;
      // The repair neither mends nor replaces what it refused.
      EXPECT_EQ(box().run({"sh", "-c", "ls -laR /var/lib/VpnTolvekUninstallGuards"}).out, spoiled);
    }
    // Back to a sound guard for the next case: the lock holders go, an
    // administrator removes the spoiled guard, and a repair provisions it.
    box().run({"systemctl", "stop", "vt-guard-writer.service", "vt-guard-reader.service"});
    box().run({"rm", "-rf", file.substr(0, file.rfind('/'))});
    auto again = agent({"--repair-installation"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
  }
}

// Unit files someone else left where the units belong: a mask, a link to a
// file elsewhere. The install puts its own units in their place, never
// writes through them, and the services run.
TEST_F(InstallFaults, PlantedUnitFilesAreReplacedNotWrittenThrough) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> plant;
    std::vector<std::string> untouched;  // a command whose output must not change
  };
  const std::string client = std::string(kUnitDir).append("/").append(kClientUnit);
  const std::string updater = std::string(kUnitDir).append("/").append(kUpdaterUnit);
  const Case cases[] = {
      {"a masked unit", {{"systemctl", "mask", kClientUnit}}, {"stat", "-c", "%F %a %u", "/dev/null"}},
      {"a unit linked elsewhere",
       {{"mkdir", "-p", "/opt/vt-theirs"},
        {"sh", "-c", "printf '[Service]\\nExecStart=/bin/true\\n' > /opt/vt-theirs/their.service"},
        {"ln", "-s", "/opt/vt-theirs/their.service", updater}},
       {"sh", "-c", "stat -c '%a %s' /opt/vt-theirs/their.service; cat /opt/vt-theirs/their.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    if (HasFatalFailure()) return;
    for (const auto& step : c.plant) ASSERT_EQ(box().run(step).exit_code, 0) << step.front();
    box().run({"systemctl", "daemon-reload"});
    const auto before = box().run(c.untouched).out;
    install_fresh();
    if (HasFatalFailure()) return;
    EXPECT_EQ(box().run(c.untouched).out, before);
    for (const auto& unit : {client, updater}) {
      EXPECT_EQ(box().run({"test", "-L", unit}).exit_code, 1) << unit << " is still a link";
      EXPECT_EQ(box().run({"grep", "-q", "/var/lib/vpntolvek/current/", unit}).exit_code, 0) << unit;
    }
    EXPECT_EQ(prop(kClientUnit, "UnitFileState"), "enabled");
    EXPECT_EQ(prop(kUpdaterUnit, "UnitFileState"), "enabled");
  }
}

// The unit folder is a file: no unit can be registered. The installer of
// an update puts the previous release back when there is one, and says why
// the rollback failed when there is none; either way the lock goes.
TEST_F(InstallFaults, AUnitFolderThatIsAFileRollsTheUpdateBack) {
  struct Case {
    const char* name;
    bool installed_before;
    const char* status;
    const char* message_piece;
  };
  const Case cases[] = {
      {"fresh machine", false, "failed", "; rollback failed: previous release is not available for rollback"},
      {"over an installation", true, "rolled_back", "failed to update Windows service VpnTolvekClient configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    // The update is the next build, so an installation of this one is older.
    place_build(VT_BINARY_DIR + "/tests/system/next-build", kSource);
    if (HasFatalFailure()) return;
    std::string previous;
    if (c.installed_before) {
      install_fresh();
      if (HasFatalFailure()) return;
      previous = box().run({"readlink", std::string(kDataDir).append("/current")}).out;
      // The updater's own service stays out of the way of this attempt.
      box().run({"systemctl", "stop", kUpdaterUnit});
    }
    box().run({"mkdir", "-p", kDataDir});
    begin_attempt();
    ASSERT_TRUE(box().write_file(std::string(kDataDir).append("/update.lock"),
                                 R"({"schema_version":1,"target_release_id":"r-next","previous_release_id":"none",)"
                                 R"("created_at_unix_seconds":1797415823})"));
    ASSERT_EQ(box().run({"mv", kUnitDir, std::string(kUnitDir).append(".saved")}).exit_code, 0);
    ASSERT_TRUE(box().write_file(kUnitDir, "not a folder\n"));
    auto installed = install_update_from_source();
    box().run({"rm", "-f", kUnitDir});
    box().run({"mv", std::string(kUnitDir).append(".saved"), kUnitDir});
    box().run({"systemctl", "daemon-reload"});

    EXPECT_EQ(installed.exit_code, 1) << installed.out << installed.err;
    const auto record = state();
    EXPECT_NE(record.find(std::string("\"status\": \"") + c.status + "\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"failure_phase\": \"repair\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"failure_code\": \"install_repair_failed\""), std::string::npos) << record;
    EXPECT_NE(record.find(c.message_piece), std::string::npos) << record;
    EXPECT_FALSE(box().read_file(std::string(kDataDir).append("/update.lock")).has_value());
    if (c.installed_before) {
      EXPECT_EQ(box().run({"readlink", std::string(kDataDir).append("/current")}).out, previous);
      EXPECT_NE(active_record().find("bootstrap-0.1.101-"), std::string::npos) << active_record();
    }
  }
}

}  // namespace
}  // namespace vpntolvek::system_tests
