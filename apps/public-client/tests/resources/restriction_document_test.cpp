/*
 * Sends restriction envelopes through the writer and the reader and compares the resulting text or
 * error kind. Envelope rules are tried from both sides: a broken envelope goes straight to the
 * writer, and its JSON from json_of goes to the reader, which has to refuse it with the same kind.
 * Phase cases edit the text of a valid document instead, because a repeated key or an unknown
 * status has no envelope to stand for it. kEndpoint is the endpoint both sides expect, so
 * kOtherEndpoint plays the foreign one.
 */
#include "resources/restriction_document.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using Kind = ResourceStoreErrorKind;
using RestrictionPhase = ResourceRestrictionPhase;

// A distinct operation id per n.
base::Uuid restriction_operation(std::uint16_t n) {
  // n fills the last two bytes, high byte first: 1024 gives 0x04 and 0x00. One byte would repeat
  // ids after 256 entries, and the entry limit test would then meet duplicates.
  auto u = id(0x01);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

// A valid entry in which nothing but the operation id depends on n, so entries of one envelope
// share agent, resource and revisions. The numbers 3, 4 and 5 differ so that swapped fields show
// up in the text; 5 is the resource_revision_number.
ResourceRestrictionEntry restriction_entry(std::uint16_t n) {
  return ResourceRestrictionEntry{restriction_operation(n),
                                  AuthSource::Standard,
                                  standard_subject(kAccount),
                                  kEndpoint,
                                  kAgent,
                                  id(0x02),
                                  3,
                                  id(0x03),
                                  4,
                                  id(0x04),
                                  5,
                                  tunnel_protocol::ResourceRestrictionAction::delete_,
                                  RestrictionPhase{RestrictionPhase::PendingRemote{}}};
}

// Version 1 with operation numbers 0 to count - 1, so entries[i] carries number i. A count of 0
// gives an envelope without entries.
ResourceRestrictionEnvelope restriction_envelope(std::size_t count) {
  ResourceRestrictionEnvelope e{1, kEndpoint, {}};
  for (std::size_t i = 0; i < count; ++i) e.entries.push_back(restriction_entry(static_cast<std::uint16_t>(i)));
  return e;
}

// nullopt stands for a successful write, which lets one EXPECT_EQ cover both acceptance and the
// exact kind of refusal.
std::optional<Kind> save_error(const ResourceRestrictionEnvelope& e) {
  auto r = write_restriction_document(e, kEndpoint);
  if (r) return std::nullopt;
  return r.error().kind();
}

// Counterpart of save_error for reading. The parsed envelope is dropped, so tests that look at the
// content call the reader themselves.
std::optional<Kind> restriction_load_error(const std::string& doc) {
  auto r = read_restriction_document(doc, kEndpoint);
  if (r) return std::nullopt;
  return r.error().kind();
}

TEST(RestrictionDocument, EmptyEnvelopeOfAMissingFile) {
  auto e = ResourceRestrictionEnvelope::empty(kEndpoint);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(write_restriction_document(*e, kEndpoint).value(),
            R"({"version":1,"endpoint_id":")" + kEndpoint.canonical() + R"(","entries":[]})");
  // A nil endpoint is refused as soon as the envelope is made, before there is anything to write.
  EXPECT_EQ(ResourceRestrictionEnvelope::empty(base::Uuid{}).error().kind(), Kind::InvalidEnvelope);
}

TEST(RestrictionDocument, WritesEntriesAndPhasesInFieldOrder) {
  auto e = restriction_envelope(1);
  e.entries[0].phase = RestrictionPhase{RestrictionPhase::TerminalConflict{RestrictionConflictCode::target_superseded}};
  const std::string doc = write_restriction_document(e, kEndpoint).value();
  // Comparing the tail pins the field order and the spelling of the enums: delete_ is written as
  // "delete", and the conflict code sits beside the status inside phase. The fields before it are
  // covered by the round trip below.
  EXPECT_TRUE(doc.ends_with(R"("resource_revision_number":5,"action":"delete",)"
                            R"("phase":{"status":"terminal_conflict","code":"target_superseded"}}]})"))
      << doc;
  EXPECT_EQ(read_restriction_document(doc, kEndpoint).value(), e);
}

TEST(RestrictionDocument, EntryLimit) {
  const auto full = restriction_envelope(1024);
  const std::string doc = write_restriction_document(full, kEndpoint).value();
  EXPECT_EQ(read_restriction_document(doc, kEndpoint).value().entries.size(), 1024u);
  const auto over = restriction_envelope(1025);
  EXPECT_EQ(save_error(over), Kind::TooLarge);
  // The writer refuses 1025 entries, so json_of has to supply the text that shows the reader
  // counting for itself.
  EXPECT_EQ(restriction_load_error(json_of(over)), Kind::TooLarge);
  EXPECT_EQ(ResourceRestrictionStoreError(Kind::TooLarge).message(), "resource restriction state is too large");
}

TEST(RestrictionDocument, EnvelopeRules) {
  // Each case starts from a fresh valid envelope of three entries, so its kind comes from its own
  // change alone.
  auto with = [](auto change) {
    auto e = restriction_envelope(3);
    change(e);
    return e;
  };
  const struct {
    const char* name;
    ResourceRestrictionEnvelope e;
    Kind kind;
  } cases[] = {
      {"version 2", with([](auto& e) { e.version = 2; }), Kind::UnsupportedVersion},
      {"foreign envelope endpoint", with([](auto& e) { e.endpoint_id = kOtherEndpoint; }), Kind::InvalidEnvelope},
      {"foreign entry endpoint", with([](auto& e) { e.entries[1].endpoint_id = kOtherEndpoint; }),
       Kind::InvalidEnvelope},
      {"nil operation", with([](auto& e) { e.entries[1].operation_id = {}; }), Kind::InvalidEnvelope},
      {"nil revision", with([](auto& e) { e.entries[1].resource_revision_id = {}; }), Kind::InvalidEnvelope},
      {"generation 0", with([](auto& e) { e.entries[2].resource_generation = 0; }), Kind::InvalidEnvelope},
      {"deployment generation 0", with([](auto& e) { e.entries[2].deployment_generation = 0; }),
       Kind::InvalidEnvelope},
      {"revision number 0", with([](auto& e) { e.entries[2].resource_revision_number = 0; }), Kind::InvalidEnvelope},
      {"subject of the other source", with([](auto& e) { e.entries[0].auth_source = AuthSource::Dralvex; }),
       Kind::InvalidEnvelope},
      {"duplicate operation", with([](auto& e) { e.entries[2].operation_id = e.entries[0].operation_id; }),
       Kind::DuplicateOperation},
      {"invalid entry before a duplicate",
       with([](auto& e) {
         // Entry 2 repeats the id of entry 0 while entry 1 has a nil agent. The invalid entry wins
         // over the duplicate that follows it, so the order in which faults are reported is fixed
         // too.
         e.entries[2].operation_id = e.entries[0].operation_id;
         e.entries[1].agent_id = {};
       }),
       Kind::InvalidEnvelope},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_error(c.e), c.kind) << c.name;
    EXPECT_EQ(restriction_load_error(json_of(c.e)), c.kind) << c.name;
  }
  EXPECT_EQ(ResourceRestrictionStoreError(Kind::DuplicateOperation).message(),
            "resource restriction operation is duplicated");
}

// Strictness depends on the phase: extra keys are ignored for pending_remote but refused for
// terminal_conflict, which has a field of its own. A phase may also come as an array, status
// first, and then a surplus value is refused even for pending_remote.
TEST(RestrictionDocument, PhaseReading) {
  const std::string good = json_of(restriction_envelope(1));
  // Has to match the text json_of writes for the phase character by character, since replaced
  // looks for it in the good document.
  const std::string pending = R"("phase":{"status":"pending_remote"})";
  const struct {
    const char* name;
    std::string phase;
    std::optional<Kind> kind;
  } cases[] = {
      {"pending with an extra key", R"("phase":{"status":"pending_remote","note":1})", std::nullopt},
      {"applied", R"("phase":{"status":"remote_applied"})", std::nullopt},
      {"conflict, code first", R"("phase":{"code":"forbidden","status":"terminal_conflict"})", std::nullopt},
      {"conflict with an extra key", R"("phase":{"status":"terminal_conflict","code":"conflict","x":1})",
       Kind::Malformed},
      {"conflict without code", R"("phase":{"status":"terminal_conflict"})", Kind::Malformed},
      {"conflict with an unknown code", R"("phase":{"status":"terminal_conflict","code":"stale"})", Kind::Malformed},
      {"conflict code as an empty object", R"("phase":{"status":"terminal_conflict","code":{"conflict":{}}})",
       std::nullopt},
      {"no status", R"("phase":{})", Kind::Malformed},
      {"unknown status", R"("phase":{"status":"pending"})", Kind::Malformed},
      {"repeated status", R"("phase":{"status":"pending_remote","status":"pending_remote"})", Kind::Malformed},
      {"positional conflict", R"("phase":["terminal_conflict","conflict"])", std::nullopt},
      {"positional pending", R"("phase":["pending_remote"])", std::nullopt},
      {"positional pending with a value", R"("phase":["pending_remote",1])", Kind::Malformed},
      // Envelope, entries, entry and phase take four levels: 123 more make 127.
      {"ignored member nested to the limit",
       R"("phase":{"status":"pending_remote","x":)" + std::string(123, '[') + std::string(123, ']') + "}",
       std::nullopt},
      {"ignored member nested too deep",
       R"("phase":{"status":"pending_remote","x":)" + std::string(124, '[') + std::string(124, ']') + "}",
       Kind::Malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restriction_load_error(replaced(good, pending, c.phase)), c.kind) << c.name;
  }
  // An extra key of a phase without fields is dropped, not written back.
  auto read = read_restriction_document(replaced(good, pending, R"("phase":{"note":1,"status":"pending_remote"})"),
                                        kEndpoint);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(write_restriction_document(*read, kEndpoint).value(), good);
}

TEST(RestrictionDocument, SizeLimit) {
  const std::string doc = json_of(restriction_envelope(1));
  // Trailing blanks are valid JSON whitespace, so the padded text differs from a good document in
  // its size alone. It is filled to exactly the limit, which is accepted; one more blank is
  // refused.
  std::string padded = doc + std::string(kRestrictionDocumentLimit - doc.size(), ' ');
  EXPECT_EQ(restriction_load_error(padded), std::nullopt);
  EXPECT_EQ(restriction_load_error(padded + " "), Kind::TooLarge);
}

TEST(RestrictionDocument, ReplaceEntriesKeepsTheOldOnFailure) {
  auto e = restriction_envelope(2);
  const auto before = e;
  auto bad = restriction_envelope(3).entries;
  // The ids are now 0, 1, 1. The fault sits in the last entry, so a replacement that copied
  // entries while checking them would already have changed e.
  bad[2].operation_id = bad[1].operation_id;
  EXPECT_EQ(e.replace_entries(bad).error().kind(), Kind::DuplicateOperation);
  EXPECT_EQ(e, before);
  ASSERT_TRUE(e.replace_entries(restriction_envelope(3).entries).has_value());
  EXPECT_EQ(e.entries.size(), 3u);
}

}  // namespace
}  // namespace vpntolvek::resources
