/*
 * Checks the stored record of one update attempt: its exact text, what the reader accepts, and how
 * each mark moves its status. Most tests write a starting record, apply a mark with a fake clock
 * and load the file again, so the file is the only state passed between the steps. A mark reads,
 * changes and rewrites the record under a lock file beside it. The later tests use a held lock and
 * forked processes to show that waiting can be stopped and that concurrent changes are not lost.
 */
#include "update/update_telemetry.hpp"

#include <fmt/format.h>

#include <stop_token>

#include "store_fixture.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using S = UpdateTelemetryStatus;

constexpr std::int64_t kStart = 1'800'000'000;

class TelemetryTest : public testing::StoreTest {
 protected:
  // A valid record with the required members set and the optional ones absent. Both times are
  // kStart, so equal start and update times must pass validation.
  UpdateTelemetryReport attempt(S status = S::install_started) const {
    UpdateTelemetryReport r;
    r.attempt_id = base::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
    r.from_version = "0.1.100";
    r.target_version = "0.1.101";
    r.target_release_id = "0.1.101";
    r.status = status;
    r.started_at_unix_seconds = kStart;
    r.updated_at_unix_seconds = kStart;
    return r;
  }
  UpdateTelemetryReport load() const { return load_update_telemetry(paths_.update_state()).value(); }
  std::string read_error() const { return fmt::format("failed to read update telemetry {}", paths_.update_state().string()); }
  // One minute after the attempt began, so a time set by a mark differs from the kStart already in
  // the record.
  FakeClock clock_{kStart + 60};
};

TEST_F(TelemetryTest, WrittenInMemberOrderWithAbsentMembersLeftOut) {
  // Two of the five optional members are set. The other three must be missing from the text rather
  // than written as null, and loading must give back an equal record.
  auto r = attempt();
  r.failure_code = "install_failed";
  r.reported_at_unix_seconds = 5;
  ASSERT_TRUE(write_update_telemetry(paths_, r));
  EXPECT_EQ(slurp(paths_.update_state()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"attempt_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
            "  \"from_version\": \"0.1.100\",\n"
            "  \"target_version\": \"0.1.101\",\n"
            "  \"target_release_id\": \"0.1.101\",\n"
            "  \"status\": \"install_started\",\n"
            "  \"started_at_unix_seconds\": 1800000000,\n"
            "  \"updated_at_unix_seconds\": 1800000000,\n"
            "  \"failure_code\": \"install_failed\",\n"
            "  \"reported_at_unix_seconds\": 5\n"
            "}");
  EXPECT_EQ(load(), r);
}

TEST_F(TelemetryTest, ReadingRules) {
  // The extra text goes in just before the closing brace, so a case can add a member or repeat one
  // that is already there.
  const auto base = [](std::string attempt_id, std::string status, std::string more = "") {
    return fmt::format(
        R"({{"schema_version":1,"attempt_id":"{}","from_version":"a","target_version":"b","target_release_id":"c","status":"{}","started_at_unix_seconds":1,"updated_at_unix_seconds":2{}}})",
        attempt_id, status, more);
  };
  const std::string parse_failed = "failed to parse update telemetry";
  // Each text is paired with "ok" or its exact error. The id may be braced, without hyphens, a URN
  // or all zeros, but the status must match in case. Null counts as absent for an optional member,
  // while a repeated key or a fractional time fails to parse. Well-formed records that break a
  // rule get a message naming that rule.
  const std::pair<std::string, std::string> cases[] = {
      {base("{67E55044-10B1-426F-9247-BB680E5FE0C8}", "downloaded"), "ok"},
      {base("67e5504410b1426f9247bb680e5fe0c8", "downloaded"), "ok"},
      {base("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "downloaded"), "ok"},
      {base("00000000-0000-0000-0000-000000000000", "downloaded"), "ok"},
      {base("not-a-uuid", "downloaded"), parse_failed},
      {base("67e55044-10b1-426f-9247-bb680e5fe0c8", "Downloaded"), parse_failed},
      {base("67e55044-10b1-426f-9247-bb680e5fe0c8", "downloaded", R"(,"failure_phase":null,"x":1)"), "ok"},
      {base("67e55044-10b1-426f-9247-bb680e5fe0c8", "downloaded", R"(,"status":"failed")"), parse_failed},
      {base("67e55044-10b1-426f-9247-bb680e5fe0c8", "downloaded", R"(,"reported_at_unix_seconds":1.5)"), parse_failed},
      {R"({"schema_version":2,"attempt_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","from_version":"a","target_version":"b","target_release_id":"c","status":"failed","started_at_unix_seconds":1,"updated_at_unix_seconds":2})",
       "unsupported update telemetry schema version 2"},
      {R"({"schema_version":1,"attempt_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","from_version":" ","target_version":"b","target_release_id":"c","status":"failed","started_at_unix_seconds":1,"updated_at_unix_seconds":2})",
       "update telemetry from_version must not be empty"},
      {R"({"schema_version":1,"attempt_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","from_version":"a","target_version":"b","target_release_id":"c","status":"failed","started_at_unix_seconds":3,"updated_at_unix_seconds":2})",
       "update telemetry updated_at must be after started_at"},
      {R"([1,"67e55044-10b1-426f-9247-bb680e5fe0c8","a","b","c","failed",1,2,null,null,null,null,null])", "ok"},
      {"", parse_failed},
      {"{", parse_failed},
  };
  for (const auto& [text, expected] : cases) {
    spit(paths_.update_state(), text);
    const auto r = load_update_telemetry(paths_.update_state());
    EXPECT_EQ(r ? "ok" : r.error().message(), expected) << text;
  }
  // Another text form of the id is written back canonical; unknown keys go.
  spit(paths_.update_state(), base("{67E55044-10B1-426F-9247-BB680E5FE0C8}", "downloaded", R"(,"x":1)"));
  // Any mark that changes the record would do here: it loads the record and writes it whole, which
  // is what normalises the id and drops the unknown key.
  ASSERT_TRUE(mark_update_handoff_started(paths_, clock_));
  const auto text = slurp(paths_.update_state());
  EXPECT_NE(text.find("\"attempt_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\""), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
}

TEST_F(TelemetryTest, EveryStatusTransition) {
  // One row of the transition table: the status before, the mark to apply and the status expected
  // after it.
  struct Step {
    std::string name;
    S from;
    std::function<base::Result<>(const StorePaths&, const base::Clock&)> mark;
    S to;
  };
  const auto handoff = [](const StorePaths& p, const base::Clock& c) { return mark_update_handoff_started(p, c); };
  const auto install = [](const StorePaths& p, const base::Clock& c) { return mark_update_install_started(p, c); };
  const auto success = [](const StorePaths& p, const base::Clock& c) { return mark_update_succeeded(p, c); };
  // attempt() has 0.1.101 as both target version and target release id, so this names the
  // attempt's own release and for_other names a different one.
  const auto for_running = [](const StorePaths& p, const base::Clock& c) { return mark_update_succeeded_for_release(p, "0.1.101", c); };
  const auto for_other = [](const StorePaths& p, const base::Clock& c) { return mark_update_succeeded_for_release(p, "0.1.102", c); };
  const auto failed = [](const StorePaths& p, const base::Clock& c) { return mark_update_failed(p, "install", "install_failed", "boom", c); };
  const auto rolled = [](const StorePaths& p, const base::Clock& c) {
    return mark_update_rolled_back(p, "0.1.100", "restart", "service_restart_failed", "boom", c);
  };
  // The plain success mark overrides even a failure, while the one for a release settles just an
  // attempt still in progress. A failure does not undo a success, but a rollback does.
  const Step steps[] = {
      {"handoff from downloaded", S::downloaded, handoff, S::handoff_started},
      {"handoff from succeeded", S::succeeded, handoff, S::handoff_started},
      {"install from handoff", S::handoff_started, install, S::install_started},
      {"succeeded from install", S::install_started, success, S::succeeded},
      {"succeeded from failed", S::failed, success, S::succeeded},
      {"running version, in progress", S::install_started, for_running, S::succeeded},
      {"running version, manifest_verified", S::manifest_verified, for_running, S::succeeded},
      {"running version, finished", S::failed, for_running, S::failed},
      {"running version, rolled back", S::rolled_back, for_running, S::rolled_back},
      {"other version", S::install_started, for_other, S::install_started},
      {"failed while in progress", S::handoff_started, failed, S::failed},
      {"failed after success", S::succeeded, failed, S::succeeded},
      {"failed after failure", S::failed, failed, S::failed},
      {"rolled back from install", S::install_started, rolled, S::rolled_back},
      {"rolled back from succeeded", S::succeeded, rolled, S::rolled_back},
  };
  for (const auto& step : steps) {
    auto before = attempt(step.from);
    // Pretends the record was already reported, so the checks below can tell whether a mark
    // cleared that.
    before.reported_at_unix_seconds = 9;
    ASSERT_TRUE(write_update_telemetry(paths_, before));
    ASSERT_TRUE(step.mark(paths_, clock_)) << step.name;
    const auto after = load();
    EXPECT_EQ(after.status, step.to) << step.name;
    // A failure after a failure keeps the status but may still change other members, so it is held
    // to neither the unchanged record nor the new time.
    if (step.from == step.to && step.name != "failed after failure") {
      EXPECT_EQ(after, before) << step.name << ": a mark that changes nothing keeps the record";
    } else if (step.from != step.to) {
      // A new status carries the clock's time, kStart + 60, and drops the reported time, so the
      // changed record no longer counts as reported.
      EXPECT_EQ(after.updated_at_unix_seconds, static_cast<std::uint64_t>(kStart + 60)) << step.name;
      EXPECT_FALSE(after.reported_at_unix_seconds) << step.name;
    }
  }
  // The failure and rollback members.
  ASSERT_TRUE(write_update_telemetry(paths_, attempt(S::install_started)));
  // A failure fills phase, code and message but no rollback release. The rollback that follows
  // adds the release and replaces the earlier code and message.
  ASSERT_TRUE(mark_update_failed(paths_, "install", "install_failed", "boom", clock_));
  auto r = load();
  EXPECT_EQ(r.failure_phase.value(), "install");
  EXPECT_EQ(r.failure_code.value(), "install_failed");
  EXPECT_EQ(r.failure_message.value(), "boom");
  EXPECT_FALSE(r.rollback_release_id);
  ASSERT_TRUE(mark_update_rolled_back(paths_, "0.1.100", "repair", "install_repair_failed", "again", clock_));
  r = load();
  EXPECT_EQ(r.status, S::rolled_back);
  EXPECT_EQ(r.rollback_release_id.value(), "0.1.100");
  EXPECT_EQ(r.failure_code.value(), "install_repair_failed");
  EXPECT_EQ(r.failure_message.value(), "again");
}

TEST_F(TelemetryTest, AbsentRecord) {
  // These three marks may run when no update was ever recorded. They succeed without creating
  // anything, not even the data directory for a lock file.
  EXPECT_TRUE(mark_update_install_started(paths_, clock_));
  EXPECT_TRUE(mark_update_succeeded(paths_, clock_));
  EXPECT_TRUE(mark_update_succeeded_for_release(paths_, "0.1.101", clock_));
  EXPECT_FALSE(fs::exists(paths_.root));
  // These marks need an attempt to describe, so a missing record is a read error, again with
  // nothing created.
  EXPECT_EQ(mark_update_handoff_started(paths_, clock_).error().message(), read_error());
  EXPECT_EQ(mark_update_failed(paths_, "p", "c", "m", clock_).error().message(), read_error());
  EXPECT_EQ(mark_update_rolled_back(paths_, "r", "p", "c", "m", clock_).error().message(), read_error());
  EXPECT_FALSE(fs::exists(paths_.root));
  // A directory where the record belongs counts as absent for the skipping marks.
  fs::create_directories(paths_.update_state());
  // The same split holds for a directory: the skipping mark succeeds and the handoff mark reports
  // that it cannot read.
  EXPECT_TRUE(mark_update_succeeded(paths_, clock_));
  EXPECT_EQ(mark_update_handoff_started(paths_, clock_).error().message(), read_error());
}

// The start-up reconciliation while another process holds the record's lock:
// a stop request ends the wait as a failure to lock, the record untouched;
// once the lock is free the same mark settles the attempt.
TEST_F(TelemetryTest, AStopEndsTheWaitForAHeldLockAndChangesNothing) {
  ASSERT_TRUE(write_update_telemetry(paths_, attempt(S::install_started)));
  const auto before = slurp(paths_.update_state());
  // The lock is a separate file next to the record, so replacing the record does not replace what
  // the processes lock on.
  platform::testing::HeldLock holder(paths_.update_state().string() + ".lock");
  ASSERT_TRUE(holder.held());
  std::stop_source stop;
  // Stop is requested before the call, so the test does not depend on timing: the mark meets a
  // held lock with the stop already pending.
  stop.request_stop();
  auto stopped = mark_update_succeeded_for_release(paths_, "0.1.101", clock_, stop.get_token());
  ASSERT_FALSE(stopped);
  // The chain keeps the context first and the system's cancellation error as its cause.
  EXPECT_EQ(stopped.error().chain(),
            (std::vector<std::string>{
                fmt::format("failed to lock update telemetry {}", paths_.update_state().string()),
                "Operation canceled (os error 125)"}));
  EXPECT_EQ(slurp(paths_.update_state()), before);
  holder.release();
  // The token is still stopped, yet the mark goes through. A stop ends only the waiting and does
  // not forbid a change when the lock is free.
  ASSERT_TRUE(mark_update_succeeded_for_release(paths_, "0.1.101", clock_, stop.get_token()));
  EXPECT_EQ(load().status, S::succeeded);
}

TEST_F(TelemetryTest, InvalidRecordIsNeverChanged) {
  ASSERT_TRUE(write_update_telemetry(paths_, attempt(S::install_started)));
  const auto before = slurp(paths_.update_state());
  // One second before the attempt began. The mark would set an update time earlier than the start
  // time, so validation refuses it and the old bytes stay.
  FakeClock back(kStart - 1);
  EXPECT_EQ(mark_update_succeeded(paths_, back).error().message(), "update telemetry updated_at must be after started_at");
  EXPECT_EQ(slurp(paths_.update_state()), before);
  // A record cut off in the middle is an error for a mark that would skip an absent one, and it is
  // not overwritten, so it stays on disk as it was found.
  spit(paths_.update_state(), "{\"schema_version\":1");
  EXPECT_EQ(mark_update_succeeded(paths_, clock_).error().message(), "failed to parse update telemetry");
  EXPECT_EQ(slurp(paths_.update_state()), "{\"schema_version\":1");
  auto blank = attempt();
  blank.target_release_id = "   ";
  // A direct write is validated too, and an id of spaces counts as empty.
  EXPECT_EQ(write_update_telemetry(paths_, blank).error().message(),
            "update telemetry target_release_id must not be empty");
}

TEST_F(TelemetryTest, FailureMessageKeepsFiveHundredCharacters) {
  auto r = attempt();
  // This works on the record in memory and touches no file. Each call replaces the message of the
  // one before.
  record_update_failure(r, S::failed, "p", "c", std::string(600, 'x'), clock_);
  EXPECT_EQ(r.failure_message.value(), std::string(500, 'x'));
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so the kept message is 1000 bytes long: the
  // limit counts characters, not bytes.
  for (int i = 0; i < 500; ++i) wide += "\u00e9";
  record_update_failure(r, S::failed, "p", "c", wide, clock_);
  EXPECT_EQ(r.failure_message.value(), wide);
  // Character 501 is dropped whole.
  record_update_failure(r, S::failed, "p", "c", wide + "\u4e2d", clock_);
  EXPECT_EQ(r.failure_message.value(), wide);
  // 499 letters and two three-byte characters make 501 characters. The first wide one is kept as
  // number 500, giving 502 bytes, with no character split.
  record_update_failure(r, S::failed, "p", "c", std::string(499, 'a').append("\u4e2d\u4e2d"), clock_);
  EXPECT_EQ(r.failure_message.value(), std::string(499, 'a').append("\u4e2d"));
}

TEST_F(TelemetryTest, TwoProcessesChangingAtOnceLoseNothing) {
  ASSERT_TRUE(write_update_telemetry(paths_, attempt()));
  constexpr int kEach = 150;
  // Each change appends one character: a lost read-modify-write shows as a
  // shorter message.
  const auto writer = [&](char c) {
    // The child reports through its exit code: 1 as soon as one change fails, 0 after all 150.
    return platform::testing::fork_child([&, c] {
      for (int i = 0; i < kEach; ++i) {
        // The whole read, change and write has to happen inside this one call. A separate load and
        // write here would let the other process's change slip in between and be overwritten.
        auto r = modify_update_telemetry(paths_, WhenAbsent::fail, [c](UpdateTelemetryReport& rep) {
          rep.failure_message = rep.failure_message.value_or("") + c;
        });
        if (!r) return 1;
      }
      return 0;
    });
  };
  const int a = writer('a');
  // Both children are started before the reads below, so that the reads can overlap with their
  // changes.
  const int b = writer('b');
  // Meanwhile every read sees a whole record.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(load_update_telemetry(paths_.update_state()));
  EXPECT_EQ(platform::testing::wait_child(a), 0);
  EXPECT_EQ(platform::testing::wait_child(b), 0);
  const auto message = load().failure_message.value();
  // Two writers with 150 changes each give 300 characters. With 150 of them 'a', the other 150
  // must be from the second writer.
  EXPECT_EQ(message.size(), 2U * kEach);
  EXPECT_EQ(std::count(message.begin(), message.end(), 'a'), kEach);
}

TEST_F(TelemetryTest, TwoProcessesMarkingAtOnceBothLand) {
  // One process records the rollback while another records a failure of the
  // same attempt: the rollback's release id must survive whichever runs last.
  ASSERT_TRUE(write_update_telemetry(paths_, attempt(S::install_started)));
  // If this runs last, it turns the failed attempt into a rolled back one. If it runs first, the
  // failure mark must leave the rolled back status and the release id alone, so both orders end in
  // the same status.
  const int a = platform::testing::fork_child([&] {
    return mark_update_rolled_back(paths_, "0.1.100", "restart", "service_restart_failed", "x", clock_) ? 0 : 1;
  });
  const int b = platform::testing::fork_child([&] {
    return mark_update_failed(paths_, "install", "install_failed", "y", clock_) ? 0 : 1;
  });
  EXPECT_EQ(platform::testing::wait_child(a), 0);
  EXPECT_EQ(platform::testing::wait_child(b), 0);
  const auto r = load();
  EXPECT_EQ(r.rollback_release_id.value(), "0.1.100");
  EXPECT_EQ(r.status, S::rolled_back);
}

}  // namespace
}  // namespace vpntolvek::update
