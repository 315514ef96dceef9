/*
 * Checks how an uninstaller finds, watches and ends the desktop apps of one installation. The
 * fixture starts real processes from a release folder, a snapshot lists the matching ones, and the
 * entries found are then used to wait for or terminate them. The tests change files or processes
 * around that snapshot: copies elsewhere, a replaced image, a redirected folder, an app that exits
 * midway.
 */
#include "install/desktop_discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_fixture.hpp"
#include "vpntolvek/base/clock.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using testing::DesktopFixture;

// Keeps the snapshot's order, so comparing with a one-element vector also proves that nothing else
// was listed.
std::vector<int> pids_of(const std::vector<DesktopProcess>& found) {
  std::vector<int> out;
  for (const auto& p : found) out.push_back(static_cast<int>(p.identity.pid));
  return out;
}

class DesktopDiscoveryTest : public DesktopFixture {};

TEST_F(DesktopDiscoveryTest, ListsOnlyAppsRunningDirectlyFromAReleaseFolder) {
  auto& installed = start_app("ack-stay");
  // The same program elsewhere: a user's copy, and one nested below a release.
  const auto copy = records_ / "vpntolvek-desktop";
  // Same bytes and same file name as the installed app, so only the location can exclude these
  // two.
  fs::copy_file(release_ / "vpntolvek-desktop", copy);
  fs::create_directories(release_ / "nested");
  fs::copy_file(release_ / "vpntolvek-desktop", release_ / "nested" / "vpntolvek-desktop");
  start_app("ack-stay", true, {}, copy);
  start_app("ack-stay", true, {}, release_ / "nested" / "vpntolvek-desktop");

  auto found = snapshot_desktop_processes(install_root_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(pids_of(*found), std::vector<int>{installed.pid});
  const auto& app = found->front();
  EXPECT_EQ(app.image, fs::canonical(release_ / "vpntolvek-desktop"));
  EXPECT_EQ(app.process.uid(), testing::kUser);
  // Compared with the session id the app itself reported, not with one computed by the test.
  EXPECT_EQ(std::to_string(app.identity.session), installed.facts().at("sid"));
  EXPECT_NE(app.identity.start_time, 0u);
}

TEST_F(DesktopDiscoveryTest, AnImageRenamedOverIsStillThisInstallationsApp) {
  auto& app = start_app("ack-stay");
  // An update replaces the file under the running app.
  fs::copy_file(release_ / "vpntolvek-desktop", release_ / "new");
  // The rename gives the path a new inode while the process keeps the old one. Linux then shows
  // its executable as deleted, so matching on a plain, existing path would lose the app.
  fs::rename(release_ / "new", release_ / "vpntolvek-desktop");
  auto found = snapshot_desktop_processes(install_root_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(pids_of(*found), std::vector<int>{app.pid});
  ASSERT_TRUE(terminate_desktop_process(found->front()));
  EXPECT_TRUE(wait_for_desktop_process_exit(found->front(), base::real_clock(),
                                            std::chrono::steady_clock::now() + std::chrono::seconds(10))
                  .value());
}

TEST_F(DesktopDiscoveryTest, AReleasesLinkIsRefusedWhileAnAppRuns) {
  start_app("ack-stay");
  const auto elsewhere = dir_.path() / "elsewhere";
  // The app keeps running from the moved folder, and the link leads to the same files. The
  // snapshot must fail with an error here; an empty list would read as no app running.
  fs::rename(install_root_ / "releases", elsewhere);
  fs::create_directory_symlink(elsewhere, install_root_ / "releases");
  auto found = snapshot_desktop_processes(install_root_);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "uninstall_process_releases_root_redirected");
}

TEST_F(DesktopDiscoveryTest, AnAppGoneBetweenListingAndOpeningIsSkipped) {
  auto& leaving = start_app("ack-stay");
  auto& staying = start_app("ack-stay");
  DiscoveryHooks hooks;
  // Runs after the pids are listed and before they are opened, which makes the race repeatable.
  hooks.after_listing = [&](const std::vector<pid_t>& pids) {
    EXPECT_NE(std::find(pids.begin(), pids.end(), leaving.pid), pids.end());
    ASSERT_TRUE(leaving.child.kill());
    // Waiting reaps the child, so its pid is really gone, and not a zombie, when the snapshot
    // tries to open it.
    ASSERT_TRUE(leaving.child.wait_for(std::chrono::seconds(10)).value());
  };
  auto found = snapshot_desktop_processes(install_root_, hooks);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(pids_of(*found), std::vector<int>{staying.pid});
}

TEST_F(DesktopDiscoveryTest, WaitsAndTerminationGoThroughThePidfd) {
  // The app ignores SIGTERM, so termination has to work without its cooperation; the exit text
  // below shows signal 9.
  auto& app = start_app("ack-stay", true, {"--ignore-term"});
  auto found = snapshot_desktop_processes(install_root_).value();
  ASSERT_EQ(found.size(), 1u);
  const auto& process = found.front();
  EXPECT_TRUE(desktop_process_running(process).value());
  // A passed deadline answers at once.
  EXPECT_FALSE(wait_for_desktop_process_exit(process, base::real_clock(), std::chrono::steady_clock::now()).value());
  ASSERT_TRUE(terminate_desktop_process(process));
  EXPECT_EQ(app.child.wait_for(std::chrono::seconds(10)).value().value().text(), "signal: 9");
  // The child has been reaped by now, so the answer cannot come from a leftover zombie.
  EXPECT_FALSE(desktop_process_running(process).value());
  EXPECT_TRUE(terminate_desktop_process(process));  // ended: nothing to do
}

}  // namespace
}  // namespace vpntolvek::install
