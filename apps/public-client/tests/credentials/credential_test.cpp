/*
 * Exercises the agent credential from its plain value to its protected file. The first tests run
 * without a disk: check() judges a credential, encode() gives its exact JSON and
 * decode_agent_credential() reads that text back or says why it refuses. The fixture tests then
 * run a StandardCredentialStore in a temporary root, where a save writes the credential file first
 * and the attestation with its hashes second. Because that order leaves a gap between two files,
 * the later tests make chosen file calls fail and read the result with a fresh store on the real
 * file calls.
 */
#include "credentials/credential.hpp"

#include <gtest/gtest.h>

#include "credentials/attestation.hpp"
#include "fixtures.hpp"
#include "test_root.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"

namespace vpntolvek::credentials {
namespace {

namespace fs = std::filesystem;
using Kind = CredentialStoreError::Kind;
using Reason = CredentialValidationError;

// Each case spoils one standard credential, so the reason returned belongs to that change. An
// empty optional from check() means the credential is accepted.
TEST(AgentCredentialCheck, Table) {
  struct Case {
    const char* name;
    std::function<void(AgentCredential&)> change;
    std::optional<Reason> expected;
  };
  // Contract ids are tested at both edges: 2 and 9223372036854775807 (2^63 - 1) pass, while 0, 1,
  // 2^63 and the largest u64 are refused. The "version first" case breaks the version and the
  // agent id together and expects UnsupportedVersion, so the version has to be judged before the
  // identifiers. The subject's type must also agree with auth_source, whichever of the two was
  // changed.
  const std::vector<Case> cases = {
      {"standard", [](AgentCredential&) {}, std::nullopt},
      {"version 3", [](AgentCredential& c) { c.version = 3; }, Reason::UnsupportedVersion},
      {"version 1", [](AgentCredential& c) { c.version = 1; }, Reason::UnsupportedVersion},
      {"version first", [](AgentCredential& c) { c.version = 0; c.agent_id = {}; }, Reason::UnsupportedVersion},
      {"nil agent", [](AgentCredential& c) { c.agent_id = {}; }, Reason::InvalidIdentifier},
      {"nil endpoint", [](AgentCredential& c) { c.endpoint_id = {}; }, Reason::InvalidIdentifier},
      {"nil account", [](AgentCredential& c) { c.subject = StandardSubject{}; }, Reason::InvalidIdentifier},
      {"dralvex subject on standard", [](AgentCredential& c) { c.subject = DralvexSubject{test::kTenant, 2}; },
       Reason::InvalidIdentifier},
      {"standard subject on dralvex", [](AgentCredential& c) { c.auth_source = AuthSource::Dralvex; },
       Reason::InvalidIdentifier},
      {"contract 2", [](AgentCredential& c) { c = test::dralvex_credential(2); }, std::nullopt},
      {"contract max", [](AgentCredential& c) { c = test::dralvex_credential(9223372036854775807ull); }, std::nullopt},
      {"contract 0", [](AgentCredential& c) { c = test::dralvex_credential(0); }, Reason::InvalidIdentifier},
      {"contract 1", [](AgentCredential& c) { c = test::dralvex_credential(1); }, Reason::InvalidIdentifier},
      {"contract 2^63", [](AgentCredential& c) { c = test::dralvex_credential(9223372036854775808ull); },
       Reason::InvalidIdentifier},
      {"contract u64 max", [](AgentCredential& c) { c = test::dralvex_credential(~0ull); }, Reason::InvalidIdentifier},
      {"nil tenant", [](AgentCredential& c) { c = test::dralvex_credential(); c.subject = DralvexSubject{{}, 2}; },
       Reason::InvalidIdentifier},
      {"token 42 chars", [](AgentCredential& c) { c.refresh_token = base::SecretString(test::token(1).substr(0, 42)); },
       Reason::InvalidRefreshToken},
      {"token padded", [](AgentCredential& c) { c.refresh_token = base::SecretString(test::token(1) + "="); },
       Reason::InvalidRefreshToken},
      {"token non-canonical tail", [](AgentCredential& c) {
         std::string t = test::token(0);  // "AAAA...A": the last character carries 2 unused bits
         // In base64 'A' stands for 0 and 'B' for 1, so this sets just one of the unused bits. The
         // length and the alphabet stay right, and a decoder that ignored those bits would take
         // two texts for the same token.
         t.back() = 'B';
         c.refresh_token = base::SecretString(t);
       }, Reason::InvalidRefreshToken},
      {"token empty", [](AgentCredential& c) { c.refresh_token = base::SecretString(); }, Reason::InvalidRefreshToken},
      {"expiry equals issue", [](AgentCredential& c) { c.expires_at_unix_seconds = c.issued_at_unix_seconds; },
       Reason::InvalidTimestamps},
      {"expiry before issue", [](AgentCredential& c) { c.expires_at_unix_seconds = 1; }, Reason::InvalidTimestamps},
  };
  for (const auto& c : cases) {
    // Built anew in each turn, so that no change leaks into the next case. The Dralvex cases
    // replace this value as a whole.
    AgentCredential cred = test::standard_credential();
    c.change(cred);
    EXPECT_EQ(cred.check(), c.expected) << c.name;
  }
}

// The comparison is with the whole text, so a moved key, an added space or a number written as a
// string fails here. The subject decides the middle part: account_id for a standard credential,
// tenant_id and contract_id for a Dralvex one.
TEST(AgentCredentialEncode, KeyOrderAndNoWhitespace) {
  const auto standard = test::standard_credential();
  EXPECT_EQ(standard.encode().view(),
            R"({"version":2,"auth_source":"standard","agent_id":"33333333-3333-4333-8333-333333333333",)"
            R"("account_id":"44444444-4444-4444-8444-444444444444","endpoint_id":"11111111-1111-4111-8111-111111111111",)"
            R"("refresh_token":")" + test::token(0xA1) +
                R"(","issued_at_unix_seconds":1700000000,"expires_at_unix_seconds":1700086400})");
  const auto dralvex = test::dralvex_credential(77);
  EXPECT_EQ(dralvex.encode().view(),
            R"({"version":2,"auth_source":"dralvex","agent_id":"33333333-3333-4333-8333-333333333333",)"
            R"("tenant_id":"55555555-5555-4555-8555-555555555555","contract_id":77,)"
            R"("endpoint_id":"11111111-1111-4111-8111-111111111111","refresh_token":")" +
                test::token(0xB2) + R"(","issued_at_unix_seconds":1700000000,"expires_at_unix_seconds":1700086400})");
}

using test::replace;

TEST(DecodeAgentCredential, FormsAndRefusals) {
  // The inputs come from encode() and are then edited, so each refused text differs from an
  // accepted one in a single place.
  const std::string v2 = std::string(test::standard_credential().encode().view());
  const std::string legacy = replace(v2, R"("version":2)", R"("version":1)");
  const std::string dralvex = std::string(test::dralvex_credential().encode().view());

  auto decoded = decode_agent_credential(v2);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->legacy);
  EXPECT_EQ(decoded->credential, test::standard_credential());
  // Version 1 is reported through the legacy flag alone: the credential handed back already
  // carries version 2, so callers need not handle the old number.
  auto old = decode_agent_credential(legacy);
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(old->legacy);
  EXPECT_EQ(old->credential.version, 2);
  EXPECT_TRUE(decode_agent_credential(dralvex).has_value());
  EXPECT_TRUE(decode_agent_credential(" " + v2 + "\n").has_value());

  // These texts fail as a format, before the credential's own rules give a reason. That is why a
  // nil agent id is InvalidFormat here, while check() calls it InvalidIdentifier. The legacy form
  // exists for standard credentials only, so a Dralvex text with version 1 is refused too.
  const std::vector<std::pair<const char*, std::string>> invalid = {
      {"legacy dralvex", replace(dralvex, R"("version":2)", R"("version":1)")},
      {"no auth_source", replace(v2, R"("auth_source":"standard",)", "")},
      {"version 3", replace(v2, R"("version":2)", R"("version":3)")},
      {"upper-case uuid", replace(v2, "33333333-3333-4333-8333-333333333333", "33333333-3333-4333-8333-33333333333A")},
      {"braced uuid", replace(v2, R"("33333333-3333-4333-8333-333333333333")", R"("{33333333-3333-4333-8333-333333333333}")")},
      {"nil uuid", replace(v2, "33333333-3333-4333-8333-333333333333", "00000000-0000-0000-0000-000000000000")},
      {"extra key", replace(v2, R"({"version":2,)", R"({"version":2,"extra":1,)")},
      {"missing expiry", replace(v2, R"(,"expires_at_unix_seconds":1700086400)", "")},
      {"duplicate key", replace(v2, R"({"version":2,)", R"({"version":2,"version":2,)")},
      {"minus zero", replace(v2, R"("issued_at_unix_seconds":1700000000)", R"("issued_at_unix_seconds":-0)")},
      {"trailing", v2 + "x"},
      {"empty", ""},
      {"array", "[2,\"standard\"]"},
  };
  for (const auto& [name, text] : invalid) {
    auto r = decode_agent_credential(text);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind(), Kind::InvalidFormat) << name;
  }
  // From here on the JSON is well formed and has the right keys, so the error carries the reason
  // that check() would give.
  auto contract1 = decode_agent_credential(replace(dralvex, R"("contract_id":2)", R"("contract_id":1)"));
  EXPECT_EQ(contract1.error(), CredentialStoreError::invalid_credential(Reason::InvalidIdentifier));
  auto bad_token = decode_agent_credential(replace(v2, test::token(0xA1), "short"));
  EXPECT_EQ(bad_token.error(), CredentialStoreError::invalid_credential(Reason::InvalidRefreshToken));
  // The expiry becomes 1700000000, the same as the issue time. Equal times are already refused, as
  // the expiry must be later.
  auto times = decode_agent_credential(replace(v2, "1700086400", "1700000000"));
  EXPECT_EQ(times.error(), CredentialStoreError::invalid_credential(Reason::InvalidTimestamps));
}

// Gives each test its own root directory. Stores made by one test share that directory, so a
// second store sees what the first one left on disk.
class CredentialStoreTest : public ::testing::Test {
 protected:
  // Makes a new store at each call, with the real file calls unless a test passes its own. The
  // pointer is not owned, so a fault-injecting object has to outlive the store that uses it.
  std::unique_ptr<StandardCredentialStore> store(platform::FileOps* ops = &platform::real_file_ops()) {
    auto s = StandardCredentialStore::create(StatePaths::for_product_data_dir(root_.data_dir()), root_.environment(ops));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  fs::path credential_file() const { return root_.state_dir() / "agent-credential.v1"; }
  fs::path attestation_file() const { return root_.state_dir() / "credential-identity.v1"; }

  // Writes `text` protected, as an earlier release would have.
  void write_protected(std::string_view text) {
    // Goes around the store on purpose: save() would write version 2 and an attestation, while the
    // upgrade tests need an old text with no attestation beside it. The state directory must be
    // made by hand because no save has run yet.
    auto env = root_.environment();
    auto blob = protect_blob(env, std::nullopt, base::byte_span(text));
    ASSERT_TRUE(blob.has_value());
    fs::create_directories(root_.state_dir());
    test::spit(credential_file(), std::string(blob->begin(), blob->end()));
  }

  test::TempRoot root_;
};

TEST_F(CredentialStoreTest, SaveLoadRoundTripWritesTheAttestation) {
  auto s = store();
  // A missing file is a success holding nullopt, not an error. Hence the two has_value() tests
  // below: the outer one is for failure, the inner one for absence.
  EXPECT_EQ(s->load(test::kEndpoint).value(), std::nullopt);
  // The second turn saves over the first, so the attestation must be renewed along with the
  // credential and not just created once.
  for (const auto& cred : {test::standard_credential(), test::dralvex_credential(2)}) {
    ASSERT_TRUE(s->save(cred).has_value());
    auto loaded = s->load(test::kEndpoint);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, cred);
    auto attestation = parse_credential_identity_attestation(test::slurp(attestation_file()));
    ASSERT_TRUE(attestation.has_value());
    // The hash covers the protected bytes as they lie on disk, not the JSON inside them.
    EXPECT_EQ(attestation->credential_blob_sha256, base::sha256_hex(test::slurp(credential_file())));
    EXPECT_EQ(attestation->endpoint_id_sha256, base::sha256_hex(test::kEndpoint.canonical()));
  }
  // The last credential saved was the Dralvex one, whose refresh token is token(0xB2). Finding
  // that text in the file would mean that it was stored in the clear.
  const std::string on_disk = test::slurp(credential_file());
  EXPECT_EQ(on_disk.find(test::token(0xB2)), std::string::npos);
}

TEST_F(CredentialStoreTest, AnotherEndpointIsAMismatchAndTheFileStays) {
  auto s = store();
  ASSERT_TRUE(s->save(test::standard_credential()).has_value());
  // Kept to show that a mismatch neither deletes nor rewrites the file, which still belongs to the
  // first endpoint.
  const std::string before = test::slurp(credential_file());
  auto r = s->load(test::kOtherEndpoint);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::EndpointMismatch);
  EXPECT_EQ(r.error().message(), "agent credential belongs to another endpoint");
  EXPECT_EQ(test::slurp(credential_file()), before);
}

TEST_F(CredentialStoreTest, ALegacyFileIsUpgradedOnLoad) {
  std::string legacy(test::standard_credential().encode().view());
  // The count 11 is the length of "version":2 with its quotes: nine characters for the key, one
  // colon and one digit.
  legacy.replace(legacy.find(R"("version":2)"), 11, R"("version":1)");
  write_protected(legacy);
  auto s = store();
  auto first = s->load(test::kEndpoint);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, test::standard_credential());
  // The file now holds version 2 and its attestation.
  auto file = s->read_credential_file(test::kEndpoint);
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_FALSE((*file)->legacy);
  EXPECT_TRUE(fs::exists(attestation_file()));
  auto second = s->load(test::kEndpoint);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, test::standard_credential());
}

TEST_F(CredentialStoreTest, SaveRefusesAnInvalidCredentialAndWritesNothing) {
  auto s = store();
  auto c = test::dralvex_credential(1);
  EXPECT_EQ(s->save(c).error(), CredentialStoreError::invalid_credential(Reason::InvalidIdentifier));
  auto v3 = test::standard_credential();
  v3.version = 3;
  EXPECT_EQ(s->save(v3).error(), CredentialStoreError::invalid_credential(Reason::UnsupportedVersion));
  // Nothing was saved before in this root, so a missing file proves that both refusals came before
  // the credential was written.
  EXPECT_FALSE(fs::exists(credential_file()));
}

TEST_F(CredentialStoreTest, RemoveDeletesBothFiles) {
  auto s = store();
  EXPECT_TRUE(s->remove().has_value());  // neither file present
  ASSERT_TRUE(s->save(test::standard_credential()).has_value());
  ASSERT_TRUE(s->remove().has_value());
  EXPECT_FALSE(fs::exists(credential_file()));
  EXPECT_FALSE(fs::exists(attestation_file()));
  // Leaves an attestation without a credential, to show that remove() does not stop when the first
  // file is missing.
  test::spit(attestation_file(), "{}");
  ASSERT_TRUE(s->remove().has_value());
  EXPECT_FALSE(fs::exists(attestation_file()));
}

TEST_F(CredentialStoreTest, AFailedAttestationWriteMakesTheSaveUncertainButTheCredentialIsThere) {
  // The first save has no fault set and only records its file calls, to find the number of the
  // call that must fail later.
  platform::FaultInjectingFileOps probe;
  ASSERT_TRUE(store(&probe)->save(test::standard_credential()).has_value());
  // The attestation's temporary file is the second file created by a save.
  std::size_t creates = 0, second_create = 0;
  for (std::size_t i = 0; i < probe.calls().size(); ++i) {
    const auto& call = probe.calls()[i];
    if (call.op == platform::FileOp::Open && call.name.starts_with(".credential-identity.")) {
      // fail_call() counts from 1 while the list is indexed from 0, so the call at index 4 is
      // number 5.
      second_create = i + 1;
      ++creates;
      break;
    }
  }
  // The loop stops at its first match, so this checks that a match was found at all. Otherwise
  // second_create would still be 0.
  ASSERT_EQ(creates, 1u);
  fs::remove(attestation_file());
  platform::FaultInjectingFileOps ops;
  ops.fail_call(second_create);
  // Saves a different credential from the one on disk, so that the read below can tell the new
  // file from the old one.
  auto r = store(&ops)->save(test::dralvex_credential());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::DurabilityUncertain);
  // Read by a store without faults. The credential was already in place when the attestation
  // failed, which is why the error is DurabilityUncertain and not a plain failure.
  auto file = store()->read_credential_file(test::kEndpoint);
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_EQ((*file)->credential, test::dralvex_credential());
}

TEST_F(CredentialStoreTest, ALegacyUpgradeOfUncertainDurabilityIsReadBack) {
  std::string legacy(test::standard_credential().encode().view());
  legacy.replace(legacy.find(R"("version":2)"), 11, R"("version":1)");
  write_protected(legacy);
  platform::FaultInjectingFileOps ops;
  ops.fail_op(platform::FileOp::Sync, 2);  // the directory flush after the credential's replace
  // The upgrade's replace has happened by the time its flush fails, so load() has to look at the
  // file again instead of passing the uncertain result on.
  auto loaded = store(&ops)->load(test::kEndpoint);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error().message();
  EXPECT_EQ(**loaded, test::standard_credential());
  auto file = store()->read_credential_file(test::kEndpoint);
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_FALSE((*file)->legacy);
  EXPECT_TRUE(store()->load(test::kEndpoint).has_value());
}

// Each file call of a save fails in turn: the store then holds the old
// credential, or the new one when the result says the update was committed.
TEST_F(CredentialStoreTest, EveryFailingStepOfASave) {
  ASSERT_TRUE(store()->save(test::standard_credential()).has_value());
  // The probe overwrites an existing credential, as each turn of the loop does, so that its call
  // count fits the saves being tested.
  platform::FaultInjectingFileOps probe;
  ASSERT_TRUE(store(&probe)->save(test::dralvex_credential()).has_value());
  const std::size_t calls = probe.calls().size();
  for (std::size_t n = 1; n <= calls; ++n) {
    // Puts the old credential back with real file calls. Without it, a turn could find the new
    // credential left by the turn before.
    ASSERT_TRUE(store()->save(test::standard_credential()).has_value());
    platform::FaultInjectingFileOps ops;
    ops.fail_call(n);
    auto r = store(&ops)->save(test::dralvex_credential());
    auto now = store()->read_credential_file(test::kEndpoint);
    ASSERT_TRUE(now.has_value() && now->has_value()) << n;
    // A failing call need not fail the save, so success is allowed here. Both success and
    // DurabilityUncertain promise the new credential; any other error promises the old one.
    if (r.has_value() || r.error().kind() == Kind::DurabilityUncertain) {
      EXPECT_EQ((*now)->credential, test::dralvex_credential()) << n;
    } else {
      EXPECT_EQ((*now)->credential, test::standard_credential()) << n << " " << r.error().message();
    }
    // Whatever happened, the next load brings the attestation in line.
    EXPECT_TRUE(store()->load(test::kEndpoint).has_value()) << n;
    // No failure may leave a temporary file behind in the state directory.
    for (const auto& entry : fs::directory_iterator(root_.state_dir())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << n;
    }
  }
}

TEST_F(CredentialStoreTest, LayoutIsCheckedOnCreation) {
  auto paths = StatePaths::for_product_data_dir(root_.data_dir());
  // One path is moved off the expected layout and the rest stay right. Creation must refuse before
  // it touches the disk, so even the data directory is absent afterwards.
  paths.credential_file = paths.state_dir / "other";
  auto s = StandardCredentialStore::create(paths, root_.environment());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), Kind::InvalidPath);
  EXPECT_FALSE(fs::exists(root_.data_dir()));
}

TEST_F(CredentialStoreTest, DamagedOrOversizedFiles) {
  auto s = store();
  ASSERT_TRUE(s->save(test::standard_credential()).has_value());
  std::string blob = test::slurp(credential_file());
  // One flipped bit is enough for unprotecting to fail with Crypto.
  blob[10] ^= 1;
  test::spit(credential_file(), blob);
  EXPECT_EQ(s->load(test::kEndpoint).error().kind(), Kind::Crypto);
  // One byte more than 64 KiB. The content is no valid blob either, so BlobTooLarge shows that the
  // size is judged before the decryption.
  test::spit(credential_file(), std::string(65537, 'x'));
  EXPECT_EQ(s->load(test::kEndpoint).error().kind(), Kind::BlobTooLarge);
  // An empty file is damage, not absence: load() must give an error here and not nullopt.
  test::spit(credential_file(), "");
  EXPECT_EQ(s->load(test::kEndpoint).error().kind(), Kind::InvalidFormat);
}

}  // namespace
}  // namespace vpntolvek::credentials
