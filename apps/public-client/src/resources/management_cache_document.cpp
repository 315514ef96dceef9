/*
 * Builds, checks, reads and writes the cached management snapshot together with the identity it
 * belongs to. Building, reading and writing all pass through validate, so an envelope that breaks
 * the rules is neither returned nor encoded.
 */
#include "resources/management_cache_document.hpp"

#include "resources/document_io.hpp"

namespace vpntolvek::resources {

using Kind = ResourceStoreErrorKind;
using Error = ResourceManagementStoreError;

std::expected<ResourceManagementCacheEnvelope, Error> ResourceManagementCacheEnvelope::make(
    const ResourceManagementIdentity& identity, std::uint64_t projection_generation,
    std::uint64_t confirmed_at_unix_seconds, tunnel_protocol::ResourceManagementSnapshotPage snapshot) {
  ResourceManagementCacheEnvelope envelope{kResourceDocumentVersion, identity.endpoint_id,  identity.agent_id,
                                           identity.auth_source,     identity.subject,      projection_generation,
                                           confirmed_at_unix_seconds, std::move(snapshot)};
  // The endpoint is compared with itself here, so this step really tests that it is not nil, along
  // with the remaining rules.
  if (auto ok = envelope.validate(identity.endpoint_id); !ok) return std::unexpected(ok.error());
  return envelope;
}

std::expected<void, Error> ResourceManagementCacheEnvelope::validate(const base::Uuid& expected_endpoint_id) const {
  // Tested first so that another version gets its own error instead of a general InvalidEnvelope.
  if (version != kResourceDocumentVersion) return std::unexpected(Error(Kind::UnsupportedVersion));
  const auto& named = snapshot.subject;
  // A remaining cursor means more pages would follow, so only a complete snapshot is accepted. The
  // identity is held twice, in the envelope and as text inside the snapshot, and both must agree.
  const bool valid = !endpoint_id.is_nil() && endpoint_id == expected_endpoint_id && !agent_id.is_nil() &&
                     projection_generation != 0 && confirmed_at_unix_seconds != 0 && !snapshot.next_cursor &&
                     snapshot.items.size() <= kMaxSnapshotItems && is_store_token(snapshot.snapshot_token) &&
                     subject_agrees(auth_source, subject) && named.subject_id == identifying_id(subject).canonical() &&
                     named.agent_id == agent_id.canonical() && named.endpoint_id == endpoint_id.canonical();
  if (!valid) return std::unexpected(Error(Kind::InvalidEnvelope));
  return {};
}

std::expected<ResourceManagementCacheEnvelope, Error> read_management_cache_document(
    std::string_view plaintext, const base::Uuid& expected_endpoint_id) {
  auto envelope =
      detail::decode_document<ResourceManagementCacheEnvelope, Error>(plaintext, kManagementCacheDocumentLimit);
  if (!envelope) return envelope;
  // Well-formed JSON is not enough: a document made for another endpoint is refused here.
  if (auto ok = envelope->validate(expected_endpoint_id); !ok) return std::unexpected(ok.error());
  return envelope;
}

std::expected<std::string, Error> write_management_cache_document(const ResourceManagementCacheEnvelope& envelope,
                                                                  const base::Uuid& expected_endpoint_id) {
  // Checked before encoding, so the writer refuses what the reader would refuse for the same
  // endpoint.
  if (auto ok = envelope.validate(expected_endpoint_id); !ok) return std::unexpected(ok.error());
  return detail::encode_document<ResourceManagementCacheEnvelope, Error>(envelope, kManagementCacheDocumentLimit);
}

}  // namespace vpntolvek::resources
