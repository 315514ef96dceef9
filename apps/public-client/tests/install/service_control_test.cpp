/*
 * Checks the control of two systemd services behind an interface that speaks of Windows services.
 * The first tests compare rendered unit files and their escaping with exact text, and let systemd
 * verify them where it is installed. A table then maps unit states to service states. The
 * remaining tests run query, start, stop, restart, ensure and delete against a fake manager, which
 * holds a state per unit, logs the calls and counts pauses on its own clock. They check the order
 * of the commands as well as the result, since reload, enable, stop and disable depend on it.
 */
#include "install/service_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "service_fixture.hpp"
#include "vpntolvek/platform/test_process.hpp"

namespace vpntolvek::install {
namespace {

using testing::FakeServiceManager;
using testing::read_text;
using testing::write_text;
using Kind = ServiceState::Kind;
namespace fs = std::filesystem;

// Compared byte for byte, the last newline included. StartLimitIntervalSec=0 turns off the limit
// on start attempts, so the restart after 5 seconds goes on for as long as the service fails.
// Type=notify makes the unit count as running once the program reports ready. The minus before the
// environment file's path lets the service start when that file is missing.
constexpr std::string_view kClientUnit = R"([Unit]
Description=VPN Tolvek Client
X-VpnTolvek-Description=Provides secure tunnel access for VPN Tolvek.
StartLimitIntervalSec=0
After=network-online.target
Wants=network-online.target

[Service]
Type=notify
NotifyAccess=main
ExecStart="/var/lib/vpntolvek/current/vpntolvek" --service
EnvironmentFile=-/etc/vpntolvek/environment
Restart=on-failure
RestartSec=5
RuntimeDirectory=vpntolvek
RuntimeDirectoryMode=0755

[Install]
WantedBy=multi-user.target
)";

// Differs from the client unit in more than names: it does not wait for the network and has no
// runtime directory.
constexpr std::string_view kUpdaterUnit = R"([Unit]
Description=VPN Tolvek Updater
X-VpnTolvek-Description=Keeps VPN Tolvek updated and repairs the client service.
StartLimitIntervalSec=0

[Service]
Type=notify
NotifyAccess=main
ExecStart="/var/lib/vpntolvek/current/vpntolvek-updater" --service
EnvironmentFile=-/etc/vpntolvek/environment
Restart=on-failure
RestartSec=5

[Install]
WantedBy=multi-user.target
)";

TEST(ServiceUnits, GoldenContent) {
  EXPECT_EQ(*render_unit_file(kClientService, "/var/lib/vpntolvek", "/etc/vpntolvek/environment"), kClientUnit);
  EXPECT_EQ(*render_unit_file(kUpdaterService, "/var/lib/vpntolvek", "/etc/vpntolvek/environment"), kUpdaterUnit);
}

// The quotes keep a blank in the root, as in `/srv/a b`, from splitting the program path. The path
// goes through `current`, so the command line stays the same when another release becomes active.
TEST(ServiceUnits, CommandLinesGoThroughCurrentUnescaped) {
  EXPECT_EQ(*client_service_command_line("/var/lib/vpntolvek"), "\"/var/lib/vpntolvek/current/vpntolvek\" --service");
  EXPECT_EQ(*updater_service_command_line("/srv/a b"), "\"/srv/a b/current/vpntolvek-updater\" --service");
}

// systemd reads `%` as a specifier and `$` as a variable, so both are doubled to stand for
// themselves. A double quote or a backslash gets a backslash in front, while a single quote can
// stay as it is inside double quotes.
TEST(ServiceUnits, ExecArgumentsAreEscaped) {
  struct Case {
    std::string_view argument;
    std::string_view quoted;
  };
  // The arguments are ordinary literals and the results raw ones: "/a\\b" holds one backslash, and
  // its expected form between the quotes holds two.
  const Case cases[] = {
      {"/a b/x", R"("/a b/x")"},  {"/a%b", R"("/a%%b")"},   {"/a$b", R"("/a$$b")"},
      {"/a\"b", R"("/a\"b")"},    {"/a\\b", R"("/a\\b")"}, {"/it's", R"("/it's")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_unit_exec_argument(c.argument), c.quoted) << c.argument;
}

TEST(ServiceUnits, ControlCharactersInTheRootAreRefused) {
  // A newline would end the ExecStart line and turn the rest of the root into a line of its own.
  // The last root ends in DEL, which is a control character although it lies above the printable
  // ones.
  for (const std::string& root : {std::string("/srv/a\nb"), std::string("/srv/a\tb"), std::string("/srv/a\x7f")}) {
    auto unit = render_unit_file(kClientService, root, "/etc/vpntolvek/environment");
    ASSERT_FALSE(unit);
    EXPECT_EQ(unit.error().message().rfind("install root must not contain control characters: ", 0), 0u);
  }
}

// systemd itself reads the units back: verify passes and ExecStart names the
// path with its blanks, percent signs, dollars and quotes intact.
TEST(ServiceUnits, SystemdAcceptsEscapedUnits) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  platform::testing::TempDir dir("vt-unit");
  // Unescaped, `%i` would be replaced by systemd as a specifier, and the blanks would split the
  // path.
  const auto root = dir.path() / "odd root %i $HOME";
  fs::create_directories(root / "current");
  for (const auto* name : {"vpntolvek", "vpntolvek-updater"}) {
    // The verification also checks that the program of ExecStart exists and can be executed, so
    // both need a file with the execute bit.
    write_text(root / "current" / name, "#!/bin/sh\n");
    fs::permissions(root / "current" / name, fs::perms::owner_all);
  }
  for (const auto& def : {kClientService, kUpdaterService}) {
    const auto unit_path = dir.path() / def.unit_name;
    write_text(unit_path, *render_unit_file(def, root, "/etc/vpntolvek/environment"));
    auto verified = platform::testing::run_program("/usr/bin/systemd-analyze", {"verify", unit_path.string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    // A warning does not have to change the exit code, so the output must not mention this unit
    // either.
    EXPECT_EQ(verified.err.find(def.unit_name), std::string::npos) << verified.err;
  }
}

// systemd does not expand variables in the program path, so `$` stays single here, unlike in the
// arguments above, where `/a$b` becomes `/a$$b`. Specifiers are still expanded there, so `%` is
// doubled. Quotes and backslashes have no accepted form in this place and make the render fail.
TEST(ServiceUnits, ProgramPathKeepsDollarsAndRefusesQuotes) {
  EXPECT_EQ(quote_unit_exec_program("/a $b %c"), "\"/a $b %%c\"");
  for (const auto* root : {"/srv/a\"b", "/srv/it's", "/srv/a\\b"}) {
    auto unit = render_unit_file(kClientService, root, "/etc/vpntolvek/environment");
    ASSERT_FALSE(unit) << root;
    EXPECT_EQ(unit.error().message().rfind("install root must not contain quotes or backslashes: ", 0), 0u);
  }
}

// The load state decides first for a missing or masked unit, then the active state. The sub state
// matters for `activating`: `auto-restart` is a pause between attempts and counts as stopped,
// while `start` counts as starting. A failed unit is stopped too.
TEST(ServiceStates, MapFromUnitStates) {
  struct Case {
    UnitStatus unit;
    ServiceState state;
    std::string_view code;
    std::string_view label;
  };
  // A state without a kind of its own keeps its systemd name, which shows up in both texts:
  // `reloading` gives the code `other_reloading` and the label `installed (state reloading)`.
  const Case cases[] = {
      {{"not-found", "inactive", "dead", 0, {}, {}}, {Kind::NotInstalled, {}}, "not_installed", "not installed"},
      {{"masked", "inactive", "dead", 0, {}, {}}, {Kind::Other, "masked"}, "other_masked", "installed (state masked)"},
      {{"loaded", "inactive", "dead", 0, {}, {}}, {Kind::Stopped, {}}, "stopped", "stopped"},
      {{"loaded", "failed", "failed", 0, {}, {}}, {Kind::Stopped, {}}, "stopped", "stopped"},
      {{"loaded", "activating", "auto-restart", 0, {}, {}}, {Kind::Stopped, {}}, "stopped", "stopped"},
      {{"loaded", "activating", "start", 9, {}, {}}, {Kind::Starting, {}}, "start_pending", "starting"},
      {{"loaded", "deactivating", "stop-sigterm", 9, {}, {}}, {Kind::Stopping, {}}, "stop_pending", "stopping"},
      {{"loaded", "active", "running", 9, {}, {}}, {Kind::Running, {}}, "running", "running"},
      {{"loaded", "reloading", "reload", 9, {}, {}}, {Kind::Other, "reloading"}, "other_reloading",
       "installed (state reloading)"},
      {{"loaded", "maintenance", "x", 0, {}, {}}, {Kind::Other, "maintenance"}, "other_maintenance",
       "installed (state maintenance)"},
  };
  for (const auto& c : cases) {
    const auto state = service_state_of(c.unit);
    EXPECT_EQ(state, c.state) << c.unit.active_state;
    EXPECT_EQ(service_state_code(state), c.code);
    EXPECT_EQ(state.label(), c.label);
  }
}

TEST(ServiceOperations, QueryReadsTheManager) {
  FakeServiceManager fake;
  // A unit that was given no state is reported by the fake as not found.
  EXPECT_EQ(query_windows_service_state(fake.manager, kClientService)->kind, Kind::NotInstalled);
  // The text holds the load state, active state, sub state and main process id, in that order.
  fake.set_state(kClientService.unit_name, "loaded active running 77");
  EXPECT_EQ(query_windows_service_state(fake.manager, kClientService)->kind, Kind::Running);
  EXPECT_EQ(query_unit_status(fake.manager, kClientService)->main_pid, 77u);
  fake.fail_verb("show");
  auto failed = query_windows_service_state(fake.manager, kClientService);
  ASSERT_FALSE(failed);
  // The chain runs from the outer context to the cause, and the cause keeps the command, its exit
  // status and what it printed. A failed query must stay an error and not pass for a service that
  // is not installed.
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"failed to query Windows service status",
                                      "systemctl show vpntolvek-client.service exited with status 5: Failed to show "
                                      "vpntolvek-client.service: injected failure"}));
}

// One query for both services: a block per unit in their order, a missing
// unit's included.
TEST(ServiceOperations, OneQueryReadsSeveralUnitsInOrder) {
  FakeServiceManager fake;
  fake.set_state(kUpdaterService.unit_name, "loaded activating auto-restart 0");
  fake.set_state(kClientService.unit_name, "loaded active running 77");
  // The updater comes first although its name sorts after the client's, so the result shows the
  // order asked for and not an alphabetical one.
  const ServiceDefinition* const both[] = {&kUpdaterService, &kClientService};
  auto statuses = query_unit_statuses(fake.manager, both);
  ASSERT_TRUE(statuses) << statuses.error().message();
  ASSERT_EQ(statuses->size(), 2u);
  EXPECT_EQ((*statuses)[0].sub_state, "auto-restart");
  EXPECT_EQ(service_state_of((*statuses)[0]).kind, Kind::Stopped);
  EXPECT_EQ((*statuses)[1].main_pid, 77u);
  EXPECT_EQ(service_state_of((*statuses)[1]).kind, Kind::Running);
  // Without its state file the unit becomes not found. Its block must still be there, or the
  // client's would move to index 0 and be taken for the updater's.
  fs::remove(fake.state_dir() / kUpdaterService.unit_name);
  statuses = query_unit_statuses(fake.manager, both);
  ASSERT_TRUE(statuses);
  EXPECT_EQ(service_state_of((*statuses)[0]).kind, Kind::NotInstalled);
  EXPECT_EQ(service_state_of((*statuses)[1]).kind, Kind::Running);
  // Both names stand in one `show` command, which proves that a single call served both.
  EXPECT_NE(fake.calls().find("show vpntolvek-updater.service vpntolvek-client.service\n"), std::string::npos);
}

TEST(ServiceOperations, StartOfAMissingServiceFails) {
  FakeServiceManager fake;
  auto started = start_windows_service(fake.manager, kClientService);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), std::vector<std::string>{"Windows service VpnTolvekClient is not installed"});
  // actions() leaves out the `show` queries that calls() records, so an empty text means that
  // nothing was asked to change.
  EXPECT_EQ(fake.actions(), "");
}

// With `--no-block` the command returns without waiting for the unit, and the wait is done by
// polling the state. That puts the time limit under the control of this code and its clock.
TEST(ServiceOperations, StartDoesNotBlockAndWaitsForRunning) {
  FakeServiceManager fake;
  fake.set_state(kUpdaterService.unit_name, "loaded inactive dead 0");
  ASSERT_TRUE(start_windows_service(fake.manager, kUpdaterService));
  EXPECT_EQ(fake.actions(), "--no-block start vpntolvek-updater.service\n");
  // The fake goes to running as soon as it gets the start, and the state is read before the first
  // pause, so no time passes.
  EXPECT_EQ(fake.clock.pauses, 0);
  // Already running: nothing is sent.
  ASSERT_TRUE(start_windows_service(fake.manager, kUpdaterService));
  EXPECT_EQ(fake.actions(), "--no-block start vpntolvek-updater.service\n");
}

TEST(ServiceOperations, StartTimesOutAfterTwentySeconds) {
  FakeServiceManager fake;
  fake.set_state(kClientService.unit_name, "loaded inactive dead 0");
  // A notify unit that fails before READY keeps restarting: never running.
  fake.on_start(kClientService.unit_name, "loaded activating auto-restart 0");
  auto started = start_windows_service(fake.manager, kClientService);
  ASSERT_FALSE(started);
  // The number is the Windows code of the state waited for: 4 is running, and 1 in the stop tests
  // is stopped.
  EXPECT_EQ(started.error().message(), "timed out waiting for Windows service state 4");
  // Queries at 0, 0.5, ..., 20 s: the one made at 20 s could still succeed.
  EXPECT_EQ(fake.clock.pauses, 40);
}

// Stopping a service that is missing or already stopped succeeds without a command, unlike
// starting a missing one. A unit that is already deactivating gets no second stop, only the wait.
// An empty on_stop leaves the fake's default, in which the stop takes effect at once.
TEST(ServiceOperations, StopCases) {
  struct Case {
    std::string_view state;
    std::string_view on_stop;
    std::string_view actions;
    std::string_view error;
  };
  const Case cases[] = {
      {"not-found inactive dead 0", "", "", ""},
      {"loaded inactive dead 0", "", "", ""},
      {"loaded active running 5", "", "--no-block stop vpntolvek-client.service\n", ""},
      // A pending restart must be cancelled, or the unit comes back.
      {"loaded activating auto-restart 0", "", "--no-block stop vpntolvek-client.service\n", ""},
      {"loaded deactivating stop-sigterm 5", "", "", "timed out waiting for Windows service state 1"},
      {"loaded active running 5", "loaded deactivating stop-sigterm 5", "--no-block stop vpntolvek-client.service\n",
       "timed out waiting for Windows service state 1"},
  };
  for (const auto& c : cases) {
    FakeServiceManager fake;
    fake.set_state(kClientService.unit_name, std::string(c.state));
    if (!c.on_stop.empty()) fake.on_stop(kClientService.unit_name, std::string(c.on_stop));
    auto stopped = stop_windows_service(fake.manager, kClientService);
    EXPECT_EQ(fake.actions(), c.actions) << c.state;
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(stopped) << c.state << ": " << stopped.error().message();
    } else {
      ASSERT_FALSE(stopped) << c.state;
      EXPECT_EQ(stopped.error().message(), c.error);
    }
  }
}

// A restart does what a stop and then a start do, and asks the manager for
// the state once less: the start begins from what the stop's wait saw.
TEST(ServiceOperations, RestartIsAStopThenAStart) {
  struct Case {
    std::string_view state;
    std::string_view actions;
    std::string_view error;
  };
  const Case cases[] = {
      {"loaded active running 5", "--no-block stop vpntolvek-client.service\n--no-block start vpntolvek-client.service\n",
       ""},
      {"loaded inactive dead 0", "--no-block start vpntolvek-client.service\n", ""},
      {"loaded activating auto-restart 0",
       "--no-block stop vpntolvek-client.service\n--no-block start vpntolvek-client.service\n", ""},
      {"not-found inactive dead 0", "", "Windows service VpnTolvekClient is not installed"},
      {"loaded deactivating stop-sigterm 5", "", "timed out waiting for Windows service state 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The reference run: a separate stop and start against a manager of their own, starting from
    // the same state, to compare the combined call with.
    FakeServiceManager split;
    split.set_state(kClientService.unit_name, std::string(c.state));
    auto stopped = stop_windows_service(split.manager, kClientService);
    // A failed stop is the result of the whole sequence, and no start is sent after it. A missing
    // service passes the stop and fails at the start, which is where its error comes from.
    auto separate = stopped ? start_windows_service(split.manager, kClientService) : stopped;
    FakeServiceManager fake;
    fake.set_state(kClientService.unit_name, std::string(c.state));
    auto restarted = restart_windows_service(fake.manager, kClientService);
    EXPECT_EQ(fake.actions(), c.actions);
    EXPECT_EQ(fake.actions(), split.actions());
    EXPECT_EQ(restarted.has_value(), separate.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(restarted) << restarted.error().message();
      // The rows without an error all have actions, so here the log of the restart must be the
      // shorter one. The actions are equal, so the difference can only lie in the queries.
      EXPECT_EQ(fake.calls().size() < split.calls().size(), !c.actions.empty());
    } else {
      ASSERT_FALSE(restarted);
      EXPECT_EQ(restarted.error().message(), c.error);
      EXPECT_EQ(separate.error().message(), c.error);
    }
  }
}

// When the manager refuses the stop and the service goes on running, the refusal itself is
// reported at once instead of a timeout of the wait.
TEST(ServiceOperations, RefusedStopOfAServiceStillRunningFails) {
  FakeServiceManager fake;
  fake.set_state(kClientService.unit_name, "loaded active running 5");
  fake.fail_verb("stop");
  auto stopped = stop_windows_service(fake.manager, kClientService);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "failed to stop Windows service");
}

TEST(ServiceOperations, EnsureWritesTheUnitReloadsAndEnables) {
  FakeServiceManager fake;
  const fs::path root = "/var/lib/vpntolvek";
  ASSERT_TRUE(ensure_client_service(fake.manager, root));
  const auto unit_file = fake.manager.unit_dir / kClientService.unit_name;
  EXPECT_EQ(read_text(unit_file),
            *render_unit_file(kClientService, root, fake.manager.environment_file));
  struct stat st {};
  ASSERT_EQ(::stat(unit_file.c_str(), &st), 0);
  // The exact mode is part of the result: writable by the owner and readable by everybody.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The reload comes before the enable, so that the manager knows the new file when it links it.
  // Ensuring a service does not start it.
  EXPECT_EQ(fake.actions(), "daemon-reload\nenable vpntolvek-client.service\n");
}

// Only a unit that is written, loaded as written and enabled is left alone;
// anything else is written again, reloaded and enabled.
TEST(ServiceOperations, EnsureOfAnUnchangedLoadedEnabledUnitChangesNothing) {
  // The alteration is applied between two ensure calls, and `rewritten` tells whether the second
  // one has to act. Every row but the first breaks one of the conditions for leaving the unit
  // alone.
  struct Case {
    const char* name;
    const char* unit_file_state;  // "UNITFILESTATE NEEDDAEMONRELOAD"
    std::function<void(const fs::path& unit_file)> alter;
    bool rewritten;
  };
  const Case cases[] = {
      {"as written", "enabled no", [](const fs::path&) {}, false},
      {"edited by someone", "enabled no", [](const fs::path& f) { write_text(f, "[Service]\nExecStart=/bin/true\n"); },
       true},
      {"not reloaded since", "enabled yes", [](const fs::path&) {}, true},
      {"disabled", "disabled no", [](const fs::path&) {}, true},
      {"a link to the same text",
       "enabled no",
       [](const fs::path& f) {
         // The text read through the link is still the right one, so comparing content is not
         // enough: the path itself must be a regular file.
         fs::rename(f, f.parent_path() / "copy.service");
         fs::create_symlink(f.parent_path() / "copy.service", f);
       },
       true},
  };
  const fs::path root = "/var/lib/vpntolvek";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager fake;
    ASSERT_TRUE(ensure_client_service(fake.manager, root));
    const auto unit_file = fake.manager.unit_dir / kClientService.unit_name;
    c.alter(unit_file);
    fake.set_state(kClientService.unit_name, "loaded active running 5");
    // The fake reads the enabled state and the need for a reload from this file. It is written
    // after the first ensure, so that it describes what the second one finds.
    write_text(fake.state_dir() / (std::string(kClientService.unit_name) + ".unit-file"),
               std::string(c.unit_file_state) + "\n");
    // Clears the log of the first ensure, so that the actions below belong to the second alone.
    fs::remove(fake.state_dir() / "calls");
    ASSERT_TRUE(ensure_client_service(fake.manager, root));
    EXPECT_EQ(fake.actions(), c.rewritten ? "daemon-reload\nenable vpntolvek-client.service\n" : "");
    // Whatever was altered, the end state is the same: a regular file with the rendered text.
    EXPECT_FALSE(fs::is_symlink(unit_file));
    EXPECT_EQ(read_text(unit_file), *render_unit_file(kClientService, root, fake.manager.environment_file));
  }
}

// A mask or a link sits at the path of the unit file. Opening that path for writing would follow
// the link and change the file behind it, so the link itself must be replaced.
TEST(ServiceOperations, EnsureReplacesMasksAndLinksWithoutWritingThroughThem) {
  FakeServiceManager fake;
  const auto unit_file = fake.manager.unit_dir / kUpdaterService.unit_name;
  const auto elsewhere = fake.root.path() / "elsewhere.service";
  write_text(elsewhere, "theirs\n");
  fs::create_symlink(elsewhere, unit_file);
  fake.set_state(kUpdaterService.unit_name, "masked inactive dead 0");
  ASSERT_TRUE(ensure_updater_service(fake.manager, "/var/lib/vpntolvek"));
  EXPECT_FALSE(fs::is_symlink(unit_file));
  // The target of the link keeps its text, which shows that the link was replaced and not written
  // through.
  EXPECT_EQ(read_text(elsewhere), "theirs\n");
  EXPECT_NE(read_text(unit_file).find("vpntolvek-updater\" --service"), std::string::npos);
}

// The message depends on whether the service was there before: a unit that is not found gives the
// `create` wording, and a loaded one the `update` wording.
TEST(ServiceOperations, EnsureFailuresNameTheService) {
  {
    FakeServiceManager fake;
    fs::remove_all(fake.manager.unit_dir);
    // A regular file in place of the folder makes writing the unit fail, whatever rights the test
    // runs with.
    write_text(fake.manager.unit_dir, "a file where the unit folder belongs");
    auto ensured = ensure_client_service(fake.manager, "/var/lib/vpntolvek");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(), "failed to create Windows service VpnTolvekClient");
  }
  {
    FakeServiceManager fake;
    fake.set_state(kClientService.unit_name, "loaded active running 5");
    fake.fail_verb("enable");
    auto ensured = ensure_client_service(fake.manager, "/var/lib/vpntolvek");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().message(), "failed to update Windows service VpnTolvekClient configuration");
  }
}

// The order matters: the service is stopped before its unit is taken away, the reload lets the
// manager forget the deleted file, and the last command clears a failed state it may still
// remember.
TEST(ServiceOperations, DeleteStopsDisablesAndRemoves) {
  FakeServiceManager fake;
  ASSERT_TRUE(ensure_client_service(fake.manager, "/var/lib/vpntolvek"));
  fake.set_state(kClientService.unit_name, "loaded active running 5");
  fs::remove(fake.state_dir() / "calls");
  ASSERT_TRUE(delete_windows_service(fake.manager, kClientService));
  EXPECT_FALSE(fs::exists(fake.manager.unit_dir / kClientService.unit_name));
  EXPECT_EQ(fake.actions(),
            "--no-block stop vpntolvek-client.service\ndisable vpntolvek-client.service\ndaemon-reload\n"
            "reset-failed vpntolvek-client.service\n");
  // Gone: nothing more to do.
  fs::remove(fake.state_dir() / "calls");
  // The fake now reports the unit as not found, so a repeated delete succeeds and sends nothing.
  ASSERT_TRUE(delete_windows_service(fake.manager, kClientService));
  EXPECT_EQ(fake.actions(), "");
}

TEST(ServiceOperations, DeleteKeepsAServiceThatWouldNotStop) {
  FakeServiceManager fake;
  ASSERT_TRUE(ensure_client_service(fake.manager, "/var/lib/vpntolvek"));
  fake.set_state(kClientService.unit_name, "loaded active running 5");
  // The unit hangs in deactivating after the stop, so the wait runs into its time limit.
  fake.on_stop(kClientService.unit_name, "loaded deactivating stop-sigterm 5");
  auto deleted = delete_windows_service(fake.manager, kClientService);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "timed out waiting for Windows service state 1");
  // The delete ends at the failed stop, before the disable and the removal, so a service that
  // still has a process keeps the unit it is controlled by.
  EXPECT_TRUE(fs::exists(fake.manager.unit_dir / kClientService.unit_name));
}

// A mask keeps a unit from starting, not from running: the manager still
// reports what it does. The delete stops it, lifts the mask (in place of the
// unit file) and removes the link that would start it at boot.
TEST(ServiceOperations, DeleteStopsAMaskedUnitAndLiftsTheMask) {
  struct Case {
    std::string_view state;
    std::string_view actions;
  };
  // What follows in both cases, whether or not a stop came first. `unmask` takes the place of
  // `disable`, and the reload and the reset come after it as in an ordinary delete.
  constexpr std::string_view kLift =
      "unmask vpntolvek-client.service\ndaemon-reload\nreset-failed vpntolvek-client.service\n";
  const Case cases[] = {
      {"masked active running 5", "--no-block stop vpntolvek-client.service\n"},
      {"masked inactive dead 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    FakeServiceManager fake;
    ASSERT_TRUE(ensure_client_service(fake.manager, "/var/lib/vpntolvek"));
    const auto unit_file = fake.manager.unit_dir / kClientService.unit_name;
    fs::remove(unit_file);
    // This is how systemd masks a unit: a link to /dev/null at the path of the unit file.
    fs::create_symlink("/dev/null", unit_file);
    // What `enable` made before the mask, pointing at the file the mask replaced.
    const auto wants = fake.manager.unit_dir / "multi-user.target.wants" / kClientService.unit_name;
    // The folder belongs to the WantedBy target of the unit, and a link in it makes the target
    // pull the service in at boot.
    fs::create_directories(wants.parent_path());
    fs::create_symlink(unit_file, wants);
    fake.set_state(kClientService.unit_name, std::string(c.state));
    // Drops the calls of the ensure above, so that only those of the delete are compared.
    fs::remove(fake.state_dir() / "calls");
    const auto deleted = delete_windows_service(fake.manager, kClientService);
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(fake.actions(), std::string(c.actions) + std::string(kLift));
    EXPECT_FALSE(fs::exists(fs::symlink_status(unit_file)));
    // symlink_status looks at the link itself. A plain exists would follow it, and since its
    // target is gone by now, it would report false even if the link had been left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(wants)));
    // No 20 s of polling for a state the manager never reports.
    EXPECT_EQ(fake.clock.pauses, 0);
  }
}

}  // namespace
}  // namespace vpntolvek::install
