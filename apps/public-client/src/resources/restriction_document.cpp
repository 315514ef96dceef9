/*
 * Validates restriction envelopes and converts them to and from their text form. Reading decodes
 * first and then validates; writing validates first and then encodes, so both directions hold to
 * the same rules. Changes to the entries go through a candidate envelope that must pass the same
 * validation.
 */
#include "resources/restriction_document.hpp"

#include "resources/document_io.hpp"

namespace vpntolvek::resources {

using Kind = ResourceStoreErrorKind;
using Error = ResourceRestrictionStoreError;

// The entry carries its own endpoint id, checked apart from the envelope's, so an entry from
// another machine fails even inside a matching envelope.
bool ResourceRestrictionEntry::valid_for(const base::Uuid& expected_endpoint_id) const {
  return !operation_id.is_nil() && !endpoint_id.is_nil() && endpoint_id == expected_endpoint_id &&
         !agent_id.is_nil() && !resource_id.is_nil() && !deployment_id.is_nil() && !resource_revision_id.is_nil() &&
         resource_generation != 0 && deployment_generation != 0 && resource_revision_number != 0 &&
         subject_agrees(auth_source, subject);
}

std::expected<ResourceRestrictionEnvelope, Error> ResourceRestrictionEnvelope::empty(base::Uuid endpoint_id) {
  ResourceRestrictionEnvelope envelope{kResourceDocumentVersion, endpoint_id, {}};
  // With the current version and no entries, only a nil endpoint id can fail here, as
  // `InvalidEnvelope`.
  if (auto ok = envelope.validate(endpoint_id); !ok) return std::unexpected(ok.error());
  return envelope;
}

// The first failed check decides the error: a wrong version hides a wrong endpoint. One bad entry
// rejects the whole envelope.
std::expected<void, Error> ResourceRestrictionEnvelope::validate(const base::Uuid& expected_endpoint_id) const {
  if (version != kResourceDocumentVersion) return std::unexpected(Error(Kind::UnsupportedVersion));
  if (endpoint_id.is_nil() || endpoint_id != expected_endpoint_id) return std::unexpected(Error(Kind::InvalidEnvelope));
  // Tested before the entries are walked, which bounds the work below: 1024 entries pass, 1025 do
  // not.
  if (entries.size() > kMaxRestrictionEntries) return std::unexpected(Error(Kind::TooLarge));
  for (const auto& entry : entries) {
    if (!entry.valid_for(expected_endpoint_id)) return std::unexpected(Error(Kind::InvalidEnvelope));
  }
  if (!detail::operation_ids_distinct(entries)) return std::unexpected(Error(Kind::DuplicateOperation));
  return {};
}

std::expected<void, Error> ResourceRestrictionEnvelope::replace_entries(std::vector<ResourceRestrictionEntry> next) {
  // The candidate gets the current version whatever this envelope holds, so a wrong version here
  // is neither reported nor corrected.
  ResourceRestrictionEnvelope candidate{kResourceDocumentVersion, endpoint_id, std::move(next)};
  if (auto ok = candidate.validate(endpoint_id); !ok) return ok;
  // The only change to this envelope, made after every check has passed.
  entries = std::move(candidate.entries);
  return {};
}

std::expected<ResourceRestrictionEnvelope, Error> read_restriction_document(std::string_view plaintext,
                                                                            const base::Uuid& expected_endpoint_id) {
  auto envelope = detail::decode_document<ResourceRestrictionEnvelope, Error>(plaintext, kRestrictionDocumentLimit);
  if (!envelope) return envelope;
  // Decoding settles only the form; ids, counts and duplicates are checked here, before the caller
  // sees the envelope.
  if (auto ok = envelope->validate(expected_endpoint_id); !ok) return std::unexpected(ok.error());
  return envelope;
}

std::expected<std::string, Error> write_restriction_document(const ResourceRestrictionEnvelope& envelope,
                                                             const base::Uuid& expected_endpoint_id) {
  // Keeps an envelope that `read_restriction_document` would reject for the same endpoint from
  // being encoded at all.
  if (auto ok = envelope.validate(expected_endpoint_id); !ok) return std::unexpected(ok.error());
  return detail::encode_document<ResourceRestrictionEnvelope, Error>(envelope, kRestrictionDocumentLimit);
}

}  // namespace vpntolvek::resources
