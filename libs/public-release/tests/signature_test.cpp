/*
 * Tests three things a release check rests on: the signature over the payload bytes, the rule for
 * download URLs, and the order of versions. The signature tests start from a pair that verifies
 * and then change one input at a time, so a refusal can be traced to that change. The URL and
 * version tests are tables of input and expected result.
 */
#include <gtest/gtest.h>

#include "test_signing.hpp"
#include "vpntolvek/public_release/manifest.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace vpntolvek::public_release {
namespace {

using testing::TestSigningKey;

std::string verdict(const base::Result<>& r) { return r ? "ok" : r.error().message(); }

// The signature covers the bytes of the payload and not its JSON meaning, so a payload must be
// verified as received and never after being written out again.
TEST(ManifestSignature, VerifiesExactlyTheSignedBytes) {
  const TestSigningKey key;
  const std::string payload = R"({"schema_version":1})";
  const auto sig = key.sign_b64(payload);
  EXPECT_EQ(verdict(verify_manifest_signature(key.public_key_b64(), base::byte_span(payload), sig)), "ok");

  const std::string failed = "release manifest signature verification failed";
  // One changed payload byte, the same JSON re-spaced, another key.
  std::string changed = payload;
  // Index 2 is the s of schema_version, which becomes r; the length and the JSON form stay as they
  // were.
  changed[2] ^= 1;
  EXPECT_EQ(verdict(verify_manifest_signature(key.public_key_b64(), base::byte_span(changed), sig)), failed);
  EXPECT_EQ(verdict(verify_manifest_signature(key.public_key_b64(), base::byte_span(R"({"schema_version": 1})"), sig)),
            failed);
  // A second generated key: it is well-formed, so only the mismatch with the signature can refuse
  // it.
  const TestSigningKey other;
  EXPECT_EQ(verdict(verify_manifest_signature(other.public_key_b64(), base::byte_span(payload), sig)), failed);

  // One changed signature byte; a signature of 63 or 65 bytes.
  auto raw = key.sign(payload);
  // Flips a single bit and keeps the length at 64 bytes.
  raw[10] ^= 0x40;
  EXPECT_EQ(verdict(verify_manifest_signature(key.public_key_b64(), base::byte_span(payload), base::encode_base64url(raw))),
            failed);
  // Signs again to undo the flip. Ed25519 is deterministic, so the same key and message give the
  // same signature.
  raw = key.sign(payload);
  // Signatures one byte short and one byte long get the ordinary verification message, unlike keys
  // of a wrong length, which have their own.
  auto short_sig = std::vector<std::uint8_t>(raw.begin(), raw.end() - 1);
  auto long_sig = raw;
  long_sig.push_back(0);
  EXPECT_EQ(verdict(verify_manifest_signature(key.public_key_b64(), base::byte_span(payload), base::encode_base64url(short_sig))),
            failed);
  EXPECT_EQ(verdict(verify_manifest_signature(key.public_key_b64(), base::byte_span(payload), base::encode_base64url(long_sig))),
            failed);

  // One changed key byte.
  auto key_raw = base::decode_base64url(key.public_key_b64()).value();
  key_raw[0] ^= 1;
  EXPECT_EQ(verdict(verify_manifest_signature(base::encode_base64url(key_raw), base::byte_span(payload), sig)), failed);
}

TEST(ManifestSignature, KeyAndSignatureTextsAreStrict) {
  const TestSigningKey key;
  const std::string payload = "x";
  const auto sig = key.sign_b64(payload);
  // One byte below and one above the 32 that an Ed25519 public key has. The signature is good, so
  // the key length alone decides.
  const std::vector<std::uint8_t> k31(31, 1);
  const std::vector<std::uint8_t> k33(33, 1);
  EXPECT_EQ(verdict(verify_manifest_signature(base::encode_base64url(k31), base::byte_span(payload), sig)),
            "release public key must be 32 bytes");
  EXPECT_EQ(verdict(verify_manifest_signature(base::encode_base64url(k33), base::byte_span(payload), sig)),
            "release public key must be 32 bytes");
  // Padding is refused and not skipped. The failure is a decoding one, reported before any length
  // or signature result.
  const auto padded = verify_manifest_signature(key.public_key_b64() + "=", base::byte_span(payload), sig);
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "failed to decode release public key as base64url");
  // The outer message names the field; the decoder's own error is kept below it as the single
  // cause.
  EXPECT_EQ(padded.error().causes().size(), 1U);
  // White space is not trimmed, so a signature text that still has its line ending fails.
  EXPECT_EQ(verdict(verify_manifest_signature(key.public_key_b64(), base::byte_span(payload), sig + "\n")),
            "failed to decode release manifest signature as base64url");
}

TEST(ReleaseUrl, HttpsOnlyUnlessInsecureAllowed) {
  struct Case {
    std::string url;
    bool insecure;
    std::string expected;
  };
  // The insecure flag adds http and nothing else: ftp, file and mailto stay refused with it. The
  // scheme is matched without regard to case, and loopback addresses get no special treatment. A
  // text that does not parse as an absolute URL, such as one without a scheme, without a host or
  // with port 99999 (above 65535), is called invalid; one that parses with a wrong scheme gets the
  // HTTPS message.
  const Case cases[] = {
      {"https://releases.example/x.bin", false, "ok"},
      {"HTTPS://releases.example/x.bin", false, "ok"},
      {"https://127.0.0.1:8443/x.bin", false, "ok"},
      {"https://[::1]:8443/x.bin", false, "ok"},
      {"http://releases.example/x.bin", false, "artifact url must use HTTPS"},
      {"http://releases.example/x.bin", true, "ok"},
      {"ftp://releases.example/x.bin", false, "artifact url must use HTTPS"},
      {"ftp://releases.example/x.bin", true, "artifact url must use HTTPS"},
      {"file:///etc/passwd", true, "artifact url must use HTTPS"},
      {"/relative/x.bin", false, "invalid artifact url"},
      {"x.bin", true, "invalid artifact url"},
      {"https://", false, "invalid artifact url"},
      {"https://host:99999/x", false, "invalid artifact url"},
      {"https://ho st/x", false, "invalid artifact url"},
      {"wss://releases.example/x", false, "artifact url must use HTTPS"},
      {"mailto:x@y", true, "artifact url must use HTTPS"},
  };
  for (const auto& c : cases) {
    const auto r = parse_release_url(c.url, c.insecure, "artifact url");
    EXPECT_EQ(r ? "ok" : r.error().message(), c.expected) << c.url;
  }
}

TEST(ReleaseVersion, NewerInFullOrder) {
  struct Case {
    std::string release;
    std::string running;
    bool newer;
  };
  // Equal versions are not newer. Numeric parts compare as numbers, so alpha.10 is above alpha.9;
  // a longer pre-release beats its own prefix, and letters rank above numbers. Build metadata
  // counts as well, which Semantic Versioning leaves out of precedence: +build.2 is newer than
  // +build.1, and +1 is newer than none.
  const Case cases[] = {
      {"1.2.3", "1.2.3", false},          {"1.2.4-rc.1", "1.2.3", true},
      {"1.2.3", "1.2.3-rc.1", true},      {"1.0.0-alpha.10", "1.0.0-alpha.9", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true}, {"1.0.0-a", "1.0.0-1", true},
      {"1.2.3+build.2", "1.2.3+build.1", true}, {"1.2.3+1", "1.2.3", true},
      {"1.0.0-rc.1", "1.0.0", false},     {"0.1.100", "0.1.101", false},
  };
  for (const auto& c : cases) {
    // Only the version is filled in; the comparison gives its answer without the other fields.
    UpdateManifestPayload p;
    p.version = c.release;
    EXPECT_EQ(is_newer_release(p, c.running).value(), c.newer) << c.release << " vs " << c.running;
  }
  UpdateManifestPayload p;
  p.version = "1.2.3";
  // A bad running version is an error and not simply "not newer", so a caller must handle it apart
  // from false.
  const auto bad = is_newer_release(p, "v0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid current version: v0.1");
  EXPECT_EQ(bad.error().causes().size(), 1U);
  // Now the release side is malformed, by one trailing space, and the message names that side.
  p.version = "1.2.3 ";
  EXPECT_EQ(is_newer_release(p, "0.1.101").error().message(), "invalid release version: 1.2.3 ");
}

}  // namespace
}  // namespace vpntolvek::public_release
