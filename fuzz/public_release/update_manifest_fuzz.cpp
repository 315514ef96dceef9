// The signed manifest reader on arbitrary bytes. The first byte picks the
// form: an envelope as received (verification must fail cleanly), or a
// payload that the fuzzer signs itself, so the payload reader and every field
// check are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "test_signing.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace {

namespace pr = vpntolvek::public_release;

const pr::testing::TestSigningKey& key() {
  static const pr::testing::TestSigningKey k;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto public_key = key().public_key_b64();
  const pr::ManifestPolicy policy{public_key, (data[0] & 2) != 0, 1U << 30};
  if ((data[0] & 1) == 0) {
    (void)pr::parse_signed_manifest(rest, policy);
    return 0;
  }
  const auto envelope = pr::testing::signed_envelope(key(), rest);
  const auto result = pr::parse_signed_manifest(envelope, policy);
  if (result) {
    // Whatever passed must hold the invariants the callers rely on.
    if (!pr::validate_manifest_payload(result->payload, policy.allow_insecure_urls, policy.max_artifact_bytes)) {
      std::abort();
    }
    (void)pr::is_newer_release(result->payload, "0.1.101");
  }
  return 0;
}
