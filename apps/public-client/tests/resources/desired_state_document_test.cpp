/*
 * Tests the JSON form in which the cached desired state of an agent is stored. Most tests build a
 * valid envelope, write it to text, change one thing in the envelope or the text, and check the
 * error kind or that reading gives the same envelope back. Writing and reading apply the same
 * identity and size rules, so both directions are tried. Reading also accepts some looser forms,
 * which writing then turns into the one canonical form.
 */
#include "resources/desired_state_document.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using tunnel_protocol::ResourceDesiredStateItem;
using Kind = ResourceStoreErrorKind;

// The largest item synchronisation lets through: identifiers in the longest
// text form, generations at their maximum, the longest origin host.
ResourceDesiredStateItem full_size_item(std::size_t i) {
  // Each identifier is 45 characters long: 9 for the prefix and 36 for the UUID. The index is cut
  // to one byte, so identifiers are distinct for 0 to 255 and 256 would repeat 0.
  const std::string urn = "urn:uuid:" + id(0x11, static_cast<std::uint8_t>(i)).canonical();
  return ResourceDesiredStateItem{urn,
                                  UINT64_MAX,
                                  urn,
                                  UINT64_MAX,
                                  urn,
                                  UINT64_MAX,
                                  tunnel_protocol::ResourceIntent::active,
                                  tunnel_protocol::ResourceOriginScheme::https,
                                  tunnel_protocol::ResourceOriginHostKind::ipv4_private,
                                  "192.168.255.255",
                                  65535,
                                  tunnel_protocol::ResourceAccessMode::open};
}

// Passes every rule as it stands, so a test that changes one field knows which rule refused it.
ResourceCacheEnvelope desired_envelope(std::vector<ResourceDesiredStateItem> entries = {}) {
  return ResourceCacheEnvelope{1, kEndpoint, AuthSource::Standard, standard_subject(kAccount),
                               kAgent, kToken, std::move(entries)};
}

std::string written(const ResourceCacheEnvelope& e) {
  auto bytes = write_desired_state_document(e, kEndpoint);
  // EXPECT, because ASSERT needs a function that returns void. After a failure the empty text
  // makes the caller's own checks fail too, instead of ending the program.
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// No value means that the document was read, so accepted and refused documents can share one
// table.
std::optional<Kind> desired_load_error(const std::string& doc) {
  auto r = read_desired_state_document(doc, kEndpoint);
  if (r) return std::nullopt;
  return r.error().kind();
}

TEST(DesiredStateDocument, WritesKeysInOrderAndReadsBack) {
  auto e = desired_envelope({full_size_item(1)});
  const std::string doc = written(e);
  // The text is compared as well as parsed, since reading it back would not notice a changed key
  // order.
  const std::string head = R"({"version":1,"endpoint_id":")" + kEndpoint.canonical() +
                           R"(","auth_source":"standard","subject":{"kind":"standard","account_id":")" +
                           kAccount.canonical() + R"("},"agent_id":")" + kAgent.canonical() +
                           R"(","desired_state_token":")" + kToken + R"(","entries":[{"resource_id":"urn:uuid:)";
  EXPECT_TRUE(doc.starts_with(head)) << doc;
  EXPECT_TRUE(doc.ends_with(R"("origin_host":"192.168.255.255","origin_port":65535,"access_mode":"open"}]})")) << doc;
  auto back = read_desired_state_document(doc, kEndpoint);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
}

TEST(DesiredStateDocument, HoldsTheItemsSynchronisationAccepts) {
  std::vector<ResourceDesiredStateItem> items;
  // 256 items use each value of the identifier's one-byte part once, so no two items share an
  // identifier.
  for (std::size_t i = 0; i < 256; ++i) items.push_back(full_size_item(i));
  auto e = desired_envelope(items);
  const std::string doc = written(e);
  // Shows that a full set of the largest items still fits under the size limit, so a set that was
  // accepted can also be stored.
  EXPECT_LE(doc.size(), kDesiredStateDocumentLimit);
  auto back = read_desired_state_document(doc, kEndpoint);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->entries.size(), 256u);
  EXPECT_EQ(*back, e);
}

TEST(DesiredStateDocument, SizeLimitOnBothSides) {
  // Grow one origin host until the document is exactly at the limit.
  auto e = desired_envelope({full_size_item(1)});
  const std::size_t base_size = written(e).size();
  // The letter needs no JSON escape, so each one adds exactly one byte and the document grows by
  // the missing amount. The length of the host itself is not limited at this level.
  e.entries[0].origin_host += std::string(kDesiredStateDocumentLimit - base_size, 'h');
  const std::string at_limit = written(e);
  ASSERT_EQ(at_limit.size(), kDesiredStateDocumentLimit);
  // The limit is inclusive: a document of exactly that size is still read.
  EXPECT_TRUE(read_desired_state_document(at_limit, kEndpoint).has_value());

  // A trailing space is otherwise allowed, so this refusal comes from the raw size of the text and
  // not from its contents.
  EXPECT_EQ(desired_load_error(at_limit + " "), Kind::TooLarge);
  e.entries[0].origin_host += "h";
  auto over = write_desired_state_document(e, kEndpoint);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), Kind::TooLarge);
  EXPECT_EQ(over.error().message(), "resource cache is too large");
}

TEST(DesiredStateDocument, EnvelopeRules) {
  // Each envelope comes from a lambda called on the spot, which starts from the valid one and
  // breaks a single rule.
  const struct {
    const char* name;
    ResourceCacheEnvelope e;
    Kind kind;
  } cases[] = {
      {"version 2", [] { auto e = desired_envelope(); e.version = 2; return e; }(), Kind::UnsupportedVersion},
      {"foreign endpoint", [] { auto e = desired_envelope(); e.endpoint_id = kOtherEndpoint; return e; }(),
       Kind::InvalidEnvelope},
      {"nil endpoint", [] { auto e = desired_envelope(); e.endpoint_id = {}; return e; }(), Kind::InvalidEnvelope},
      {"nil agent", [] { auto e = desired_envelope(); e.agent_id = {}; return e; }(), Kind::InvalidEnvelope},
      {"upper-case token", [] { auto e = desired_envelope(); e.desired_state_token[10] = 'A'; return e; }(),
       Kind::InvalidEnvelope},
      {"63-character token", [] { auto e = desired_envelope(); e.desired_state_token.pop_back(); return e; }(),
       Kind::InvalidEnvelope},
      {"65-character token", [] { auto e = desired_envelope(); e.desired_state_token += "a"; return e; }(),
       Kind::InvalidEnvelope},
      {"dralvex subject under standard",
       [] { auto e = desired_envelope(); e.subject = dralvex_subject(id(0xd0), 7); return e; }(),
       Kind::InvalidEnvelope},
      {"contract id 1",
       [] {
         // Source and subject are changed together. Otherwise the row would be refused because
         // they do not match, and would say nothing about the contract id.
         auto e = desired_envelope();
         e.auth_source = AuthSource::Dralvex;
         e.subject = dralvex_subject(id(0xd0), 1);
         return e;
       }(),
       Kind::InvalidEnvelope},
      {"contract id 2^63",
       [] {
         // 2^63 is one more than a signed 64-bit number can hold. It fits the unsigned field, so
         // the envelope rules have to refuse it.
         auto e = desired_envelope();
         e.auth_source = AuthSource::Dralvex;
         e.subject = dralvex_subject(id(0xd0), 9223372036854775808u);
         return e;
       }(),
       Kind::InvalidEnvelope},
      {"nil account", [] { auto e = desired_envelope(); e.subject = standard_subject({}); return e; }(),
       Kind::InvalidEnvelope},
  };
  for (const auto& c : cases) {
    // Saving must fail with the same kind as loading, so a bad envelope neither reaches the disk
    // nor gets in from there.
    auto saved = write_desired_state_document(c.e, kEndpoint);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().kind(), c.kind) << c.name;
    // The same envelope written without checks is refused on loading as well.
    EXPECT_EQ(desired_load_error(json_of(c.e)), c.kind) << c.name;
  }
  auto dralvex = desired_envelope();
  dralvex.auth_source = AuthSource::Dralvex;
  // 2 is accepted where 1 was refused above, which makes it the lowest valid contract id.
  dralvex.subject = dralvex_subject(id(0xd0), 2);
  EXPECT_TRUE(write_desired_state_document(dralvex, kEndpoint).has_value());
  EXPECT_EQ(ResourceCacheError(Kind::InvalidEnvelope).message(), "resource cache identity is invalid");
  EXPECT_EQ(ResourceCacheError(Kind::UnsupportedVersion).message(), "resource cache version is unsupported");
}

TEST(DesiredStateDocument, ReadingRules) {
  const std::string good = written(desired_envelope({full_size_item(1)}));
  // Makes an upper-case UUID in braces. The cast to unsigned char is needed because toupper is
  // undefined for negative char values.
  const std::string upper_braced = "{" + [] {
    std::string s = kAgent.canonical();
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }() + "}";
  // Each row edits the valid document. The kinds tell how far reading got: version 2 is a
  // well-formed number that is not supported, while 65536 no longer fits 16 bits and counts as
  // malformed, like -1, 1.0 and -0.
  const struct {
    const char* name;
    // Contract ids show the same split: 2^64 does not fit 64 unsigned bits and is malformed, while
    // 2^63 parses and is then refused by the envelope rules. These rows switch the source and the
    // subject together, so that the two still match.
    std::string doc;
    // Reading is lenient in a few places only: white space at the end, the order of keys in the
    // subject, UUIDs in braces or capitals, and an enum value given as an object with a null
    // member. Unknown, repeated and lacking keys are refused.
    std::optional<Kind> kind;  // nullopt: read
  } cases[] = {
      {"as written", good, std::nullopt},
      {"trailing line breaks", good + "\r\n\t ", std::nullopt},
      {"trailing byte", good + "x", Kind::Malformed},
      {"byte-order mark", "\xEF\xBB\xBF" + good, Kind::Malformed},
      {"empty", "", Kind::Malformed},
      {"version 2", replaced(good, R"("version":1)", R"("version":2)"), Kind::UnsupportedVersion},
      {"version 65536", replaced(good, R"("version":1)", R"("version":65536)"), Kind::Malformed},
      {"version -1", replaced(good, R"("version":1)", R"("version":-1)"), Kind::Malformed},
      {"version 1.0", replaced(good, R"("version":1)", R"("version":1.0)"), Kind::Malformed},
      {"version -0", replaced(good, R"("version":1)", R"("version":-0)"), Kind::Malformed},
      {"repeated key", replaced(good, R"("version":1)", R"("version":1,"version":1)"), Kind::Malformed},
      {"eighth key", replaced(good, R"("version":1)", R"("version":1,"extra":null)"), Kind::Malformed},
      {"thirteenth entry key", replaced(good, R"("access_mode":"open")", R"("access_mode":"open","x":1)"),
       Kind::Malformed},
      {"entry without access_mode", replaced(good, R"(,"access_mode":"open")", ""), Kind::Malformed},
      {"intent other than active", replaced(good, R"("intent":"active")", R"("intent":"paused")"), Kind::Malformed},
      {"scheme in capitals", replaced(good, R"("origin_scheme":"https")", R"("origin_scheme":"HTTPS")"),
       Kind::Malformed},
      {"scheme as object", replaced(good, R"("origin_scheme":"https")", R"("origin_scheme":{"tcp":null})"),
       std::nullopt},
      {"port 65536", replaced(good, R"("origin_port":65535)", R"("origin_port":65536)"), Kind::Malformed},
      {"port as text", replaced(good, R"("origin_port":65535)", R"("origin_port":"80")"), Kind::Malformed},
      {"null token", replaced(good, R"("desired_state_token":")" + kToken + "\"", R"("desired_state_token":null)"),
       Kind::Malformed},
      {"entries null", replaced(good, good.substr(good.find("\"entries\":")), R"("entries":null})"), Kind::Malformed},
      {"upper-case braced agent id", replaced(good, kAgent.canonical(), upper_braced), std::nullopt},
      {"35-character agent id", replaced(good, kAgent.canonical(), kAgent.canonical().substr(1)), Kind::Malformed},
      {"subject kind last",
       replaced(good, R"({"kind":"standard","account_id":")" + kAccount.canonical() + "\"}",
                R"({"account_id":")" + kAccount.canonical() + R"(","kind":"standard"})"),
       std::nullopt},
      {"subject kind capitalised", replaced(good, R"("kind":"standard")", R"("kind":"Standard")"), Kind::Malformed},
      {"subject kind a number", replaced(good, R"("kind":"standard")", R"("kind":1)"), Kind::Malformed},
      {"standard subject with tenant_id",
       replaced(good, R"("kind":"standard",)", R"("kind":"standard","tenant_id":")" + kAccount.canonical() + "\","),
       Kind::Malformed},
      {"contract id 2^64",
       replaced(replaced(good, R"("auth_source":"standard")", R"("auth_source":"dralvex")"),
                R"({"kind":"standard","account_id":")" + kAccount.canonical() + "\"}",
                R"({"kind":"dralvex","tenant_id":")" + kAccount.canonical() +
                    R"(","contract_id":18446744073709551616})"),
       Kind::Malformed},
      {"contract id 5.0",
       replaced(replaced(good, R"("auth_source":"standard")", R"("auth_source":"dralvex")"),
                R"({"kind":"standard","account_id":")" + kAccount.canonical() + "\"}",
                R"({"kind":"dralvex","tenant_id":")" + kAccount.canonical() + R"(","contract_id":5.0})"),
       Kind::Malformed},
      {"contract id 2^63",
       replaced(replaced(good, R"("auth_source":"standard")", R"("auth_source":"dralvex")"),
                R"({"kind":"standard","account_id":")" + kAccount.canonical() + "\"}",
                R"({"kind":"dralvex","tenant_id":")" + kAccount.canonical() +
                    R"(","contract_id":9223372036854775808})"),
       Kind::InvalidEnvelope},
  };
  // Comparing the optionals covers both outcomes: a row expected to be read fails if an error
  // turns up, and the other way round.
  for (const auto& c : cases) {
    EXPECT_EQ(desired_load_error(c.doc), c.kind) << c.name;
  }
}

// The form in which an identifier was read is not remembered: writing the result again gives the
// same bytes as the original document.
TEST(DesiredStateDocument, AcceptedUuidFormsAreWrittenBackCanonical) {
  std::string upper = kAgent.canonical();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string good = written(desired_envelope());
  auto read = read_desired_state_document(replaced(good, kAgent.canonical(), "{" + upper + "}"), kEndpoint);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(written(*read), good);
}

// Arrays may stand in for objects at each level: the envelope, the subject and the entries. The
// values are then told apart by their position alone.
TEST(DesiredStateDocument, PositionalFormIsRead) {
  // The entry's identifiers are "r", "d" and "v", which are no UUIDs and are still read: at this
  // level they are taken as plain text, unlike the endpoint, account and agent.
  const std::string doc = R"([1,")" + kEndpoint.canonical() + R"(","standard",["standard",")" +
                          kAccount.canonical() + R"("],")" + kAgent.canonical() + R"(",")" + kToken +
                          R"(",[["r",1,"d",2,"v",3,"active","tcp","ipv4_loopback","127.0.0.1",22,"open"]]])";
  auto read = read_desired_state_document(doc, kEndpoint);
  ASSERT_TRUE(read.has_value());
  // The port is the eleventh of twelve values, so a shift by one place would show up here.
  EXPECT_EQ(read->entries.at(0).origin_port, 22);
  // Drops the last value, leaving eleven of twelve. A short array is refused and not filled up
  // with a default.
  EXPECT_EQ(desired_load_error(replaced(doc, R"(,"open"]]])", "]]]")), Kind::Malformed);
}

}  // namespace
}  // namespace vpntolvek::resources
