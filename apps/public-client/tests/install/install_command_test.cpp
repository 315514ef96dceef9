/*
 * Drives install, repair, auto-update and rollback on a temporary root with a fake service manager
 * and stubbed product hooks. A test first builds the starting state, with install_record for an
 * already active release and start_attempt for an update under way, and then makes its call.
 * Results are read back from the release records, the `current` link, the update lock and
 * telemetry, and the service commands the fake logged. Those commands are compared as text, so
 * their order is part of what is checked.
 */
#include "install/install_command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "install/release_files.hpp"
#include "service_fixture.hpp"
#include "update/release_store.hpp"
#include "update/update_telemetry.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using testing::FakeServiceManager;
using testing::read_text;
using testing::write_text;

// The hooks capture `this`, so a test can switch them to failing by setting a flag after
// construction.
class InstallCommand : public ::testing::Test {
 protected:
  InstallCommand() : paths_{fake_.root.path() / "var/lib/vpntolvek"} {
    env_.services = fake_.manager;
    env_.clock = &fake_.clock;
    env_.executable = fake_.root.path() / "build" / "vpntolvek";
    env_.desktop_executable = "vpntolvek-desktop";
    env_.ensure_webview2_runtime = [] { return base::Result<void>{}; };
    env_.provision_uninstall_guard = [this](const update::StorePaths&) -> base::Result<void> {
      // Counted before the failure flag is looked at, so a failing call counts too.
      ++guards_;
      if (guard_fails_) return std::unexpected(base::Error("uninstall_guard_acl_mismatch"));
      return {};
    };
    env_.write_product_registration = [this](const update::StorePaths&, bool repair) -> base::Result<void> {
      // Keeps the repair flag of each call in order, failed calls included. `{true}` therefore
      // means one call, made as a repair.
      registrations_.push_back(repair);
      if (registration_fails_) return std::unexpected(base::Error("failed to write uninstall entry"));
      return {};
    };
    write_text(env_.executable, "agent");
    source_ = fake_.root.path() / "bundle";
    // Differs from the content of `env_.executable`, so the bundle is a different build from the
    // running agent.
    write_text(source_ / "vpntolvek", "agent 2");
  }

  // An active release `id` with `version` (or none), `current` at it.
  void install_record(const std::string& id, std::optional<json::Value> version, bool point_current = true) {
    fs::create_directories(paths_.releases() / id);
    auto record = update::new_release_record(paths_, id, "vpntolvek", false).value();
    // `extra` gets a version only when one is given. Any JSON value is accepted, which lets a test
    // store a number where a string belongs.
    if (version) record.extra["version"] = *version;
    ASSERT_TRUE(update::write_active_release_record(paths_, record));
    if (point_current) {
      ASSERT_TRUE(update::switch_current_junction(paths_, paths_.releases() / id));
    } else {
      // The folder has to exist as a link target. `current` then leads to a real release folder
      // that is not the active one.
      fs::create_directories(paths_.releases() / "other");
      ASSERT_TRUE(update::switch_current_junction(paths_, paths_.releases() / "other"));
    }
  }

  // Leaves the two things an auto-update run must settle: a report at handoff_started, which has
  // to end as succeeded, failed or rolled_back, and a lock file, which has to be gone.
  void start_attempt() {
    update::UpdateTelemetryReport report;
    report.attempt_id = base::Uuid::random_v4();
    report.from_version = "0.1.100";
    report.target_version = "0.1.101";
    report.target_release_id = "r-new";
    report.status = update::UpdateTelemetryStatus::handoff_started;
    ASSERT_TRUE(update::write_update_telemetry(paths_, report));
    write_text(paths_.update_lock(), "{}");
  }

  // The tests pass `r-new`, the same id that start_attempt records as the target.
  InstallOptions auto_update(std::string id) {
    return InstallOptions{.source_dir = source_, .release_id = std::move(id),
                          .install_origin = InstallOrigin::AutoUpdate, .no_update_check = true};
  }

  // Must stay ahead of `paths_`: members are built in declaration order, and the constructor
  // derives the paths from this root.
  FakeServiceManager fake_;
  update::StorePaths paths_;
  InstallEnvironment env_;
  fs::path source_;
  int guards_ = 0;
  bool guard_fails_ = false;
  bool registration_fails_ = false;
  std::vector<bool> registrations_;
};

TEST_F(InstallCommand, DecisionsFollowTheActiveRecord) {
  struct Case {
    std::optional<json::Value> version;
    bool matches;
    InstallAction action;
  };
  // Versions are weighed against this build's 0.1.101. An equal or newer one is reused, while
  // 0.1.100, the beta and the unreadable `banana` are upgraded. A version that is not a string
  // counts as missing. In the last row the version would allow reuse, but `current` points
  // elsewhere, and that takes precedence.
  const Case cases[] = {
      {json::Value::string("0.1.101"), true, InstallAction::ReuseInstalledRelease},
      {json::Value::string("9.0.0"), true, InstallAction::ReuseInstalledRelease},
      {json::Value::string("0.1.100"), true, InstallAction::UpgradeInstalledRelease},
      {json::Value::string("0.1.101-beta"), true, InstallAction::UpgradeInstalledRelease},
      {json::Value::string("banana"), true, InstallAction::UpgradeInstalledRelease},
      {json::Value::number("101"), true, InstallAction::RefreshMissingVersionMetadata},
      {std::nullopt, true, InstallAction::RefreshMissingVersionMetadata},
      {json::Value::string("0.1.101"), false, InstallAction::RepairReleaseState},
  };
  // Asked before any record exists. The loop then overwrites the record of `r1` row by row.
  EXPECT_EQ(*decide_install_action(paths_), InstallAction::FreshInstall);
  for (const auto& c : cases) {
    install_record("r1", c.version, c.matches);
    // Compares names instead of enum values so that a failure prints readable text.
    EXPECT_EQ(install_action_name(*decide_install_action(paths_)), install_action_name(c.action));
  }
  write_text(paths_.active_record(), "{garbled");
  // A record that cannot be parsed reads as no installation and not as an error, even though the
  // folder of `r1` and the `current` link are still there.
  EXPECT_EQ(*decide_install_action(paths_), InstallAction::FreshInstall);
}

TEST_F(InstallCommand, FreshBootstrapInstallRegistersAndStartsWithoutRestarting) {
  auto summary = bootstrap_install(InstallOptions{}, paths_, env_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, "VPN Tolvek Client installation is ready at " + paths_.root.string() +
                          ". The Windows services were registered and started. Action: fresh-install. Origin: manual.\n");
  // Both services are registered before either is started, and no stop appears because nothing was
  // running.
  EXPECT_EQ(fake_.actions(),
            "daemon-reload\nenable vpntolvek-client.service\ndaemon-reload\nenable vpntolvek-updater.service\n"
            "--no-block start vpntolvek-client.service\n--no-block start vpntolvek-updater.service\n");
  EXPECT_EQ(registrations_, std::vector<bool>{false});
  EXPECT_EQ(guards_, 1);
  EXPECT_TRUE(*update::inspect_active_release(paths_));

  // The same build again: nothing new, nothing restarted, running services left alone.
  fs::remove(fake_.state_dir() / "calls");
  // The call log was removed just before, so the next check sees the commands of this run alone.
  auto again = bootstrap_install(InstallOptions{}, paths_, env_);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("Action: reuse-installed-release."), std::string::npos);
  // Registration is repeated, but there is no start or stop: the first run left both services
  // running and the build is unchanged.
  EXPECT_EQ(fake_.actions(),
            "daemon-reload\nenable vpntolvek-client.service\ndaemon-reload\nenable vpntolvek-updater.service\n");
  // Still one release folder, so the second run found the existing release instead of adding a
  // copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.releases()), fs::directory_iterator()), 1);
  // No desktop app in the installed release: the registration is created anew.
  EXPECT_EQ(registrations_, (std::vector<bool>{false, false}));
}

TEST_F(InstallCommand, RepairOfTheReleaseStateRestartsTheServicesFromTheConsole) {
  install_record("r1", json::Value::string("0.1.101"), false);
  // Both services must be running beforehand, otherwise there would be nothing to stop and the
  // restart could not be told from a plain start.
  fake_.set_state(kClientService.unit_name, "loaded active running 10");
  fake_.set_state(kUpdaterService.unit_name, "loaded active running 11");
  auto summary = bootstrap_install(InstallOptions{}, paths_, env_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_NE(summary->find("Action: repair-release-state. Origin: manual."), std::string::npos);
  const auto actions = fake_.actions();
  // The searched text runs from the client's stop to the updater's start without a gap. It shows
  // that the client is restarted before the updater is even registered, unlike the fresh install,
  // where the starts come last.
  EXPECT_NE(actions.find("--no-block stop vpntolvek-client.service\n--no-block start vpntolvek-client.service\n"
                         "daemon-reload\nenable vpntolvek-updater.service\n--no-block stop vpntolvek-updater.service\n"
                         "--no-block start vpntolvek-updater.service\n"),
            std::string::npos)
      << actions;
}

TEST_F(InstallCommand, AutoUpdateSucceedsRemovesTheLockAndMarksTheAttempt) {
  install_record("r-old", json::Value::string("0.1.100"));
  start_attempt();
  ASSERT_TRUE(run_install_command(auto_update("r-new"), paths_, env_));
  EXPECT_FALSE(fs::exists(paths_.update_lock()));
  auto report = update::load_update_telemetry(paths_.update_state());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, update::UpdateTelemetryStatus::succeeded);
  auto previous = update::load_previous_release_record(paths_);
  // Two layers: the load has to succeed, and it has to have found a record. That record is what a
  // rollback would return to.
  ASSERT_TRUE(previous && *previous);
  EXPECT_EQ((*previous)->release_id, "r-old");
  // An update registers the product as a repair, while the first install passes false.
  EXPECT_EQ(registrations_, std::vector<bool>{true});
}

// The update of an installation whose services are registered as they should
// be and running: both units are asked about in one query before the
// restarts, and every later step goes on from what the step before saw.
TEST_F(InstallCommand, AutoUpdateOverRunningRegisteredServicesAsksOnceBeforeTheRestarts) {
  install_record("r-old", json::Value::string("0.1.100"));
  start_attempt();
  for (const auto* definition : {&kClientService, &kUpdaterService}) {
    // Writes exactly the text the installer would render, so the unit file needs no change. With
    // the enabled and running states set as well, no daemon-reload or enable is expected below.
    write_text(fake_.manager.unit_dir / definition->unit_name,
               render_unit_file(*definition, paths_.root, fake_.manager.environment_file).value());
    write_text(fake_.state_dir() / (std::string(definition->unit_name) + ".unit-file"), "enabled no");
    fake_.set_state(definition->unit_name, "loaded active running 10");
  }
  ASSERT_TRUE(run_install_command(auto_update("r-new"), paths_, env_));
  std::string calls;
  std::istringstream in(fake_.calls());
  for (std::string line; std::getline(in, line);) {
    // Cuts off what precedes the verb, keeping a line from `show` or from `--no-block` on. For any
    // other command `find` gives npos and `substr` throws, so an unexpected daemon-reload fails
    // the test here.
    calls += line.substr(line.find(line.find(" show ") != std::string::npos ? "show" : "--no-block")) + "\n";
  }
  // Nine calls: one query for both units, then for each service a stop and a start, each followed
  // by one query of that unit alone. An extra query in any step would show up here.
  EXPECT_EQ(calls,
            "show vpntolvek-client.service vpntolvek-updater.service\n"
            "--no-block stop vpntolvek-client.service\nshow vpntolvek-client.service\n"
            "--no-block start vpntolvek-client.service\nshow vpntolvek-client.service\n"
            "--no-block stop vpntolvek-updater.service\nshow vpntolvek-updater.service\n"
            "--no-block start vpntolvek-updater.service\nshow vpntolvek-updater.service\n");
  EXPECT_FALSE(fs::exists(paths_.update_lock()));
  EXPECT_EQ(update::load_update_telemetry(paths_.update_state())->status, update::UpdateTelemetryStatus::succeeded);
}

TEST_F(InstallCommand, RegistrationFailureOnAFreshAutoUpdateRecordsTheFailedRollback) {
  // No install_record comes first, so there is no previous release to return to. That is why the
  // report ends as failed and not as rolled_back.
  start_attempt();
  registration_fails_ = true;
  auto installed = run_install_command(auto_update("r-new"), paths_, env_);
  ASSERT_FALSE(installed);
  // The caller gets the original error alone. The failed rollback is added only to the telemetry
  // message checked below.
  EXPECT_EQ(installed.error().message(), "failed to write uninstall entry");
  EXPECT_FALSE(fs::exists(paths_.update_lock()));
  auto report = update::load_update_telemetry(paths_.update_state());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, update::UpdateTelemetryStatus::failed);
  EXPECT_EQ(report->failure_phase, "repair");
  EXPECT_EQ(report->failure_code, "install_repair_failed");
  EXPECT_EQ(report->failure_message,
            "failed to write uninstall entry; rollback failed: previous release is not available for rollback");
}

TEST_F(InstallCommand, AnAgentThatNeverRunsIsRolledBackAfterTheWait) {
  // Gives the rollback a release to return to, which the fresh auto-update above lacks.
  install_record("r-old", json::Value::string("0.1.100"));
  fake_.set_state(kClientService.unit_name, "loaded active running 10");
  start_attempt();
  // The new agent fails at start and keeps being restarted.
  fake_.on_start(kClientService.unit_name, "loaded activating auto-restart 0");
  auto installed = run_install_command(auto_update("r-new"), paths_, env_);
  ASSERT_FALSE(installed);
  // The chain runs from the outer error to its cause: the step that failed first, then the timeout
  // behind it.
  EXPECT_EQ(installed.error().chain(),
            (std::vector<std::string>{"failed to restart Windows service after bundled update",
                                      "timed out waiting for Windows service state 4"}));
  EXPECT_FALSE(fs::exists(paths_.update_lock()));
  auto report = update::load_update_telemetry(paths_.update_state());
  ASSERT_TRUE(report);
  // A completed rollback does not turn the command into a success: the call still returned an
  // error, and the telemetry says how it ended.
  EXPECT_EQ(report->status, update::UpdateTelemetryStatus::rolled_back);
  EXPECT_EQ(report->failure_phase, "restart");
  EXPECT_EQ(report->failure_code, "service_restart_failed");
  EXPECT_EQ(report->rollback_release_id, "r-old");
  // The link itself is read, so the rollback has to move `current` back and not just rewrite the
  // record.
  EXPECT_EQ(fs::read_symlink(paths_.current()), paths_.releases() / "r-old");
}

TEST_F(InstallCommand, GuardFailureStopsTheRegistration) {
  guard_fails_ = true;
  // Calls the registration step directly. The empty action list at the end shows that the guard
  // comes before any service command, so its failure leaves the services as they were.
  auto report = register_product(paths_, RegistrationPlan{}, env_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().chain(),
            (std::vector<std::string>{"uninstall_guard_provision_failed", "uninstall_guard_acl_mismatch"}));
  EXPECT_EQ(fake_.actions(), "");
}

TEST_F(InstallCommand, AnUnresolvedDataDirectoryFailsTheCommand) {
  // The command takes the paths as a result that may hold an error. That error has to come back
  // with its own message, not be replaced by a default location.
  base::Result<update::StorePaths> unresolved = std::unexpected(base::Error("CLIENT_PRODUCT_DATA_DIR must not be empty when set"));
  auto installed = run_install_command(InstallOptions{}, unresolved, env_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "CLIENT_PRODUCT_DATA_DIR must not be empty when set");
}

}  // namespace
}  // namespace vpntolvek::install
