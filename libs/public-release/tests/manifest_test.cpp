/*
 * Feeds signed manifest texts to parse_signed_manifest and compares the outcome with an exact
 * error text, or with "ok". A payload starts as the valid member list in Payload, is edited as raw
 * JSON text, turned into one string by json(), then signed and wrapped by the signing helpers.
 * Because the signature is made after the edits, a refused payload shows the payload rule at work
 * and not a bad signature. Tests of the signature itself build the envelope by hand from parts
 * that do not match. The expected texts are compared whole, so rewording a message in the parser
 * breaks these tables.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "test_signing.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::public_release {
namespace {

using testing::b64;
using testing::envelope_json;
using testing::signed_envelope;
using testing::TestSigningKey;

// 64 hex digits, the one length the digest rule accepts. The default argument of artifact() views
// this string, so it must stay alive and unchanged for the whole run.
const std::string kSha = std::string(64, 'a');

// Builds one artifact record as JSON text. The size goes in without quotes and so becomes a JSON
// number; it is passed as text so that a test can write any number form. Nothing is escaped, so a
// name holding a quote or a backslash must come already escaped for JSON. The default size of 100
// lies under the limit of 1000 that the fixture uses.
std::string artifact(std::string_view name, std::string_view url = "https://releases.example/a",
                     std::string_view sha = kSha, std::string_view size = "100") {
  // The doubled braces are fmt's escape for one literal brace; the single pairs take the arguments
  // in order.
  return fmt::format(R"({{"file_name":"{}","url":"{}","sha256":"{}","size_bytes":{}}})", name, url, sha, size);
}

// Payload members in their order; a test replaces or erases some.
struct Payload {
  // Each value is raw JSON, so strings carry their own quotes and a test can put in null, a number
  // or an object. A vector keeps the written order, which a map would lose.
  std::vector<std::pair<std::string, std::string>> members = {
      {"schema_version", "1"},
      {"component", R"("public-client")"},
      {"platform", R"("linux")"},
      {"channel", R"("stable")"},
      {"release_id", R"("1.4.0")"},
      {"version", R"("1.4.0")"},
      {"min_supported_version", R"("1.0.0")"},
      {"published_at_utc", R"("2026-12-01T00:00:00Z")"},
      {"artifact", artifact("vpntolvek")},
      {"bundle", artifact("bundle.bin")},
      {"sidecars", "[" + artifact("vpntolvek-desktop") + "]"},
      {"rollout", R"({"enabled":true,"percentage":50})"},
  };
  // Replaces the value where the key already stands, so the order is kept, and otherwise appends a
  // new member at the end. It can therefore not produce a duplicate key; the duplicate test edits
  // the JSON text instead. The returned reference allows chaining, also on a temporary, but then
  // the result must be copied within the same expression, as the tables do, because the temporary
  // dies at its end.
  Payload& set(const std::string& key, std::string value) {
    for (auto& [k, v] : members) {
      if (k == key) {
        v = std::move(value);
        return *this;
      }
    }
    members.emplace_back(key, std::move(value));
    return *this;
  }
  // A key that is not there leaves the members as they are, so a misspelt key would silently test
  // the unchanged payload.
  Payload& erase(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  std::string json() const {
    std::string out = "{";
    for (const auto& [k, v] : members) {
      // The text starts as a lone brace of length 1, so a greater length means that a member is
      // already written and a comma is due. With no members the result is {}.
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + v;
    }
    return out + "}";
  }
};

// GoogleTest builds a new fixture for each test, so each test signs with a key of its own and no
// state passes between them.
class ManifestTest : public ::testing::Test {
 protected:
  // Verifies against the fixture's own key. The limit of 1000 is what the size cases lean on: 1000
  // passes and 1001 is refused. A test that needs another public key must call
  // parse_signed_manifest itself.
  base::Result<VerifiedUpdateManifest> parse(std::string_view manifest, bool insecure = false,
                                             std::uint64_t max = 1000) {
    const auto pk = key_.public_key_b64();
    return parse_signed_manifest(manifest, ManifestPolicy{pk, insecure, max});
  }
  // Folds success and failure into one string so that a table can hold both. An unexpected success
  // then shows up as "ok" against the expected message.
  std::string outcome(std::string_view manifest, bool insecure = false, std::uint64_t max = 1000) {
    const auto r = parse(manifest, insecure, max);
    return r ? "ok" : r.error().message();
  }
  // Signs the payload as it stands after the test's edits, so verification passes and the payload
  // rules decide.
  std::string payload_outcome(const Payload& p, bool insecure = false, std::uint64_t max = 1000) {
    return outcome(signed_envelope(key_, p.json()), insecure, max);
  }
  TestSigningKey key_;
};

TEST_F(ManifestTest, SignedManifestVerifiesAndIsReadWhole) {
  const auto r = parse(signed_envelope(key_, Payload{}.json()));
  // Must be an ASSERT: the lines below read through r, which holds no manifest after a failure.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->key_id, "test-key");
  const auto& p = r->payload;
  EXPECT_EQ(p.release_id, "1.4.0");
  EXPECT_EQ(p.min_supported_version.value(), "1.0.0");
  EXPECT_EQ(p.artifact.file_name, "vpntolvek");
  EXPECT_EQ(p.artifact.size_bytes, 100U);
  EXPECT_EQ(p.bundle->file_name, "bundle.bin");
  // Optional members are checked by content, so a reader that dropped the bundle, the sidecars or
  // the rollout would not pass.
  ASSERT_EQ(p.sidecars.size(), 1U);
  EXPECT_EQ(p.rollout->percentage, 50);
  EXPECT_TRUE(p.rollout->enabled);
}

// Flips one bit in turn in the payload, the signature and the public key while the other two stay
// right. All three must give the same message, which does not tell which part was wrong.
TEST_F(ManifestTest, AnyChangedByteFailsVerification) {
  const auto payload = Payload{}.json();
  const auto sig = key_.sign(payload);
  const std::string failed = "release manifest signature verification failed";
  std::string changed_payload = payload;
  // Index 5 is the first e of schema_version, which becomes d. The text is still well-formed JSON,
  // so only the signature check can give the expected message.
  changed_payload[5] ^= 1;
  EXPECT_EQ(outcome(envelope_json(b64(changed_payload), base::encode_base64url(sig))), failed);
  auto changed_sig = sig;
  changed_sig[0] ^= 1;
  EXPECT_EQ(outcome(envelope_json(b64(payload), base::encode_base64url(changed_sig))), failed);
  auto key_raw = base::decode_base64url(key_.public_key_b64()).value();
  // The key keeps its 32 bytes, so the length rule cannot be what refuses it.
  key_raw[31] ^= 1;
  const auto other_key = base::encode_base64url(key_raw);
  // Called directly because parse() would put in the fixture's right key.
  const auto r = parse_signed_manifest(envelope_json(b64(payload), base::encode_base64url(sig)),
                                       ManifestPolicy{other_key, false, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), failed);
}

// Payload and signature are a matching pair here, so a failing row fails for the one envelope
// field that it changes.
TEST_F(ManifestTest, EnvelopeRulesInOrder) {
  const auto payload = Payload{}.json();
  const auto p64 = b64(payload);
  const auto s64 = key_.sign_b64(payload);
  // The schema is spliced in without quotes, as a number; the other arguments land inside quotes
  // and must be valid JSON string content.
  const auto env = [&](std::string schema, std::string enc, std::string alg, std::string key_id, std::string pl,
                       std::string sg) {
    return fmt::format(
        R"({{"schema_version":{},"payload_encoding":"{}","signature_algorithm":"{}","key_id":"{}","payload":"{}","signature":"{}"}})",
        schema, enc, alg, key_id, pl, sg);
  };
  // Encoding and algorithm names are compared with case. Blank means Unicode white space too: an
  // ideographic space as key_id and a no-break space as signature both count as empty. The payload
  // text is not trimmed, so a leading space, a padding sign or a newline fails the decoding. A
  // key_id other than the usual one is accepted, so it does not select or check the key. Schema 2
  // is read and then refused as unsupported, while 4294967296, which is 2 to the 32nd, already
  // fails the read.
  const std::pair<std::string, std::string> cases[] = {
      {env("2", "base64url-json", "Ed25519", "k", p64, s64), "unsupported update manifest envelope schema version 2"},
      {env("1", "Base64url-json", "Ed25519", "k", p64, s64), "unsupported update manifest payload encoding"},
      {env("1", "base64url", "Ed25519", "k", p64, s64), "unsupported update manifest payload encoding"},
      {env("1", "base64url-json", "ed25519", "k", p64, s64), "unsupported update manifest signature algorithm"},
      {env("1", "base64url-json", "Ed25519", " \u3000", p64, s64), "update manifest key_id must not be empty"},
      {env("1", "base64url-json", "Ed25519", "k", "", s64), "update manifest payload must not be empty"},
      {env("1", "base64url-json", "Ed25519", "k", p64, "\u00a0"), "update manifest signature must not be empty"},
      {env("1", "base64url-json", "Ed25519", "k", p64 + "=", s64),
       "failed to decode release manifest payload as base64url"},
      {env("1", "base64url-json", "Ed25519", "k", " " + p64, s64),
       "failed to decode release manifest payload as base64url"},
      {env("1", "base64url-json", "Ed25519", "k", p64 + "\\n", s64),
       "failed to decode release manifest payload as base64url"},
      {env("1", "base64url-json", "Ed25519", "another-key", p64, s64), "ok"},
      {"{}", "failed to parse update manifest envelope"},
      {"[1,\"base64url-json\",\"Ed25519\",\"k\",\"" + p64 + "\",\"" + s64 + "\"]", "ok"},
      {env("1", "base64url-json", "Ed25519", "k", p64, s64) + " \n", "ok"},
      {env("1", "base64url-json", "Ed25519", "k", p64, s64) + "x", "failed to parse update manifest envelope"},
      {env("4294967296", "base64url-json", "Ed25519", "k", p64, s64), "failed to parse update manifest envelope"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(text), expected) << text;
  }
}

TEST_F(ManifestTest, PayloadIsReadOnlyAfterTheSignatureAndStrictly) {
  // A signed payload that is not JSON fails to parse only after verification.
  EXPECT_EQ(outcome(signed_envelope(key_, "not json")), "failed to parse update manifest payload");
  // White space after the JSON value is accepted; the next line shows that one other character
  // there is not.
  EXPECT_EQ(outcome(signed_envelope(key_, Payload{}.json() + " \r\n\t")), "ok");
  EXPECT_EQ(outcome(signed_envelope(key_, Payload{}.json() + "x")), "failed to parse update manifest payload");
  // A duplicate key anywhere fails the read.
  auto dup = Payload{}.json();
  // Index 1 is just behind the opening brace, so the text now names channel twice, first as beta
  // and later as stable. The comma at the end of the inserted text keeps the JSON well-formed,
  // which leaves the duplicate as the only reason to fail.
  dup.insert(1, R"("channel":"beta",)");
  EXPECT_EQ(outcome(signed_envelope(key_, dup)), "failed to parse update manifest payload");
  // An unsigned duplicate-key payload never reaches the JSON reader.
  EXPECT_EQ(outcome(envelope_json(b64(dup), key_.sign_b64(Payload{}.json()))),
            "release manifest signature verification failed");
}

// Each row is signed as it stands, so its outcome comes from reading the payload or from the rules
// applied to the values read.
TEST_F(ManifestTest, PayloadRules) {
  // Expected where a value cannot be read into its field at all. A value that can be read but
  // breaks a rule has a message of its own: a percentage of 101 gets the range message, while 256
  // and -1 end here.
  const std::string parse_failed = "failed to parse update manifest payload";
  const std::pair<Payload, std::string> cases[] = {
      {Payload{}.set("extra", R"({"a":[1,2]})"), "ok"},
      {Payload{}.erase("published_at_utc"), parse_failed},
      {Payload{}.erase("min_supported_version").erase("bundle").erase("sidecars").erase("rollout"), "ok"},
      {Payload{}.set("min_supported_version", "null").set("bundle", "null").set("rollout", "null"), "ok"},
      {Payload{}.set("sidecars", "null"), parse_failed},
      {Payload{}.set("schema_version", "2"), "unsupported update manifest payload schema version 2"},
      {Payload{}.set("schema_version", "1.0"), parse_failed},
      {Payload{}.set("schema_version", "-1"), parse_failed},
      {Payload{}.set("component", R"("Public-Client")"), "unexpected update component Public-Client"},
      {Payload{}.set("platform", R"("Linux")"), "unexpected update platform Linux"},
      {Payload{}.set("platform", R"("windows")"), "unexpected update platform windows"},
      {Payload{}.set("channel", R"("  ")"), "update channel must not be empty"},
      {Payload{}.set("release_id", R"("a/b")"), "release id must be a single path segment: a/b"},
      {Payload{}.set("release_id", R"("..")"), "release id must be a relative child path: .."},
      {Payload{}.set("release_id", R"("a\u0000")"), "release id must not contain control characters"},
      {Payload{}.set("version", R"("v1.2.3")"), "invalid release version: v1.2.3"},
      {Payload{}.set("version", R"("1.2")"), "invalid release version: 1.2"},
      {Payload{}.set("version", R"("1.2.3 ")"), "invalid release version: 1.2.3 "},
      {Payload{}.set("min_supported_version", R"("1.4.0")"), "ok"},
      {Payload{}.set("min_supported_version", R"("1.4.1")"),
       "minimum supported version must not be greater than release version"},
      {Payload{}.set("version", R"("1.4.0-rc.1")").set("min_supported_version", R"("1.4.0")"),
       "minimum supported version must not be greater than release version"},
      {Payload{}.set("min_supported_version", R"("x")"), "invalid minimum supported version: x"},
      {Payload{}.set("published_at_utc", R"("whenever")"), "ok"},
      {Payload{}.set("published_at_utc", R"("")"), "published_at_utc must not be empty"},
      {Payload{}.set("rollout", R"({"percentage":100})"), "ok"},
      {Payload{}.set("rollout", R"({"percentage":101})"), "rollout percentage must be between 0 and 100"},
      {Payload{}.set("rollout", R"({"percentage":256})"), parse_failed},
      {Payload{}.set("rollout", R"({"percentage":-1})"), parse_failed},
      {Payload{}.set("rollout", R"({"enabled":true})"), parse_failed},
      {Payload{}.set("artifact", artifact("a", "https://x/a", std::string(64, 'A'))), "ok"},
      {Payload{}.set("artifact", artifact("a", "https://x/a", std::string(63, 'a'))),
       "artifact sha256 must be a 64-character SHA256 hex digest"},
      {Payload{}.set("artifact", artifact("a", "https://x/a", std::string(63, 'a') + "g")),
       "artifact sha256 must be a 64-character SHA256 hex digest"},
      {Payload{}.set("artifact", artifact("a", "https://x/a", kSha, "1000")), "ok"},
      {Payload{}.set("artifact", artifact("a", "https://x/a", kSha, "1001")),
       "artifact size_bytes exceeds configured maximum"},
      {Payload{}.set("artifact", artifact("a", "https://x/a", kSha, "0")), "artifact size_bytes must be greater than zero"},
      {Payload{}.set("sidecars", "[" + artifact("s", "https://x/a", kSha, "0") + "]"),
       "artifact size_bytes must be greater than zero"},
      {Payload{}.set("artifact", artifact("a", "http://x/a")), "artifact url must use HTTPS"},
      {Payload{}.set("artifact", artifact("a", "ftp://x/a")), "artifact url must use HTTPS"},
      {Payload{}.set("artifact", artifact("a", "/a")), "invalid artifact url"},
      {Payload{}.set("artifact", artifact("a", "https://127.0.0.1/a")), "ok"},
      {Payload{}.set("artifact", artifact("a/b")), "artifact file name must be a single path segment: a/b"},
      {Payload{}.set("bundle", artifact("VPNTOLVEK")), "bundle file name must not duplicate artifact file name"},
      {Payload{}.set("sidecars", "[" + artifact("Bundle.bin") + "]"), "update artifact file names must be unique"},
      {Payload{}.set("sidecars", "[" + artifact("x") + "," + artifact("X") + "]"),
       "update artifact file names must be unique"},
      {Payload{}.set("sidecars", "[" + artifact("\u00c9") + "," + artifact("\u00e9") + "]"), "ok"},
  };
  for (const auto& [payload, expected] : cases) {
    // The payload is printed on a mismatch, since many rows expect the same message.
    EXPECT_EQ(payload_outcome(payload), expected) << payload.json();
  }
  // http artifacts pass only when insecure URLs are allowed; ftp never does.
  const auto http = Payload{}.set("artifact", artifact("a", "http://x/a"));
  EXPECT_EQ(payload_outcome(http, true), "ok");
  // The bundle's URL is held to the same rule, and its message says artifact too.
  EXPECT_EQ(payload_outcome(Payload{}.set("bundle", artifact("b", "http://x/b")), false), "artifact url must use HTTPS");
  EXPECT_EQ(payload_outcome(Payload{}.set("artifact", artifact("a", "ftp://x/a")), true), "artifact url must use HTTPS");
}

// Records may also come as JSON arrays, whose elements are matched by position in the same order
// as the members in Payload. Here null stands for the missing minimum version and bundle, and the
// nested arrays are the artifact and the rollout. Reordering the fields of a record would change
// the meaning of this form.
TEST_F(ManifestTest, ArrayFormsOfTheRecords) {
  const std::string payload =
      "[1,\"public-client\",\"linux\",\"stable\",\"r1\",\"1.0.0\",null,\"t\",[\"a\",\"https://x/a\",\"" + kSha +
      "\",5],null,[],[true,50]]";
  EXPECT_EQ(outcome(signed_envelope(key_, payload)), "ok");
  // An array with an element too many fails.
  const std::string longer = payload.substr(0, payload.size() - 1) + ",1]";
  EXPECT_EQ(outcome(signed_envelope(key_, longer)), "failed to parse update manifest payload");
}

// The envelope is valid and signed with the real key, so the 31-byte public key is the only thing
// wrong, and the message must name its length and not a failed verification.
TEST_F(ManifestTest, KeyLengthShowsOnlyForAValidEnvelope) {
  const std::vector<std::uint8_t> k31(31, 7);
  const auto r = parse_signed_manifest(signed_envelope(key_, Payload{}.json()),
                                       ManifestPolicy{base::encode_base64url(k31), false, 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "release public key must be 32 bytes");
}

}  // namespace
}  // namespace vpntolvek::public_release
