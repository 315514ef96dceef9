/*
 * Runs the service dispatcher inside the test process, with hooks in place of the service manager,
 * and checks the reported states, the exit code and the client log. A test builds a ServiceHooks,
 * serve() blocks until the service ends, and a SIGTERM raised by a hook or the stub client plays
 * the manager's stop. The AgentService fixture points the data folder at a temporary one, where
 * log and update state are then read. Two tests put the real client back under a temporary system
 * root, and the last fixture calls the start-up repair directly, without the dispatcher.
 */
#include "runtime/agent_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../update/release_fixture.hpp"
#include "credentials/endpoint_identity.hpp"
#include "update/release_paths.hpp"
#include "update/update_telemetry.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::runtime {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

class AgentService : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CLIENT_PRODUCT_DATA_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("CLIENT_PRODUCT_DATA_DIR"); }

  // The messages of the client log without their prefix: the text after the first space that
  // follows "pid=". A line ending in "pid=42 service main entered" gives "service main entered".
  // With no "pid=" both searches give npos, and npos + 1 wraps to 0, so the whole line is kept. A
  // log that was not written gives an empty list.
  std::vector<std::string> log_lines() const {
    std::ifstream in(dir_.path() / "logs" / "client.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.substr(line.find(' ', line.find("pid=")) + 1));
    return lines;
  }

  platform::testing::TempDir dir_{"vt-service"};
};

// Where the stub client's life ends: Ok stops itself with SIGTERM once running,
// StopWhileAssembling does so during assembly, and the other two return an error from the step
// they name.
enum class Script { Ok, FailAssembly, FailRun, StopWhileAssembling };

// Stands in for the standard client: scripted outcomes, the shutdown signal honoured.
class StubClient final : public ServiceClient {
 public:
  explicit StubClient(Script script) : script_(script) {}
  boost::asio::awaitable<std::expected<void, base::StoppableError>> assemble(ClientConfig,
                                                                            async::WatchReceiver<bool> shutdown) override {
    if (script_ == Script::FailAssembly) co_return std::unexpected(Error("tunnel settings are missing"));
    if (script_ == Script::StopWhileAssembling) {
      // SIGTERM goes to the test process itself, so the service must be handling it by now; its
      // default action would end the whole test run.
      std::raise(SIGTERM);
      // The value is looked at before each wait, so a stop set before this point does not leave
      // the coroutine waiting for a further change. A false from changed() ends the wait as well.
      while (!shutdown.borrow()) {
        const bool alive = co_await shutdown.changed();
        if (!alive) break;
      }
    }
    co_return std::expected<void, base::StoppableError>{};
  }
  boost::asio::awaitable<Result<void>> run(async::WatchReceiver<bool> shutdown) override {
    if (script_ == Script::FailRun) co_return std::unexpected(Error("essential task tunnel ended"));
    if (script_ == Script::Ok) std::raise(SIGTERM);  // the manager's stop, once running
    while (!shutdown.borrow()) {
      const bool alive = co_await shutdown.changed();
      if (!alive) break;
    }
    co_return Result<void>{};
  }

 private:
  Script script_;
};

// What the hooks saw. They write under the mutex; the test reads once the dispatcher has returned.
// An empty fail_report refuses no state.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> reports;
  int repairs = 0;
  std::string fail_report;
};

// Begins with the standard hooks and replaces the manager check, the client, the notifier and the
// start-up repair; what is not replaced, such as load_config, stays standard. The repair is only
// counted here.
ServiceHooks stub_hooks(Script script, std::shared_ptr<Recorder> recorder) {
  auto hooks = ServiceHooks::standard();
  hooks.started_by_manager = [] { return true; };
  hooks.make_client = [script](async::Runtime&, std::stop_token) {
    return std::unique_ptr<ServiceClient>(std::make_unique<StubClient>(script));
  };
  hooks.notify = [recorder](std::string_view state) -> Result<void> {
    std::lock_guard lock(recorder->mutex);
    // A refused state is not recorded, which is why the expected reports of a failing case stop
    // before it.
    if (!recorder->fail_report.empty() && state == recorder->fail_report) {
      return std::unexpected(Error("Connection refused (os error 111)"));
    }
    recorder->reports.emplace_back(state);
    return {};
  };
  hooks.start_startup_repair = [recorder](ClientConfig, paths::ClientPaths) -> Result<void> {
    std::lock_guard lock(recorder->mutex);
    ++recorder->repairs;
    return {};
  };
  return hooks;
}

// Runs the service to its end and returns its exit code. The outcome has two layers, the task's
// own and the dispatcher's Result; a failure in either fails the test and gives -1, which differs
// from the 0 and 1 the tests expect.
int serve(ServiceHooks hooks) {
  async::Runtime runtime;
  auto outcome = runtime.block_on(run_service_dispatcher(runtime, std::move(hooks)));
  runtime.shutdown();
  EXPECT_TRUE(outcome.is_value());
  if (!outcome.is_value()) return -1;
  EXPECT_TRUE(outcome.value().has_value());
  return outcome.value().value_or(-1);
}

// One message of two lines; the second asks the manager for 15 s, given in microseconds.
const std::string kStarting = "STATUS=starting\nEXTEND_TIMEOUT_USEC=15000000";

TEST_F(AgentService, CleanStopReportsAndExitsZero) {
  auto recorder = std::make_shared<Recorder>();
  EXPECT_EQ(serve(stub_hooks(Script::Ok, recorder)), 0);
  EXPECT_EQ(recorder->reports, (std::vector<std::string>{kStarting, "READY=1", "STOPPING=1"}));
  EXPECT_EQ(recorder->repairs, 1);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"service main entered",
                                                   "service starting runtime; client_version=0.1.101 update_enabled=true",
                                                   "service runtime stopped; ok=true"}));
}

TEST_F(AgentService, AStopWhileStartingEndsTheServicePromptly) {
  auto recorder = std::make_shared<Recorder>();
  EXPECT_EQ(serve(stub_hooks(Script::StopWhileAssembling, recorder)), 0);
  // READY=1 is still reported although the stop came during assembly: the start ends as a normal
  // run that stops at once.
  EXPECT_EQ(recorder->reports, (std::vector<std::string>{kStarting, "READY=1", "STOPPING=1"}));
}

TEST_F(AgentService, FailuresAreReportedOnceAndExitOne) {
  struct Case {
    Script script;
    std::string fail_report;
    bool bad_config;
    std::vector<std::string> reports;
    std::string logged;
  };
  // A chain with one cause prints it bare, as in the FailRun row; with two, the causes are
  // numbered 0: and 1:. STOPPING=1 is expected only where READY=1 had been accepted.
  const Case cases[] = {
      {Script::Ok, "", true, {kStarting},
       "service failed: client service runtime failed Caused by: 0: failed to load client service config 1: "
       "CLIENT_UPDATE_CHECK_INTERVAL_MS must be greater than zero"},
      {Script::FailAssembly, "", false, {kStarting},
       "service failed: client service runtime failed Caused by: 0: failed to prepare client service runtime 1: "
       "tunnel settings are missing"},
      {Script::FailRun, "", false, {kStarting, "READY=1", "STOPPING=1"},
       "service failed: client service runtime failed Caused by: essential task tunnel ended"},
      {Script::Ok, "READY=1", false, {kStarting},
       "service failed: client service runtime failed Caused by: 0: failed to report Windows service status 1: "
       "Connection refused (os error 111)"},
      {Script::Ok, kStarting, false, {},
       "service failed: client service runtime failed Caused by: 0: failed to report Windows service status 1: "
       "Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_.path() / "logs");
    auto recorder = std::make_shared<Recorder>();
    recorder->fail_report = c.fail_report;
    auto hooks = stub_hooks(c.script, recorder);
    if (c.bad_config) {
      hooks.load_config = [] {
        return ClientConfig::from_lookup([](std::string_view name) -> std::expected<std::optional<std::string>, platform::EnvNotUnicode> {
          // "0" is a valid number, so it passes parsing and fails the range check; each other name
          // reads as unset and takes its default.
          if (name == "CLIENT_UPDATE_CHECK_INTERVAL_MS") return std::optional<std::string>("0");
          return std::optional<std::string>();
        });
      };
    }
    EXPECT_EQ(serve(std::move(hooks)), 1) << c.logged;
    EXPECT_EQ(recorder->reports, c.reports) << c.logged;
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.logged);
  }
}

TEST_F(AgentService, OutsideTheServiceManagerTheDispatcherFails) {
  auto recorder = std::make_shared<Recorder>();
  auto hooks = stub_hooks(Script::Ok, recorder);
  hooks.started_by_manager = [] { return false; };
  async::Runtime runtime;
  auto outcome = runtime.block_on(run_service_dispatcher(runtime, std::move(hooks)));
  ASSERT_TRUE(outcome.is_value());
  ASSERT_FALSE(outcome.value());
  EXPECT_EQ(outcome.value().error().chain(),
            (std::vector<std::string>{"failed to start Windows service dispatcher",
                                      "not started by the service manager (NOTIFY_SOCKET is not set)"}));
  // The refusal comes before the service's main is entered, so not even its first log line is
  // written.
  EXPECT_TRUE(recorder->reports.empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(AgentService, AnUpdateInProgressForThisVersionIsSettledAtStart) {
  // A record of an update to 0.1.101 left at install_started. The running client is that version,
  // so the start must turn the record into succeeded.
  update::UpdateTelemetryReport report;
  report.attempt_id = base::Uuid::random_v4();
  report.from_version = "0.1.100";
  report.target_version = "0.1.101";
  report.target_release_id = "r-101";
  report.status = update::UpdateTelemetryStatus::install_started;
  report.started_at_unix_seconds = 1;
  report.updated_at_unix_seconds = 1;
  ASSERT_TRUE(update::write_update_telemetry(update::StorePaths{dir_.path()}, report));
  auto recorder = std::make_shared<Recorder>();
  EXPECT_EQ(serve(stub_hooks(Script::Ok, recorder)), 0);
  auto settled = update::load_update_telemetry(dir_.path() / "update-state.json");
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->status, update::UpdateTelemetryStatus::succeeded);
}

// The default client is the real standard client: assembled in a temporary
// system root whose socket directory exists as the unit would make it, then
// run until the manager's stop.
TEST_F(AgentService, TheStandardClientRunsUntilTheManagersStop) {
  const auto root = dir_.path() / "root";
  fs::create_directories(root / "run/vpntolvek");
  fs::permissions(root / "run/vpntolvek", fs::perms(0755));
  fs::create_directories(root / "var/lib");
  ::setenv("VPNTOLVEK_SYSTEM_ROOT", root.c_str(), 1);
  auto recorder = std::make_shared<Recorder>();
  auto hooks = stub_hooks(Script::Ok, recorder);
  hooks.make_client = ServiceHooks::standard().make_client;
  bool socket_bound = false;
  // socket_bound is captured by reference, which holds because it outlives serve(), and serve()
  // shuts the runtime down before it returns. The socket must exist by the time READY=1 is sent,
  // and the stop follows from the same call.
  hooks.notify = [recorder, &socket_bound, socket = root / "run/vpntolvek/VpnTolvek.Desktop.v1"](std::string_view state) -> Result<void> {
    std::lock_guard lock(recorder->mutex);
    recorder->reports.emplace_back(state);
    if (state == "READY=1") {
      socket_bound = fs::exists(socket);
      std::raise(SIGTERM);
    }
    return {};
  };
  // The exit code is kept so that the variable can be unset before the checks; a failed assertion
  // then cannot leave it set for later tests.
  const int code = serve(std::move(hooks));
  ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(recorder->reports, (std::vector<std::string>{kStarting, "READY=1", "STOPPING=1"}));
  EXPECT_TRUE(socket_bound);
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "auth_diagnostic category=startup_credential_missing"), lines.end());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "service runtime stopped; ok=true");
}

// The real client's assembly held on the endpoint key's lock, which another
// process keeps: the stop that arrives meanwhile ends the start at once and
// cleanly (no 10 s wait, no failure report), the lock still held.
TEST_F(AgentService, AStopWhileTheEndpointKeyIsLockedEndsTheStartCleanly) {
  const auto root = dir_.path() / "root";
  fs::create_directories(root / "run/vpntolvek");
  fs::permissions(root / "run/vpntolvek", fs::perms(0755));
  fs::create_directories(root / "var/lib");
  ASSERT_TRUE(platform::Registry(root).create_key(credentials::kDefaultRegistryKey).has_value());
  const auto key_dir = root / "etc/vpntolvek/registry/HKLM/software/vpntolvek/windowsclient";
  // Lives to the end of the test, so the lock outlasts serve() and the last check can find it
  // held.
  platform::testing::HeldLock holder(key_dir);
  ASSERT_TRUE(holder.held());
  ::setenv("VPNTOLVEK_SYSTEM_ROOT", root.c_str(), 1);
  auto recorder = std::make_shared<Recorder>();
  auto hooks = stub_hooks(Script::Ok, recorder);
  hooks.make_client = ServiceHooks::standard().make_client;
  hooks.notify = [recorder](std::string_view state) -> Result<void> {
    std::lock_guard lock(recorder->mutex);
    recorder->reports.emplace_back(state);
    // The manager's stop while the service is still starting.
    if (state.starts_with("STATUS=starting")) std::raise(SIGTERM);
    return {};
  };
  const int code = serve(std::move(hooks));
  ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(recorder->reports, (std::vector<std::string>{kStarting, "READY=1", "STOPPING=1"}));
  // No startup_credential_missing line here, unlike the full start in the test above: this start
  // ended while waiting on the lock.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"service main entered",
                                                   "service starting runtime; client_version=0.1.101 update_enabled=true",
                                                   "service runtime stopped; ok=true"}));
  // Nothing was read or written under the lock, which is still the holder's.
  EXPECT_FALSE(fs::exists(key_dir / "endpointid.v"));
  EXPECT_TRUE(platform::testing::lock_is_held(key_dir));
}

// The start-up repair thread's body, on an installed release whose signed
// bundle is stored: the files come back from the bundle first, then the
// product registration is rewritten, and neither failure keeps the other
// from running; each outcome is one client log line.
class StartupRepair : public update::testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    make_active("1.3.0");
  }

  // The bundle of release 1.3.0 (its manifest naming `version`), stored, with
  // its files installed intact.
  void store_bundle(std::string_view version) {
    const std::vector<public_release::testing::BundleEntry> entries{{"bin/tool", "tool\n"},
                                                                    {"share/data.txt", "data\n"}};
    std::string contents;
    for (const auto& e : entries) {
      // The bundle body is the files' contents joined in the order of the entries, here
      // "tool\ndata\n".
      contents += e.content;
      spit(release() / e.path, e.content);
    }
    // The bundle is stored as 1.3.0 whatever `version` says; only the manifest inside it takes
    // that value, so "1.3.1" gives a bundle that contradicts the release it is stored for.
    add_bundle_download("1.3.0", "1.3.0",
                        public_release::testing::bundle_bytes(
                            public_release::testing::bundle_manifest_json(entries, "bin/tool", "1.3.0", version),
                            contents));
  }

  // Runs the thread's body here; the registration repair fails with
  // `registration_error` when given.
  void run(const std::string& registration_error) {
    // Starts from the defaults, then swaps in the fixture's public key so that signatures made by
    // the fixture verify.
    auto config = ClientConfig::from_lookup([](std::string_view) {
                    return std::expected<std::optional<std::string>, platform::EnvNotUnicode>(std::nullopt);
                  }).value();
    config.update_public_key_b64 = key_.public_key_b64();
    config.update_channel = "stable";
    ServiceHooks hooks;
    hooks.clock = &clock_;
    hooks.repair_registration = [this, registration_error](const paths::ClientPaths& at) -> Result<void> {
      // The files are back before the registration is rewritten.
      registration_saw_ = slurp(release() / "share/data.txt");
      EXPECT_EQ(at.data_dir, paths_.root);
      if (!registration_error.empty()) return std::unexpected(Error(registration_error));
      return {};
    };
    run_desktop_startup_repair(std::move(config), paths::ClientPaths{paths_.root}, hooks);
  }

  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(paths_.root / "logs/client.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ', line.find("pid=")) + 1));
    return out;
  }

  fs::path release() const { return paths_.releases() / "1.3.0"; }

  update::testing::FakeClock clock_{1'800'000'000};
  // What share/data.txt held when the registration repair ran; an empty optional means that it did
  // not run.
  std::optional<std::string> registration_saw_;
};

TEST_F(StartupRepair, FilesFromTheBundleThenTheRegistrationEachOutcomeLoggedOnce) {
  struct Case {
    std::string name;
    std::string bundle_version;
    bool damage;
    std::string registration_error;
    std::vector<std::string> log;  // "{release}": the release folder
  };
  // Intact files and a registration that succeeds log nothing, so the first row expects an empty
  // log.
  const Case cases[] = {
      {"nothing to restore", "1.3.0", false, "", {}},
      {"a damaged file", "1.3.0", true, "", {"active release artifacts repaired: {release}/share/data.txt"}},
      {"a bundle of another version", "1.3.1", true, "",
       {"active release artifact repair failed: update bundle manifest does not match signed update manifest"}},
      {"a registration that fails", "1.3.0", false, "failed to write uninstall entry",
       {"product registration repair failed: failed to write uninstall entry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the log, the stored bundle and the registration mark are
    // cleared first; store_bundle() then writes the files intact again.
    fs::remove_all(paths_.root / "logs");
    fs::remove_all(paths_.downloads() / "1.3.0");
    registration_saw_.reset();
    store_bundle(c.bundle_version);
    // Done after store_bundle(), which would undo it. "DATA\n" is as long as "data\n", so the size
    // alone does not give the damage away.
    if (c.damage) spit(release() / "share/data.txt", "DATA\n");
    run(c.registration_error);
    std::vector<std::string> expected;
    for (auto line : c.log) {
      if (const auto at = line.find("{release}"); at != std::string::npos) line.replace(at, 9, release().string());
      expected.push_back(line);
    }
    EXPECT_EQ(log_messages(), expected);
    // The registration repair ran in every case, after the files.
    ASSERT_TRUE(registration_saw_.has_value());
    // The condition groups as (version matches || not damaged): only the damaged file with the
    // 1.3.1 bundle keeps "DATA\n", as that bundle is refused and nothing is restored.
    EXPECT_EQ(*registration_saw_, c.bundle_version == "1.3.0" || !c.damage ? "data\n" : "DATA\n");
  }
}

}  // namespace
}  // namespace vpntolvek::runtime
