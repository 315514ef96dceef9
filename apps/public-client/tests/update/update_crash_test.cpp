// `--update-apply` killed at every file-changing call, once as a plain kill
// and once after cutting every file back to what was flushed: the lock is
// complete or absent, no installer ever starts from a partial tree, and a
// rerun succeeds.
#include <gtest/gtest.h>

#include <thread>

#include "crash_run.hpp"
#include "release_fixture.hpp"
#include "update/update_apply.hpp"
#include "update/update_lock.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAgent = VT_BINARY_DIR + "/apps/public-client/vpntolvek";

class UpdateApplyCrash : public testing::ReleaseFixture, public ::testing::WithParamInterface<const char*> {
 public:
  // Flushes are the cost of every run here; memory-backed files make the
  // hundred runs cheap, and the library models the power loss itself.
  static void SetUpTestSuite() { memory_temp_dirs_.emplace(); }
  static void TearDownTestSuite() { memory_temp_dirs_.reset(); }

 protected:
  static inline std::optional<platform::testing::MemoryBackedTempDirs> memory_temp_dirs_;

  void prepare() {
    fs::remove_all(paths_.root);
    fs::remove(record_);
    ASSERT_TRUE(ensure_release_layout(paths_));
    make_active("1.1.0");
    add_bundle_download("1.3.0", "1.3.0", bundle_);
  }

  platform::testing::ProgramOutcome apply(std::optional<long> crash_at) {
    platform::testing::Environment env{{"CLIENT_PRODUCT_DATA_DIR", paths_.root.string()},
                                       {"CLIENT_UPDATE_PUBLIC_KEY_B64", key_.public_key_b64()},
                                       {"VPNTOLVEK_SYSTEM_ROOT", (temp_ / "system").string()},
                                       {"VT_FAKE_INSTALLER_RECORD", record_.string()},
                                       {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                       {"PATH", "/usr/bin:/bin"}};
    if (crash_at) crash_run::arm_crash(env, *crash_at, temp_ / "count", GetParam());
    return platform::testing::run_program(kAgent, {"--update-apply"}, env, {}, 30s);
  }

  // A started installer saw the whole verified tree.
  void expect_complete_tree_if_started() {
    for (int i = 0; i < 200 && fs::exists(temp_ / "installer.record.tmp"); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(record_)) return;
    const auto staging = paths_.downloads() / "1.3.0/bundle-staging";
    EXPECT_EQ(slurp(staging / "bin/installer"), installer_);
    EXPECT_EQ(slurp(staging / "share/data.txt"), "release data\n");
  }

  const fs::path record_ = temp_ / "installer.record";
  const std::string bundle_ = installer_bundle("1.3.0", "1.3.0");
};

TEST_P(UpdateApplyCrash, EveryStepLeavesAStateARerunCompletes) {
  prepare();
  // A clean run under the library tells how many calls there are.
  auto counted = apply(0);
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  const long total = crash_run::crash_count(temp_ / "count").value();
  ASSERT_GT(total, 5);

  for (long n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE(n);
    prepare();
    const auto crashed = apply(n);
    if (crashed.exit_code == 0) break;  // finished before call n
    ASSERT_EQ(crashed.exit_code, -1) << crashed.err;

    if (fs::exists(paths_.update_lock())) {
      EXPECT_TRUE(parse_update_lock(paths_.update_lock())) << "torn update.lock";
    }
    EXPECT_EQ(slurp(paths_.downloads() / "1.3.0/bundle.bin"), bundle_);
    expect_complete_tree_if_started();

    // The crashed holder is gone for good; an operator (or six hours) frees the lock.
    fs::remove(paths_.update_lock());
    fs::remove(record_);
    // The rerun goes through the same apply step in this process (cheaper than another agent).
    ::setenv("VT_FAKE_INSTALLER_RECORD", record_.c_str(), 1);
    ApplyEnvironment environment;
    environment.detach_options = [this] {
      return platform::DetachOptions{temp_ / "no-service-manager", temp_ / "systemd-run", "vpntolvek-install-test"};
    };
    auto rerun = apply_newest_downloaded_update(settings_, paths_, environment);
    ::unsetenv("VT_FAKE_INSTALLER_RECORD");
    ASSERT_TRUE(rerun) << rerun.error().message();
    ASSERT_TRUE(rerun->installer);
    EXPECT_TRUE(rerun->installer->wait_for(10s).value());
    expect_complete_tree_if_started();
    EXPECT_TRUE(fs::exists(record_));
  }
}

// The download of the update check, killed at every step: the final file is
// absent or verified, the stored manifest absent or whole, and a rerun succeeds.
TEST_P(UpdateApplyCrash, DownloadLeavesNoUnverifiedFinalFile) {
  const fs::path driver = VT_BINARY_DIR + "/tests/peers/download_driver/download_driver";
  const std::string body(20'000, 'd');
  spit(temp_ / "body", body);
  const auto final_path = paths_.downloads() / "1.3.0/bundle.bin";
  const auto manifest = paths_.downloads() / "1.3.0/manifest.json";
  const auto run_driver = [&](std::optional<long> crash_at) {
    platform::testing::Environment env{{"ASAN_OPTIONS", "verify_asan_link_order=0"}, {"PATH", "/usr/bin:/bin"}};
    if (crash_at) crash_run::arm_crash(env, *crash_at, temp_ / "count", GetParam());
    return platform::testing::run_program(driver, {paths_.root.string(), (temp_ / "body").string()}, env, {}, 30s);
  };
  fs::remove_all(paths_.root);
  ASSERT_EQ(run_driver(0).exit_code, 0);
  const long total = crash_run::crash_count(temp_ / "count").value();
  for (long n = 1; n <= total + 1; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(paths_.root);
    const auto crashed = run_driver(n);
    if (crashed.exit_code == 0) break;
    ASSERT_EQ(crashed.exit_code, -1) << crashed.err;
    if (fs::exists(final_path)) {
      EXPECT_EQ(slurp(final_path), body);
    }
    if (fs::exists(manifest)) {
      EXPECT_EQ(slurp(manifest), "{\"signed\":\"envelope\"}");
    }
    const auto rerun = run_driver(std::nullopt);
    ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
    EXPECT_EQ(slurp(final_path), body);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdateApplyCrash, ::testing::Values("kill", "powerloss"));

}  // namespace
}  // namespace vpntolvek::update
