/*
 * These tests pin down the helpers that turn management journals and snapshot pages into what
 * readers see: strict id parsing, the subject check, clock conversion, watch updates, item lookup
 * and journal queries. The journal tests share one six-entry journal from mixed_journal, so op(1)
 * to op(6) in their assertions mean its entries in that order. Each query is checked both for what
 * it picks and for what it leaves out, by identity, phase or mutation kind.
 */
#include "resources/management_projection.hpp"

#include <gtest/gtest.h>

#include "management_harness.hpp"
#include "resources/management_journal.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;

TEST(ParseOperationId, OnlyTheCanonicalFormOfANonNilId) {
  const std::string canonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_EQ(parse_operation_id(canonical).value().canonical(), canonical);
  // Apart from the nil id and the empty string, these spell the same UUID in another way; they are
  // refused rather than normalised, so an accepted id always reads back as the text that came in.
  for (const std::string& text :
       {std::string("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), std::string("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"),
        "{" + canonical + "}", "urn:uuid:" + canonical, std::string("00000000-0000-0000-0000-000000000000"),
        std::string(""), canonical + " "}) {
    auto r = parse_operation_id(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), ResourceManagementErrorKind::InvalidResponse);
  }
}

TEST(CheckPageSubject, EveryPartMustNameTheIdentity) {
  const auto who = standard_identity();
  EXPECT_TRUE(check_page_subject(page_subject(who), who).has_value());
  EXPECT_TRUE(check_page_subject(page_subject(dralvex_identity()), dralvex_identity()).has_value());
  // The parts are compared as exact text: the same agent id in upper case counts as another agent.
  auto upper = page_subject(who);
  for (auto& ch : upper.agent_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::pair<const char*, tunnel_protocol::ResourceManagementSubject>> bad = {
      {"kind", [&] { auto s = page_subject(who); s.kind = tunnel_protocol::ResourceManagementSubjectKind::dralvex_tenant; return s; }()},
      {"subject", [&] { auto s = page_subject(who); s.subject_id = id(0x01).canonical(); return s; }()},
      {"endpoint", [&] { auto s = page_subject(who); s.endpoint_id = kOtherEndpoint.canonical(); return s; }()},
      {"agent in upper case", upper},
  };
  for (const auto& [name, subject] : bad) EXPECT_FALSE(check_page_subject(subject, who).has_value()) << name;
}

TEST(UnixNowSeconds, WholeSecondsAndNothingBefore1970) {
  // The last 999 ms are cut off, not rounded: 1'700'000'000'999 ms gives 1'700'000'000 s, where
  // rounding would give one more.
  async::ManualClock clock{async::SystemTime(std::chrono::milliseconds(1'700'000'000'999))};
  EXPECT_EQ(unix_now_seconds(clock).value(), 1'700'000'000u);
  // One second before the epoch must come back as an error, not as a wrapped unsigned number.
  clock.set_system_time(async::SystemTime(-std::chrono::seconds(1)));
  EXPECT_EQ(unix_now_seconds(clock).error().kind(), ResourceManagementErrorKind::InvalidResponse);
}

TEST(ProjectionUpdates, EachWakesTheReadersEvenWhenNothingChanged) {
  auto [tx, rx] = async::Watch<ManagementProjection>::create(ManagementProjection{});
  auto reader = rx;
  for (int round = 0; round < 2; ++round) {
    set_unavailable_reason(tx, "management_snapshot_timeout");
    // borrow_and_update below marks the value as seen, so in round 1 has_changed can only come
    // from the second call, which sets the very same reason again.
    EXPECT_TRUE(reader.has_changed()) << round;
    (void)reader.borrow_and_update();
  }
  auto view = tx.borrow();
  view.capable = true;
  view.subject = standard_identity();
  tx.send(view);
  // Going offline replaces the reason and the pending list but must keep capable and subject from
  // the value sent just before.
  set_offline(tx, {PendingOperation{op(1), Phase::applied, "done"}});
  const auto after = rx.borrow();
  EXPECT_FALSE(after.online);
  EXPECT_TRUE(after.capable);
  EXPECT_EQ(after.reason, "offline");
  EXPECT_EQ(after.subject, standard_identity());
  EXPECT_EQ(after.pending_operations.size(), 1u);
}

TEST(FindManagementItem, FirstExactMatch) {
  tunnel_protocol::ResourceManagementSnapshotPage page;
  page.items = {management_item(1), management_item(2), management_item(2)};
  // Items 1 and 2 get the same id, so comparing addresses below shows that the earlier one is
  // returned.
  page.items[1].resource_id = page.items[2].resource_id = id(0xab, 2).canonical();
  EXPECT_EQ(find_management_item(&page, id(0xab, 2).canonical()), &page.items[1]);
  auto upper = id(0xab, 2).canonical();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(find_management_item(&page, upper), nullptr);
  EXPECT_EQ(find_management_item(nullptr, resource_of(1)), nullptr);
}

// ------------------------------------------------------------ journal queries

ResourceManagementJournalEnvelope mixed_journal() {
  auto j = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  // Tests rely on this order: one edits entries[2] and another erases the first entry. The first
  // argument of each mutation is the operation number; pauses and deletes also take a resource
  // number. Entry 4 alone belongs to the other identity.
  j.entries = {journal_entry(1, pause_of(1, 1), Phase::applied),
               journal_entry(2, create_of(2), Phase::awaiting_result),
               journal_entry(3, delete_of(3, 2), Phase::awaiting_receipt),
               journal_entry(4, pause_of(4, 3), Phase::rejected, 100, dralvex_identity()),
               journal_entry(5, delete_of(5, 4), Phase::rejected),
               journal_entry(6, create_of(6), Phase::requires_confirmation)};
  return j;
}

TEST(JournalQueries, ByIdentityAndPhase) {
  const auto j = mixed_journal();
  const auto who = standard_identity();
  // Only the two awaiting phases are listed. Op 6 still requires confirmation and op 4 belongs to
  // the other identity, so both stay out.
  EXPECT_EQ(list_journal_operation_ids(j, who), (std::vector<base::Uuid>{op(2), op(3)}));
  OperationIdSet settled;
  // This collects the finished phases, applied and rejected; op 4 is rejected too but is left out
  // by identity.
  collect_journal_operation_ids(j, who, settled);
  EXPECT_EQ(settled, (OperationIdSet{op(1), op(5)}));
  const auto pending = project_pending_operations(j, who);
  ASSERT_EQ(pending.size(), 5u);  // terminal ones too, in journal order
  EXPECT_EQ(pending[0], (PendingOperation{op(1), Phase::applied, std::nullopt}));
  // Op 4 is skipped, so the five entries are 1, 2, 3, 5 and 6, and index 4 holds op 6.
  EXPECT_EQ(pending[4].operation_id, op(6));

  OperationIdSet ids{op(1), op(4), op(99)};
  // Matching drops ids without a journal entry, here 99, and ignores identity: op 4 stays although
  // it is the other identity's.
  match_operation_ids_to_journal(ids, j);
  EXPECT_EQ(ids, (OperationIdSet{op(1), op(4)}));
}

TEST(JournalQueries, HoldsAreTheUnsettledPausesAndDeletes) {
  const auto j = mixed_journal();
  const OperationIdSet settled{op(1)};
  auto holds = collect_pending_operations(j, standard_identity(), &settled).value();
  // Creates 2 and 6 hold nothing, op 4 is another identity's and op 1 is settled, which leaves 3
  // and 5. Op 5 counts although it was rejected: only the settled set lifts a hold here.
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds[0], (ManagementHold{op(3), *base::parse_uuid(resource_of(2)), 3}));
  EXPECT_EQ(holds[1].operation_id, op(5));
  // With no settled set the applied pause, op 1, counts as well, giving 1, 3 and 5.
  EXPECT_EQ(collect_pending_operations(j, standard_identity(), nullptr).value().size(), 3u);

  auto bad = j;
  // Braces around an otherwise good resource id make it non-canonical, and that one entry fails
  // the whole query instead of being skipped.
  std::get<Mutation::Delete>(bad.entries[2].mutation.value).resource_id = "{" + resource_of(2) + "}";
  EXPECT_EQ(collect_pending_operations(bad, standard_identity(), nullptr).error().kind(),
            ResourceManagementErrorKind::InvalidResponse);
}

TEST(JournalQueries, AnEvictionOfAnUnsettledHold) {
  const auto before = mixed_journal();
  auto after = before;
  after.entries.erase(after.entries.begin());  // op 1, an applied pause
  EXPECT_TRUE(has_unsettled_eviction(before, standard_identity(), {}, after));
  // Once op 1 is listed as settled its removal no longer matters, and for the other identity,
  // below, the lost entry was never its own.
  EXPECT_FALSE(has_unsettled_eviction(before, standard_identity(), {op(1)}, after));
  EXPECT_FALSE(has_unsettled_eviction(before, dralvex_identity(), {}, after));
}

}  // namespace
}  // namespace vpntolvek::resources
