/*
 * Tests the updater's decisions and its long-running loops without real time, network or
 * installer. Rollout and backoff are checked as plain functions against fixed numbers. The engine
 * and the installer supervision run as tasks on a runtime while the test thread drives a manual
 * clock: it waits until the task sleeps, reads or advances the time, and finally joins the task
 * through finish. Scripted cycles and a fake installer supply the outcomes, and files in a
 * temporary directory show what was recorded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>

#include "credentials/endpoint_identity.hpp"
#include "update/release_paths.hpp"
#include "update/update_telemetry.hpp"
#include "updater/rollout.hpp"
#include "updater/update_cycle.hpp"
#include "updater/update_engine.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/sha256.hpp"
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::updater {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// A fixed identifier, so the bucket numbers below can be written as constants.
base::Uuid example_id() { return *base::parse_uuid("123e4567-e89b-42d3-a456-426614174000"); }

// Reads the first eight digest bytes as a big-endian number and reduces it to 0 to 99. For
// example, 00 00 00 00 00 00 01 2c is 300, which gives bucket 0.
std::uint32_t bucket_of(const std::vector<std::uint8_t>& bytes) {
  const auto d = base::sha256_digest(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  return static_cast<std::uint32_t>(v % 100);
}

TEST(Rollout, BucketHashesTheIdentifierBytesThenTheReleaseId) {
  EXPECT_EQ(rollout_bucket(example_id(), "release-1"), 81u);
  // The layouts it must not use give other buckets.
  const auto id = example_id().bytes;
  const std::string release = "release-1";
  std::vector<std::uint8_t> swapped(release.begin(), release.end());
  swapped.insert(swapped.end(), id.begin(), id.end());
  EXPECT_EQ(bucket_of(swapped), 30u);
  // The GUID memory layout reverses the bytes of the first three fields: 123e4567 becomes 67 45 3e
  // 12, e89b becomes 9b e8 and 42d3 becomes d3 42. The last eight bytes keep their order.
  std::vector<std::uint8_t> guid{id[3], id[2], id[1], id[0], id[5], id[4], id[7], id[6]};
  guid.insert(guid.end(), id.begin() + 8, id.end());
  guid.insert(guid.end(), release.begin(), release.end());
  EXPECT_EQ(bucket_of(guid), 24u);
  // Here the 36 characters of the text form are hashed instead of the 16 identifier bytes.
  const std::string text = "123e4567-e89b-42d3-a456-426614174000release-1";
  EXPECT_EQ(bucket_of(std::vector<std::uint8_t>(text.begin(), text.end())), 20u);
}

TEST(Rollout, Eligibility) {
  struct Case {
    std::optional<public_release::UpdateRollout> rollout;
    std::optional<std::string> minimum;
    std::string current;
    bool eligible;
  };
  using R = public_release::UpdateRollout;
  // The identifier falls in bucket 81 for release-1, so 81 percent refuses it and 82 admits it:
  // the bucket must be below the percentage. A current version below the minimum is eligible even
  // when the rollout is off or at 0, but one equal to or above the minimum gets no such pass.
  // Build metadata counts in that comparison and is compared as a number, so 1.0.0+2 is below
  // 1.0.0+10, where plain text order would put it above.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "0.1.0", true},
      {R{false, 100}, std::nullopt, "0.1.0", false},
      {R{false, 100}, "1.2.0", "1.2.0-beta.1", true},
      {R{true, 0}, std::nullopt, "0.1.0", false},
      {R{true, 100}, std::nullopt, "0.1.0", true},
      {R{true, 81}, std::nullopt, "0.1.0", false},
      {R{true, 82}, std::nullopt, "0.1.0", true},
      {R{true, 0}, "1.2.0", "1.2.0", false},
      {R{true, 0}, "1.2.0-beta.1", "1.2.0", false},
      {R{true, 0}, "1.0.0+10", "1.0.0+2", true},
      {R{true, 0}, "1.0.0+1", "1.0.0", true},
      {R{true, 100}, std::nullopt, "not a version", true},
  };
  for (const auto& c : cases) {
    public_release::UpdateManifestPayload payload;
    // The bucket depends on this id as well, so another value would move the 81 and 82 limits in
    // the table.
    payload.release_id = "release-1";
    payload.rollout = c.rollout;
    payload.min_supported_version = c.minimum;
    auto eligible = decide_rollout_eligibility(payload, example_id(), c.current);
    ASSERT_TRUE(eligible) << c.current;
    EXPECT_EQ(*eligible, c.eligible) << c.current << " " << c.minimum.value_or("-");
  }
  // With a minimum set, the current version has to be parsed, so "x" is an error. The table's last
  // row has no minimum and accepts an unreadable version.
  public_release::UpdateManifestPayload payload;
  payload.min_supported_version = "1.0.0";
  auto bad = decide_rollout_eligibility(payload, example_id(), "x");
  ASSERT_FALSE(bad);
  // rfind from position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(bad.error().message().rfind("invalid current version: ", 0), 0u);
}

// Names that are not in the map read as unset, so a test states only the settings it changes and
// the rest keep their defaults.
runtime::ClientConfig config_with(std::map<std::string, std::string> values) {
  auto config = runtime::ClientConfig::from_lookup(
      [values](std::string_view name) -> std::expected<std::optional<std::string>, platform::EnvNotUnicode> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
      });
  EXPECT_TRUE(config) << (config ? "" : config.error().message());
  return *config;
}

TEST(UpdateEngine, BackoffDoublesToItsCapAndNeverWraps) {
  const auto config = config_with({});
  // The first wait is the minimum and each further failure doubles it: 60000 times 16 would be
  // 960000, so the fifth entry is already held at the cap of 900000.
  const std::int64_t expected[] = {60000, 120000, 240000, 480000, 900000, 900000};
  for (std::uint32_t n = 0; n < 6; ++n) EXPECT_EQ(update_failure_backoff(config, n).count(), expected[n]);
  // The largest 32-bit count must still give the cap; doubling or shifting that many times in 64
  // bits would overflow.
  EXPECT_EQ(update_failure_backoff(config, 4294967295u).count(), 900000);
  // With the minimum already at the largest 64-bit value, even one doubling would overflow, yet
  // the result must stay at the cap.
  const auto huge = config_with({{"CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS", "9223372036854775807"},
                                 {"CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS", "9223372036854775807"}});
  EXPECT_EQ(update_failure_backoff(huge, 40).count(), 9223372036854775807);
}

TEST(UpdateEngine, InitialDelayStaysInsideTheJitterRange) {
  async::ManualClock clock;
  const auto defaults = config_with({});
  for (int i = 0; i < 50; ++i) {
    // Moves the time between draws so that 50 different clock readings are tried, not one reading
    // 50 times.
    clock.advance(std::chrono::nanoseconds(123456789));
    const auto d = initial_update_delay(defaults, clock).count();
    EXPECT_GE(d, 60000);
    EXPECT_LE(d, 180000);
  }
  // Equal limits leave a range of one value, which must come back exactly.
  const auto fixed = config_with({{"CLIENT_UPDATE_INITIAL_JITTER_MIN_MS", "5000"},
                                  {"CLIENT_UPDATE_INITIAL_JITTER_MAX_MS", "5000"}});
  EXPECT_EQ(initial_update_delay(fixed, clock).count(), 5000);
}

// A scripted cycle: each run takes the next outcome.
struct ScriptedCycles {
  std::mutex mutex;
  std::deque<Result<UpdateCycleOutcome>> outcomes;
  int runs = 0;
};

boost::asio::awaitable<Result<UpdateCycleOutcome>> scripted_cycle(std::shared_ptr<ScriptedCycles> script) {
  // Holding the lock for the whole body works because nothing is awaited under it; after a
  // co_await the coroutine could resume on another thread, which must not unlock this mutex.
  std::lock_guard lock(script->mutex);
  ++script->runs;
  auto next = std::move(script->outcomes.front());
  script->outcomes.pop_front();
  co_return next;
}

// Waits for a spawned task and gives its value (the test fails if it was
// cancelled or panicked).
template <class T>
T finish(async::Runtime& runtime, async::JoinHandle<T>& handle) {
  // Two layers can fail: block_on itself, and the joined task inside its value.
  auto joined = runtime.block_on(handle.join());
  if (!joined.is_value() || !joined.value().is_value()) {
    ADD_FAILURE() << "the task did not end with a value";
    // There is no T to return at this point, so the whole test program ends after the failure is
    // recorded.
    std::abort();
  }
  return std::move(joined.value().value());
}

class EngineRig : public ::testing::Test {
 protected:
  EngineRig() {
    env_.clock = &clock_;
    env_.paths = update::StorePaths{dir_.path()};
    env_.load_endpoint_id = [](std::stop_token) { return Result<base::Uuid>(example_id()); };
    // The lambda captures its own shared_ptr, so the script stays alive for as long as any copy of
    // the environment does.
    auto script = script_;
    env_.run_cycle = [script](base::Uuid, async::WatchReceiver<bool>) { return scripted_cycle(script); };
    env_.print = [](std::string_view) {};
  }

  // The wait the engine sleeps now, from the clock's current time.
  std::chrono::milliseconds next_wait() {
    // The engine runs on another thread, so the deadline exists only once it sleeps. Reading it
    // earlier could dereference an empty value.
    EXPECT_TRUE(clock_.wait_for_sleepers(1));
    return std::chrono::duration_cast<std::chrono::milliseconds>(*clock_.next_deadline() - clock_.steady_now());
  }

  platform::testing::TempDir dir_{"vt-engine"};
  async::ManualClock clock_;
  std::shared_ptr<ScriptedCycles> script_ = std::make_shared<ScriptedCycles>();
  EngineEnvironment env_;
  // Declared last so that it is destroyed first, while the clock, script and environment used by
  // its tasks still exist.
  async::Runtime runtime_;
};

TEST_F(EngineRig, WaitsBackOffAfterFailuresAndResetAfterASuccess) {
  for (int i = 0; i < 6; ++i) script_->outcomes.emplace_back(std::unexpected(Error("manifest unreachable")));
  script_->outcomes.emplace_back(UpdateCycleOutcome(cycle_outcome::UpToDate{"r1", "0.1.101"}));
  script_->outcomes.emplace_back(std::unexpected(Error("manifest unreachable")));
  script_->outcomes.emplace_back(UpdateCycleOutcome(cycle_outcome::Applied{"r2", "0.1.102"}));
  auto config = config_with({{"CLIENT_UPDATE_INITIAL_JITTER_MIN_MS", "0"}, {"CLIENT_UPDATE_INITIAL_JITTER_MAX_MS", "0"}});
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto handle = runtime_.spawn(run_update_engine(config, std::move(rx), env_));
  // Six failures give the first six waits, the success gives the regular hour, and the failure
  // after it starts again at 60000. The ninth outcome, an applied release, ends the engine without
  // a wait, so nine runs have eight waits between them.
  const std::int64_t waits[] = {60000, 120000, 240000, 480000, 900000, 900000, 3600000, 60000};
  for (const auto w : waits) {
    EXPECT_EQ(next_wait().count(), w);
    clock_.advance(std::chrono::milliseconds(w));
  }
  auto result = finish(runtime_, handle);
  ASSERT_FALSE(result);
  // The error is a variant: a needed restart is its own alternative, apart from an ordinary Error.
  const auto* restart = std::get_if<UpdaterRestartRequired>(&result.error());
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->message(), "updater service restart requested after applying release r2 (0.1.102)");
  EXPECT_EQ(script_->runs, 9);
}

TEST_F(EngineRig, AStopDuringTheInitialDelayRunsNoCycle) {
  auto config = config_with({});
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto handle = runtime_.spawn(run_update_engine(config, std::move(rx), env_));
  // Waiting for the sleeper first makes sure the stop arrives during the delay. The clock is never
  // advanced, so only the stop can end the engine.
  EXPECT_GE(next_wait().count(), 60000);
  tx.send(true);
  EXPECT_TRUE(finish(runtime_, handle));
  EXPECT_EQ(script_->runs, 0);
}

// The endpoint id is loaded with the service's stop request: another
// process holding the key's lock keeps the engine only until the stop, which
// ends it like any stop; a load that fails otherwise stays a failure.
TEST_F(EngineRig, AStopWhileTheEndpointKeyIsLockedEndsTheEngineCleanly) {
  const platform::Registry registry(dir_.path() / "root");
  ASSERT_TRUE(registry.create_key(credentials::kDefaultRegistryKey).has_value());
  // Held for the whole test, so the first case cannot end by getting the key.
  platform::testing::HeldLock holder(registry.hive_path(platform::RegistryView::Native64) /
                                     "software/vpntolvek/windowsclient");
  ASSERT_TRUE(holder.held());
  struct Case {
    const char* name;
    std::string key;
    bool ends_cleanly;
  };
  const Case cases[] = {{"held key, stop requested", std::string(credentials::kDefaultRegistryKey), true},
                        {"key that cannot be named", "SOFTWARE\\..\\Escape", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // The stop is requested before the engine starts, so no timing is involved. The second case
    // shows that a pending stop does not hide a real load error.
    stop.request_stop();
    env_.stop = stop.get_token();
    env_.load_endpoint_id = [registry, key = c.key](std::stop_token token) {
      return credentials::load_or_create_endpoint_id(registry, key, std::move(token));
    };
    // Nothing is sent on this watch; the clean end comes through the stop token alone.
    auto [tx, rx] = async::Watch<bool>::create(false);
    auto handle = runtime_.spawn(run_update_engine(config_with({}), std::move(rx), env_));
    auto result = finish(runtime_, handle);
    EXPECT_EQ(result.has_value(), c.ends_cleanly);
    if (!c.ends_cleanly) {
      ASSERT_FALSE(result);
      EXPECT_EQ(std::get<Error>(result.error()).message(), "failed to load endpoint id for update rollout");
    }
    EXPECT_EQ(script_->runs, 0);
  }
  // The lock is still held, which proves that the engine did not end because the key became free.
  EXPECT_TRUE(platform::testing::lock_is_held(registry.hive_path(platform::RegistryView::Native64) /
                                              "software/vpntolvek/windowsclient"));
}

TEST_F(EngineRig, DisabledUpdatesIdleUntilStopped) {
  auto config = config_with({{"CLIENT_UPDATE_ENABLED", "false"}});
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto handle = runtime_.spawn(run_update_engine(config, std::move(rx), env_));
  // Even when disabled the engine sleeps an hour at a time. The second identical wait shows that
  // it goes back to sleep instead of ending or running a cycle.
  EXPECT_EQ(next_wait().count(), 3600000);
  clock_.advance(std::chrono::hours(1));
  EXPECT_EQ(next_wait().count(), 3600000);
  tx.send(true);
  EXPECT_TRUE(finish(runtime_, handle));
  EXPECT_EQ(script_->runs, 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "update-state.json"));
}

// The installer as a script: how many polls it runs, then how it ends.
class FakeInstaller final : public InstallerProcess {
 public:
  FakeInstaller(int polls_running, std::optional<platform::ExitStatus> end) : left_(polls_running), end_(end) {}
  platform::OsResult<std::optional<platform::ExitStatus>> try_wait() override {
    ++polls;
    if (killed) return std::optional<platform::ExitStatus>(platform::ExitStatus{true, 9});
    // Without an end the counter may fall below zero; the second condition alone then keeps the
    // installer running.
    if (left_ > 0 || !end_) {
      --left_;
      return std::optional<platform::ExitStatus>{};
    }
    return end_;
  }
  void kill_and_reap() override { killed = true; }
  // These two are atomic because the test thread reads them while the supervising task may run on
  // another; left_ changes only inside try_wait.
  std::atomic<int> polls{0};
  std::atomic<bool> killed{false};

 private:
  int left_;
  std::optional<platform::ExitStatus> end_;
};

class Supervision : public EngineRig {
 protected:
  // Leaves the store as it is just after a handoff: a report with status handoff_started and an
  // update lock file. The tests then check which of the two the supervision changes.
  void SetUp() override {
    update::UpdateTelemetryReport report;
    report.attempt_id = base::Uuid::random_v4();
    report.from_version = "0.1.101";
    report.target_version = "0.1.102";
    report.target_release_id = "r2";
    report.status = update::UpdateTelemetryStatus::handoff_started;
    ASSERT_TRUE(update::write_update_telemetry(env_.paths, report));
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // supervision starts.
    std::ofstream(env_.paths.update_lock()) << "{}";
  }
  // Reads the file again on each call, so it shows what the supervision wrote to disk.
  update::UpdateTelemetryReport telemetry() { return *update::load_update_telemetry(env_.paths.update_state()); }
};

TEST_F(Supervision, AFailedInstallerIsRecordedAndTheLockRemoved) {
  // Two polls find it running and the third finds the exit code, with a 500 ms wait after each of
  // the first two. The installer is passed by reference, so it must live until finish has joined
  // the task.
  FakeInstaller installer(2, platform::ExitStatus{false, 1});
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto handle = runtime_.spawn(supervise_installer(installer, env_.paths, clock_, std::move(rx)));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(next_wait().count(), 500);
    clock_.advance(std::chrono::milliseconds(500));
  }
  auto ended = finish(runtime_, handle);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "bundled update installer exited before success: exit code: 1");
  EXPECT_EQ(telemetry().failure_code, "handoff_process_failed");
  EXPECT_EQ(telemetry().failure_phase, "handoff");
  EXPECT_FALSE(fs::exists(env_.paths.update_lock()));
}

TEST_F(Supervision, AnInstallerPastThreeHundredSecondsIsKilled) {
  FakeInstaller installer(0, std::nullopt);
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto handle = runtime_.spawn(supervise_installer(installer, env_.paths, clock_, std::move(rx)));
  for (int i = 0; i < 600; ++i) {
    // ASSERT stops at the first missing sleeper, where EXPECT could wait for a timeout in each of
    // the 600 rounds.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(std::chrono::milliseconds(500));
  }
  auto ended = finish(runtime_, handle);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "bundled update installer timed out after 300 seconds");
  EXPECT_TRUE(installer.killed);
  // 300 seconds are 600 waits of 500 ms, and one poll comes before the first wait, so 601 in all.
  EXPECT_EQ(installer.polls, 601);
  EXPECT_EQ(telemetry().failure_code, "handoff_timeout");
  EXPECT_FALSE(fs::exists(env_.paths.update_lock()));
}

TEST_F(Supervision, AStopLetsTheInstallerFinishAlone) {
  FakeInstaller installer(0, std::nullopt);
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto handle = runtime_.spawn(supervise_installer(installer, env_.paths, clock_, std::move(rx)));
  // Makes sure the stop arrives while the supervision waits between polls.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  tx.send(true);
  auto ended = finish(runtime_, handle);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, SupervisionEnd::LetGoAtShutdown);
  // Letting go changes nothing: the installer is not killed, the lock file stays and the report
  // keeps its handoff status, unlike after a failure or timeout.
  EXPECT_FALSE(installer.killed);
  EXPECT_TRUE(fs::exists(env_.paths.update_lock()));
  EXPECT_EQ(telemetry().status, update::UpdateTelemetryStatus::handoff_started);
}

TEST_F(Supervision, ASuccessfulInstallerEndsTheWatch) {
  // The first poll finds it running; the one after the 500 ms wait finds exit code 0.
  FakeInstaller installer(1, platform::ExitStatus{false, 0});
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto handle = runtime_.spawn(supervise_installer(installer, env_.paths, clock_, std::move(rx)));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::milliseconds(500));
  auto ended = finish(runtime_, handle);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, SupervisionEnd::InstallerSucceeded);
}

}  // namespace
}  // namespace vpntolvek::updater
