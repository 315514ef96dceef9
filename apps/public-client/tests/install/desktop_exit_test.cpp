/*
 * Runs the desktop exit calls against real processes of the fake desktop app and checks both the
 * reported outcome and whether the process is still there afterwards. The pipe tests start an app
 * in a chosen mode, build its target from the child's pid and the session id in its record, and
 * send a request under a deadline. The fallback and rollback tests work from the install root, and
 * their outcome turns on the audit session the app was started in. Where a test uses a
 * ManualClock, a ClockPusher must run beside a blocking call, since nothing else moves that clock.
 */
#include "install/desktop_exit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "desktop_fixture.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "build_paths.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using testing::DesktopFixture;
using testing::FakeApp;

class DesktopExitTest : public DesktopFixture {
 protected:
  // Needs a complete record: `at("sid")` throws when the key is absent, and start_app returns only
  // after waiting for the file. The uid is fixed because start_app launches its apps with `--uid
  // 1000`.
  ExitTarget target_of(FakeApp& app) {
    return ExitTarget{static_cast<std::uint32_t>(app.pid),
                      static_cast<std::uint32_t>(std::stoul(app.facts().at("sid"))), testing::kUser};
  }
  // `limit` becomes an absolute steady-clock deadline at the moment of the call, so time spent
  // starting the app does not use it up.
  std::expected<void, DesktopExitError> exchange(const ExitTarget& target,
                                                 std::chrono::seconds limit = std::chrono::seconds(10)) {
    return request_desktop_exit_by_pipe(target, base::real_clock(), std::chrono::steady_clock::now() + limit);
  }
};

TEST_F(DesktopExitTest, AnAcknowledgedRequestEndsTheApp) {
  auto& app = start_app("ack-exit");
  ASSERT_TRUE(exchange(target_of(app)));
  EXPECT_EQ(app.child.wait_for(std::chrono::seconds(10)).value().value().text(), "exit code: 0");
}

TEST_F(DesktopExitTest, EveryBrokenExchangeHasItsCode) {
  struct Case {
    std::string mode;
    std::string code;
    // Tells the two connect failures apart: no-socket and full-backlog share the same code, but
    // only no-socket sets this flag.
    bool missing_socket;
  };
  const std::vector<Case> cases = {
      {"no-socket", "uninstall_pipe_connect_failed", true},
      {"bad-ack-long", "uninstall_pipe_bad_ack", false},
      {"bad-ack-value", "uninstall_pipe_bad_ack", false},
      {"full-backlog", "uninstall_pipe_connect_failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto& app = start_app(c.mode);
    auto result = exchange(target_of(app));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().missing_socket, c.missing_socket);
    // A failed exchange must leave the process running. TearDown kills it later.
    EXPECT_TRUE(alive(app));
  }
}

TEST_F(DesktopExitTest, ASilentServerMeetsTheCallersDeadline) {
  auto& app = start_app("silence");
  async::ManualClock clock;
  // Ten pusher steps of 500 ms reach this deadline, so the 5 s pass quickly in real time.
  const auto deadline = clock.steady_now() + std::chrono::seconds(5);
  std::expected<void, DesktopExitError> result;
  {
    // Only the test clock ends the wait.
    testing::ClockPusher pusher(clock, std::chrono::milliseconds(500));
    result = request_desktop_exit_by_pipe(target_of(app), clock, deadline);
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "uninstall_pipe_deadline_elapsed");

  // The pusher is gone and the clock stands still, so this call has to notice by itself that the
  // deadline has already passed.
  auto passed = request_desktop_exit_by_pipe(target_of(app), clock, deadline);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().code, "uninstall_pipe_deadline_elapsed");
}

TEST_F(DesktopExitTest, AServerThatIsNotTheExpectedProcessGetsNoRequest) {
  // An app in this mode leaves its socket name free, which lets another process bind it.
  auto& app = start_app("no-socket");
  auto target = target_of(app);
  // Root (or the user) binds the name of the app's socket first.
  const auto socket = platform::uninstall_exit_socket_path(target.uid, target.session, app.pid);
  const auto record = records_ / "squatter.record";
  std::vector<std::string> args{socket.string(), record.string()};
  auto squatter = platform::spawn_process(::vpntolvek::testing::in_build(VT_EXIT_SOCKET_SQUATTER), args).value();
  wait_for_file(record);
  auto result = exchange(target);
  EXPECT_EQ(result.error().code, "uninstall_pipe_server_identity_mismatch");

  // The right process, but named as another session or user.
  auto& real = start_app("ack-stay");
  auto other_session = target_of(real);
  // The pid and uid stay right. The session goes into the socket path, so a value one too high
  // names a socket nobody serves, and the result is a connect failure instead of an identity
  // mismatch.
  other_session.session += 1;
  EXPECT_EQ(exchange(other_session).error().code, "uninstall_pipe_connect_failed");
  // The squatter is not in `apps_`, so TearDown would not end it.
  ASSERT_TRUE(squatter.kill());
  (void)squatter.wait_for(std::chrono::seconds(10));
}

TEST_F(DesktopExitTest, TheFallbackSignalsOnlyAnAppOfTheCallersSession) {
  auto& same = start_app("no-socket", /*own_session=*/false);
  auto& other = start_app("no-socket", /*own_session=*/true);
  auto found = snapshot_desktop_processes(install_root_).value();
  ASSERT_EQ(found.size(), 2u);
  for (const auto& p : found) {
    // Each process is passed with its own session, so a mismatch between the two arguments cannot
    // be what refuses the other app. A refusal is the value false, not an error, on which
    // `value()` would throw.
    const bool posted = post_desktop_exit_message(p, p.identity.session).value();
    EXPECT_EQ(posted, static_cast<int>(p.identity.pid) == same.pid);
  }
  EXPECT_EQ(same.child.wait_for(std::chrono::seconds(10)).value().value().text(), "signal: 15");
  EXPECT_TRUE(alive(other));
}

TEST_F(DesktopExitTest, TheRollbackEndsSessionAppsAndStartsThemAgainHiddenAsTheirUser) {
  // launch_desktop_hidden is given just the install root, so `current` must lead to the release
  // that holds the app.
  fs::create_directory_symlink(release_, install_root_ / "current");
  auto& same = start_app("no-socket", /*own_session=*/false);
  auto& other = start_app("no-socket", /*own_session=*/true);

  auto ended = request_desktop_exit_by_window(install_root_, base::real_clock());
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ((*ended)[0].uid, testing::kUser);
  EXPECT_EQ(same.child.wait_for(std::chrono::seconds(10)).value().value().text(), "signal: 15");
  EXPECT_TRUE(alive(other));

  // Started again with the app's own variables (HOME names where it records).
  auto app = (*ended)[0];
  // Only the copy is changed. `(*ended)[0]` keeps the captured environment that the PATH check
  // compares with.
  app.environment["HOME"] = records_.string();
  ASSERT_TRUE(launch_desktop_hidden(install_root_, {app}));
  const auto relaunched = records_ / "fake-desktop.record";
  wait_for_file(relaunched);
  // Has no child handle and serves only to parse the record. The relaunched process is not in
  // `apps_`, so the test kills it by its recorded pid.
  FakeApp again{{}, relaunched, 0};
  const auto facts = again.facts();
  EXPECT_EQ(facts.at("uid"), "1000");
  EXPECT_EQ(facts.at("arg"), "--start-hidden");
  // facts() splits at the first `=`, so a line `env=PATH=/bin` gives the value `PATH=/bin`.
  EXPECT_EQ(facts.at("env"), "PATH=" + (*ended)[0].environment.at("PATH"));
  ::kill(std::stoi(facts.at("pid")), SIGKILL);

  // Never as root.
  EndedDesktopApp root_app;
  EXPECT_TRUE(launch_desktop_hidden(install_root_, {root_app}));
}

TEST_F(DesktopExitTest, AnAppThatIgnoresTheRequestFailsTheRollbackWait) {
  // Sharing the test's session puts the app within reach of the signal. Ignoring it then keeps the
  // wait going until the deadline.
  start_app("no-socket", /*own_session=*/false, {"--ignore-term"});
  async::ManualClock clock;
  // Starts as a success, so the check below passes only if the call stored an error.
  base::Result<std::vector<EndedDesktopApp>> ended = std::vector<EndedDesktopApp>{};
  {
    testing::ClockPusher pusher(clock, std::chrono::milliseconds(500));
    ended = request_desktop_exit_by_window(install_root_, clock);
  }
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "desktop did not exit within the uninstall deadline");
}

}  // namespace
}  // namespace vpntolvek::install
