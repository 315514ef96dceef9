/*
 * Checks the install status report in its JSON and text forms, and what the interactive console
 * says and does for a given service state. The status tests put service states into the fake
 * manager and release records under a temporary root, gather a report and format it. JSON is
 * compared as a whole string, so key order, indentation and the final newline all count. The
 * console tests replace printing, asking and installing with lambdas that record their use.
 */
#include "install/install_status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/install_command.hpp"
#include "service_fixture.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using testing::FakeServiceManager;
using testing::write_text;

// The service and release arguments are ready-made JSON pieces, pasted in unchanged. Doubled
// braces are literal braces for fmt. `healthy` fills the last two fields, with repair_required as
// its opposite.
std::string expected_json(const std::string& root, std::string_view service, std::string_view updater,
                          std::string_view release, bool healthy) {
  return fmt::format(R"({{
  "schema_version": 2,
  "product": "VPN Tolvek Client",
  "client_version": "0.1.101",
  "install_root": "{}",
  "service": {},
  "updater_service": {},
  "release": {},
  "healthy": {},
  "repair_required": {}
}}
)",
                     root, service, updater, release, healthy ? "true" : "false", healthy ? "false" : "true");
}

// The opening brace follows a key, so the inner lines carry four spaces and the closing brace two.
// Other spacing would break the whole-string comparison.
constexpr std::string_view kNotInstalled = R"({
    "code": "not_installed",
    "label": "not installed",
    "error": null
  })";
constexpr std::string_view kRunning = R"({
    "code": "running",
    "label": "running",
    "error": null
  })";
constexpr std::string_view kStopped = R"({
    "code": "stopped",
    "label": "stopped",
    "error": null
  })";

class InstallStatus : public ::testing::Test {
 protected:
  InstallStatus() : paths_{fake_.root.path() / "var/lib/vpntolvek"} {}
  std::string root() const { return paths_.root.string(); }
  // Has to be declared before `paths_`, which the constructor derives from its root.
  FakeServiceManager fake_;
  update::StorePaths paths_;
};

TEST_F(InstallStatus, NothingInstalled) {
  const auto report = gather_install_status(paths_, fake_.manager);
  EXPECT_EQ(*format_install_status_json(report),
            expected_json(root(), kNotInstalled, kNotInstalled,
                          fmt::format(R"({{
    "active_release_id": null,
    "active_version": null,
    "active_release_path": null,
    "current_release_path": null,
    "current_artifact_path": "{}/current/vpntolvek",
    "active_matches_current": true,
    "error": null
  }})",
                                      root()),
                          false));
  EXPECT_EQ(format_install_status_text(report), "VPN Tolvek Client\nInstall root : " + root() +
                                                    "\nService      : not installed\nUpdater      : not installed\n"
                                                    "Release      : not installed\nHealthy      : no\n");
}

TEST_F(InstallStatus, HealthyThenUpdaterStopped) {
  fs::create_directories(paths_.releases() / "r1");
  auto record = update::new_release_record(paths_, "r1", "vpntolvek", false).value();
  // The report's active_version comes from this entry.
  record.extra["version"] = json::Value::string("0.1.101");
  ASSERT_TRUE(update::write_active_release_record(paths_, record));
  ASSERT_TRUE(update::switch_current_junction(paths_, paths_.releases() / "r1"));
  fake_.set_state(kClientService.unit_name, "loaded active running 10");
  fake_.set_state(kUpdaterService.unit_name, "loaded active running 11");
  const auto release = fmt::format(R"({{
    "active_release_id": "r1",
    "active_version": "0.1.101",
    "active_release_path": "{0}/releases/r1",
    "current_release_path": "{0}/releases/r1",
    "current_artifact_path": "{0}/current/vpntolvek",
    "active_matches_current": true,
    "error": null
  }})",
                                   root());
  // Healthy here means that both services run and the active release is the one `current` points
  // to.
  EXPECT_EQ(*format_install_status_json(gather_install_status(paths_, fake_.manager)),
            expected_json(root(), kRunning, kRunning, release, true));
  // A failed unit is reported as stopped with a null error, since the query itself worked. It
  // alone turns healthy to false, with the client service and the release unchanged.
  fake_.set_state(kUpdaterService.unit_name, "loaded failed failed 0");
  const auto stopped = gather_install_status(paths_, fake_.manager);
  EXPECT_EQ(*format_install_status_json(stopped), expected_json(root(), kRunning, kStopped, release, false));
  EXPECT_NE(format_install_status_text(stopped).find("Updater      : stopped\n"), std::string::npos);
}

TEST_F(InstallStatus, GarbledRecordAndFailedQueries) {
  write_text(paths_.active_record(), "{garbled");
  // Makes the state query itself fail, which has to read as `unknown` and not as stopped or not
  // installed.
  fake_.fail_verb("show");
  // Gathering still yields a report: each failure is stored in the part it concerns, so the broken
  // record and the failed query can both be shown.
  const auto report = gather_install_status(paths_, fake_.manager);
  EXPECT_EQ(report.service.code, "query_failed");
  EXPECT_EQ(report.service.label, "unknown");
  EXPECT_EQ(*report.service.error, "failed to query Windows service status");
  ASSERT_TRUE(report.release.error);
  // `rfind` with position 0 is a starts-with test. The rest of the message is left open and
  // printed on failure.
  EXPECT_EQ(report.release.error->rfind("failed to parse release record ", 0), 0u) << *report.release.error;
  const auto text = format_install_status_text(report);
  // Unlike the install decision, which passes over a garbled record, the status text names the
  // parse error below the `not installed` line.
  EXPECT_NE(text.find("Release      : not installed\nHealthy      : no\nRelease error: failed to parse release record "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Service error: failed to query Windows service status\n"), std::string::npos);
}

TEST(InstallConsole, Answers) {
  struct Case {
    std::string_view line;
    bool yes;
  };
  // Blanks around the answer and its case do not matter, but the rest must be exactly `y` or
  // `yes`. `ye` and `yes please` are refused, and an empty line means no, as the `[y/N]` prompt
  // promises.
  const Case cases[] = {{"y", true},   {"Y", true},  {"YES", true}, {"  yes \t", true},
                        {"ye", false}, {"n", false}, {"", false},   {"yes please", false}};
  for (const auto& c : cases) EXPECT_EQ(is_yes_answer(c.line), c.yes) << c.line;
}

TEST(InstallConsole, AsksOnlyWhenSomeoneCanAnswer) {
  FakeServiceManager fake;
  std::vector<std::string> printed;
  int installs = 0;
  ConsoleActions actions;
  // Printed lines and prompts go into one list, so the comparisons also check their order.
  actions.print = [&](std::string_view line) { printed.emplace_back(line); };
  actions.install = [&] {
    ++installs;
    return base::Result<void>{};
  };
  actions.uninstall = [] { return base::Result<void>{}; };
  actions.ask = [&](std::string_view prompt) -> base::Result<std::optional<std::string>> {
    printed.emplace_back(prompt);
    return std::optional<std::string>("Yes");
  };
  // `interactive` has not been set yet. The one hint line shows that nothing was asked, although
  // `ask` would have answered yes.
  ASSERT_TRUE(run_interactive_console(fake.manager, actions));
  EXPECT_EQ(printed, std::vector<std::string>{"VPN Tolvek Client is not installed. Run --install to install it."});
  printed.clear();
  actions.interactive = true;
  ASSERT_TRUE(run_interactive_console(fake.manager, actions));
  EXPECT_EQ(printed, (std::vector<std::string>{"VPN Tolvek Client is not installed.",
                                               "Install the Windows service now? [y/N]: "}));
  // Covers both runs so far: the first must not install, the second installs once after the answer
  // `Yes`.
  EXPECT_EQ(installs, 1);
  // The install lambda only counts, so the running state has to be set by hand.
  fake.set_state(kClientService.unit_name, "loaded active running 3");
  printed.clear();
  actions.interactive = false;
  ASSERT_TRUE(run_interactive_console(fake.manager, actions));
  EXPECT_EQ(printed, std::vector<std::string>{
                         "VPN Tolvek Client is running. Run --uninstall to remove it or --debug to run foreground."});
}

}  // namespace
}  // namespace vpntolvek::install
