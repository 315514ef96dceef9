// The repair command run as the real agent program in a temporary system root.

#include <gtest/gtest.h>

#include "credentials/attestation.hpp"
#include "credentials/endpoint_identity.hpp"
#include "fixtures.hpp"
#include "test_root.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::credentials {
namespace {

namespace fs = std::filesystem;

class RepairCommandTest : public ::testing::Test {
 protected:
  // The default setting is the data directory that the fixture's store also writes to, so the
  // program repairs the very files a test has prepared.
  platform::testing::ProgramOutcome run_repair() { return run_repair(root_.data_dir().string()); }
  // Runs the built agent in a child process whose two environment variables point it at the
  // temporary root. The data directory is taken as a raw string and not as a path, so a test can
  // pass a relative or blank setting.
  platform::testing::ProgramOutcome run_repair(const std::string& data_dir_setting) {
    return platform::testing::run_program(
        std::string(VT_BINARY_DIR) + "/apps/public-client/vpntolvek", {"--repair-credential-identity-attestation"},
        platform::testing::Environment{{"VPNTOLVEK_SYSTEM_ROOT", root_.system_root().string()},
                                       {"CLIENT_PRODUCT_DATA_DIR", data_dir_setting}});
  }

  // Opened on the same system root the child is given, so an endpoint created here is the one the
  // program finds.
  platform::Registry registry() const { return platform::Registry(root_.system_root()); }
  base::Uuid create_endpoint() { return load_or_create_endpoint_id(registry(), kDefaultRegistryKey).value(); }
  // Each call builds a fresh store over the same paths, so nothing carries over between calls
  // except what is on disk.
  std::unique_ptr<StandardCredentialStore> store() {
    return StandardCredentialStore::create(StatePaths::for_product_data_dir(root_.data_dir()), root_.environment())
        .value();
  }
  // The fixture credential has its own endpoint id; replacing it decides whether the credential
  // belongs to the endpoint in the registry.
  AgentCredential credential_for(const base::Uuid& endpoint) {
    auto c = test::standard_credential();
    c.endpoint_id = endpoint;
    return c;
  }
  fs::path attestation_file() const { return root_.state_dir() / "credential-identity.v1"; }

  test::TempRoot root_;
};

// Exact standard output of a successful run, newline included. It is the same whether the
// attestation had to be rewritten or already matched.
constexpr std::string_view kSuccess = "VPN Tolvek credential identity attestation reconciled.\n";

// A repair must not create an endpoint id as a side effect, so the registry is read again after
// the failure.
TEST_F(RepairCommandTest, WithoutAnEndpointNothingIsCreated) {
  const auto r = run_repair();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: credential identity attestation repair requires an existing endpoint\n");
  EXPECT_EQ(read_endpoint_id(registry(), kDefaultRegistryKey).value(), std::nullopt);
}

// Both faults are present at once: a bad path setting and no endpoint. The expected text names the
// path, which fixes the order of the checks.
TEST_F(RepairCommandTest, WithBadPathsAndNoEndpointThePathsAreReported) {
  struct Case {
    std::string setting;
    std::string error;
  };
  const Case cases[] = {
      {"var/lib/vpntolvek", "Error: CLIENT_PRODUCT_DATA_DIR must be an absolute path when set\n"},
      {"  ", "Error: CLIENT_PRODUCT_DATA_DIR must not be empty when set\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_repair(c.setting);
    EXPECT_EQ(r.exit_code, 1) << c.setting;
    EXPECT_EQ(r.out, "") << c.setting;
    EXPECT_EQ(r.err, c.error) << c.setting;
  }
  EXPECT_EQ(read_endpoint_id(registry(), kDefaultRegistryKey).value(), std::nullopt);
}

// With an endpoint but no credential the run gets one check further than without an endpoint, and
// it must not leave a credential file behind.
TEST_F(RepairCommandTest, WithoutACredential) {
  create_endpoint();
  const auto r = run_repair();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: credential identity attestation repair requires an existing credential\n");
  EXPECT_FALSE(fs::exists(root_.state_dir() / "agent-credential.v1"));
}

TEST_F(RepairCommandTest, AMatchingAttestationIsLeftAlone) {
  const auto endpoint = create_endpoint();
  ASSERT_TRUE(store()->save(credential_for(endpoint)).has_value());
  // Equal text alone would not show that the file was left alone, since a rewrite could produce
  // the same bytes. The modification time is compared as well.
  const auto before = fs::last_write_time(attestation_file());
  const std::string text = test::slurp(attestation_file());
  const auto r = run_repair();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kSuccess);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::slurp(attestation_file()), text);
  EXPECT_EQ(fs::last_write_time(attestation_file()), before);
}

TEST_F(RepairCommandTest, AStaleOrMissingAttestationIsRepaired) {
  const auto endpoint = create_endpoint();
  ASSERT_TRUE(store()->save(credential_for(endpoint)).has_value());
  const std::string good = test::slurp(attestation_file());
  std::string stale = good;
  // The searched text, from the field name through the opening quote of its value, is 25
  // characters long: 22 for the name and 3 for the quote, colon and quote. Adding 25 lands on the
  // first digest digit, and the 64 digits are replaced while the JSON stays well formed.
  stale.replace(stale.find("credential_blob_sha256\":\"") + 25, 64, std::string(64, '0'));
  // Three kinds of damage: a readable record with the wrong digest, text that is not JSON, and a
  // good record with one byte too many. Each must come back byte for byte as the store first wrote
  // it.
  for (const std::string& damaged : {stale, std::string("not json"), good + "x"}) {
    test::spit(attestation_file(), damaged);
    const auto r = run_repair();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kSuccess);
    EXPECT_EQ(test::slurp(attestation_file()), good);
  }
  // An absent file takes the same route as a damaged one and ends with the same bytes.
  fs::remove(attestation_file());
  const auto r = run_repair();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::slurp(attestation_file()), good);
}

// The stored credential names a different endpoint than the registry, so the repair must fail
// instead of attesting the mismatch.
TEST_F(RepairCommandTest, ACredentialOfAnotherEndpointFails) {
  create_endpoint();
  ASSERT_TRUE(store()->save(credential_for(test::kOtherEndpoint)).has_value());
  const auto r = run_repair();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: agent credential belongs to another endpoint\n");
}

TEST_F(RepairCommandTest, AnAccountOtherThanTheServiceAccountIsRefused) {
  const auto endpoint = create_endpoint();
  ASSERT_TRUE(store()->save(credential_for(endpoint)).has_value());
  fs::remove(attestation_file());
  // Dropping root cannot be undone in the test process, so it happens in a forked child that
  // reports by number: 3 if the account could not be changed, 2 if the repair wrongly succeeded, 1
  // for another error text and 0 for the expected refusal.
  const int pid = platform::testing::fork_child([&] {
    if (!platform::testing::drop_root(65534)) return 3;
    auto r = repair_credential_identity_attestation(RepairContext{root_.environment(), root_.data_dir()});
    if (r.has_value()) return 2;
    return r.error().message() == "credential identity attestation repair requires LocalSystem" ? 0 : 1;
  });
  EXPECT_EQ(platform::testing::wait_child(pid), 0);
  // The attestation was removed before the fork, so its absence now shows that the refused repair
  // wrote nothing.
  EXPECT_FALSE(fs::exists(attestation_file()));
}

TEST_F(RepairCommandTest, ThePathsOfItsReportsTakeTheirDisplayForm) {
  // The byte 0xFF can never occur in UTF-8. In the report it must appear as the replacement
  // character U+FFFD, whose encoding is EF BF BD, so that the message stays valid text.
  const auto odd = root_.path() / "data-\xff";
  const auto r = verify_reconciled_attestation(root_.environment(), odd, credential_for(test::kOtherEndpoint));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to inspect credential blob " + root_.path().string() + "/data-\xEF\xBF\xBD/state/agent-credential.v1");
}

// Checks the record without any files: encoding, strict parsing, matching against digests, and
// which parts of a credential its identity digest depends on.
TEST(AttestationRecord, ParseAndMatch) {
  auto cred = test::standard_credential();
  const std::string blob = std::string(64, 'a');
  auto a = derive_credential_identity_attestation(cred, blob).value();
  const std::string text = encode_attestation(a);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"endpoint_id_sha256":")"));
  // One trailing newline is accepted on reading, although the encoder's own text is compared
  // without one.
  EXPECT_EQ(parse_credential_identity_attestation(text + "\n").value(), a);

  auto kind = [](std::string_view t) { return parse_credential_identity_attestation(t).error().kind(); };
  using K = CredentialIdentityAttestationError::Kind;
  std::string v2 = text;
  // The text begins with the schema version, so the first ":1," is that field, and only the
  // version changes.
  v2.replace(v2.find(":1,"), 3, ":2,");
  EXPECT_EQ(kind(v2), K::UnsupportedVersion);
  std::string upper = text;
  // One upper-case digit is enough: the digest must be lower-case hex, and the failure has its own
  // kind apart from a format error.
  upper.replace(upper.find(blob), 1, "A");
  EXPECT_EQ(kind(upper), K::NonCanonicalDigest);
  std::string extra = text;
  // Position 1 is just after the opening brace, so the result is valid JSON with an unknown
  // member.
  extra.insert(1, R"("x":1,)");
  EXPECT_EQ(kind(extra), K::InvalidFormat);
  EXPECT_EQ(kind("nope"), K::InvalidFormat);

  const std::string endpoint_digest = base::sha256_hex(cred.endpoint_id.canonical());
  // A match returns the identity digest stored in the record, not merely a yes.
  EXPECT_EQ(attestation_matches(a, endpoint_digest, blob).value(), a.credential_identity_sha256);
  EXPECT_EQ(attestation_matches(a, endpoint_digest, std::string(64, 'b')).error().kind(), K::BlobMismatch);
  EXPECT_EQ(attestation_matches(a, base::sha256_hex(test::kOtherEndpoint.canonical()), blob).error().kind(),
            K::EndpointMismatch);

  // A token refresh changes only the blob digest.
  auto refreshed = test::standard_credential(0x77);
  // The same blob digest is passed for both credentials, so the comparison shows that the identity
  // digest ignores the expiry time.
  refreshed.expires_at_unix_seconds += 99;
  EXPECT_EQ(derive_credential_identity_attestation(refreshed, blob)->credential_identity_sha256,
            a.credential_identity_sha256);
  auto other_account = test::dralvex_credential();
  EXPECT_NE(derive_credential_identity_attestation(other_account, blob)->credential_identity_sha256,
            a.credential_identity_sha256);
  // The identity text is compared whole because its digest depends on each byte, field order
  // included. It holds no token and no expiry time.
  EXPECT_EQ(credential_identity_text(test::dralvex_credential(9)),
            R"({"version":2,"auth_source":"dralvex","agent_id":"33333333-3333-4333-8333-333333333333",)"
            R"("subject":{"tenant_id":"55555555-5555-4555-8555-555555555555","contract_id":9},)"
            R"("endpoint_id":"11111111-1111-4111-8111-111111111111"})");
  // Contract id 9 was accepted above, while 1 is refused. The derivation validates the credential
  // first and puts its own prefix before the credential's error text.
  auto bad = test::dralvex_credential(1);
  auto derived = derive_credential_identity_attestation(bad, blob);
  EXPECT_EQ(derived.error().message(),
            "credential identity attestation credential is invalid: agent credential identifier is invalid");
}

}  // namespace
}  // namespace vpntolvek::credentials
