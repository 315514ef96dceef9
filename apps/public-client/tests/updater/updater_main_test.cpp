/*
 * Checks the updater from outside and from inside. The built program is run as a child process to
 * pin the exit code and exact output for each first argument, while run_updater_service runs in
 * the test process with hooks in place of the service manager, settings and engine environment.
 * The notify hook appends each state to a shared Reports, and the tests compare the whole
 * sequence, so a missing or extra state fails. A scripted cycle or a spoiled hook decides how the
 * service ends, and serve turns that into an exit code.
 */
#include "updater/updater_main.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::updater {
namespace {

using base::Error;
using base::Result;
using platform::testing::run_program;

const std::string kUpdater = std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek-updater";

TEST(UpdaterProgram, ModesByTheFirstArgumentOnly) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string dispatcher =
      "Error: failed to start Windows updater service dispatcher\n\nCaused by:\n    not started by the service "
      "manager (NOTIFY_SOCKET is not set)\n";
  // The match is exact in case, dashes and suffix, and an empty argument is unknown, not absent.
  // The lone byte 0xff is not valid UTF-8, so the message must show U+FFFD, the bytes ef bf bd. No
  // argument and --service share one expectation because both reach the dispatcher.
  const Case cases[] = {
      {{"--version"}, 0, "0.1.101\n", ""},
      {{"--version", "--debug"}, 0, "0.1.101\n", ""},
      {{"--Version"}, 1, "", "Error: unknown updater argument \"--Version\"\n"},
      {{"-version"}, 1, "", "Error: unknown updater argument \"-version\"\n"},
      {{"--debug=1"}, 1, "", "Error: unknown updater argument \"--debug=1\"\n"},
      {{""}, 1, "", "Error: unknown updater argument \"\"\n"},
      {{"\xff"}, 1, "", "Error: unknown updater argument \"\xef\xbf\xbd\"\n"},
      {{}, 1, "", dispatcher},
      {{"--service"}, 1, "", dispatcher},
  };
  for (const auto& c : cases) {
    auto ran = run_program(kUpdater, c.args, platform::testing::Environment{{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(ran.exit_code, c.exit_code) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
  // An interval of 0 makes the self-check fail, while --version under the same setting still ends
  // with 0, so a bad setting cannot block the version answer.
  auto bad = run_program(kUpdater, {"--self-check"},
                         platform::testing::Environment{{"CLIENT_UPDATE_CHECK_INTERVAL_MS", "0"}});
  EXPECT_EQ(bad.exit_code, 1);
  auto version = run_program(kUpdater, {"--version"},
                             platform::testing::Environment{{"CLIENT_UPDATE_CHECK_INTERVAL_MS", "0"}});
  EXPECT_EQ(version.exit_code, 0);
  auto ok = run_program(kUpdater, {"--self-check"}, platform::testing::Environment{});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out + ok.err, "");
}

// The notify hook and the test share this through a shared_ptr. The lock covers the appends; the
// tests read sent without it, but only after serve has shut the runtime down.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> sent;
};

// The hooks keep the clock as a raw pointer, so it must outlive the service run. make_env is
// called when the service asks for its environment, not here.
UpdaterHooks stub_hooks(std::shared_ptr<Reports> reports, std::function<EngineEnvironment()> make_env,
                        const base::Clock* clock) {
  UpdaterHooks hooks;
  hooks.clock = clock;
  hooks.started_by_manager = [] { return true; };
  hooks.load_config = [] {
    return runtime::ClientConfig::from_lookup(
        [](std::string_view name) -> std::expected<std::optional<std::string>, platform::EnvNotUnicode> {
          // A jitter range of 0 to 0 lets the first cycle start without anyone advancing the
          // manual clock. Other names read as unset and keep their defaults.
          if (name == "CLIENT_UPDATE_INITIAL_JITTER_MIN_MS" || name == "CLIENT_UPDATE_INITIAL_JITTER_MAX_MS") {
            return std::optional<std::string>("0");
          }
          return std::optional<std::string>();
        });
  };
  hooks.notify = [reports](std::string_view state) -> Result<void> {
    std::lock_guard lock(reports->mutex);
    reports->sent.emplace_back(state);
    return {};
  };
  hooks.environment = [make_env](const runtime::ClientConfig&) -> Result<EngineEnvironment> { return make_env(); };
  return hooks;
}

boost::asio::awaitable<Result<UpdateCycleOutcome>> applied_cycle() {
  co_return UpdateCycleOutcome(cycle_outcome::Applied{"r2", "0.1.102"});
}

boost::asio::awaitable<Result<UpdateCycleOutcome>> stopping_cycle() {
  // The service must have taken over SIGTERM before the first cycle, since the default action
  // would end the whole test process.
  std::raise(SIGTERM);  // the manager's stop arrives during the cycle
  co_return UpdateCycleOutcome(cycle_outcome::UpToDate{"r1", "0.1.101"});
}

class UpdaterService : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so TearDown removes it before a later test can see
  // a directory that is gone.
  void SetUp() override { ::setenv("CLIENT_PRODUCT_DATA_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("CLIENT_PRODUCT_DATA_DIR"); }

  EngineEnvironment env(bool apply) {
    EngineEnvironment e;
    e.clock = &clock_;
    e.paths = update::StorePaths{dir_.path()};
    e.load_endpoint_id = [](std::stop_token) { return Result<base::Uuid>(base::Uuid::random_v4()); };
    if (apply) {
      e.run_cycle = [](base::Uuid, async::WatchReceiver<bool>) { return applied_cycle(); };
    } else {
      e.run_cycle = [](base::Uuid, async::WatchReceiver<bool>) { return stopping_cycle(); };
    }
    e.print = [](std::string_view) {};
    return e;
  }

  // Gives -1 when the task ended without a value or the service returned an error, which keeps
  // both apart from the exit codes 0 and 1. The runtime is shut down before the caller looks at
  // reports or logs.
  int serve(UpdaterHooks hooks) {
    async::Runtime runtime;
    auto outcome = runtime.block_on(run_updater_service(runtime, std::move(hooks)));
    runtime.shutdown();
    if (!outcome.is_value() || !outcome.value()) return -1;
    return *outcome.value();
  }

  platform::testing::TempDir dir_{"vt-updsvc"};
  async::ManualClock clock_;
};

TEST_F(UpdaterService, AnAppliedReleaseEndsWithOneAndNoStopReport) {
  auto reports = std::make_shared<Reports>();
  EXPECT_EQ(serve(stub_hooks(reports, [this] { return env(true); }, &clock_)), 1);
  // The extension is in microseconds: 15000000 is 15 seconds. STOPPING=1 must be absent, because
  // this end is a restart request and not a stop.
  EXPECT_EQ(reports->sent, (std::vector<std::string>{"STATUS=starting\nEXTEND_TIMEOUT_USEC=15000000", "READY=1"}));
}

TEST_F(UpdaterService, AStopEndsCleanly) {
  auto reports = std::make_shared<Reports>();
  EXPECT_EQ(serve(stub_hooks(reports, [this] { return env(false); }, &clock_)), 0);
  EXPECT_EQ(reports->sent,
            (std::vector<std::string>{"STATUS=starting\nEXTEND_TIMEOUT_USEC=15000000", "READY=1", "STOPPING=1"}));
}

// The two failure exits other than the restart: a setting the service
// cannot run with, before it reports ready, and an engine that ends with an
// error, after it. Each ends the process with 1 and says why in the log.
TEST_F(UpdaterService, ABadSettingAndAnEngineErrorEndWithOneAndTheirCause) {
  struct Case {
    std::string name;
    // Changes one hook of an otherwise working set, so the failure can only come from that change.
    std::function<void(UpdaterHooks&)> spoil;
    std::vector<std::string> reports;
    std::string logged;  // the start of the failure line's text
  };
  const std::string starting = "STATUS=starting\nEXTEND_TIMEOUT_USEC=15000000";
  const Case cases[] = {
      {"a check interval of 0",
       [](UpdaterHooks& hooks) {
         // Loading the settings fails here, so the reports end at the starting state.
         hooks.load_config = [] {
           return runtime::ClientConfig::from_lookup(
               [](std::string_view name) -> std::expected<std::optional<std::string>, platform::EnvNotUnicode> {
                 if (name == "CLIENT_UPDATE_CHECK_INTERVAL_MS") return std::optional<std::string>("0");
                 return std::optional<std::string>();
               });
         };
       },
       {starting},
       "updater service failed: failed to load updater service config"},
      {"no endpoint identity",
       [this](UpdaterHooks& hooks) {
         hooks.environment = [this](const runtime::ClientConfig&) -> Result<EngineEnvironment> {
           auto e = env(false);
           // The engine asks for the id only after READY=1, so this failure is followed by
           // STOPPING=1, unlike the bad setting.
           e.load_endpoint_id = [](std::stop_token) -> Result<base::Uuid> {
             return std::unexpected(Error("registry key is unreadable"));
           };
           return e;
         };
       },
       {starting, "READY=1", "STOPPING=1"},
       "updater service failed: failed to load endpoint id for update rollout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases log to the same file; without this the second could match a line left by the
    // first.
    std::filesystem::remove_all(dir_.path() / "logs");
    auto reports = std::make_shared<Reports>();
    auto hooks = stub_hooks(reports, [this] { return env(false); }, &clock_);
    c.spoil(hooks);
    EXPECT_EQ(serve(std::move(hooks)), 1);
    EXPECT_EQ(reports->sent, c.reports);
    const auto log = platform::testing::read_text(dir_.path() / "logs/client.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vpntolvek::updater
