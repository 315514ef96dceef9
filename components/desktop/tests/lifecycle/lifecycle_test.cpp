/*
 * Follows the hand-over from a running desktop to an updated one, link by link, and checks the
 * timing of the refresh ticks. try_begin_update_handoff decides from the bridge state and calls a
 * launcher; launch_restart_helper starts the program under "current" with this process's pid;
 * parse_desktop_args turns that command line into a request; run_restart_helper waits for the pid
 * to disappear and starts the app hidden. Each link is tested alone, with shell scripts in place
 * of the desktop that record their arguments. The children are real processes, so /bin/sh,
 * /bin/true, /bin/sleep and /proc are needed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "paths/build_version.hpp"
#include "../bridge/bridge_rig.hpp"
#include "lifecycle/desktop_args.hpp"
#include "lifecycle/refresh_grid.hpp"
#include "lifecycle/update_handoff.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::lifecycle {
namespace {

namespace fs = std::filesystem;
using bridge::testing::BridgeRig;
using bridge::testing::uuid;

// A file that cannot be opened reads as an empty string, so callers wait for the file first.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A stand-in program that writes its arguments, one per line, to `log`.
fs::path write_stub(const fs::path& path, const fs::path& log) {
  fs::create_directories(path.parent_path());
  // The script writes to a .tmp name and then renames it, so whoever sees the log sees all of it.
  // The stream is a temporary and closes at the end of this statement; a script still open for
  // writing could not be executed on Linux.
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << log.string() << ".tmp'\nmv '"
                      << log.string() << ".tmp' '" << log.string() << "'\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Launching returns before the started program has run, so its log is polled: 500 tries of 10 ms,
// about 5 seconds, before giving up.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(DesktopArgs, CommandLines) {
  // `expected` holds either the request or the exact error text; the test tells the two apart by
  // the variant's alternative.
  struct Case {
    std::vector<std::string> args;
    std::variant<LaunchRequest, std::string> expected;
  };
  const std::string unsupported = "unsupported desktop argument";
  const std::string invalid = "restart parent process id is invalid";
  // A wrong argument or a wrong number of them is "unsupported"; a pid that is present but
  // unusable is "invalid". The pid is decimal with at most one plus sign and has to fit 32 bits:
  // 4294967295 is accepted, 4294967296 is one too many. Zero and the caller's own pid are refused,
  // as waiting for oneself would never end.
  const Case cases[] = {
      {{}, launch::Visible{}},
      {{"--start-hidden"}, launch::Hidden{}},
      {{"--start-hidden", "--x"}, unsupported},
      {{"--foo"}, unsupported},
      {{"--start-hidden", "--start-hidden"}, unsupported},
      {{"--restart-after-pid"}, unsupported},
      {{"--restart-after-pid", "42", "x"}, unsupported},
      {{"--restart-after-pid", "42"}, launch::RestartAfter{42}},
      {{"--restart-after-pid", "+42"}, launch::RestartAfter{42}},
      {{"--restart-after-pid", "4294967295"}, launch::RestartAfter{4294967295u}},
      {{"--restart-after-pid", "0"}, invalid},
      {{"--restart-after-pid", "777"}, invalid},  // the helper's own pid
      {{"--restart-after-pid", "12a"}, invalid},
      {{"--restart-after-pid", "4294967296"}, invalid},
      {{"--restart-after-pid", "-5"}, invalid},
      {{"--restart-after-pid", "++5"}, invalid},
      {{"--restart-after-pid", ""}, invalid},
      {{"--restart-after-pid", " 5"}, invalid},
      {{"--restart-after-pid", "\xff"}, std::string("restart parent process id is not valid UTF-16")},
  };
  for (const auto& c : cases) {
    // 777 plays the part of the calling process's pid, which makes the row with 777 independent of
    // the real one.
    auto parsed = parse_desktop_args(c.args, 777);
    if (const auto* request = std::get_if<LaunchRequest>(&c.expected)) {
      ASSERT_TRUE(parsed) << testing::PrintToString(c.args);
      EXPECT_EQ(*parsed, *request) << testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(parsed, std::unexpected(std::get<std::string>(c.expected))) << testing::PrintToString(c.args);
    }
  }
}

TEST(RestartHelper, StartsTheUpdatedAppHiddenOnceTheOldOneIsGone) {
  platform::testing::TempDir dir;
  const fs::path log = dir.path() / "argv";
  std::vector<std::string> lines;
  RestartEnvironment environment{kRestartWait, [&](std::string_view l) { lines.emplace_back(l); },
                                 write_stub(dir.path() / "vpntolvek-desktop", log)};
  // A process that ended (and was reaped) is gone.
  auto child = platform::spawn_process("/bin/true", {});
  ASSERT_TRUE(child);
  // The pid is noted while the child object is at hand; waiting below then collects the child,
  // since an uncollected one would keep its entry in the process table.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(10)));
  ASSERT_TRUE(run_restart_helper(pid, environment));
  ASSERT_TRUE(wait_for_file(log));
  // The stub writes one argument per line, so this also proves that nothing else was passed.
  EXPECT_EQ(read_file(log), "--start-hidden\n");
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kRestartedLine)}));
}

TEST(RestartHelper, AParentThatStaysAliveStartsNothing) {
  platform::testing::TempDir dir;
  const fs::path log = dir.path() / "argv";
  // Thirty seconds outlast the test, so the parent is surely alive when the helper looks.
  auto sleeper = platform::spawn_process("/bin/sleep", std::vector<std::string>{"30"});
  ASSERT_TRUE(sleeper);
  std::vector<std::string> lines;
  // The wait is the helper's own limit; here it has already run out.
  RestartEnvironment environment{std::chrono::milliseconds(0), [&](std::string_view l) { lines.emplace_back(l); },
                                 write_stub(dir.path() / "vpntolvek-desktop", log)};
  EXPECT_EQ(run_restart_helper(static_cast<std::uint32_t>(sleeper->pid()), environment),
            std::unexpected(std::string("previous desktop process did not exit before restart timeout")));
  // The sleeper is ended and collected here so that the test leaves no process behind.
  ASSERT_TRUE(sleeper->kill());
  ASSERT_TRUE(sleeper->wait_for(std::chrono::seconds(10)));
  // The stub would have left a log if it had been started.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(lines.empty());
}

// The state the hand-over may start in: connected to an agent of another
// version, nothing going on, no window shown.
void ready(BridgeRig& rig) {
  // 9.9.9 stands for any version unlike this build's; the row "version tried before" relies on the
  // same text.
  rig.connect("9.9.9");
  rig.bridge->with_state([](bridge::BridgeState& s) { s.view.desktop_update_available = true; });
}

TEST(UpdateHandoff, EveryConditionMustHold) {
  using Mutation = std::function<void(bridge::BridgeState&)>;
  using Auth = desktop_protocol::ServiceAuthState;
  // `mutate` spoils one condition of the ready state. Window visibility is not part of the bridge
  // state, so it has a field of its own and is passed as an argument.
  struct Case {
    const char* name;
    Mutation mutate;
    bool visible;
    bool expected;
  };
  const Case cases[] = {
      {"all hold", [](auto&) {}, false, true},
      {"link down", [](auto& s) { s.view.availability = bridge::DesktopAvailability::Connecting; }, false, false},
      {"same version", [](auto& s) { s.view.desktop_update_available = false; }, false, false},
      {"already started", [](auto& s) { s.update_handoff_started = true; }, false, false},
      {"exiting", [](auto& s) { s.exiting = true; }, false, false},
      {"a window visible", [](auto&) {}, true, false},
      {"editor open", [](auto& s) { s.open_editor = uuid(1); }, false, false},
      {"user request", [](auto& s) { s.pending_request = bridge::PendingAgentRequest{uuid(2)}; }, false, false},
      {"resource request", [](auto& s) { s.reservations[std::nullopt] = bridge::ResourceReservation{uuid(3), 0}; },
       false, false},
      {"page request", [](auto& s) { s.page_request = bridge::PageRequest{uuid(4), 0}; }, false, false},
      {"page fetch", [](auto& s) { s.page_fetch = uuid(5); }, false, false},
      {"awaiting outcome", [](auto& s) { s.submissions[uuid(6)] = bridge::TrackedSubmission{}; }, false, false},
      {"browser opening queued",
       [](auto& s) { s.pending_open = bridge::PendingBrowserOpen{*url::Url::parse("https://a.example/"), false, false}; },
       false, false},
      {"sign-in preparing", [](auto& s) { s.view.auth_state = Auth{Auth::Preparing{}}; }, false, false},
      {"sign-in waiting", [](auto& s) { s.view.auth_state = Auth{Auth::Waiting{}}; }, false, false},
      {"sign-in finalizing", [](auto& s) { s.view.auth_state = Auth{Auth::Finalizing{}}; }, false, false},
      {"signed out", [](auto& s) { s.view.auth_state = Auth{Auth::Unauthenticated{}}; }, false, true},
      {"version tried before", [](auto& s) { s.handoff_tried_versions.insert("9.9.9"); }, false, false},
      // With the link down: another version at the last handshake and a protocol fault.
      {"link down after protocol fault",
       [](auto& s) {
         // A down link normally forbids the hand-over. This combination is the exception: a
         // protocol fault with an agent whose last known version differs may mean the two can no
         // longer talk until the desktop is replaced. The two rows after it take away one half
         // each, the fault's kind and the differing version, and are refused.
         s.view.availability = bridge::DesktopAvailability::Connecting;
         s.view.last_failure = ipc_client::IpcFailureCategory::Protocol;
       },
       false, true},
      {"link down after an io fault",
       [](auto& s) {
         s.view.availability = bridge::DesktopAvailability::Connecting;
         s.view.last_failure = ipc_client::IpcFailureCategory::Io;
       },
       false, false},
      {"link down, same version at the last handshake",
       [](auto& s) {
         s.view.availability = bridge::DesktopAvailability::Connecting;
         s.view.last_failure = ipc_client::IpcFailureCategory::Protocol;
         s.view.last_agent_binary_version = std::string(paths::build_version());
       },
       false, false},
  };
  for (const auto& c : cases) {
    // Every row needs a fresh rig, because an attempt leaves its mark in the bridge state and
    // would block the rows after it.
    BridgeRig rig;
    ready(rig);
    rig.bridge->with_state(c.mutate);
    int launches = 0;
    // The launcher is a counter that reports success, so no process starts and the decision is
    // tested by itself.
    const auto outcome = try_begin_update_handoff(*rig.bridge, c.visible, paths::build_version(), [&] {
      ++launches;
      return std::expected<void, std::string>{};
    });
    EXPECT_EQ(outcome == HandoffOutcome::Started, c.expected) << c.name;
    // A refusal must come before the launcher is called, not merely be reported afterwards.
    EXPECT_EQ(launches, c.expected ? 1 : 0) << c.name;
  }
}

TEST(UpdateHandoff, AFailedLaunchIsNotRetried) {
  BridgeRig rig;
  ready(rig);
  int launches = 0;
  const auto fail = [&] {
    ++launches;
    return std::expected<void, std::string>(std::unexpected(std::string("current desktop executable is unavailable")));
  };
  // The first attempt passes every condition and calls the launcher, whose error becomes Failed.
  // The version counts as tried from then on, so the second call ends as NotStarted without
  // launching.
  EXPECT_EQ(try_begin_update_handoff(*rig.bridge, false, paths::build_version(), fail),
            HandoffOutcome::Failed);
  EXPECT_EQ(try_begin_update_handoff(*rig.bridge, false, paths::build_version(), fail),
            HandoffOutcome::NotStarted);
  // A change of the update flag does not re-arm it for the same agent version.
  rig.connect("9.9.9");
  EXPECT_EQ(try_begin_update_handoff(*rig.bridge, false, paths::build_version(), fail),
            HandoffOutcome::NotStarted);
  // Three attempts, one launch: a broken installation is not started over and over.
  EXPECT_EQ(launches, 1);
}

TEST(UpdateHandoff, LaunchesTheHelperFromCurrent) {
  platform::testing::TempDir dir;
  const fs::path log = dir.path() / "argv";
  // Nothing exists under "current" yet, which is reported as an error instead of starting
  // anything.
  EXPECT_EQ(launch_restart_helper(dir.path()),
            std::unexpected(std::string("current desktop executable is unavailable")));
  write_stub(dir.path() / "current" / "vpntolvek-desktop", log);
  ASSERT_TRUE(launch_restart_helper(dir.path()));
  ASSERT_TRUE(wait_for_file(log));
  // The helper is given the pid of the process that launches it, as that is the one it must
  // outwait. With pid 4321 the log reads "--restart-after-pid", then "4321".
  EXPECT_EQ(read_file(log), "--restart-after-pid\n" + std::to_string(getpid()) + "\n");

  // "current" naming the running file itself starts nothing.
  platform::testing::TempDir other;
  fs::create_directories(other.path() / "current");
  // The link has another path but leads to the running test program, so the check has to compare
  // the files behind the paths, not their names.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), other.path() / "current" / "vpntolvek-desktop");
  EXPECT_EQ(launch_restart_helper(other.path()),
            std::unexpected(std::string("current desktop executable is the running one")));
}

// A manual clock makes the times exact and spares the test any real waiting.
TEST(RefreshGrid, FirstTickAtOnceMissedTicksDropped) {
  async::ManualClock clock;
  const auto start = clock.steady_now();
  RefreshGrid grid(start);
  // The first tick is due at the start time itself, not one period later.
  EXPECT_TRUE(grid.due(start));
  grid.take(start);
  // Taking a tick moves the next one to a grid point counted from the start. The period is 5
  // seconds: 4999 ms is too early, one more millisecond is enough.
  EXPECT_EQ(grid.next(), start + kRefreshPeriod);
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(grid.due(clock.steady_now()));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(grid.due(clock.steady_now()));
  grid.take(clock.steady_now());
  // The loop was busy for three periods: one tick now, then on the grid.
  clock.advance(std::chrono::milliseconds(17'300));
  // The clock now stands at 22.3 seconds. The ticks for 10, 15 and 20 seconds have passed, yet a
  // single take settles them all.
  EXPECT_TRUE(grid.due(clock.steady_now()));
  grid.take(clock.steady_now());
  EXPECT_FALSE(grid.due(clock.steady_now()));
  // The next tick is at 25 seconds, the following grid point, and not at 27.3, five seconds after
  // the late one.
  EXPECT_EQ(grid.next(), start + std::chrono::seconds(25));
  // Only ticks taken are counted: those at 0, 5 and 22.3 seconds.
  EXPECT_EQ(grid.ticks(), 3u);
}

}  // namespace
}  // namespace vpntolvek::lifecycle
