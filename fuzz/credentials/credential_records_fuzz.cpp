// The decoders of the stored credential records and of the Dralvex replies,
// fed arbitrary text: no crash, and whatever is accepted encodes to a text
// that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/attestation.hpp"
#include "credentials/credential.hpp"
#include "credentials/dralvex_intent.hpp"
#include "credentials/dralvex_replies.hpp"
#include "credentials/revocation.hpp"

using namespace vpntolvek;
using namespace vpntolvek::credentials;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto c = decode_agent_credential(text)) {
    auto again = decode_agent_credential(c->credential.encode().view());
    if (!again || !(again->credential == c->credential) || again->legacy) std::abort();
  }
  if (auto r = decode_revocation_record(text)) {
    auto again = decode_revocation_record(r->record.encode().view());
    if (!again || !(again->record == r->record) || again->converted) std::abort();
  }
  if (auto a = parse_credential_identity_attestation(text)) {
    auto again = parse_credential_identity_attestation(encode_attestation(*a));
    if (!again || !(*again == *a)) std::abort();
  }
  const base::Uuid endpoint = *base::parse_uuid("11111111-1111-4111-8111-111111111111");
  if (auto i = decode_stored_intent(text, endpoint)) {
    auto again = decode_stored_intent(serialize_intent(i->intent).view(), endpoint);
    if (!again || !(again->intent == i->intent) || again->rewrite) std::abort();
  }
  (void)deserialize_enrollment_response(text);
  (void)deserialize_exchange_response(text);
  return 0;
}
