/*
 * Drives the update lock file through its whole life: taking it, refusing a second holder, taking
 * over a stale one, rewriting, parsing and removing it. The tests work on the one lock path of the
 * store fixture, and a fake clock supplies the time that staleness is judged by. Real child
 * processes are forked where the outcome depends on several holders or on a process ending with
 * the lock in place.
 */
#include "update/update_lock.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "store_fixture.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;

using testing::kNow;

class UpdateLockTest : public testing::StoreTest {
 protected:
  fs::path lock() const { return paths_.update_lock(); }
  UpdateLockFile content(std::uint64_t created = kNow) const { return {1, "r2", "r1", created}; }
  // Turns an attempt into one comparable string. The guard ends with this call but the file stays,
  // so after "acquired" the path is locked by content stamped with the given clock's time.
  std::string acquire_outcome(const FakeClock& clock) {
    auto g = acquire_update_lock(lock(), content(static_cast<std::uint64_t>(clock.unix_seconds())), clock);
    return g ? "acquired" : g.error().message();
  }
  std::string busy() const { return fmt::format("failed to acquire update lock {}", lock().string()); }
  // Sets the lock file's modification time to `unix_seconds`.
  void age_file(std::int64_t unix_seconds) {
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is set.
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
    fs::last_write_time(lock(), fs::file_time_type::clock::from_sys(sys));
  }
  FakeClock clock_{kNow};
};

TEST_F(UpdateLockTest, CreatedWithItsContentAtOnce) {
  auto guard = acquire_update_lock(lock(), content(), clock_);
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_EQ(slurp(lock()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"target_release_id\": \"r2\",\n"
            "  \"previous_release_id\": \"r1\",\n"
            "  \"created_at_unix_seconds\": 1800000000\n"
            "}");
  const auto parsed = parse_update_lock(lock()).value();
  EXPECT_EQ(parsed.target_release_id, "r2");
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(paths_.root)) {
    EXPECT_TRUE(e.path() == lock()) << e.path();
  }
  // A second acquisition fails while the first holds it.
  EXPECT_EQ(acquire_outcome(clock_), busy());
  // Release consumes the guard and deletes the file, which is what lets the next attempt through.
  ASSERT_TRUE(release_update_lock(std::move(*guard)));
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(acquire_outcome(clock_), "acquired");
}

TEST_F(UpdateLockTest, ALockCreatedWhoseDirectoryFlushFailedIsHeld) {
  // Declared outside the block so that the guard outlives the injected fault. The later checks
  // then run with directory flushes working again.
  std::optional<UpdateLockGuard> held;
  {
    platform::testing::FailDirectoryFlush fault(EIO);
    auto guard = acquire_update_lock(lock(), content(), clock_);
    // The file already exists when the flush fails. Reporting an error here would leave a lock on
    // disk that no caller holds and that blocks others until it is stale.
    ASSERT_TRUE(guard) << guard.error().message();
    held.emplace(std::move(*guard));
  }
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_EQ(acquire_outcome(clock_), busy());
  ASSERT_TRUE(release_update_lock(std::move(*held)));
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(UpdateLockTest, InvalidContentIsRefusedBeforeAnythingIsCreated) {
  // One case for each content rule: the schema version must be 1, and neither release id may be
  // empty or only whitespace, a tab included.
  const std::pair<UpdateLockFile, std::string> cases[] = {
      {{2, "r2", "r1", 0}, "unsupported update lock schema version 2"},
      {{1, "  ", "r1", 0}, "update lock target_release_id must not be empty"},
      {{1, "r2", "\t", 0}, "update lock previous_release_id must not be empty"},
  };
  for (const auto& [record, expected] : cases) {
    const auto g = acquire_update_lock(lock(), record, clock_);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), expected);
    EXPECT_FALSE(fs::exists(lock()));
  }
}

TEST_F(UpdateLockTest, ValidLockIsStaleAfterSixHoursOfItsContent) {
  ASSERT_TRUE(acquire_update_lock(lock(), content(kNow), clock_));
  // The limit is inclusive: at one second below kStaleLockSeconds the lock is still busy, and at
  // exactly that age it can be taken.
  FakeClock later(kNow + kStaleLockSeconds - 1);
  EXPECT_EQ(acquire_outcome(later), busy());
  later.set(kNow + kStaleLockSeconds);
  EXPECT_EQ(acquire_outcome(later), "acquired");
  // The takeover replaces the old content, so the age counts anew from the later clock.
  EXPECT_EQ(parse_update_lock(lock()).value().created_at_unix_seconds,
            static_cast<std::uint64_t>(kNow + kStaleLockSeconds));
  // Content from the future has age 0.
  ASSERT_TRUE(remove_update_lock(lock()));
  ASSERT_TRUE(acquire_update_lock(lock(), content(kNow + 100000), clock_));
  // The content is stamped kNow + 100000, so this clock gives it an age of kStaleLockSeconds - 1,
  // one second too young to be taken.
  FakeClock much_later(kNow + 100000 - 1 + kStaleLockSeconds);
  EXPECT_EQ(acquire_outcome(much_later), busy());
  // A clock before the epoch judges nothing stale.
  FakeClock before_epoch(-5);
  EXPECT_EQ(acquire_outcome(before_epoch), busy());
}

TEST_F(UpdateLockTest, InvalidLockIsStaleAfterSixHoursOfItsFile) {
  fs::create_directories(paths_.root);
  // The third text is readable JSON with a creation time of 0. Judged by that time it would be
  // long stale, so the busy result below shows that the file's modification time decides for
  // content that does not validate.
  const std::string invalid[] = {"", "not json", R"({"schema_version":2,"target_release_id":"a","previous_release_id":"b","created_at_unix_seconds":0})"};
  for (const auto& text : invalid) {
    spit(lock(), text);
    // An age of kStaleLockSeconds - 1 keeps even an empty or garbled file in force, with its bytes
    // untouched; one second more frees it.
    age_file(kNow - kStaleLockSeconds + 1);
    EXPECT_EQ(acquire_outcome(clock_), busy()) << text;
    EXPECT_EQ(slurp(lock()), text);
    age_file(kNow - kStaleLockSeconds);
    EXPECT_EQ(acquire_outcome(clock_), "acquired") << text;
    EXPECT_TRUE(parse_update_lock(lock()));
    ASSERT_TRUE(remove_update_lock(lock()));
  }
}

TEST_F(UpdateLockTest, DirectoryInTheWayIsNoLock) {
  fs::create_directories(lock());
  // The clock stands ten stale limits past kNow, and still the directory is neither removed nor
  // replaced.
  const auto g = acquire_update_lock(lock(), content(), FakeClock(kNow + 10 * kStaleLockSeconds));
  ASSERT_FALSE(g);
  EXPECT_TRUE(fs::is_directory(lock()));
}

TEST_F(UpdateLockTest, WriteReplacesButNeverCreates) {
  // With no lock file present the write must fail, or a holder whose lock was removed could bring
  // it back.
  const auto w = write_update_lock(lock(), content());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), fmt::format("failed to open update lock {}", lock().string()));
  EXPECT_FALSE(fs::exists(lock()));
  ASSERT_TRUE(acquire_update_lock(lock(), content(), clock_));
  ASSERT_TRUE(write_update_lock(lock(), {1, "r3", "r2", 7}));
  EXPECT_EQ(parse_update_lock(lock()).value().target_release_id, "r3");
  // A rewrite checks its content by the same rules as an acquisition.
  EXPECT_EQ(write_update_lock(lock(), {1, "", "r2", 7}).error().message(),
            "update lock target_release_id must not be empty");
}

TEST_F(UpdateLockTest, ParseAndRemove) {
  EXPECT_EQ(parse_update_lock(lock()).error().message(), fmt::format("failed to read update lock {}", lock().string()));
  // Unknown keys are ignored, and the array form below is read by member position. A repeated key
  // or a negative time is a parse failure.
  spit(lock(), R"({"schema_version":1,"target_release_id":"a","previous_release_id":"b","created_at_unix_seconds":1,"x":2})");
  EXPECT_TRUE(parse_update_lock(lock()));
  spit(lock(), R"([1,"a","b",1])");
  EXPECT_TRUE(parse_update_lock(lock()));
  spit(lock(), R"({"schema_version":1,"schema_version":1,"target_release_id":"a","previous_release_id":"b","created_at_unix_seconds":1})");
  EXPECT_EQ(parse_update_lock(lock()).error().message(), "failed to parse update lock");
  spit(lock(), R"({"schema_version":1,"target_release_id":"a","previous_release_id":"b","created_at_unix_seconds":-1})");
  EXPECT_EQ(parse_update_lock(lock()).error().message(), "failed to parse update lock");
  EXPECT_TRUE(remove_update_lock(lock()));
  // Removing an absent lock succeeds, so cleanup can be repeated. Releasing a guard whose file is
  // gone succeeds as well.
  EXPECT_TRUE(remove_update_lock(lock()));
  EXPECT_TRUE(release_update_lock(UpdateLockGuard(lock())));
}

TEST_F(UpdateLockTest, ProcessEndingRightAfterAcquiringLeavesACompleteLock) {
  // The lock exists only once its content is complete, so a process that
  // dies at any point after acquiring leaves a lock that parses.
  for (int i = 0; i < 20; ++i) {
    // The child ends without releasing, and its exit code tells the parent whether it got the
    // lock.
    const int pid = platform::testing::fork_child([&] {
      auto g = acquire_update_lock(lock(), content(), clock_);
      return g ? 0 : 1;
    });
    ASSERT_EQ(platform::testing::wait_child(pid), 0);
    EXPECT_TRUE(parse_update_lock(lock())) << i;
    ASSERT_TRUE(remove_update_lock(lock()));
  }
}

TEST_F(UpdateLockTest, OnlyOneOfManyProcessesTakesAStaleLock) {
  // The old lock is two stale limits of age at clock_, so all six children may find it stale. The
  // winner's content is stamped kNow and has age 0, which makes the lock busy for the rest.
  ASSERT_TRUE(acquire_update_lock(lock(), content(kNow - 2 * kStaleLockSeconds), clock_));
  std::vector<int> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(platform::testing::fork_child([&] {
      auto g = acquire_update_lock(lock(), content(kNow), clock_);
      return g ? 0 : 1;
    }));
  }
  int winners = 0;
  // Each child is waited for before the count is judged, so no late winner is missed.
  for (int pid : children) winners += platform::testing::wait_child(pid) == 0 ? 1 : 0;
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(parse_update_lock(lock()).value().created_at_unix_seconds, static_cast<std::uint64_t>(kNow));
}

}  // namespace
}  // namespace vpntolvek::update
