#pragma once
// The desired-state file `resource-desired-state.v1`: the last desired state
// of the machine's resources, with the identity it belongs to and the
// server's token for it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "resources/store_errors.hpp"
#include "resources/store_records.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::resources {

struct ResourceCacheEnvelope {
  std::uint16_t version = kResourceDocumentVersion;
  base::Uuid endpoint_id;
  AuthSource auth_source = AuthSource::Standard;
  ResourceCacheSubject subject;
  base::Uuid agent_id;
  std::string desired_state_token;
  std::vector<tunnel_protocol::ResourceDesiredStateItem> entries;

  // A checked envelope of version 1.
  static std::expected<ResourceCacheEnvelope, ResourceCacheError> make(
      base::Uuid endpoint_id, AuthSource auth_source, ResourceCacheSubject subject, base::Uuid agent_id,
      std::string desired_state_token, std::vector<tunnel_protocol::ResourceDesiredStateItem> entries);

  // The envelope rules against the store's endpoint id, in their order:
  // version, endpoint, agent, token, subject. The entries are not checked.
  std::expected<void, ResourceCacheError> validate(const base::Uuid& expected_endpoint_id) const;

  bool operator==(const ResourceCacheEnvelope&) const = default;
  static constexpr auto fields = std::tuple{
      base::field("version", &ResourceCacheEnvelope::version),
      base::field("endpoint_id", &ResourceCacheEnvelope::endpoint_id),
      base::field("auth_source", &ResourceCacheEnvelope::auth_source),
      base::field("subject", &ResourceCacheEnvelope::subject),
      base::field("agent_id", &ResourceCacheEnvelope::agent_id),
      base::field("desired_state_token", &ResourceCacheEnvelope::desired_state_token),
      base::field("entries", &ResourceCacheEnvelope::entries)};
};

// Plain content of the file to a checked envelope: `TooLarge` over the
// limit, `Malformed` when it does not read, then the envelope rules.
std::expected<ResourceCacheEnvelope, ResourceCacheError> read_desired_state_document(
    std::string_view plaintext, const base::Uuid& expected_endpoint_id);

// A checked envelope to the file's plain content (compact JSON); `TooLarge` over the limit.
std::expected<std::string, ResourceCacheError> write_desired_state_document(const ResourceCacheEnvelope& envelope,
                                                                           const base::Uuid& expected_endpoint_id);

}  // namespace vpntolvek::resources
