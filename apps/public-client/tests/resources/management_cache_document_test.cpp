/*
 * Checks how the management cache envelope is written to JSON and read back, and which error kind
 * a broken one gives. The builders nest: items go into a snapshot page and the page into a valid
 * envelope. The tests then change one thing at a time, either in the envelope, where writer and
 * reader must both refuse it, or in the JSON text, which only the reader sees. The remaining tests
 * fix the exact field order, the array form of an item and the size limit.
 */
#include "resources/management_cache_document.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using namespace tunnel_protocol;
using Kind = ResourceStoreErrorKind;

// An allowed action has no reason, which the document spells as `"reason":null`.
ResourceManagementActionDecision allowed() { return {true, std::nullopt}; }

ResourceManagementItem cache_item(std::size_t i) {
  ResourceManagementItem it;
  // The index is cut to eight bits, so items 0 and 256 share a resource id. The envelope of 1024
  // items below thus repeats ids and is still accepted.
  it.resource_id = id(0x51, static_cast<std::uint8_t>(i)).canonical();
  it.display_name = "Wiki " + std::to_string(i);
  it.intent = "active";
  it.generation = 3;
  it.desired_revision_number = 4;
  it.public_host = "wiki.example.test";
  it.desired_configuration = {id(0x52).canonical(), 4, "wiki", ResourceOriginScheme::https, "10.0.0.5", 8443,
                              ResourceAccessMode::open};
  it.actions.edit_metadata = allowed();
  it.actions.edit_route = allowed();
  it.actions.pause = allowed();
  // Resume and restore get only a reason here; their `allowed` flag keeps its default.
  it.actions.resume.reason = "not_paused";
  it.actions.delete_ = allowed();
  it.actions.restore.reason = "not_deleted";
  it.created_at = "2026-12-01T10:00:00Z";
  it.updated_at = "2026-12-02T10:00:00Z";
  return it;
}

// Leaves `next_cursor` unset, which marks the snapshot as complete; an envelope with a cursor is
// refused. The subject repeats the agent and endpoint of the envelope, because the two must agree.
ResourceManagementSnapshotPage snapshot(std::size_t items) {
  ResourceManagementSnapshotPage page;
  page.snapshot_token = kToken;
  page.subject = {ResourceManagementSubjectKind::standard_account, kAccount.canonical(), kAgent.canonical(),
                  kEndpoint.canonical()};
  page.create_action = allowed();
  for (std::size_t i = 0; i < items; ++i) page.items.push_back(cache_item(i));
  page.generated_at = "2026-12-03T10:00:00Z";
  return page;
}

ResourceManagementCacheEnvelope cache_envelope(std::size_t items = 1) {
  // `make` checks the envelope, so a broken base fails here and not in the middle of a case.
  return ResourceManagementCacheEnvelope::make(standard_identity(), 9, 1'700'000'000, snapshot(items)).value();
}

// Returns no value when the document reads, so one table can hold both accepted and refused
// documents.
std::optional<Kind> cache_load_error(const std::string& doc) {
  auto r = read_management_cache_document(doc, kEndpoint);
  if (r) return std::nullopt;
  return r.error().kind();
}

TEST(ManagementCacheDocument, RoundTripInFieldOrder) {
  // Two items, so that one document shows the optional item fields both set and unset.
  auto e = cache_envelope(2);
  e.snapshot.items[1].description = "team wiki";
  e.snapshot.items[1].deleted_at = "2026-12-04T10:00:00Z";
  const std::string doc = write_management_cache_document(e, kEndpoint).value();
  // The text is compared piece by piece because a plain round trip would also pass with the fields
  // in another order.
  EXPECT_TRUE(doc.starts_with(R"({"version":1,"endpoint_id":")" + kEndpoint.canonical() + R"(","agent_id":")" +
                              kAgent.canonical() + R"(","auth_source":"standard","subject":{"kind":"standard",)"))
      << doc;
  EXPECT_NE(doc.find(R"(,"projection_generation":9,"confirmed_at_unix_seconds":1700000000,"snapshot":{)"
                     R"("snapshot_token":")" + kToken + R"(","subject":{"kind":"standard_account",)"),
            std::string::npos);
  EXPECT_NE(doc.find(R"("namespace":null,"create_action":{"allowed":true,"reason":null},"items":[{)"),
            std::string::npos);
  // The first item has no description: the key is left out, deleted_at is null.
  EXPECT_NE(doc.find(R"("updated_at":"2026-12-02T10:00:00Z","deleted_at":null},{)"), std::string::npos);
  EXPECT_NE(doc.find(R"("deleted_at":"2026-12-04T10:00:00Z","description":"team wiki"}])"), std::string::npos);
  EXPECT_TRUE(doc.ends_with(R"(],"next_cursor":null,"generated_at":"2026-12-03T10:00:00Z"}})"));
  EXPECT_EQ(read_management_cache_document(doc, kEndpoint).value(), e);
}

TEST(ManagementCacheDocument, Rules) {
  // Each case starts from a fresh envelope, so the changes don't add up and the error can come
  // from one rule only.
  auto with = [](auto change) {
    auto e = cache_envelope();
    change(e);
    return e;
  };
  // Only the version case expects `UnsupportedVersion`; the other changes leave the version alone
  // and give `InvalidEnvelope`.
  const struct {
    const char* name;
    ResourceManagementCacheEnvelope e;
    Kind kind;
  } cases[] = {
      {"version 2", with([](auto& e) { e.version = 2; }), Kind::UnsupportedVersion},
      {"foreign endpoint", with([](auto& e) { e.endpoint_id = kOtherEndpoint; }), Kind::InvalidEnvelope},
      {"nil agent", with([](auto& e) { e.agent_id = {}; }), Kind::InvalidEnvelope},
      {"generation 0", with([](auto& e) { e.projection_generation = 0; }), Kind::InvalidEnvelope},
      {"time 0", with([](auto& e) { e.confirmed_at_unix_seconds = 0; }), Kind::InvalidEnvelope},
      {"incomplete snapshot", with([](auto& e) { e.snapshot.next_cursor = "c2"; }), Kind::InvalidEnvelope},
      {"1025 items", with([](auto& e) { e.snapshot.items.resize(1025, cache_item(0)); }), Kind::InvalidEnvelope},
      {"upper-case token", with([](auto& e) { e.snapshot.snapshot_token[0] = 'A'; }), Kind::InvalidEnvelope},
      {"63-character token", with([](auto& e) { e.snapshot.snapshot_token.pop_back(); }), Kind::InvalidEnvelope},
      {"dralvex subject under standard", with([](auto& e) { e.subject = dralvex_subject(kAccount, 7); }),
       Kind::InvalidEnvelope},
      {"snapshot names another agent", with([](auto& e) { e.snapshot.subject.agent_id = id(0xa9).canonical(); }),
       Kind::InvalidEnvelope},
      {"snapshot subject in upper case",
       with([](auto& e) {
         for (auto& c : e.snapshot.subject.subject_id) c = static_cast<char>(std::toupper(c));
       }),
       Kind::InvalidEnvelope},
      {"snapshot names another endpoint",
       with([](auto& e) { e.snapshot.subject.endpoint_id = kOtherEndpoint.canonical(); }), Kind::InvalidEnvelope},
  };
  for (const auto& c : cases) {
    auto saved = write_management_cache_document(c.e, kEndpoint);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().kind(), c.kind) << c.name;
    // The writer has just refused this envelope, so its JSON is made directly; the reader must
    // refuse it with the same kind.
    EXPECT_EQ(cache_load_error(json_of(c.e)), c.kind) << c.name;
  }
  // The upper bound is inclusive: 1024 items are written, while 1025 are refused in the table
  // above.
  EXPECT_TRUE(write_management_cache_document(cache_envelope(1024), kEndpoint).has_value());
  auto dralvex = dralvex_identity();
  auto page = snapshot(0);
  page.subject = {ResourceManagementSubjectKind::dralvex_tenant, id(0xd0).canonical(), id(0xa1).canonical(),
                  kEndpoint.canonical()};
  // Generation 1 and time 1 are the smallest values accepted, since 0 is refused for both. The
  // page is empty, which is allowed.
  EXPECT_TRUE(ResourceManagementCacheEnvelope::make(dralvex, 1, 1, page).has_value());
  // Only the contract id changes, and the page that was accepted a moment ago no longer fits the
  // identity.
  std::get<credentials::DralvexSubject>(dralvex.subject.value).contract_id = 1;
  EXPECT_EQ(ResourceManagementCacheEnvelope::make(dralvex, 1, 1, page).error().kind(), Kind::InvalidEnvelope);
}

TEST(ManagementCacheDocument, ReadingRules) {
  // Every case is an edit of this text. The fragments to replace also come from `json_of`, so that
  // they match it byte for byte.
  const std::string good = json_of(cache_envelope());
  const std::string item_json = json_of(cache_item(0));
  // An empty `kind` means the document must read. Versions 65536 and -1 lie outside the unsigned
  // 16-bit range and are malformed, whereas version 2 is well formed but unsupported. A null
  // description reads, but `desired_configuration` may be neither null nor absent. Generation
  // 18446744073709551615 is 2^64 - 1 and still reads, while 1.5 and "3" don't.
  const struct {
    const char* name;
    std::string doc;
    std::optional<Kind> kind;
  } cases[] = {
      {"version 65536", replaced(good, R"("version":1)", R"("version":65536)"), Kind::Malformed},
      {"version -1", replaced(good, R"("version":1)", R"("version":-1)"), Kind::Malformed},
      {"ninth key", replaced(good, R"("version":1,)", R"("version":1,"x":0,)"), Kind::Malformed},
      {"trailing byte", good + "}", Kind::Malformed},
      {"item description null", replaced(good, R"("deleted_at":null})", R"("deleted_at":null,"description":null})"),
       std::nullopt},
      {"item without desired_configuration",
       replaced(good, R"("desired_configuration":)" + json_of(cache_item(0).desired_configuration) + ",", ""),
       Kind::Malformed},
      {"item desired_configuration null",
       replaced(good, json_of(cache_item(0).desired_configuration), "null"), Kind::Malformed},
      {"generation 1.5", replaced(good, R"("generation":3)", R"("generation":1.5)"), Kind::Malformed},
      {"generation as text", replaced(good, R"("generation":3)", R"("generation":"3")"), Kind::Malformed},
      {"generation at maximum", replaced(good, R"("generation":3)", R"("generation":18446744073709551615)"),
       std::nullopt},
      {"items null", replaced(good, "[" + item_json + "]", "null"), Kind::Malformed},
      {"misspelt item key", replaced(good, R"("public_host")", R"("public_hots")"), Kind::Malformed},
      {"scheme as one-member object", replaced(good, R"("origin_scheme":"https")", R"("origin_scheme":{"https":null})"),
       std::nullopt},
      {"scheme as object with an empty value",
       replaced(good, R"("origin_scheme":"https")", R"("origin_scheme":{"https":{}})"), Kind::Malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_load_error(c.doc), c.kind) << c.name;
  }
}

// An item may also be an array of its values in field order, without keys.
TEST(ManagementCacheDocument, ItemPositionalForm) {
  // Eighteen values: the description is left off.
  const std::string good = json_of(cache_envelope());
  auto it = cache_item(0);
  // The closing bracket is left off, so that each case can add a value or cut one before closing
  // the array.
  std::string values = "[" + json_of(it.resource_id) + "," + json_of(it.display_name) + ",\"active\",3,4,null," +
                       json_of(it.public_host) + ",null," + json_of(it.desired_configuration) + ",null,null,null,null,null," +
                       json_of(it.actions) + "," + json_of(it.created_at) + "," + json_of(it.updated_at) + ",null";
  auto eighteen = read_management_cache_document(replaced(good, json_of(it), values + "]"), kEndpoint);
  ASSERT_TRUE(eighteen.has_value());
  EXPECT_EQ(eighteen->snapshot.items[0], it);
  auto nineteen = read_management_cache_document(replaced(good, json_of(it), values + ",\"d\"]"), kEndpoint);
  ASSERT_TRUE(nineteen.has_value());
  EXPECT_EQ(nineteen->snapshot.items[0].description, "d");
  // Cutting at the last comma drops the null for `deleted_at` and leaves seventeen values. Only
  // the description at the end may be missing.
  EXPECT_EQ(cache_load_error(replaced(good, json_of(it), values.substr(0, values.rfind(',')) + "]")), Kind::Malformed);
}

TEST(ManagementCacheDocument, SizeLimit) {
  const std::string doc = json_of(cache_envelope());
  // Newlines after the document are whitespace to JSON, so they bring it to exactly the limit
  // without changing its content. The subtraction needs a document shorter than the limit.
  EXPECT_EQ(cache_load_error(doc + std::string(kManagementCacheDocumentLimit - doc.size(), '\n')), std::nullopt);
  // One byte more is refused for its size, though the JSON itself is unchanged.
  EXPECT_EQ(cache_load_error(doc + std::string(kManagementCacheDocumentLimit - doc.size() + 1, '\n')), Kind::TooLarge);
  EXPECT_EQ(ResourceManagementStoreError(Kind::TooLarge).message(), "resource management state is too large");
}

}  // namespace
}  // namespace vpntolvek::resources
