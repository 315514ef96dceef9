/*
 * Checks which entries a full journal gives up, which entries and envelopes count as valid, and
 * the exact JSON they are stored as. Tests start from a good entry or a full journal and change
 * public fields directly, which gets past the checks in make() and append(). The changed value
 * then goes through append(), validate() or the document reader and writer. Where a call must
 * fail, most tests compare the journal with a copy taken before, because a refused change may
 * leave no trace.
 */
#include "resources/management_journal_document.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using tunnel_protocol::ResourceManagementMutation;
using Kind = ResourceStoreErrorKind;
using Phase = ResourceOperationPhase;

// The number fills the last two bytes, high byte first, so a smaller n gives a smaller id. The
// tie-break case below depends on that order.
base::Uuid journal_operation(std::uint16_t n) {
  auto u = id(0x0f);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// The operation id is repeated inside the mutation as text and must agree with the entry's own id.
ResourceManagementMutation pause_mutation(const base::Uuid& op) {
  return ResourceManagementMutation{ResourceManagementMutation::Pause{op.canonical(), id(0x33).canonical(), 2}};
}

// Uses n for both the entry and its mutation, so the two ids match as validation demands. `who`
// lets a test place another identity's entry in the journal.
ResourceManagementJournalEntry pause_entry(std::uint16_t n, Phase phase, std::uint64_t created,
                                     const ResourceManagementIdentity& who = standard_identity()) {
  return ResourceManagementJournalEntry::make(who, journal_operation(n), pause_mutation(journal_operation(n)), phase, created).value();
}

// Creates are needed beside pauses because eviction treats them differently while they await
// confirmation.
ResourceManagementJournalEntry create_entry(std::uint16_t n, Phase phase, std::uint64_t created) {
  ResourceManagementMutation create{ResourceManagementMutation::Create{journal_operation(n).canonical(), 1, "Name", "label",
                                                                      tunnel_protocol::ResourceOriginScheme::http,
                                                                      "127.0.0.1", 8080, std::nullopt}};
  return ResourceManagementJournalEntry::make(standard_identity(), journal_operation(n), create, phase, created).value();
}

// A full journal of the current identity, all awaiting their result, created at 1000 + n.
ResourceManagementJournalEnvelope full_journal() {
  auto j = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  // 256 entries is the limit. Entry n sits at index n, so the tests can use an operation number as
  // an index.
  for (std::uint16_t n = 0; n < 256; ++n) j.entries.push_back(pause_entry(n, Phase::awaiting_result, 1000 + n));
  return j;
}

// Keeps the journal's order, so comparing two lists also catches entries that moved.
std::vector<base::Uuid> ids(const ResourceManagementJournalEnvelope& j) {
  std::vector<base::Uuid> out;
  for (const auto& e : j.entries) out.push_back(e.operation_id);
  return out;
}

// Removing one leaves 255, so the append reaches 256 without passing it. Operation 0, the oldest,
// must still be at the front.
TEST(JournalAppend, BelowTheLimitNothingIsEvicted) {
  auto j = full_journal();
  j.entries.pop_back();
  ASSERT_TRUE(j.append(pause_entry(900, Phase::awaiting_result, 5000)).has_value());
  EXPECT_EQ(j.entries.size(), 256u);
  EXPECT_EQ(j.entries.front().operation_id, journal_operation(0));
  EXPECT_EQ(j.entries.back().operation_id, journal_operation(900));
}

// Candidates are tried in this order: settled entries (applied or rejected); another identity's
// entries awaiting confirmation; that identity's other entries; last, the current identity's
// creates awaiting confirmation. Within a group the oldest goes first, and equal times fall to the
// smaller operation id. The appended entry has the standard identity, which makes that the current
// one here.
TEST(JournalAppend, EvictionOrder) {
  // Changes phase and time in place and leaves the identity and mutation alone; cases that need
  // another identity or a create replace the whole entry.
  auto set = [](ResourceManagementJournalEnvelope& j, std::uint16_t n, Phase phase, std::uint64_t created) {
    j.entries[n].phase = phase;
    j.entries[n].created_at_unix_seconds = created;
  };
  const ResourceManagementIdentity other = dralvex_identity();
  const struct {
    const char* name;
    std::function<void(ResourceManagementJournalEnvelope&)> arrange;
    std::uint16_t evicted;
  } cases[] = {
      {"the one terminal entry, wherever it stands",
       [&](auto& j) { set(j, 200, Phase::rejected, 1200); }, 200},
      {"the oldest terminal entry, not the first one",
       [&](auto& j) {
         set(j, 10, Phase::applied, 5000);
         set(j, 100, Phase::rejected, 10);
       },
       100},
      {"equal times: the smaller operation id",
       [&](auto& j) {
         set(j, 50, Phase::applied, 7);
         set(j, 40, Phase::applied, 7);
         set(j, 60, Phase::applied, 7);
       },
       40},
      {"terminal before older entries awaiting confirmation",
       [&](auto& j) {
         set(j, 5, Phase::requires_confirmation, 1);
         set(j, 70, Phase::applied, 9000);
       },
       70},
      {"with nothing settled: another identity's entry awaiting confirmation before its older ones",
       [&](auto& j) {
         // Entry 30 is older, 5 against 60, yet entry 20 goes: awaiting confirmation outranks age.
         j.entries[30] = pause_entry(30, Phase::awaiting_result, 5, other);
         j.entries[20] = pause_entry(20, Phase::requires_confirmation, 60, other);
       },
       20},
      {"with nothing settled: an entry of another identity",
       [&](auto& j) { j.entries[150] = pause_entry(150, Phase::awaiting_receipt, 1150, other); }, 150},
      {"another identity's entries go before the current identity's awaiting confirmation",
       [&](auto& j) {
         // The current identity's create is far older, 5 against 400, but another identity's entry
         // is still given up before it.
         j.entries[30] = create_entry(30, Phase::requires_confirmation, 5);
         j.entries[150] = pause_entry(150, Phase::awaiting_result, 400, other);
       },
       150},
      {"last: the current identity's oldest create awaiting confirmation",
       [&](auto& j) {
         // Entry 31 goes because 400 is earlier than 500, although 30 stands first. The pause is
         // older than both and is passed over.
         j.entries[30] = create_entry(30, Phase::requires_confirmation, 500);
         j.entries[31] = create_entry(31, Phase::requires_confirmation, 400);
         set(j, 5, Phase::requires_confirmation, 1);  // a pause: kept
       },
       31},
  };
  for (const auto& c : cases) {
    auto j = full_journal();
    c.arrange(j);
    // The expected list is the old one without the evicted id and with 999 at the end. The other
    // 255 must keep their order, so filling the gap with the last entry would fail.
    auto expected = ids(j);
    expected.erase(std::find(expected.begin(), expected.end(), journal_operation(c.evicted)));
    expected.push_back(journal_operation(999));
    ASSERT_TRUE(j.append(pause_entry(999, Phase::awaiting_result, 9999)).has_value()) << c.name;
    EXPECT_EQ(ids(j), expected) << c.name;
  }
}

// Neither waiting phase of the current identity may be evicted, nor a pause awaiting confirmation,
// so no candidate is left. The append must fail rather than lose an operation whose outcome is
// unknown.
TEST(JournalAppend, FullOfTheCurrentIdentitysUnsettledEntries) {
  auto j = full_journal();
  j.entries[3].phase = Phase::awaiting_receipt;
  j.entries[4].phase = Phase::requires_confirmation;  // a pause awaiting confirmation is never dropped
  const auto before = j;
  auto r = j.append(pause_entry(999, Phase::awaiting_result, 9999));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::TooManyEntries);
  EXPECT_EQ(r.error().message(), "resource management journal has no terminal entry to compact");
  EXPECT_EQ(j, before);
}

// Entry 9 is settled and would be the one evicted, which would also free its id. The refusal shows
// that duplicates are looked for before room is made.
TEST(JournalAppend, DuplicateRefusedEvenWhenFull) {
  auto j = full_journal();
  j.entries[9].phase = Phase::applied;
  const auto before = j;
  auto r = j.append(pause_entry(9, Phase::awaiting_result, 9999));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::DuplicateOperation);
  EXPECT_EQ(j, before);
}

// Entry 9 could make room, so the failure comes from the new entry's zero time. Entry 9 must still
// be there afterwards: an eviction may not stick when the append fails.
TEST(JournalAppend, AnInvalidResultLeavesTheJournalUnchanged) {
  auto j = full_journal();
  j.entries[9].phase = Phase::applied;
  const auto before = j;
  auto bad = pause_entry(999, Phase::awaiting_result, 9999);
  bad.created_at_unix_seconds = 0;
  EXPECT_EQ(j.append(bad).error().kind(), Kind::InvalidEnvelope);
  EXPECT_EQ(j, before);
}

// Each case changes a valid entry and goes through two checks, validate() and a read from JSON,
// which must agree. Otherwise a file could bring in an entry that the code itself would refuse.
TEST(JournalEntry, Rules) {
  // Starts from a fresh valid entry each time, so a case fails for its own change and not for one
  // left over from another.
  auto with = [](auto change) {
    auto e = pause_entry(1, Phase::awaiting_result, 100);
    change(e);
    return e;
  };
  // A result code may be absent, but when present it must have 1 to 128 bytes: 128 passes, while
  // 129 and an empty string fail. Changing the auth source alone leaves a standard subject behind,
  // so that pair no longer fits.
  const struct {
    const char* name;
    ResourceManagementJournalEntry e;
    bool valid;
  } cases[] = {
      {"as made", with([](auto&) {}), true},
      {"nil operation", with([](auto& e) { e.operation_id = {}; }), false},
      {"nil agent", with([](auto& e) { e.agent_id = {}; }), false},
      {"mutation of another operation", with([](auto& e) { e.mutation = pause_mutation(journal_operation(2)); }), false},
      {"mutation id in upper case",
       with([](auto& e) {
         // The same id in other letter case is refused, so the mutation's id has to match the
         // canonical text exactly.
         auto& p = std::get<ResourceManagementMutation::Pause>(e.mutation.value);
         for (auto& c : p.operation_id) c = static_cast<char>(std::toupper(c));
       }),
       false},
      {"created at 0", with([](auto& e) { e.created_at_unix_seconds = 0; }), false},
      {"empty result code", with([](auto& e) { e.result_code = ""; }), false},
      {"129-byte result code", with([](auto& e) { e.result_code = std::string(129, 'x'); }), false},
      {"128-byte result code", with([](auto& e) { e.result_code = std::string(128, 'x'); }), true},
      {"subject of the other source", with([](auto& e) { e.auth_source = AuthSource::Dralvex; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.validate().has_value(), c.valid) << c.name;
    auto j = ResourceManagementJournalEnvelope::make(kEndpoint).value();
    // Pushed straight into the list, because append() would refuse the bad entries before they
    // reached the reader.
    j.entries.push_back(c.e);
    auto loaded = read_management_journal_document(json_of(j), kEndpoint);
    EXPECT_EQ(loaded.has_value(), c.valid) << c.name;
    if (!c.valid) {
      // The JSON itself is well formed, so the broken rule must be reported as an invalid envelope
      // and not as malformed text.
      EXPECT_EQ(loaded.error().kind(), Kind::InvalidEnvelope) << c.name;
    }
  }
}

TEST(JournalDocument, WriteAndRead) {
  auto j = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  ResourceManagementMutation create{ResourceManagementMutation::Create{
      journal_operation(1).canonical(), 4, "Wiki", "wiki", tunnel_protocol::ResourceOriginScheme::tcp, "10.0.0.2", 22,
      std::nullopt}};
  ASSERT_TRUE(j.append(ResourceManagementJournalEntry::make(standard_identity(), journal_operation(1), create,
                                                            Phase::awaiting_receipt, 77)
                           .value())
                  .has_value());
  // The text is compared whole, which fixes the key order too. An unset result code is written as
  // null, while an unset description leaves no key at all.
  const std::string doc = write_management_journal_document(j, kEndpoint).value();
  EXPECT_EQ(doc, R"({"version":1,"endpoint_id":")" + kEndpoint.canonical() + R"(","entries":[{"operation_id":")" +
                     journal_operation(1).canonical() + R"(","agent_id":")" + kAgent.canonical() +
                     R"(","auth_source":"standard","subject":{"kind":"standard","account_id":")" +
                     kAccount.canonical() + R"("},"mutation":{"kind":"create","operation_id":")" +
                     journal_operation(1).canonical() +
                     R"(","expected_namespace_generation":4,"display_name":"Wiki","label":"wiki",)"
                     R"("origin_scheme":"tcp","origin_host":"10.0.0.2","origin_port":22},)"
                     R"("phase":"awaiting_receipt","result_code":null,"created_at_unix_seconds":77}]})");
  EXPECT_EQ(read_management_journal_document(doc, kEndpoint).value(), j);

  // No result_code key reads as none; the mutation's kind may come last.
  const std::string mutation_json = json_of(create);
  std::string moved = replaced(mutation_json, R"("kind":"create",)", "");
  // Inserts just before the closing brace, so the object now ends in
  // "origin_port":22,"kind":"create"}. A reader that needed the kind first would fail on it.
  moved.insert(moved.size() - 1, R"(,"kind":"create")");
  const std::string variant = replaced(replaced(doc, R"("result_code":null,)", ""), mutation_json, moved);
  EXPECT_EQ(read_management_journal_document(variant, kEndpoint).value(), j);
  // The kind is case-sensitive, and a key that does not belong to a create makes the document
  // unreadable instead of being skipped.
  EXPECT_FALSE(read_management_journal_document(replaced(doc, R"("kind":"create")", R"("kind":"Create")"), kEndpoint));
  EXPECT_FALSE(read_management_journal_document(
      replaced(doc, R"("origin_port":22})", R"("origin_port":22,"resource_id":"x"})"), kEndpoint));
}

TEST(JournalDocument, EnvelopeRules) {
  auto j = full_journal();
  EXPECT_TRUE(write_management_journal_document(j, kEndpoint).has_value());
  // The 257th entry is settled, so append() could have made room for it. The reader and writer do
  // not compact and simply refuse the count.
  j.entries.push_back(pause_entry(999, Phase::applied, 1));
  EXPECT_EQ(write_management_journal_document(j, kEndpoint).error().kind(), Kind::InvalidEnvelope);
  EXPECT_EQ(read_management_journal_document(json_of(j), kEndpoint).error().kind(), Kind::InvalidEnvelope);

  auto dup = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  // The times differ, so the entries are not equal; sharing an operation id is enough to make them
  // duplicates.
  dup.entries = {pause_entry(1, Phase::applied, 1), pause_entry(1, Phase::applied, 2)};
  EXPECT_EQ(read_management_journal_document(json_of(dup), kEndpoint).error().kind(), Kind::DuplicateOperation);
  // The journal is empty and otherwise valid, so the endpoint is the sole reason for refusal: a
  // journal belongs to one endpoint.
  EXPECT_EQ(read_management_journal_document(json_of(ResourceManagementJournalEnvelope::make(kEndpoint).value()),
                                             kOtherEndpoint)
                .error()
                .kind(),
            Kind::InvalidEnvelope);
  auto v2 = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  v2.version = 2;
  // Another version has its own error kind, so a caller can tell it from a damaged file.
  EXPECT_EQ(read_management_journal_document(json_of(v2), kEndpoint).error().kind(), Kind::UnsupportedVersion);
  const std::string empty = json_of(ResourceManagementJournalEnvelope::make(kEndpoint).value());
  // The entry list must be present as an array, even an empty one. Null or a missing key is
  // malformed, unlike result_code, which may be left out.
  EXPECT_EQ(read_management_journal_document(replaced(empty, R"("entries":[])", R"("entries":null)"), kEndpoint)
                .error()
                .kind(),
            Kind::Malformed);
  EXPECT_EQ(read_management_journal_document(replaced(empty, R"(,"entries":[])", ""), kEndpoint).error().kind(),
            Kind::Malformed);
  EXPECT_EQ(ResourceManagementJournalEnvelope::make(base::Uuid{}).error().kind(), Kind::InvalidEnvelope);
}

TEST(JournalDocument, ReplaceEntriesKeepsTheOldOnFailure) {
  auto j = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  ASSERT_TRUE(j.append(pause_entry(1, Phase::awaiting_result, 1)).has_value());
  const auto before = j;
  // Both new entries are valid alone and clash only with each other. The check has to cover the
  // whole new list before the old one is given up, so operation 1 is still there.
  EXPECT_EQ(j.replace_entries({pause_entry(2, Phase::applied, 1), pause_entry(2, Phase::applied, 1)}).error().kind(),
            Kind::DuplicateOperation);
  EXPECT_EQ(j, before);
}

}  // namespace
}  // namespace vpntolvek::resources
