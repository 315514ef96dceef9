// One update cycle on this machine: an installed release, the fake service
// manager, a release server in memory serving signed manifests and a bundle
// whose entrypoint is the fake installer, run as a real process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../install/service_fixture.hpp"
#include "../update/fake_fetcher.hpp"
#include "../update/release_fixture.hpp"
#include "update/update_lock.hpp"
#include "update/update_telemetry.hpp"
#include "updater/update_cycle.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/sha256.hpp"

namespace vpntolvek::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using update::testing::PayloadSpec;

constexpr const char* kManifestUrl = "https://releases.example/stable/manifest.json";
constexpr const char* kBundleUrl = "https://releases.example/stable/1.2.0/bundle.bin";

base::Uuid endpoint() { return *base::parse_uuid("123e4567-e89b-42d3-a456-426614174000"); }

// The installer the apply step started, waited for as it ends: the first
// poll of the supervision sees its end, so no poll depends on how fast the
// real process runs.
class AwaitedInstaller final : public InstallerProcess {
 public:
  explicit AwaitedInstaller(platform::ChildProcess child) : child_(std::move(child)) {}
  platform::OsResult<std::optional<platform::ExitStatus>> try_wait() override { return child_.wait_for(30s); }
  void kill_and_reap() override {
    (void)child_.kill();
    (void)child_.wait_for(5s);
  }

 private:
  platform::ChildProcess child_;
};

std::string describe(const base::Result<UpdateCycleOutcome>& outcome) {
  if (!outcome) return "error: " + outcome.error().message();
  if (const auto* o = std::get_if<cycle_outcome::UpToDate>(&*outcome)) {
    return fmt::format("up to date {} {}", o->release_id, o->version);
  }
  if (const auto* o = std::get_if<cycle_outcome::DeferredByRollout>(&*outcome)) {
    return fmt::format("deferred {} {}", o->release_id, o->version);
  }
  const auto& o = std::get<cycle_outcome::Applied>(*outcome);
  return fmt::format("applied {} {}", o.release_id, o.version);
}

class UpdateCycle : public update::testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    ::setenv("VT_FAKE_INSTALLER_RECORD", record_.c_str(), 1);
    ::setenv("VT_FAKE_INSTALLER_MODE", "exit0", 1);
    settings_.manifest_url = kManifestUrl;
    // Installed: release "1.1.0", whose record names no version (the
    // running build's 1.1.0 stands in).
    make_active("1.1.0");
    context_.settings = settings_;
    context_.paths = paths_;
    context_.services = services_.manager;
    context_.fetcher = &fetcher_;
    context_.clock = &clock_;
    context_.apply.clock = &clock_;
    context_.apply.detach_options = [this] {
      return platform::DetachOptions{temp_ / "no-service-manager", temp_ / "systemd-run", "vpntolvek-install-test"};
    };
    context_.adopt = [](platform::ChildProcess child) { return std::make_unique<AwaitedInstaller>(std::move(child)); };
  }
  void TearDown() override {
    ::unsetenv("VT_FAKE_INSTALLER_RECORD");
    ::unsetenv("VT_FAKE_INSTALLER_MODE");
  }

  // The signed manifest of `spec`, with `extra` keys of the payload.
  void serve_manifest(const PayloadSpec& spec, std::string_view extra = {}) {
    auto payload = update::testing::payload_json(spec);
    payload.insert(payload.size() - 1, extra);
    fetcher_.routes[kManifestUrl] = {.body = public_release::testing::signed_envelope(key_, payload)};
  }
  // Release 1.2.0 with its bundle on the server.
  PayloadSpec newer_with_bundle() {
    const auto bundle = installer_bundle("1.2.0", "1.2.0");
    fetcher_.routes[kBundleUrl] = {.body = bundle};
    return {"1.2.0", "1.2.0",
            update::testing::artifact_json("bundle.bin", base::sha256_hex(bundle), bundle.size(), kBundleUrl)};
  }

  base::Result<UpdateCycleOutcome> run_cycle() {
    auto [tx, rx] = async::Watch<bool>::create(false);
    auto ended = runtime_.block_on(run_update_cycle(endpoint(), context_, std::move(rx)));
    if (!ended.is_value()) {
      ADD_FAILURE() << "the cycle did not end with a value";
      return std::unexpected(base::Error("cycle did not end"));
    }
    return std::move(ended.value());
  }

  std::optional<update::UpdateTelemetryReport> telemetry() const {
    if (!fs::exists(paths_.update_state())) return std::nullopt;
    auto report = update::load_update_telemetry(paths_.update_state());
    if (!report) return std::nullopt;
    return *report;
  }

  fs::path record_ = temp_ / "installer.record";
  install::testing::FakeServiceManager services_;
  update::testing::FakeFetcher fetcher_;
  async::ManualClock clock_;
  CycleContext context_;
  async::Runtime runtime_;
};

// Each way a cycle can end short of an applied release, with what it leaves
// behind: the requests it made, the update telemetry and `update.lock`.
TEST_F(UpdateCycle, EndsAndWhatEachEndLeaves) {
  using Status = update::UpdateTelemetryStatus;
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string outcome;  // "{lock}": the lock's path
    bool bundle_requested;
    std::optional<Status> status;  // of update-state.json; none: no file
    std::optional<std::string> failure;  // "phase code"
    std::optional<std::string> lock_target;  // of `update.lock`; none: no lock
    bool installer_ran;
  };
  const Case cases[] = {
      {"the installed release", [this] { serve_manifest({"1.1.0", "1.1.0", std::nullopt}); },
       "up to date 1.1.0 1.1.0", false, std::nullopt, std::nullopt, std::nullopt, false},
      {"an older release", [this] { serve_manifest({"1.0.9", "1.0.9", std::nullopt}); },
       "up to date 1.0.9 1.0.9", false, std::nullopt, std::nullopt, std::nullopt, false},
      {"a rollout this endpoint is not part of",
       [this] {
         serve_manifest(newer_with_bundle(), R"(,"rollout":{"enabled":false,"percentage":100})");
       },
       "deferred 1.2.0 1.2.0", false, std::nullopt, std::nullopt, std::nullopt, false},
      {"a newer release without a bundle", [this] { serve_manifest({"1.2.0", "1.2.0", std::nullopt}); },
       "error: public-client update manifest must include a bundle", false, Status::failed,
       "download download_failed", std::nullopt, false},
      {"update.lock held by another process",
       [this] {
         serve_manifest(newer_with_bundle());
         ASSERT_TRUE(update::acquire_update_lock(paths_.update_lock(),
                                                 {.schema_version = 1,
                                                  .target_release_id = "other",
                                                  .previous_release_id = "1.1.0",
                                                  .created_at_unix_seconds = update::unix_seconds_now(clock_)},
                                                 clock_));
       },
       "error: failed to acquire update lock {lock}", true, Status::failed, "apply apply_failed", "other", false},
      // The installer ended well but installed nothing: the records still
      // name the old release. The attempt stays open and the lock stays
      // (it ages out), for the next cycle to start from scratch.
      {"an installer that left the old release active", [this] { serve_manifest(newer_with_bundle()); },
       "error: active release after update is 1.1.0, expected 1.2.0", true, Status::handoff_started, std::nullopt,
       "1.2.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(paths_.update_state());
    fs::remove(paths_.update_lock());
    fs::remove(record_);
    fs::remove_all(paths_.downloads());
    fetcher_.routes.clear();
    fetcher_.requests.clear();
    c.prepare();
    if (HasFatalFailure()) return;

    auto expected = c.outcome;
    if (const auto at = expected.find("{lock}"); at != std::string::npos) {
      expected.replace(at, 6, paths_.update_lock().string());
    }
    EXPECT_EQ(describe(run_cycle()), expected);
    std::vector<std::string> requests{kManifestUrl};
    if (c.bundle_requested) requests.emplace_back(kBundleUrl);
    EXPECT_EQ(fetcher_.requests, requests);
    const auto report = telemetry();
    ASSERT_EQ(report.has_value(), c.status.has_value());
    if (report) {
      EXPECT_EQ(report->status, *c.status);
      EXPECT_EQ(report->target_release_id, "1.2.0");
      EXPECT_EQ(report->from_version, "1.1.0");
      const auto failure = report->failure_phase ? *report->failure_phase + " " + report->failure_code.value_or("")
                                                 : std::optional<std::string>{};
      EXPECT_EQ(failure, c.failure);
    }
    std::optional<std::string> lock_target;
    if (fs::exists(paths_.update_lock())) {
      auto lock = update::parse_update_lock(paths_.update_lock());
      ASSERT_TRUE(lock) << lock.error().message();
      lock_target = lock->target_release_id;
    }
    EXPECT_EQ(lock_target, c.lock_target);
    EXPECT_EQ(fs::exists(record_), c.installer_ran);
  }
  // Every cycle kept the client service alive before it asked for the manifest.
  EXPECT_EQ(install::service_state_code(
                *install::query_windows_service_state(services_.manager, install::kClientService)),
            "running");
}

}  // namespace
}  // namespace vpntolvek::updater
