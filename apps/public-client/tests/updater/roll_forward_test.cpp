/*
 * Tests the repair of an install that stopped after the current link was switched but before the
 * active record followed. Each test builds that state in a temporary store from the active record,
 * the previous record and the link, then calls `roll_forward_active_release`. The result is read
 * back from the active record: B if the repair ran, A if it was refused. A held `update.lock` or
 * an unfinished transition must keep the repair from running.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "update/release_store.hpp"
#include "update/release_transition.hpp"
#include "updater/update_cycle.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::updater {
namespace {

namespace fs = std::filesystem;

class RollForward : public ::testing::Test {
 protected:
  // `dir_` is declared before `paths_`, so the folder exists when the paths are built from it. The
  // versions differ per release, which lets a test see whose manifest record was used. EXPECT is
  // needed because ASSERT returns, which a constructor does not allow.
  RollForward() : paths_{dir_.path()} {
    for (const auto* id : {"A", "B"}) {
      fs::create_directories(paths_.releases() / id);
      auto record = update::new_release_record(paths_, id, "vpntolvek", true).value();
      record.extra["version"] = json::Value::string(std::string(id) == "A" ? "0.1.101" : "0.1.102");
      EXPECT_TRUE(update::write_release_record(paths_, *update::release_manifest_record_path(paths_, id), record,
                                               update::ReleaseRecordKind::ReleaseManifest));
    }
  }
  void active(const char* id) {
    ASSERT_TRUE(update::write_active_release_record(paths_, update::new_release_record(paths_, id, "vpntolvek", false).value()));
  }
  void previous(const char* id) {
    ASSERT_TRUE(update::write_previous_release_record(paths_, update::new_release_record(paths_, id, "vpntolvek", true).value()));
  }
  void current(const char* id) { ASSERT_TRUE(update::switch_current_junction(paths_, paths_.releases() / id)); }
  // Unwraps both the load result and the record, so an active record must have been written first.
  std::string active_id() { return (*update::load_active_release_record(paths_))->release_id; }

  platform::testing::TempDir dir_{"vt-rollfwd"};
  update::StorePaths paths_;
  async::ManualClock clock_;
};

TEST_F(RollForward, AnInstallCutShortAfterTheSwitchIsCompleted) {
  active("A");
  previous("A");
  current("B");
  EXPECT_FALSE(*update::inspect_active_release(paths_));
  ASSERT_TRUE(*roll_forward_active_release(paths_, clock_));
  EXPECT_EQ(active_id(), "B");
  // The constructor put this version in B's manifest record, so the new active record carries that
  // release's details and not just its id.
  EXPECT_EQ((*update::load_active_release_record(paths_))->extra.at("version").text(), "0.1.102");
  EXPECT_TRUE(*update::inspect_active_release(paths_));
  EXPECT_TRUE(require_active_release(paths_));
  EXPECT_FALSE(fs::exists(paths_.update_lock()));
}

TEST_F(RollForward, OtherMismatchesStayRefused) {
  struct Case {
    const char* active;
    const char* previous;
    bool transition;
    bool locked;
  };
  const Case cases[] = {
      {"A", "B", true, false},  // a transition is recorded
      {"A", "B", false, true},  // someone holds update.lock
      {"A", nullptr, false, false},
  };
  for (const auto& c : cases) {
    // Clears what the pass before left behind; removing a file that is not there is no error. The
    // last case depends on it, as it needs no previous record at all.
    fs::remove(paths_.previous_record());
    fs::remove(paths_.root / "release-transition.json");
    fs::remove(paths_.update_lock());
    active(c.active);
    if (c.previous) previous(c.previous);
    current("B");
    if (c.transition) std::ofstream(paths_.root / "release-transition.json") << "{}";
    if (c.locked) {
      std::ofstream(paths_.update_lock())
          << R"({"schema_version":1,"target_release_id":"B","previous_release_id":"A","created_at_unix_seconds":1767225600})";
    }
    EXPECT_FALSE(*roll_forward_active_release(paths_, clock_));
    EXPECT_EQ(active_id(), "A");
  }
  // Neither window: the previous record names a third release.
  fs::create_directories(paths_.releases() / "C");
  // The loop's last pass left A active and the link on B, so the previous record is what this
  // check varies.
  fs::remove(paths_.update_lock());
  fs::remove(paths_.root / "release-transition.json");
  previous("C");
  EXPECT_FALSE(*roll_forward_active_release(paths_, clock_));
}

TEST_F(RollForward, OnlyAnUnfinishedTransitionHoldsItBack) {
  struct Case {
    update::ReleaseTransitionPhase phase;
    bool rolls_forward;
  };
  // The records and the link are the same as in the completed install above, so the journal's
  // phase alone decides. Prepared and Switched are still open; Completed and Compensated are over
  // and no longer block.
  const Case cases[] = {
      {update::ReleaseTransitionPhase::Prepared, false},
      {update::ReleaseTransitionPhase::Switched, false},
      {update::ReleaseTransitionPhase::Completed, true},
      {update::ReleaseTransitionPhase::Compensated, true},
  };
  for (const auto& c : cases) {
    // Written again on every pass, because a pass that rolls forward leaves B active.
    active("A");
    previous("A");
    current("B");
    update::ReleaseTransition journal;
    journal.operation_id = base::Uuid::random_v4();
    journal.phase = c.phase;
    journal.source.manifest = update::new_release_record(paths_, "A", "vpntolvek", true).value();
    journal.target.manifest = update::new_release_record(paths_, "B", "vpntolvek", true).value();
    ASSERT_TRUE(update::write_transition_journal(paths_.root / update::kReleaseTransitionFile, journal));
    EXPECT_EQ(*roll_forward_active_release(paths_, clock_), c.rolls_forward);
    EXPECT_EQ(active_id(), c.rolls_forward ? "B" : "A");
  }
}

}  // namespace
}  // namespace vpntolvek::updater
