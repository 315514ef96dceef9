/*
 * Tests the stored Dralvex intent and the replies of the enrollment and exchange calls, mostly as
 * JSON text going in and typed values or a fault coming out. Small builders write a record for
 * each version, which decode_stored_intent() turns into a version 3 intent; validate_intent() then
 * gets the same intent with one member changed, and serialize_intent() must give the written text
 * back. One test goes through a protected file, where loading a legacy migration converts and
 * rewrites it. The reply tests check the shape of the JSON and leave the meaning of its strings
 * alone.
 */
#include <gtest/gtest.h>

#include "credentials/dralvex_intent.hpp"
#include "credentials/dralvex_replies.hpp"
#include "fixtures.hpp"
#include "test_root.hpp"

namespace vpntolvek::credentials {
namespace {

using F = IntentFault;
// The same ids stand as plain text in the record and poll builders below, so a change here has to
// be made there as well.
const base::Uuid kIntent = test::uuid("88888888-8888-4888-8888-888888888888");
const base::Uuid kRequest = test::uuid("99999999-9999-4999-8999-999999999999");

using test::replace;

// A version 3 record as written, with the given members changed or added.
std::string record(std::string_view version = "3", std::string_view consent = "desktop_confirmation",
                   std::string_view extra = "", std::string_view poll = "null", std::string_view pending = "null") {
  // With no arguments this gives a valid version 3 record with desktop consent, no poll and no
  // pending action. The values are pasted in unescaped, so a caller can pass null, an object or a
  // quoted string as it stands.
  std::string text = std::string(R"({"version":)") + std::string(version) +
                     R"(,"intent_id":"88888888-8888-4888-8888-888888888888","endpoint_id":"11111111-1111-4111-8111-111111111111",)"
                     R"("contract_id":2,"installation_code":-5,"consent_origin":")" +
                     std::string(consent) + R"(","revision":1,"created_at_unix_seconds":10,"updated_at_unix_seconds":10)";
  // A version 1 record leaves poll out unless one is given, while versions 2 and 3 write it even
  // when it is null.
  if (version != "1" || poll != "null") text += R"(,"poll":)" + std::string(poll);
  // Only version 3 has this key of its own. A test that wants it in an older record, where it must
  // be refused, adds it through extra.
  if (version == "3") text += R"(,"pending_action":)" + std::string(pending);
  // Goes in last, just before the closing brace, so it has to begin with its own comma, as in
  // ,"x":1 for an unknown key.
  text += extra;
  return text + "}";
}

// The token is inserted as JSON source, so a caller has to escape quotes and backslashes itself.
std::string poll_object(std::string_view token = "poll-token") {
  return R"({"request_id":"99999999-9999-4999-8999-999999999999","token":")" + std::string(token) +
         R"(","expires_at_unix_seconds":5})";
}

// Older versions are lifted to version 3 while they are read, yet rewrite stays false: their files
// need no new text for that alone.
TEST(IntentRecords, EachVersionReads) {
  for (const std::string& text : {record("1"), record("2"), record("3"), record("2", "dralvex_distribution"),
                                  record("3", "desktop_confirmation", "", poll_object(), R"("cancel_enrollment")")}) {
    auto stored = decode_stored_intent(text, test::kEndpoint);
    ASSERT_TRUE(stored.has_value()) << text;
    EXPECT_EQ(stored->intent.version, 3);
    EXPECT_EQ(stored->intent.intent_id, kIntent);
    EXPECT_EQ(stored->intent.installation_code, -5);
    EXPECT_FALSE(stored->rewrite);
  }
  // The written form of a read intent is the version 3 text.
  auto v3 = decode_stored_intent(record("3"), test::kEndpoint);
  ASSERT_TRUE(v3.has_value());
  // Compares the whole text, so key order, spacing and the null members must all survive a read
  // and a write.
  EXPECT_EQ(serialize_intent(v3->intent).view(), record("3"));
}

TEST(IntentRecords, VersionAndShapeRefusals) {
  // Which keys may appear depends on the version. Version 1 refuses pending_action and
  // migration_phase even when they are null, and version 2 refuses pending_action. A legacy
  // migration needs its phase and may have neither a poll nor a pending cancel. The installation
  // code is a signed 64-bit number, so 9223372036854775808, one above the largest, is refused as
  // well.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"v1 distribution", record("1", "dralvex_distribution")},
      {"v1 legacy", record("1", "legacy_migration")},
      {"v1 migration_phase null", record("1", "desktop_confirmation", R"(,"migration_phase":null)")},
      {"v1 pending_action null", record("1", "desktop_confirmation", R"(,"pending_action":null)")},
      {"v2 pending_action", record("2", "desktop_confirmation", R"(,"pending_action":null)")},
      {"v2 desktop with phase", record("2", "desktop_confirmation", R"(,"migration_phase":"pending_cutover")")},
      {"v3 legacy with poll", record("3", "legacy_migration", R"(,"migration_phase":"cutover_confirmed")", poll_object())},
      {"v3 legacy with cancel", record("3", "legacy_migration", R"(,"migration_phase":"cutover_confirmed")", "null", R"("cancel_enrollment")")},
      {"v3 legacy without phase", record("3", "legacy_migration")},
      {"version 0", replace(record("3"), R"("version":3)", R"("version":0)")},
      {"version 4", replace(record("3"), R"("version":3)", R"("version":4)")},
      {"version 65536", replace(record("3"), R"("version":3)", R"("version":65536)")},
      {"version 3.0", replace(record("3"), R"("version":3)", R"("version":3.0)")},
      {"array", "[3]"},
      {"extra key", record("3", "desktop_confirmation", R"(,"x":1)")},
      {"extra key in poll", record("3", "desktop_confirmation", "", replace(poll_object(), "}", R"(,"x":1})"))},
      {"upper-case id", replace(record("3"), "88888888-8888-4888-8888-888888888888", "88888888-8888-4888-8888-88888888888A")},
      {"trailing", record("3") + "x"},
      {"installation above i64", replace(record("3"), "-5", "9223372036854775808")},
      {"duplicate key", replace(record("3"), R"("revision":1,)", R"("revision":1,"revision":1,)")},
  };
  // All of these share the one fault FormatInvalid, so the case name is what tells them apart when
  // a check fails.
  for (const auto& [name, text] : refused) {
    auto r = decode_stored_intent(text, test::kEndpoint);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), F::FormatInvalid) << name;
  }
  // The counterpart of the refused version 1 case: version 2 knows migration_phase, and null there
  // means that there is none.
  EXPECT_TRUE(decode_stored_intent(record("2", "desktop_confirmation", R"(,"migration_phase":null)"), test::kEndpoint));
  EXPECT_TRUE(decode_stored_intent(" \n" + record("3") + "\t", test::kEndpoint));
}

// Works on the typed intent, so it reaches values that no accepted text could produce, such as
// version 2 in memory. An empty optional means valid.
TEST(IntentRecords, ValidityTable) {
  struct Case {
    const char* name;
    std::function<void(DralvexIntent&)> change;
    std::optional<F> expected;
  };
  // The endpoint is judged before the rest: the case with another endpoint and contract 1 expects
  // EndpointMismatch, not FormatInvalid. The base record was created and updated at 10, so a
  // creation time of 11 lies after the update. A poll token may have 1 to 4096 characters and no
  // control characters: tab, DEL and U+0085 are refused, while U+00A0, the first code after that
  // second control range, passes.
  const std::vector<Case> cases = {
      {"valid", [](DralvexIntent&) {}, std::nullopt},
      {"other endpoint and broken", [](DralvexIntent& i) { i.endpoint_id = test::kOtherEndpoint; i.contract_id = 1; },
       F::EndpointMismatch},
      {"nil endpoint", [](DralvexIntent& i) { i.endpoint_id = {}; }, F::EndpointMismatch},
      {"contract 1", [](DralvexIntent& i) { i.contract_id = 1; }, F::FormatInvalid},
      {"contract 2", [](DralvexIntent& i) { i.contract_id = 2; }, std::nullopt},
      {"revision 0", [](DralvexIntent& i) { i.revision = 0; }, F::FormatInvalid},
      {"installation code 0", [](DralvexIntent& i) { i.installation_code = 0; }, std::nullopt},
      {"installation code -5", [](DralvexIntent& i) { i.installation_code = -5; }, std::nullopt},
      {"created 0", [](DralvexIntent& i) { i.created_at_unix_seconds = 0; }, F::FormatInvalid},
      {"created after update", [](DralvexIntent& i) { i.created_at_unix_seconds = 11; }, F::FormatInvalid},
      {"nil intent", [](DralvexIntent& i) { i.intent_id = {}; }, F::FormatInvalid},
      {"version 2", [](DralvexIntent& i) { i.version = 2; }, F::FormatInvalid},
      {"cancel without poll", [](DralvexIntent& i) { i.pending_action = IntentPendingAction::CancelEnrollment; },
       F::FormatInvalid},
      {"cancel with poll", [](DralvexIntent& i) {
         // A cancel needs the poll data of the enrollment it is to end, so the same action without
         // a poll is refused in the case above.
         i.poll = WirePollMetadata{{kRequest}, base::SecretString("t"), 5};
         i.pending_action = IntentPendingAction::CancelEnrollment;
       }, std::nullopt},
      {"cancel with poll, distribution", [](DralvexIntent& i) {
         i.poll = WirePollMetadata{{kRequest}, base::SecretString("t"), 5};
         i.pending_action = IntentPendingAction::CancelEnrollment;
         // The one difference from the accepted case before it: a pending cancel goes with desktop
         // consent and not with a distribution.
         i.consent_origin = IntentConsentOrigin::DralvexDistribution;
       }, F::FormatInvalid},
      {"token 4096", [](DralvexIntent& i) { i.poll = WirePollMetadata{{kRequest}, base::SecretString(std::string(4096, 'x')), 5}; },
       std::nullopt},
      {"token 4097", [](DralvexIntent& i) { i.poll = WirePollMetadata{{kRequest}, base::SecretString(std::string(4097, 'x')), 5}; },
       F::FormatInvalid},
      {"token empty", [](DralvexIntent& i) { i.poll = WirePollMetadata{{kRequest}, base::SecretString(""), 5}; },
       F::FormatInvalid},
      {"token tab", [](DralvexIntent& i) { i.poll = WirePollMetadata{{kRequest}, base::SecretString("a\tb"), 5}; },
       F::FormatInvalid},
      {"token DEL", [](DralvexIntent& i) { i.poll = WirePollMetadata{{kRequest}, base::SecretString("a\x7f"), 5}; },
       F::FormatInvalid},
      {"token U+0085", [](DralvexIntent& i) { i.poll = WirePollMetadata{{kRequest}, base::SecretString("a\xc2\x85"), 5}; },
       F::FormatInvalid},
      {"token U+00A0", [](DralvexIntent& i) { i.poll = WirePollMetadata{{kRequest}, base::SecretString("a\xc2\xa0"), 5}; },
       std::nullopt},
      {"poll expiry 0", [](DralvexIntent& i) { i.poll = WirePollMetadata{{kRequest}, base::SecretString("t"), 0}; },
       F::FormatInvalid},
      {"poll nil request", [](DralvexIntent& i) { i.poll = WirePollMetadata{{}, base::SecretString("t"), 5}; },
       F::FormatInvalid},
  };
  auto decoded = decode_stored_intent(record("3"), test::kEndpoint);
  ASSERT_TRUE(decoded.has_value());
  // A reference into decoded, which therefore has to live until the loop has ended.
  const DralvexIntent& base_intent = decoded->intent;
  for (const auto& c : cases) {
    // Each case changes its own clone, so the base intent stays valid for the next one.
    DralvexIntent intent = base_intent.clone();
    c.change(intent);
    EXPECT_EQ(validate_intent(intent, test::kEndpoint), c.expected) << c.name;
  }
}

TEST(IntentRecords, SerializedForms) {
  // In this C++ literal the token is the JSON source a\"b, which stands for the three characters
  // a"b.
  auto decoded = decode_stored_intent(
      record("3", "desktop_confirmation", "", poll_object("a\\\"b"), R"("cancel_enrollment")"), test::kEndpoint);
  ASSERT_TRUE(decoded.has_value());
  const auto& intent = decoded->intent;
  EXPECT_EQ(intent.poll->token.view(), "a\"b");
  const std::string text(serialize_intent(intent).view());
  // The quote in the token has to be escaped again on writing, or the text would end the string
  // early and no longer parse.
  EXPECT_EQ(text, record("3", "desktop_confirmation", "", poll_object("a\\\"b"), R"("cancel_enrollment")"));
  EXPECT_EQ(text.find("migration_phase"), std::string::npos);

  // The installation code goes out as a string, "-12", while the contract id stays a JSON number.
  // The quotes in the display name check the escaping here as well.
  EnrollmentWireRequest request{kIntent, test::kEndpoint, 7, -12, "host \"one\""};
  EXPECT_EQ(serialize_enrollment_request(request),
            R"({"intent_id":"88888888-8888-4888-8888-888888888888","endpoint_id":"11111111-1111-4111-8111-111111111111",)"
            R"("contract_id":7,"observed_installation_code":"-12","display_name":"host \"one\""})");
}

TEST(IntentRecords, ALegacyMigrationIsConvertedAndRewritten) {
  test::TempRoot root;
  auto file = DralvexIntentFile::create(StatePaths::for_product_data_dir(root.data_dir()), root.environment()).value();
  EXPECT_EQ(file->load(test::kEndpoint).value(), std::nullopt);
  // An accepted legacy record: it has its phase, a null poll and a null pending action.
  const std::string legacy = record("3", "legacy_migration", R"(,"migration_phase":"cutover_confirmed")");
  // Lets the test read and write the protected file beneath DralvexIntentFile. Root, environment
  // and purpose have to fit what that class uses, or its load could not open the record written
  // here.
  ProtectedStateConfig config;
  config.root = root.data_dir();
  config.max_plaintext_bytes = config.max_protected_bytes = 65536;
  config.environment = root.environment();
  const auto path = root.state_dir() / "dralvex-intent.v1";
  ASSERT_TRUE(write_protected_state_file(config, path, "dralvex-intent", base::byte_span(legacy)));

  // Loading turns the legacy origin into a distribution consent and gives the intent a new id, so
  // the old id must not come back.
  auto first = file->load(test::kEndpoint);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->consent_origin, IntentConsentOrigin::DralvexDistribution);
  EXPECT_NE((*first)->intent_id, kIntent);
  // Reads the file itself, since the returned intent alone would not show that the converted form
  // was also written.
  auto stored = read_protected_state_file(config, path);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->view(), serialize_intent(**first).view());
  EXPECT_EQ((*stored)->view().find("migration_phase"), std::string::npos);
  auto second = file->load(test::kEndpoint);
  ASSERT_TRUE(second.has_value() && second->has_value());
  // Proves that the new id was stored: a conversion repeated at each load would give another id
  // here.
  EXPECT_EQ((*second)->intent_id, (*first)->intent_id);

  // The fault comes from a file that is present and readable, and the load leaves it for remove()
  // to delete below.
  EXPECT_EQ(file->load(test::kOtherEndpoint).error(), F::EndpointMismatch);
  ASSERT_TRUE(file->remove().has_value());
  // The file is already gone, and removing it again still succeeds.
  ASSERT_TRUE(file->remove().has_value());
  EXPECT_EQ(intent_fault_message(F::DurabilityUncertain), "Dralvex intent durability is uncertain");
}

// ------------------------------------------------------------------ replies

TEST(DralvexReplies, EnrollmentShapes) {
  // The status text picks which type the variant holds, so the std::get calls below also check
  // that choice.
  auto unavailable = deserialize_enrollment_response(R"({"status":"unavailable","retry_after_seconds":30})");
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(std::get<UnavailableWire>(unavailable->value).retry_after_seconds, 30u);
  // The status stands last here, so the reader cannot depend on seeing it before the other
  // members.
  const std::string authorized =
      R"({"enrollment_id":"e","intent_id":"i","poll_token":"p","poll_token_expires_at":"2030-01-01T00:00:00Z","status":"authorized"})";
  auto a = deserialize_enrollment_response(" " + authorized + "\r\n");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::get<EnrollmentAuthorizedWire>(a->value).poll_token.view(), "p");
  // Only the shape counts at this level: an empty poll token, a time of "t" and a retry of 0 are
  // accepted as they are.
  EXPECT_TRUE(deserialize_enrollment_response(
      R"({"status":"pending","enrollment_id":"e","intent_id":"i","poll_token":"","poll_token_expires_at":"t","retry_after_seconds":0})"));
  // The status must match exactly, in case and without spaces. Numbers must be plain non-negative
  // integers, so -1, 30.0 and "30" fail. Unknown, repeated and missing keys are refused, and so is
  // anything but whitespace after the object.
  const std::vector<std::string> refused = {
      R"({"status":"unavailable","retry_after_seconds":30,"reason":"x"})",
      R"({"status":"Unavailable","retry_after_seconds":30})",
      R"({"status":"unavailable ","retry_after_seconds":30})",
      R"({"status":1,"retry_after_seconds":30})",
      R"({"retry_after_seconds":30})",
      R"({"status":"unavailable","retry_after_seconds":-1})",
      R"({"status":"unavailable","retry_after_seconds":30.0})",
      R"({"status":"unavailable","retry_after_seconds":"30"})",
      R"({"status":"unavailable","retry_after_seconds":30}{})",
      R"({"status":"unavailable","retry_after_seconds":30} x)",
      R"({"status":"unavailable","status":"unavailable","retry_after_seconds":30})",
      // The poll token is required in authorized and pending replies.
      R"({"status":"authorized","enrollment_id":"e","intent_id":"i","poll_token_expires_at":"t"})",
      R"({"status":"authorized","enrollment_id":"e","intent_id":"i","poll_token":null,"poll_token_expires_at":"t"})",
      R"({"status":"authorized","enrollment_id":"e","enrollment_id":"e","intent_id":"i","poll_token":"p","poll_token_expires_at":"t"})",
      R"("authorized")",
      "",
  };
  for (const auto& text : refused) EXPECT_FALSE(deserialize_enrollment_response(text).has_value()) << text;
}

TEST(DralvexReplies, ExchangeShapes) {
  const std::string authorized =
      R"({"status":"authorized","access_token":"at","token_type":"Bearer","expires_in":60,"refresh_token":"rt",)"
      R"("refresh_token_expires_at":"t","enrollment_id":"e","tenant_id":"t","agent_id":"a","resource_id":"r",)"
      R"("endpoint_id":"p","contract_id":2})";
  auto a = deserialize_exchange_response(authorized);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::get<AuthorizedExchangeWire>(a->value).access_token.view(), "at");
  // The reason is passed on as text, so a word the client does not know still gives a rejected
  // reply and not a read error.
  auto rejected = deserialize_exchange_response(R"({"status":"rejected","reason":"something_else"})");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(std::get<RejectedWire>(rejected->value).reason, "something_else");
  // Each of the three edits spoils the accepted reply in one way: a missing member, a minus zero
  // and an unknown key. The reply has a single closing brace, so the last edit adds its key at the
  // end.
  EXPECT_FALSE(deserialize_exchange_response(replace(authorized, R"(,"contract_id":2)", "")));
  EXPECT_FALSE(deserialize_exchange_response(replace(authorized, R"("contract_id":2)", R"("contract_id":-0)")));
  EXPECT_FALSE(deserialize_exchange_response(replace(authorized, "}", R"(,"extra":1})")));
}

TEST(CanonicalIdentifier, Rules) {
  // Wraps the text in a JSON string value, as the function reads a parsed value and not raw text.
  auto read = [](std::string_view text) { return read_canonical_identifier(json::Value::string(text)); };
  EXPECT_TRUE(read("88888888-8888-4888-8888-888888888888"));
  // These are other spellings of a UUID, or the nil one: an upper-case digit, braces, no hyphens,
  // all zeros. They get a detail message of their own, as the fault lies in the form.
  for (auto bad : {"88888888-8888-4888-8888-88888888888A", "{88888888-8888-4888-8888-888888888888}",
                   "88888888888848888888888888888888", "00000000-0000-0000-0000-000000000000"}) {
    auto r = read(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().detail(), "identifier is not canonical") << bad;
  }
  EXPECT_FALSE(read("test"));
  // A value that is no string fails by its type, before its text is looked at.
  EXPECT_EQ(read_canonical_identifier(json::Value::number("1")).error().kind(), json::ReadErrorKind::InvalidType);
}

}  // namespace
}  // namespace vpntolvek::credentials
