/*
 * Drives applying and rolling back downloaded updates on real files, with a fake installer that
 * writes down how it was started. The tests stock the downloads folder through the release
 * fixture, call the update functions with environment_, and then compare the result with what is
 * left on disk: staging folder, update lock, telemetry, log and installer record. A record proves
 * that an installer ran, so refusals are checked by its absence. After a successful launch the
 * lock file stays in place.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "release_fixture.hpp"
#include "update/update_apply.hpp"
#include "update/update_lock.hpp"
#include "update/update_telemetry.hpp"
#include "vpntolvek/json/reader.hpp"

namespace vpntolvek::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PayloadSpec;

// Connects environment_ to the fake clock and tells the installer through environment variables
// where to write its record and how to behave. Those variables belong to the whole test process,
// so TearDown unsets them before another test can inherit them.
class UpdateApply : public testing::ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    record_ = temp_ / "installer.record";
    ::setenv("VT_FAKE_INSTALLER_RECORD", record_.c_str(), 1);
    ::setenv("VT_FAKE_INSTALLER_MODE", "exit0", 1);
    environment_.clock = &clock_;
    // Runs when the update code calls it, not here, and reads temp_ through this, so environment_
    // must not outlive the fixture.
    environment_.detach_options = [this] {
      return platform::DetachOptions{temp_ / "no-service-manager", temp_ / "systemd-run", "vpntolvek-install-test"};
    };
  }
  void TearDown() override {
    ::unsetenv("VT_FAKE_INSTALLER_RECORD");
    ::unsetenv("VT_FAKE_INSTALLER_MODE");
  }

  // The installer's record, once it has written it.
  std::string wait_for_record() {
    // Polls at most 1000 times 10 ms, so about 10 seconds. On timeout slurp finds no file and
    // returns an empty string, which makes the caller's text checks fail instead of hanging the
    // test.
    for (int i = 0; i < 1000 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
    return slurp(record_);
  }

  // Stores an attempt in the downloaded state, so that a later handoff_started can only come from
  // the apply step. A failed ASSERT here leaves this helper only; the calling test goes on.
  void write_attempt() {
    UpdateTelemetryReport report;
    report.attempt_id = base::Uuid::random_v4();
    report.from_version = "1.1.0";
    report.target_version = "1.3.0";
    report.target_release_id = "1.3.0";
    report.status = UpdateTelemetryStatus::downloaded;
    report.started_at_unix_seconds = 1'700'000'000;
    report.updated_at_unix_seconds = 1'700'000'000;
    ASSERT_TRUE(write_update_telemetry(paths_, report));
  }

  fs::path record_;
  testing::FakeClock clock_{1'800'000'000};
  ApplyEnvironment environment_;
};

TEST_F(UpdateApply, NewestDownloadIsStagedAndHandedToTheInstallerWhoKeepsTheLock) {
  // Both listing orders: the folder names decide the order, the versions the choice.
  for (const auto& [older, newer] : {std::pair{"1.2.0", "1.3.0"}, std::pair{"z-1.2.0", "a-1.3.0"}}) {
    SCOPED_TRACE(newer);
    fs::remove_all(paths_.downloads());
    fs::create_directories(paths_.downloads());
    fs::remove(paths_.update_lock());
    // A record left from the first round would satisfy wait_for_record at once and hide what the
    // second installer received.
    fs::remove(record_);
    make_active("1.1.0");
    write_attempt();
    add_bundle_download(older, "1.2.0", installer_bundle(older, "1.2.0"));
    add_bundle_download(newer, "1.3.0", installer_bundle(newer, "1.3.0", "new data\n"));
    const auto staging = paths_.downloads() / newer / "bundle-staging";
    // A leftover in the staging folder shows that staging is rebuilt and not merely written over.
    spit(staging / "stale/left-over.txt", "stale");
    ::setenv("VT_FAKE_INSTALLER_MODE", "sleep", 1);

    auto applied = apply_newest_downloaded_update(settings_, paths_, environment_);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_TRUE(applied->installer);
    EXPECT_EQ(applied->release_id, newer);
    EXPECT_EQ(applied->release_path, paths_.releases() / newer);
    EXPECT_EQ(applied->entrypoint, staging / "bin/installer");
    EXPECT_FALSE(fs::exists(staging / "stale"));
    EXPECT_EQ(slurp(staging / "share/data.txt"), "new data\n");

    const auto record = wait_for_record();
    // The expected text runs on into "cwd=", so it fixes the end of the argument list as well: an
    // extra argument after --no-update-check would break the match.
    EXPECT_NE(record.find(fmt::format("arg={}\narg=--install\narg=--source-dir\narg={}\narg=--release-id\narg={}\n"
                                      "arg=--install-origin\narg=auto-update\narg=--no-update-check\ncwd=",
                                      (staging / "bin/installer").string(), staging.string(), newer)),
              std::string::npos)
        << record;
    // A session id equal to the process id means the installer leads its own session, detached
    // from the one the test runs in.
    EXPECT_NE(record.find(fmt::format("sid={}\n", applied->installer->pid())), std::string::npos) << record;
    EXPECT_NE(record.find("env=VT_FAKE_INSTALLER_MODE=sleep\n"), std::string::npos);
    // Still running: the command returned without waiting.
    EXPECT_FALSE(applied->installer->wait_for(0ms).value());

    auto lock = parse_update_lock(paths_.update_lock());
    ASSERT_TRUE(lock);
    // The lock must still be readable after the call has returned, and must name both the new
    // release and the one it replaces.
    EXPECT_EQ(lock->target_release_id, newer);
    EXPECT_EQ(lock->previous_release_id, "1.1.0");
    EXPECT_EQ(lock->created_at_unix_seconds, 1'800'000'000u);
    auto telemetry = load_update_telemetry(paths_.update_state());
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->status, UpdateTelemetryStatus::handoff_started);
    // In sleep mode the installer is still running, so it is killed and waited for before the next
    // round clears the folders.
    ASSERT_TRUE(applied->installer->kill());
    EXPECT_TRUE(applied->installer->wait_for(10s).value());
  }
}

TEST_F(UpdateApply, CommandPrintsTheReleaseAndLogsAMissingTelemetryFile) {
  // No write_attempt here: the missing telemetry must cost only a log line, while the command
  // itself succeeds.
  make_active("1.1.0");
  add_bundle_download("1.3.0", "1.3.0", installer_bundle("1.3.0", "1.3.0"));
  auto lines = run_update_apply_command(settings_, paths_, environment_);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, fmt::format("VPN Tolvek Client update applied. Release: 1.3.0. Release path: {}.\n"
                                "Bundled update installer started to restart the Windows service.\n",
                                (paths_.releases() / "1.3.0").string()));
  // Lets the detached installer write its record before the test ends and its temp folder goes
  // away.
  wait_for_record();
  const auto log = slurp(paths_.logs() / "client.log");
  EXPECT_NE(log.find("launching bundled update; target_release=1.3.0 previous_release=1.1.0"), std::string::npos);
  EXPECT_NE(log.find("failed to record update handoff telemetry: failed to read update telemetry"), std::string::npos)
      << log;
  EXPECT_NE(log.find("bundled update installer launched from"), std::string::npos);
  EXPECT_TRUE(fs::exists(paths_.update_lock()));
}

TEST_F(UpdateApply, FailuresReleaseTheLockAndStartNothing) {
  // The release id stays 1.3.0 and only the version inside the bundle varies. With "1.3.0+build.7"
  // the semantic version precedence equals that of 1.3.0, so the refusal shows that the bundle is
  // compared by more than precedence.
  const auto bundle = [this](std::string_view v) { return installer_bundle("1.3.0", v); };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string message;
  };
  const std::string good = bundle("1.3.0");
  const std::vector<Case> cases = {
      {"empty downloads", [] {}, "no eligible downloaded update found; run --update-check first"},
      {"only files", [&] { spit(paths_.downloads() / "notes.txt", "x"); },
       "no eligible downloaded update found; run --update-check first"},
      {"folder without manifest", [&] { fs::create_directories(paths_.downloads() / "empty"); },
       "no eligible downloaded update found; run --update-check first"},
      {"same version as running",
       [&] { add_bundle_download("1.1.0", "1.1.0", installer_bundle("1.1.0", "1.1.0")); },
       "no eligible downloaded update found; run --update-check first"},
      {"another channel beside an eligible one",
       [&] {
         add_bundle_download("1.3.0", "1.3.0", good);
         // The eligible 1.3.0 does not rescue the run: a manifest from another channel fails the
         // whole apply instead of being skipped.
         add_download("beta", {"1.4.0", "1.4.0", std::nullopt, "[]", "beta"});
       },
       "update manifest channel mismatch: expected stable, received beta"},
      {"legacy artifact-only", [&] { add_download("1.3.0", {"1.3.0", "1.3.0", std::nullopt}); },
       "no eligible downloaded bundle update found; legacy artifact-only updates are not supported"},
      {"one byte short",
       [&] {
         add_bundle_download("1.3.0", "1.3.0", good);
         // Overwrites the stored bundle after its manifest was made, so the manifest still expects
         // good.size() bytes and the file has one fewer.
         spit(paths_.downloads() / "1.3.0/bundle.bin", good.substr(0, good.size() - 1));
       },
       fmt::format("update artifact size mismatch: expected {}, got {}", good.size(), good.size() - 1)},
      {"same size other bytes",
       [&] {
         add_bundle_download("1.3.0", "1.3.0", good);
         auto other = good;
         // Flips the lowest bit of the last byte. The length is unchanged, so the size check
         // passes and the digest has to catch it.
         other.back() ^= 1;
         spit(paths_.downloads() / "1.3.0/bundle.bin", other);
       },
       ""},
      {"bundle names another build of the version",
       [&] { add_bundle_download("1.3.0", "1.3.0", bundle("1.3.0+build.7")); },
       "update bundle manifest does not match signed update manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty downloads folder, so no earlier bundle can become the
    // eligible one.
    fs::remove_all(paths_.downloads());
    fs::create_directories(paths_.downloads());
    make_active("1.1.0");
    c.setup();
    auto applied = apply_newest_downloaded_update(settings_, paths_, environment_);
    ASSERT_FALSE(applied);
    if (c.message.empty()) {
      // The full text goes on with digests that depend on the bundle bytes, so just the fixed
      // beginning is compared.
      EXPECT_TRUE(applied.error().message().starts_with("update artifact sha256 mismatch: expected "))
          << applied.error().message();
    } else {
      EXPECT_EQ(applied.error().message(), c.message);
    }
    // Checked in every round, so a lock or record left by one case would also show up before the
    // next one runs.
    EXPECT_FALSE(fs::exists(paths_.update_lock()));
    EXPECT_FALSE(fs::exists(record_));
  }
}

TEST_F(UpdateApply, WithoutActiveReleaseOrWithTheLockHeld) {
  add_bundle_download("1.3.0", "1.3.0", installer_bundle("1.3.0", "1.3.0"));
  auto applied = apply_newest_downloaded_update(settings_, paths_, environment_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "active release is required before applying an update");
  // Without an active release the step must leave no lock file behind, even though an eligible
  // download exists.
  EXPECT_FALSE(fs::exists(paths_.update_lock()));

  make_active("1.1.0");
  // The guard lives to the end of the test, so the second apply meets a lock that is really held,
  // not just a file on disk.
  auto held = acquire_update_lock(paths_.update_lock(), UpdateLockFile{1, "9.9.9", "1.1.0", 1'800'000'000}, clock_);
  ASSERT_TRUE(held);
  applied = apply_newest_downloaded_update(settings_, paths_, environment_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), fmt::format("failed to acquire update lock {}", paths_.update_lock().string()));
  // The losing attempt must not overwrite the holder's details: 9.9.9 stays, not 1.3.0.
  EXPECT_EQ(parse_update_lock(paths_.update_lock())->target_release_id, "9.9.9");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UpdateApply, LoosenedDownloadFolderIsRefusedBeforeAnythingChanges) {
  make_active("1.1.0");
  add_bundle_download("1.3.0", "1.3.0", installer_bundle("1.3.0", "1.3.0"));
  const auto folder = paths_.downloads() / "1.3.0";
  spit(folder / "bundle-staging/stale.txt", "stale");
  struct Case {
    const char* name;
    std::function<void()> loosen, restore;
  };
  // Changing the owner to 65534 and back to 0 needs root, so this case relies on the test running
  // with that privilege.
  const std::vector<Case> cases = {
      {"group-writable", [&] { ::chmod(folder.c_str(), 0775); }, [&] { ::chmod(folder.c_str(), 0755); }},
      {"owned by nobody", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.loosen();
    auto applied = apply_newest_downloaded_update(settings_, paths_, environment_);
    // Restored before the assertions, because a failing ASSERT returns at once and would leave the
    // folder loosened.
    c.restore();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), fmt::format("update path is not protected: {}", folder.string()));
    // The old staging content survives, which proves that the folder check comes before staging is
    // cleared.
    EXPECT_TRUE(fs::exists(folder / "bundle-staging/stale.txt"));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_FALSE(fs::exists(paths_.update_lock()));
  }
}

TEST_F(UpdateApply, PlantedLinkOrFifoIsRefusedWithoutHanging) {
  make_active("1.1.0");
  const auto bundle = installer_bundle("1.3.0", "1.3.0");
  add_bundle_download("1.3.0", "1.3.0", bundle);
  const auto folder = paths_.downloads() / "1.3.0";
  const auto bundle_path = folder / "bundle.bin";
  // Someone else's link in a loosened folder.
  spit(temp_ / "elsewhere.bin", bundle);
  fs::remove(bundle_path);
  // The link leads to the same bytes as the genuine bundle, so neither size nor digest could
  // explain the refusal.
  fs::create_symlink(temp_ / "elsewhere.bin", bundle_path);
  // lchown changes the owner of the link itself; chown would follow it and change elsewhere.bin.
  ASSERT_EQ(::lchown(bundle_path.c_str(), 65534, 65534), 0);
  ::chmod(folder.c_str(), 0777);
  auto applied = apply_newest_downloaded_update(settings_, paths_, environment_);
  ::chmod(folder.c_str(), 0755);
  ASSERT_FALSE(applied);
  // The error names the folder, not the link: the folder's permissions are rejected first.
  EXPECT_EQ(applied.error().message(), fmt::format("update path is not protected: {}", folder.string()));

  // A FIFO where the bundle belongs fails at once.
  fs::remove(bundle_path);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_TRUE(platform::testing::make_fifo(bundle_path));
  applied = apply_newest_downloaded_update(settings_, paths_, environment_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), fmt::format("failed to inspect update artifact {}", bundle_path.string()));
  // And one where the stored manifest belongs is not a download at all.
  fs::remove(folder / "manifest.json");
  // Here the download is passed over like a folder without a manifest, so the message is the one
  // for nothing eligible.
  ASSERT_TRUE(platform::testing::make_fifo(folder / "manifest.json"));
  applied = apply_newest_downloaded_update(settings_, paths_, environment_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "no eligible downloaded update found; run --update-check first");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UpdateApply, BundleSwappedAfterItsCheckStillYieldsTheCheckedBytes) {
  make_active("1.1.0");
  add_bundle_download("1.3.0", "1.3.0", installer_bundle("1.3.0", "1.3.0", "checked\n"));
  const auto bundle_path = paths_.downloads() / "1.3.0/bundle.bin";
  // Called between the check and the unpacking. Removing the file first makes the replacement a
  // new file, so a handle opened earlier still reads the old bytes, while reopening the path would
  // give the new ones.
  environment_.after_bundle_verified = [&] {
    fs::remove(bundle_path);
    spit(bundle_path, installer_bundle("1.3.0", "1.3.0", "swapped\n"));
  };
  auto applied = apply_newest_downloaded_update(settings_, paths_, environment_);
  ASSERT_TRUE(applied) << applied.error().message();
  // Both bundles are well formed and differ only in this text, so it tells which one was unpacked.
  EXPECT_EQ(slurp(paths_.downloads() / "1.3.0/bundle-staging/share/data.txt"), "checked\n");
  wait_for_record();
}

TEST_F(UpdateApply, WithoutLaunchTheStepStopsAfterStaging) {
  make_active("1.1.0");
  add_bundle_download("1.3.0", "1.3.0", installer_bundle("1.3.0", "1.3.0"));
  const auto bundle = installer_bundle("1.3.0", "1.3.0");
  // apply_downloaded_bundle takes a lock its caller already holds. This one names 1.1.0 as its
  // target, so finding 1.3.0 afterwards proves that the step rewrites it.
  auto guard = acquire_update_lock(paths_.update_lock(), UpdateLockFile{1, "1.1.0", "1.1.0", 1}, clock_);
  ASSERT_TRUE(guard);
  public_release::UpdateManifestPayload payload;
  payload.release_id = "1.3.0";
  payload.version = "1.3.0";
  // Digest and size come from a second build of the bundle, so installer_bundle must give
  // identical bytes for identical arguments, or the stored file would fail its check.
  payload.bundle = public_release::UpdateArtifact{"bundle.bin", "https://x/", base::sha256_hex(bundle), bundle.size()};
  DownloadedUpdate download{payload, paths_.downloads() / "1.3.0/manifest.json", paths_.downloads() / "1.3.0/bundle.bin",
                            *base::parse_semantic_version("1.3.0")};
  // The false argument turns the launch off: staging is filled and the entrypoint exists, but no
  // installer handle is returned.
  auto applied = apply_downloaded_bundle(paths_, *guard, download, false, environment_);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(applied->installer);
  EXPECT_TRUE(fs::exists(applied->entrypoint));
  EXPECT_EQ(parse_update_lock(paths_.update_lock())->target_release_id, "1.3.0");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UpdateApply, RollbackMovesCurrentThenTheRecordWithItsExtraKeys) {
  make_active("1.3.0");
  // With no previous record the rollback must fail and leave 1.3.0 active.
  auto failed = rollback_to_previous_release(paths_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "previous release is not available for rollback");
  EXPECT_EQ(load_active_release_record(paths_).value()->release_id, "1.3.0");

  fs::create_directories(paths_.releases() / "1.1.0");
  auto previous = new_release_record(paths_, "1.1.0", "vpntolvek", true);
  ASSERT_TRUE(previous);
  // Two keys outside the record's named fields; both must reach the active record, hence the size
  // of 2 below.
  previous->extra.emplace("version", *json::parse(R"("1.1.0")"));
  previous->extra.emplace("install_origin", *json::parse(R"("auto-update")"));
  ASSERT_TRUE(write_previous_release_record(paths_, *previous));
  auto rolled = rollback_to_previous_release(paths_);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(*rolled, "1.1.0");
  EXPECT_EQ(fs::read_symlink(paths_.current()), paths_.releases() / "1.1.0");
  auto active = load_active_release_record(paths_);
  // Two levels: the load must succeed, and it must also have found a record.
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->release_id, "1.1.0");
  // The artifact path goes through the current link, not straight into releases/1.1.0.
  EXPECT_EQ((*active)->artifact_path, paths_.current() / "vpntolvek");
  EXPECT_EQ((*active)->extra.size(), 2u);
  // Rolling back does not use up the previous record.
  EXPECT_TRUE(fs::exists(paths_.previous_record()));
}

}  // namespace
}  // namespace vpntolvek::update
