// `vpntolvek --release-rollback` as a whole process: a release store with two
// releases under a temporary data directory, the fake systemctl under a
// temporary system root, and the crash library to stop the run at every
// file-changing step.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "crash_run.hpp"
#include "update/release_store.hpp"
#include "update/release_transition.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kRollbackAgent = fs::path(VT_BINARY_DIR) / "apps/public-client/vpntolvek";

using platform::testing::read_text;
using platform::testing::write_text;

class ReleaseRollbackMode : public ::testing::Test {
 public:
  // Flushes are the cost of every run; memory-backed files keep the crash
  // runs cheap.
  static void SetUpTestSuite() { memory_temp_dirs_.emplace(); }
  static void TearDownTestSuite() { memory_temp_dirs_.reset(); }

 protected:
  static inline std::optional<platform::testing::MemoryBackedTempDirs> memory_temp_dirs_;
  void prepare() {
    fs::remove_all(root());
    fs::create_directories(root() / "etc/systemd/system");
    fs::create_directories(root() / "fake-systemd");
    fs::create_directories(root() / "usr/bin");
    fs::copy_file(fs::path(VT_SOURCE_DIR) / "apps/public-client/tests/install/fake_systemctl.sh",
                  root() / "usr/bin/systemctl");
    for (const auto* id : {"A", "B"}) {
      const auto dir = paths_.releases() / id;
      for (auto name : update::kRequiredReleaseArtifacts) write_text(dir / name, std::string(id) + std::string(name));
      ASSERT_TRUE(update::write_release_record(paths_, dir / update::kReleaseManifestFile,
                                               update::new_release_record(paths_, id, "vpntolvek", true).value(),
                                               update::ReleaseRecordKind::ReleaseManifest));
    }
    ASSERT_TRUE(update::switch_current_junction(paths_, paths_.releases() / "A"));
    ASSERT_TRUE(update::write_active_release_record(paths_,
                                                    update::new_release_record(paths_, "A", "vpntolvek", false).value()));
    ASSERT_TRUE(update::write_previous_release_record(paths_,
                                                      update::new_release_record(paths_, "B", "vpntolvek", true).value()));
  }

  platform::testing::ProgramOutcome rollback(std::optional<long> crash_at = std::nullopt) {
    platform::testing::Environment env{{"CLIENT_PRODUCT_DATA_DIR", paths_.root.string()},
                                       {"VPNTOLVEK_SYSTEM_ROOT", root().string()},
                                       {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                       {"PATH", "/usr/bin:/bin"}};
    if (crash_at) crash_run::arm_crash(env, *crash_at, dir_.path() / "count");
    return platform::testing::run_program(kRollbackAgent, {"--release-rollback"}, env, {}, 60s);
  }

  std::optional<update::ReleaseTransition> journal() {
    return update::read_transition_journal(paths_.root / update::kReleaseTransitionFile).value();
  }
  std::string active() { return update::load_active_release_record(paths_).value()->release_id; }

  fs::path root() const { return dir_.path() / "sys"; }
  platform::testing::TempDir dir_{"vt-rollback"};
  update::StorePaths paths_{.root = dir_.path() / "sys/var/lib/vpntolvek"};
};

TEST_F(ReleaseRollbackMode, SwitchesToThePreviousReleaseAndBack) {
  prepare();
  const auto first = rollback();
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "VPN Tolvek release transition completed. Active release: B.\n");
  ASSERT_EQ(first.exit_code, 0);
  EXPECT_EQ(active(), "B");
  EXPECT_EQ(fs::read_symlink(paths_.current()), paths_.releases() / "B");
  EXPECT_EQ(journal()->phase, update::ReleaseTransitionPhase::Completed);
  EXPECT_FALSE(fs::exists(paths_.update_lock()));
  // Both services were stopped, repaired and started, and run again.
  EXPECT_EQ(read_text(root() / "fake-systemd/vpntolvek-client.service"), "loaded active running 4242\n");
  EXPECT_EQ(read_text(root() / "fake-systemd/vpntolvek-updater.service"), "loaded active running 4242\n");
  EXPECT_TRUE(fs::exists(root() / "etc/systemd/system/vpntolvek-client.service"));

  const auto second = rollback();
  EXPECT_EQ(second.out, "VPN Tolvek release transition completed. Active release: A.\n");
  EXPECT_EQ(active(), "A");
}

TEST_F(ReleaseRollbackMode, ACrashAtAnyStepLeavesAStateTheRerunFinishes) {
  prepare();
  auto counted = rollback(0);
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  const long total = crash_run::crash_count(dir_.path() / "count").value();
  ASSERT_GT(total, 10);
  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    prepare();
    const auto crashed = rollback(n);
    if (crashed.exit_code == 0) break;
    ASSERT_EQ(crashed.exit_code, -1) << crashed.err;
    const auto left = journal();
    if (!left) {
      // Died before the first journal write: only the lock may be left, and
      // nothing says whose; the age rule (or an operator) frees it.
      fs::remove(paths_.update_lock());
    } else if (fs::exists(paths_.update_lock())) {
      // A lock beside a journal is always readable (never torn).
      EXPECT_TRUE(update::parse_update_lock(paths_.update_lock()));
    }
    const auto rerun = rollback();
    ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
    const auto done = journal().value();
    EXPECT_EQ(done.phase, update::ReleaseTransitionPhase::Completed);
    EXPECT_FALSE(fs::exists(paths_.update_lock()));
    if (left && !update::is_finished(left->phase)) {
      // The unfinished transition was taken up, not begun anew.
      EXPECT_EQ(done.operation_id, left->operation_id);
      EXPECT_EQ(done.created_at_unix_seconds, left->created_at_unix_seconds);
      EXPECT_EQ(active(), "B");
    } else if (left) {
      // Finished before the crash: the rerun is a rollback of its own.
      EXPECT_NE(done.operation_id, left->operation_id);
      EXPECT_EQ(active(), "A");
    } else {
      EXPECT_EQ(active(), "B");
    }
  }
}

}  // namespace
}  // namespace vpntolvek
