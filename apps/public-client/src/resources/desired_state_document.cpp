/*
 * Builds, reads and writes the desired-state envelope, with validate() as the one set of rules on
 * all three ways. Reading decodes first and then validates; writing validates first, so an
 * envelope of another endpoint is refused before it is encoded.
 */
#include "resources/desired_state_document.hpp"

#include "resources/document_io.hpp"

namespace vpntolvek::resources {

using Kind = ResourceStoreErrorKind;

std::expected<ResourceCacheEnvelope, ResourceCacheError> ResourceCacheEnvelope::make(
    base::Uuid endpoint_id, AuthSource auth_source, ResourceCacheSubject subject, base::Uuid agent_id,
    std::string desired_state_token, std::vector<tunnel_protocol::ResourceDesiredStateItem> entries) {
  ResourceCacheEnvelope envelope{kResourceDocumentVersion, endpoint_id,      auth_source, std::move(subject),
                                 agent_id,                 std::move(desired_state_token), std::move(entries)};
  // The id is compared with itself here, so of the endpoint rules only the nil test can fail.
  if (auto ok = envelope.validate(endpoint_id); !ok) return std::unexpected(ok.error());
  return envelope;
}

std::expected<void, ResourceCacheError> ResourceCacheEnvelope::validate(const base::Uuid& expected_endpoint_id) const {
  // Tested before the other rules, so that a document of another version is reported as such and
  // not as an invalid envelope.
  if (version != kResourceDocumentVersion) return std::unexpected(ResourceCacheError(Kind::UnsupportedVersion));
  if (endpoint_id.is_nil() || endpoint_id != expected_endpoint_id || agent_id.is_nil() ||
      !is_store_token(desired_state_token) || !subject_agrees(auth_source, subject)) {
    return std::unexpected(ResourceCacheError(Kind::InvalidEnvelope));
  }
  return {};
}

std::expected<ResourceCacheEnvelope, ResourceCacheError> read_desired_state_document(
    std::string_view plaintext, const base::Uuid& expected_endpoint_id) {
  auto envelope =
      detail::decode_document<ResourceCacheEnvelope, ResourceCacheError>(plaintext, kDesiredStateDocumentLimit);
  if (!envelope) return envelope;
  // Decoding proves only that the text has the right shape; whose state it is gets settled here.
  if (auto ok = envelope->validate(expected_endpoint_id); !ok) return std::unexpected(ok.error());
  return envelope;
}

std::expected<std::string, ResourceCacheError> write_desired_state_document(const ResourceCacheEnvelope& envelope,
                                                                           const base::Uuid& expected_endpoint_id) {
  if (auto ok = envelope.validate(expected_endpoint_id); !ok) return std::unexpected(ok.error());
  return detail::encode_document<ResourceCacheEnvelope, ResourceCacheError>(envelope, kDesiredStateDocumentLimit);
}

}  // namespace vpntolvek::resources
