/*
 * Exercises the shutdown of the desktop apps under an install root: finding them, asking them to
 * exit, waiting, and killing what stays. Outcomes are judged by the returned counts or error, by
 * how the child process ended, and by the line written to the client log. QuiescenceEnvironment
 * carries the clock and the hooks through which a test jumps time or ends an app at a fixed point
 * of a pass. The fixture's apps are real processes, so a test that runs several in turn has to see
 * each one gone before the next.
 */
#include "install/desktop_quiescence.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_fixture.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/clock.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using testing::DesktopFixture;

class DesktopQuiescenceTest : public DesktopFixture {
 protected:
  // Gives an empty string when the log does not exist, so a search for an expected line then
  // simply fails.
  std::string client_log() const {
    std::ifstream in(install_root_ / "logs" / "client.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(DesktopQuiescenceTest, EndsEveryAppAndCountsHow) {
  struct Case {
    std::string name;
    std::string mode;
    bool own_session;
    bool ignore_term;
    // In order: verified observations, acknowledged, forced. The forced count also picks the clock
    // for the row, real when it is 0 and manual otherwise.
    QuiescenceCounts counts;
    std::string end;  // how the app ended
  };
  // The rows that end in signal 9 expect two observations, the others one. An app in another
  // session gets no fallback signal, so only the kill ends it. In the last row the app
  // acknowledges but stays and ignores SIGTERM, so it counts as both acknowledged and forced.
  const std::vector<Case> cases = {
      {"acknowledges and exits", "ack-exit", true, false, {1, 1, 0}, "exit code: 0"},
      {"no socket, caller's session", "no-socket", false, false, {1, 0, 0}, "signal: 15"},
      {"no socket, another session", "no-socket", true, false, {2, 0, 1}, "signal: 9"},
      {"ignores everything", "ack-stay", false, true, {2, 1, 1}, "signal: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (c.ignore_term) extra.push_back("--ignore-term");
    auto& app = start_app(c.mode, c.own_session, extra);
    base::Result<QuiescenceCounts> counts = QuiescenceCounts{};
    if (c.counts.forced == 0) {
      // Ends well inside the graceful wait, on the real clock.
      counts = quiesce_desktop_processes(install_root_);
    } else {
      // An app that stays is waited for until T0+10 s, then killed. The
      // test clock jumps to T0+10 s once the app's answer was counted, or,
      // when it serves no socket, once the first pass listed it: T0 is read
      // before that, a jump that came first would leave T0+10 s never
      // reached, and one during the exchange would cut off its answer.
      // The kill is confirmed long before T0+15 s.
      async::ManualClock clock;
      QuiescenceEnvironment env{&clock, {}, {}};
      std::atomic<bool> jumped = false;  // each pass lists with a copy of the hook
      if (c.counts.acknowledged > 0) {
        env.after_request = [&clock, &jumped](const DesktopProcess&, bool) {
          // `exchange` returns the old value, so only the first call moves the clock. A second
          // jump would put it at T0+20 s, past the T0+15 s limit for confirming the kill.
          if (!jumped.exchange(true)) clock.advance(std::chrono::seconds(10));
        };
      } else {
        env.discovery_hooks.after_listing = [&clock, &jumped](const std::vector<pid_t>&) {
          if (!jumped.exchange(true)) clock.advance(std::chrono::seconds(10));
        };
      }
      counts = quiesce_desktop_processes(install_root_, env);
    }
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(*counts, c.counts);
    EXPECT_EQ(app.child.wait_for(std::chrono::seconds(10)).value().value().text(), c.end);
    // For the last row this looks for `verified_observations=2 acknowledged=1 forced=1`.
    EXPECT_NE(client_log().find(fmt::format("uninstall_quiescence_complete verified_observations={} acknowledged={} "
                                            "forced={}",
                                            c.counts.verified_observations, c.counts.acknowledged, c.counts.forced)),
              std::string::npos);
  }
}

TEST_F(DesktopQuiescenceTest, NoAppRunningTakesTwoPassesAndForcesNothing) {
  auto counts = quiesce_desktop_processes(install_root_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (QuiescenceCounts{0, 0, 0}));
  // SetUp makes no `logs` folder, so finding this line also shows that the call creates it.
  EXPECT_NE(client_log().find("uninstall_quiescence_complete verified_observations=0 acknowledged=0 forced=0"),
            std::string::npos);
}

// desktop_exit_test.cpp gets two different codes for these three modes. Here they come out as one
// message with no causes, and the app is left running.
TEST_F(DesktopQuiescenceTest, AnUntrustedExchangeFailsTheRequestAndEndsNothing) {
  const std::vector<std::string> modes = {"bad-ack-long", "bad-ack-value", "full-backlog"};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode);
    auto& app = start_app(mode);
    auto counts = quiesce_desktop_processes(install_root_);
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().message(), "uninstall_quiescence_request_failed");
    EXPECT_TRUE(counts.error().causes().empty());
    EXPECT_TRUE(alive(app));
    EXPECT_NE(client_log().find("uninstall_quiescence_failed"), std::string::npos);
    // The next round scans the same install root. An app left over from this one would be found
    // again and its broken exchange could decide that round's result.
    ASSERT_TRUE(app.child.kill());
    (void)app.child.wait_for(std::chrono::seconds(10));
  }
}

TEST_F(DesktopQuiescenceTest, AnAppLeavingDuringAPassIsSkippedAndAUsersCopyIsNeverTouched) {
  // An app in this mode would be counted as acknowledged and forced if it were not skipped, so the
  // zero counts below show that it was.
  auto& leaving = start_app("ack-stay");
  const auto copy = records_ / "vpntolvek-desktop";
  fs::copy_file(release_ / "vpntolvek-desktop", copy);
  // Same file name and the test's own session, so a signal could reach it. Only its path outside
  // the install root sets it apart.
  auto& users_copy = start_app("ack-exit", false, {}, copy);
  int passes = 0;
  QuiescenceEnvironment env;
  env.discovery_hooks.after_listing = [&](const std::vector<pid_t>&) {
    // Killing and reaping right after the listing leaves a listed pid with no process behind it.
    // Later passes must not touch the child again.
    if (++passes == 1) {
      (void)leaving.child.kill();
      (void)leaving.child.wait_for(std::chrono::seconds(10));
    }
  };
  auto counts = quiesce_desktop_processes(install_root_, env);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (QuiescenceCounts{0, 0, 0}));
  EXPECT_TRUE(alive(users_copy));
}

TEST_F(DesktopQuiescenceTest, DeadlinesAreTestedBeforeAnyWork) {
  async::ManualClock clock;
  // Taken before the jump, so the clock then stands exactly 15 s later. The forced deadline is
  // T0+15 s, which means that reaching a deadline already counts as elapsed.
  const auto t0 = clock.steady_now();
  clock.advance(std::chrono::seconds(15));
  auto late = run_desktop_quiescence(install_root_, QuiescenceDeadlines::from(t0), QuiescenceEnvironment{&clock, {}, {}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "uninstall_quiescence_forced_deadline_elapsed");

  // Passes T0 itself as the discovery deadline, 15 s in the past. No app is running, so the error
  // comes from the clock alone.
  auto discovery = discover_desktop_processes(install_root_, t0, QuiescenceEnvironment{&clock, {}, {}});
  ASSERT_FALSE(discovery);
  EXPECT_EQ(discovery.error().message(), "uninstall_quiescence_discovery_deadline_elapsed");
}

TEST_F(DesktopQuiescenceTest, ARedirectedReleasesFolderFailsTheDiscovery) {
  start_app("ack-stay");
  const auto elsewhere = dir_.path() / "elsewhere";
  fs::rename(install_root_ / "releases", elsewhere);
  // The link leads to the same content, so a lookup that followed it would succeed. A redirected
  // folder has to fail the whole discovery instead of reading as one without apps.
  fs::create_directory_symlink(elsewhere, install_root_ / "releases");
  auto counts = quiesce_desktop_processes(install_root_);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().message(), "uninstall_quiescence_discovery_failed");
}

}  // namespace
}  // namespace vpntolvek::install
