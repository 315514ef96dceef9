/*
 * Checks the text form and validity rules of refresh-operation and revocation records, first in
 * memory and then through their stores. Records are built from the shared fixtures, encoded, and
 * compared with exact JSON; altered copies of that text are then fed back and have to be refused.
 * The store tests plant such text through the protected-file functions, so it arrives correctly
 * protected and a refusal comes from the record rules. Old-layout revocations are the exception to
 * strict reading: they are converted, and the outbox rewrites its file.
 */
#include <gtest/gtest.h>

#include "credentials/refresh_operation.hpp"
#include "credentials/revocation.hpp"
#include "fixtures.hpp"
#include "test_root.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::credentials {
namespace {

using Kind = CredentialStoreError::Kind;
const base::Uuid kOperation = test::uuid("66666666-6666-4666-8666-666666666666");

using test::replace;

// ---------------------------------------------------------------- subjects

TEST(Subjects, TaggedReadingRules) {
  auto read = [](std::string_view text) { return json::read_document<RefreshOperationSubject>(text); };
  // The tag may come before or after the other fields when a subject is read alone; writing puts
  // it first again. The record stores are stricter and refuse the second order.
  auto first = read(R"({"kind":"standard","account_id":"44444444-4444-4444-8444-444444444444"})");
  auto last = read(R"({"account_id":"44444444-4444-4444-8444-444444444444","kind":"standard"})");
  ASSERT_TRUE(first.has_value() && last.has_value());
  EXPECT_EQ(*first, *last);
  EXPECT_EQ(json::to_json(*last), R"({"kind":"standard","account_id":"44444444-4444-4444-8444-444444444444"})");
  // The tag decides which fields are allowed, so a tenant is unknown to a standard subject
  // although a dralvex one requires it.
  EXPECT_EQ(read(R"({"kind":"standard","tenant_id":"44444444-4444-4444-8444-444444444444"})").error().kind(),
            json::ReadErrorKind::UnknownField);
  EXPECT_EQ(read(R"({"kind":"dralvex","tenant_id":"44444444-4444-4444-8444-444444444444"})").error().kind(),
            json::ReadErrorKind::MissingField);
  // Variant names are case-sensitive.
  EXPECT_EQ(read(R"({"kind":"Standard","account_id":"44444444-4444-4444-8444-444444444444"})").error().kind(),
            json::ReadErrorKind::UnknownVariant);
  EXPECT_EQ(read(R"({"account_id":"44444444-4444-4444-8444-444444444444"})").error().kind(),
            json::ReadErrorKind::MissingField);
  // Parsing and validity are separate steps. Contract 1 is a well-formed number and reads without
  // error, but subject_is_valid rejects it; -1 already fails while reading.
  auto one = read(R"({"kind":"dralvex","tenant_id":"44444444-4444-4444-8444-444444444444","contract_id":1})");
  ASSERT_TRUE(one.has_value());
  EXPECT_FALSE(subject_is_valid(one->value));
  EXPECT_FALSE(read(R"({"kind":"dralvex","tenant_id":"44444444-4444-4444-8444-444444444444","contract_id":-1})"));
  EXPECT_NE(CredentialSubject(DralvexSubject{test::kTenant, 2}), CredentialSubject(DralvexSubject{test::kTenant, 3}));
  EXPECT_FALSE(subject_agrees(StandardSubject{test::kAccount}, AuthSource::Dralvex));
  EXPECT_TRUE(subject_agrees(StandardSubject{test::kAccount}, AuthSource::Standard));
  for (auto text : {R"("standard")", R"("dralvex")"}) EXPECT_TRUE(json::read_document<AuthSource>(text)) << text;
  for (auto text : {R"("Standard")", R"("")", "1"}) EXPECT_FALSE(json::read_document<AuthSource>(text)) << text;
}

// ------------------------------------------------------- refresh operations

TEST(RefreshOperationRecordTest, CreateMatchAndEncode) {
  const auto cred = test::dralvex_credential(7);
  auto record = RefreshOperationRecord::create(kOperation, cred);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->validate());
  EXPECT_TRUE(record->matches(cred).value());
  // The operation id takes no part in matching: a second record for the same credential under
  // another id matches as well.
  auto other_op = RefreshOperationRecord::create(test::uuid("77777777-7777-4777-8777-777777777777"), cred);
  EXPECT_TRUE(other_op->matches(cred).value());
  // The same contract with another token fill must not match, so a record made before a token
  // change does not fit the credential after it.
  EXPECT_FALSE(record->matches(test::dralvex_credential(7, 0x01)).value());  // rotated token
  EXPECT_FALSE(record->matches(test::dralvex_credential(8)).value());
  auto v1 = cred.clone();
  v1.version = 1;
  // A credential that is itself invalid gives an error and not a plain false, so callers can tell
  // the wrong credential from a bad one.
  EXPECT_EQ(record->matches(v1).error(),
            CredentialStoreError::invalid_credential(CredentialValidationError::UnsupportedVersion));
  auto broken = *record;
  broken.version = 2;
  // Here both sides are bad. The kind is that of the record's fault, so the record is checked
  // before the credential.
  EXPECT_EQ(broken.matches(v1).error().kind(), Kind::InvalidFormat);

  // An all-zero operation id is refused when the record is created.
  EXPECT_EQ(RefreshOperationRecord::create(base::Uuid{}, cred).error().kind(), Kind::InvalidFormat);
  // The credential is validated on creation too, and its own validation error is passed on:
  // contract 1 is below the lowest valid value of 2.
  EXPECT_EQ(RefreshOperationRecord::create(kOperation, test::dralvex_credential(1)).error(),
            CredentialStoreError::invalid_credential(CredentialValidationError::InvalidIdentifier));

  // Key order and spacing are part of the format, since the store accepts this exact form alone.
  // The digest is taken from the record, so the test fixes its place in the text and not its
  // value.
  const std::string text = record->encode().value();
  EXPECT_EQ(text, R"({"version":1,"operation_id":"66666666-6666-4666-8666-666666666666","auth_source":"dralvex",)"
                  R"("agent_id":"33333333-3333-4333-8333-333333333333","endpoint_id":"11111111-1111-4111-8111-111111111111",)"
                  R"("subject":{"kind":"dralvex","tenant_id":"55555555-5555-4555-8555-555555555555","contract_id":7},)"
                  R"("credential_digest":")" + record->credential_digest + R"("})");
}

// Gives the tests a way around the stores: text can be put into, or read from, a store's file with
// the same protection but without the store's record checks.
class RecordStoreTest : public ::testing::Test {
 protected:
  StatePaths paths() const { return StatePaths::for_product_data_dir(root_.data_dir()); }
  ProtectedStateConfig config() const {
    ProtectedStateConfig c;
    c.root = root_.data_dir();
    c.max_plaintext_bytes = 65536;
    c.max_protected_bytes = 65536;
    c.environment = root_.environment();
    return c;
  }
  void write_plain(std::string_view name, std::string_view text) {
    // A failed assertion in this helper ends the helper and not the calling test, which then goes
    // on with whatever the file held before.
    ASSERT_TRUE(write_protected_state_file(config(), root_.state_dir() / name, "test", base::byte_span(text)));
  }
  std::string read_plain(std::string_view name) {
    auto r = read_protected_state_file(config(), root_.state_dir() / name);
    // A failed read and a missing file give the same marker, so a comparison with expected text
    // fails in both cases.
    return r && *r ? std::string((*r)->view()) : std::string("<none>");
  }
  test::TempRoot root_;
};

TEST_F(RecordStoreTest, RefreshOperationStoreAcceptsOnlyTheCanonicalText) {
  auto store = RefreshOperationStore::create(paths(), root_.environment()).value();
  // Loading before anything was saved gives success with an empty optional, as after a removal.
  EXPECT_EQ(store->load().value(), std::nullopt);
  const auto record = RefreshOperationRecord::create(kOperation, test::standard_credential()).value();
  ASSERT_TRUE(store->save(record).has_value());
  EXPECT_EQ(store->load().value(), record);
  const std::string canonical = record.encode().value();
  // The fixture's config can read what the store wrote, which shows that text planted by
  // write_plain will get as far as the store's parser.
  EXPECT_EQ(read_plain("agent-refresh-operation.v1"), canonical);

  // Each entry changes one thing in a good text. Several are still proper JSON with the same
  // meaning, such as an added space or the tag moved to the end, and are refused just for not
  // being canonical. The last one has a valid dralvex subject under a standard auth_source, so the
  // two disagree.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"newline", canonical + "\n"},
      {"space", replace(canonical, R"("version":1)", R"("version": 1)")},
      {"upper-case uuid", replace(canonical, "66666666-6666-4666-8666-666666666666", "66666666-6666-4666-8666-66666666666A")},
      {"braced", replace(canonical, R"("66666666-6666-4666-8666-666666666666")", R"("{66666666-6666-4666-8666-666666666666}")")},
      {"extra key", replace(canonical, R"({"version":1,)", R"({"version":1,"x":1,)")},
      {"version 2", replace(canonical, R"("version":1)", R"("version":2)")},
      {"cut short", canonical.substr(0, canonical.size() / 2)},
      {"kind last", replace(canonical, R"({"kind":"standard","account_id":"44444444-4444-4444-8444-444444444444"})",
                            R"({"account_id":"44444444-4444-4444-8444-444444444444","kind":"standard"})")},
      {"dralvex subject", replace(canonical, R"({"kind":"standard","account_id":"44444444-4444-4444-8444-444444444444"})",
                                  R"({"kind":"dralvex","tenant_id":"44444444-4444-4444-8444-444444444444","contract_id":2})")},
  };
  for (const auto& [name, text] : refused) {
    write_plain("agent-refresh-operation.v1", text);
    auto r = store->load();
    ASSERT_FALSE(r.has_value()) << name;
    // InvalidFormat rather than Crypto shows that the content was unprotected and then turned
    // down.
    EXPECT_EQ(r.error().kind(), Kind::InvalidFormat) << name;
  }
  auto invalid = record;
  // Saving checks the record as well: a digest in upper-case letters is refused on the way out,
  // not just when it is loaded.
  invalid.credential_digest = std::string(64, 'A');
  EXPECT_EQ(store->save(invalid).error().kind(), Kind::InvalidFormat);
  // The file still holds text that cannot be loaded, so the removal must work without decoding it.
  ASSERT_TRUE(store->remove().has_value());
  EXPECT_EQ(store->load().value(), std::nullopt);
}

// ------------------------------------------------------------- revocations

CredentialRevocationRecord pending(CredentialRevocationSubject subject, std::uint8_t fill = 0xC3) {
  // The fill byte sets the refresh token, so tests can tell one pending record from another.
  return CredentialRevocationRecord{PendingRemoteRevocation{2, kOperation, subject, base::SecretString(test::token(fill))}};
}
CredentialRevocationSubject standard_subject() {
  return CredentialRevocationSubject{StandardRevocationSubject{test::kAgent, test::kEndpoint}};
}
CredentialRevocationSubject dralvex_subject(std::uint64_t contract = 2) {
  return CredentialRevocationSubject{DralvexRevocationSubject{test::kAgent, test::kEndpoint, test::kTenant, contract}};
}

TEST(RevocationRecordTest, ValidityTable) {
  // The name is printed when a row fails, since the loop gives no other clue to which one it was.
  struct Case {
    const char* name;
    CredentialRevocationRecord record;
    bool valid;
  };
  // Rows are pushed one at a time so that each record with its secret is moved in; an initializer
  // list would copy them.
  std::vector<Case> cases;
  cases.push_back({"pending standard", pending(standard_subject()), true});
  cases.push_back({"pending dralvex", pending(dralvex_subject()), true});
  cases.push_back({"revoked dralvex", {RemoteRevokedRevocation{2, kOperation, dralvex_subject()}}, true});
  cases.push_back({"revoked standard", {RemoteRevokedRevocation{2, kOperation, standard_subject()}}, true});
  // A record in memory has to carry version 2. Version 1 is met only in old text and becomes 2 on
  // conversion.
  cases.push_back({"version 1", {RemoteRevokedRevocation{1, kOperation, dralvex_subject()}}, false});
  cases.push_back({"nil operation", {RemoteRevokedRevocation{2, {}, dralvex_subject()}}, false});
  // Valid contracts run from 2 to 9223372036854775807, the largest signed 64-bit value. The field
  // itself is unsigned, so one more still fits in it and has to be refused by the check.
  cases.push_back({"contract 1", pending(dralvex_subject(1)), false});
  cases.push_back({"contract i64 max", pending(dralvex_subject(9223372036854775807ull)), true});
  cases.push_back({"contract 2^63", pending(dralvex_subject(9223372036854775808ull)), false});
  cases.push_back({"nil tenant", pending(CredentialRevocationSubject{DralvexRevocationSubject{test::kAgent, test::kEndpoint, {}, 2}}), false});
  cases.push_back({"nil agent", pending(CredentialRevocationSubject{StandardRevocationSubject{{}, test::kEndpoint}}), false});
  // The token is made short after a valid record was built, so its length is the only fault. 32
  // bytes need 43 characters of six bits each, and the cut leaves 42.
  auto short_token = pending(standard_subject());
  std::get<PendingRemoteRevocation>(short_token.value).refresh_token = base::SecretString(test::token(1).substr(0, 42));
  cases.push_back({"42-char token", std::move(short_token), false});
  for (const auto& c : cases) EXPECT_EQ(c.record.validate(), c.valid) << c.name;
}

TEST(RevocationRecordTest, DecodeCurrentAndLegacy) {
  const auto record = pending(standard_subject());
  // encode() returns a temporary that owns the text, so the view is copied into a string before
  // that temporary goes away.
  const std::string text(record.encode().view());
  EXPECT_EQ(text, R"({"phase":"pending_remote","version":2,"operation_id":"66666666-6666-4666-8666-666666666666",)"
                  R"("subject":{"auth_source":"standard","agent_id":"33333333-3333-4333-8333-333333333333",)"
                  R"("endpoint_id":"11111111-1111-4111-8111-111111111111"},"refresh_token":")" +
                      test::token(0xC3) + R"("})");
  auto decoded = decode_revocation_record(text);
  ASSERT_TRUE(decoded.has_value());
  // The flag tells a caller whether the text was in the old layout; current text comes back
  // unconverted.
  EXPECT_FALSE(decoded->converted);
  EXPECT_EQ(decoded->record, record);

  // The old layout keeps its identifiers under one identity key, has no auth_source and uses
  // another phase name. It is read as a dralvex subject, with the version raised from 1 to 2.
  const std::string legacy =
      R"({"phase":"remote_revoked_pending_local_cleanup","version":1,"identity":{"operation_id":"66666666-6666-4666-8666-666666666666",)"
      R"("agent_id":"33333333-3333-4333-8333-333333333333","endpoint_id":"11111111-1111-4111-8111-111111111111",)"
      R"("tenant_id":"55555555-5555-4555-8555-555555555555","contract_id":2}})";
  auto converted = decode_revocation_record(legacy);
  ASSERT_TRUE(converted.has_value());
  EXPECT_TRUE(converted->converted);
  EXPECT_EQ(converted->record, (CredentialRevocationRecord{RemoteRevokedRevocation{2, kOperation, dralvex_subject()}}));

  // The version number alone does not select the old layout: current text with version 1 is
  // refused. Old text has to be canonical and valid too. In the last entry the first double brace
  // closes both subject and record, so the token lands beside the subject, where a revoked record
  // may not have one.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"space after colon", replace(text, R"("version":2)", R"("version": 2)")},
      {"legacy newline", legacy + "\n"},
      {"current version 1", replace(text, R"("version":2)", R"("version":1)")},
      {"legacy contract 1", replace(legacy, R"("contract_id":2)", R"("contract_id":1)")},
      {"legacy nil tenant", replace(legacy, "55555555-5555-4555-8555-555555555555", "00000000-0000-0000-0000-000000000000")},
      {"token 42", replace(text, test::token(0xC3), test::token(0xC3).substr(0, 42))},
      {"cleanup with token", replace(std::string(CredentialRevocationRecord{RemoteRevokedRevocation{2, kOperation, dralvex_subject()}}.encode().view()),
                                     "}}", R"(},"refresh_token":")" + test::token(1) + "\"}")},
  };
  for (const auto& [name, t] : refused) {
    auto r = decode_revocation_record(t);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind(), Kind::InvalidFormat) << name;
  }
}

TEST_F(RecordStoreTest, OutboxConvertsLegacyRecordsOnLoad) {
  auto outbox = DralvexRevocationOutbox::create(paths(), root_.environment()).value();
  EXPECT_EQ(outbox->load().value(), std::nullopt);
  const std::string legacy =
      R"({"phase":"pending_remote","version":1,"identity":{"operation_id":"66666666-6666-4666-8666-666666666666",)"
      R"("agent_id":"33333333-3333-4333-8333-333333333333","endpoint_id":"11111111-1111-4111-8111-111111111111",)"
      R"("tenant_id":"55555555-5555-4555-8555-555555555555","contract_id":9223372036854775807},"refresh_token":")" +
      test::token(0xD4) + R"("})";
  // Planted below the outbox, because its save takes records in the current form.
  write_plain("dralvex-revocation.v1", legacy);
  auto loaded = outbox->load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // The largest contract value also shows that the number is carried exactly: a detour through a
  // double would round it up to 9223372036854775808.
  const auto expected = pending(dralvex_subject(9223372036854775807ull), 0xD4);
  EXPECT_EQ(**loaded, expected);
  // Loading rewrites the file in the current form, so the conversion does not have to be repeated
  // at the next load.
  EXPECT_EQ(read_plain("dralvex-revocation.v1"), expected.encode().view());

  // A standard account's record after the server's revocation is kept too;
  // the coordinator finishes its clean-up.
  ASSERT_TRUE(outbox->save(CredentialRevocationRecord{RemoteRevokedRevocation{2, kOperation, standard_subject()}}));
  EXPECT_EQ(outbox->load().value(), (CredentialRevocationRecord{RemoteRevokedRevocation{2, kOperation, standard_subject()}}));
  // This save replaces the record already in the file, with no removal in between.
  ASSERT_TRUE(outbox->save(CredentialRevocationRecord{RemoteRevokedRevocation{2, kOperation, dralvex_subject()}}));
  EXPECT_EQ(outbox->load().value(), (CredentialRevocationRecord{RemoteRevokedRevocation{2, kOperation, dralvex_subject()}}));
  ASSERT_TRUE(outbox->remove().has_value());
  // The file itself has to be gone; an empty record left in its place would not do.
  EXPECT_FALSE(std::filesystem::exists(root_.state_dir() / "dralvex-revocation.v1"));
}

}  // namespace
}  // namespace vpntolvek::credentials
