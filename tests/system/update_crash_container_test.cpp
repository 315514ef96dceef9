// The self-update killed inside a real systemd: the updater service during
// its cycle (download, check, extraction, flush, lock, handing over) and the
// bundle's installer during the auto-update install, each as a plain kill
// and after cutting every file it wrote back to what it had flushed. After
// the crash the product is left alone, as a machine would be: systemd
// restarts a killed updater; an updater that an installer stopped and never
// started again is started as the next boot would. Once that updater's
// cycle has ended, `current` and the active release record agree, the
// client runs a whole release, and `update.lock` is gone or a whole record.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "next_build_server.hpp"
#include "product_container.hpp"
#include "build_paths.hpp"

namespace vpntolvek::system_tests {
namespace {

const std::string kCrashLibrary = VT_BINARY_DIR + "/tests/support/crash_at/libvt_crash_at.so";
const std::string kNextBuild = VT_BINARY_DIR + "/tests/system/next-build";
constexpr const char* kCrashDir = "/var/lib/vt-crash";
constexpr const char* kDropIn = "/etc/systemd/system/vpntolvek-updater.service.d/crash.conf";

// The crash library reads its point from a file it removes, so only the
// first process of each kind is armed: the updater the install starts (not
// the one the installer starts later, nor one systemd restarts) and the
// installer the updater starts.
std::string crash_file(const char* who) { return fmt::format("{}/{}", kCrashDir, who); }
std::string count_file(const char* who) { return fmt::format("{}/{}-count", kCrashDir, who); }

// On a cgroup v1 host the container's systemd may never learn that a
// killed service's cgroup went empty and waits out the whole stop timeout
// before its restart: 15 s instead of 90 keeps such a point cheap.
std::string updater_drop_in() {
  return fmt::format(
      "[Service]\nEnvironment=LD_PRELOAD={} VT_CRASH_AT_FILE={} VT_CRASH_COUNT_FILE={}\nTimeoutStopSec=15\n",
      kCrashLibrary, crash_file("updater"), count_file("updater"));
}

// The bundle's installer: the release's own agent under the crash library.
std::string installer_script() {
  return fmt::format(
      "#!/bin/sh\nexec /usr/bin/env LD_PRELOAD={} VT_CRASH_AT_FILE={} VT_CRASH_COUNT_FILE={} "
      "\"${{0%/*}}/../vpntolvek\" \"$@\"\n",
      kCrashLibrary, crash_file("installer"), count_file("installer"));
}

struct Armed {
  long updater = 0;
  long installer = 0;
  const char* mode = "kill";
};

class UpdateCrash : public ProductContainer {
 protected:
  testing::ContainerOptions container_options() const override {
    auto options = ProductContainer::container_options();
    options.reset_paths.push_back(kCrashDir);
    return options;
  }

  std::string text_of(const std::string& path) const { return box().read_file(path).value_or(""); }

  std::string telemetry() const { return text_of(std::string(kDataDir).append("/update-state.json")); }

  bool telemetry_says(const char* status) const {
    return telemetry().find(fmt::format("\"status\": \"{}\"", status)) != std::string::npos;
  }

  std::string everything() const {
    return box().run({"journalctl", "--no-pager", "-o", "short-monotonic"}).out + "\n== update-state.json\n" +
           telemetry() + "\n== update.lock\n" + text_of(std::string(kDataDir).append("/update.lock"));
  }

  // A bootstrap install whose updater (and later installer) are armed, the
  // next build waiting to be offered.
  void install_armed(const Armed& armed) {
    box().reset();
    place_build(VT_BINARY_DIR + "/apps/public-client", kBuildCopy);
    auto settings = publish_next_build(box(), *ca_, key_,
                                       NextBuild{.failing_agent = false, .extra_files = {}, .installer_script = installer_script()});
    ASSERT_TRUE(settings) << settings.error();
    write_settings(*settings);
    ASSERT_EQ(box().run({"mkdir", "-p", kCrashDir}).exit_code, 0);
    ASSERT_TRUE(box().write_file(crash_file("updater"), fmt::format("{} {}\n", armed.updater, armed.mode)));
    ASSERT_TRUE(box().write_file(crash_file("installer"), fmt::format("{} {}\n", armed.installer, armed.mode)));
    ASSERT_TRUE(box().write_file(kDropIn, updater_drop_in()));
    auto installed = agent({"--install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    ASSERT_TRUE(wait_running(kUpdaterUnit)) << box().journal(kUpdaterUnit);
    ASSERT_TRUE(offer_next_build(box()));
  }

  // Waits until the update is over: the installer gone and the updater's
  // last cycle ended (the update succeeded, failed or was rolled back) with
  // both services up. An updater that an installer stopped and left is
  // started, as at the next boot.
  bool settled(std::chrono::seconds limit) const {
    return testing::SystemdContainer::wait_for(
        [&] {
          if (installer_running(box())) return false;
          const auto updater = prop(kUpdaterUnit, "ActiveState");
          if (updater == "inactive") {
            box().run({"systemctl", "start", "--no-block", kUpdaterUnit});
            return false;
          }
          const bool ended = telemetry_says("succeeded") || telemetry_says("failed") || telemetry_says("rolled_back");
          return ended && updater == "active" && prop(kClientUnit, "ActiveState") == "active" &&
                 main_pid(kClientUnit) != 0;
        },
        limit);
  }

  // The programs of a release folder are those of the build it came from.
  void expect_whole(const std::string& release_dir) const {
    const std::string source = release_dir.ends_with("/0.1.102-next") ? kNextBuild : std::string(kBuildCopy);
    for (const char* program : {"vpntolvek", "vpntolvek-updater"}) {
      EXPECT_EQ(box().run({"cmp", release_dir + "/" + program, source + "/" + program}).exit_code, 0)
          << program << " of the release in " << release_dir << " is not whole";
    }
  }

  // What every crash must leave once the product has been left alone. An
  // installer killed after the switch but before it restarted the client
  // leaves the client on the release it ran before, which must be whole.
  void expect_consistent() const {
    auto status = agent({"--status", "--json"});
    EXPECT_NE(status.out.find("\"active_matches_current\": true"), std::string::npos) << status.out;
    auto release = box().run({"readlink", "-f", std::string(kDataDir).append("/current")});
    const auto release_dir = release.out.substr(0, release.out.find('\n'));
    expect_whole(release_dir);
    auto exe = box().run({"readlink", "/proc/" + std::to_string(main_pid(kClientUnit)) + "/exe"});
    const auto running = exe.out.substr(0, exe.out.rfind("/vpntolvek\n"));
    if (running != release_dir) {
      EXPECT_NE(telemetry().find("\"failure_code\": \"handoff_process_failed\""), std::string::npos)
          << "the client runs " << running << ", not the release in current " << release_dir;
      expect_whole(running);
    }
    if (auto lock = box().read_file(std::string(kDataDir).append("/update.lock"))) {
      EXPECT_NE(lock->find("\"target_release_id\""), std::string::npos) << "torn update.lock: " << *lock;
    }
  }

  public_release::testing::TestSigningKey key_;
};

long count_in(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

TEST_F(UpdateCrash, CrashesOfTheUpdateLeaveAStateTheNextCycleKeepsWhole) {
  // One whole cycle under the library tells how many calls each program makes.
  install_armed({});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(settled(std::chrono::seconds(120))) << everything();
  ASSERT_TRUE(telemetry_says("succeeded")) << everything();
  const long updater_total = count_in(text_of(count_file("updater")));
  const long installer_total = count_in(text_of(count_file("installer")));
  ASSERT_GT(updater_total, 20) << everything();
  ASSERT_GT(installer_total, 20) << everything();

  // A sample of seven points, each a whole install and update (8 s on an
  // idle machine, 20 s on a loaded one). Counted back from the updater's
  // end: its supervision of the installer (8), the lock and records just
  // before the handing over (16, the lock is left behind), the extraction
  // (400); the installer's calls spread over its run: the copy (2/10), the
  // records and the switch (4/10), the restarts (8/10, 9/10).
  std::vector<Armed> points;
  for (const auto& [back, mode] : std::vector<std::pair<long, const char*>>{
           {8, "kill"}, {16, "powerloss"}, {400, "kill"}}) {
    if (back < updater_total) points.push_back({.updater = updater_total - back, .installer = 0, .mode = mode});
  }
  for (const auto& [tenth, mode] : std::vector<std::pair<long, const char*>>{
           {2, "kill"}, {4, "powerloss"}, {8, "kill"}, {9, "powerloss"}}) {
    points.push_back({.updater = 0, .installer = std::max(1L, installer_total * tenth / 10), .mode = mode});
  }

  for (const auto& point : points) {
    SCOPED_TRACE(fmt::format("{} before updater call {} of {}, installer call {} of {}", point.mode, point.updater,
                             updater_total, point.installer, installer_total));
    install_armed(point);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(settled(std::chrono::seconds(120))) << everything();
    // The armed program was really killed: an unarmed run would have counted.
    const char* who = point.updater != 0 ? "updater" : "installer";
    EXPECT_FALSE(box().read_file(count_file(who)).has_value()) << who << " was not killed\n" << everything();
    expect_consistent();
    auto current = box().run({"readlink", std::string(kDataDir).append("/current")});
    std::printf("%s before updater call %ld / installer call %ld: current %s%s\n", point.mode, point.updater,
                point.installer, current.out.c_str(), telemetry().c_str());
    if (HasFailure()) {
      ADD_FAILURE() << everything();
      return;
    }
  }
}

}  // namespace
}  // namespace vpntolvek::system_tests
