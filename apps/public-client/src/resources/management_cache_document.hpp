#pragma once
// The management cache file `resource-management-cache.v1`: the last
// complete management snapshot the coordinator confirmed, with the identity
// it belongs to, the projection generation and the confirmation time.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "resources/store_errors.hpp"
#include "resources/store_records.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::resources {

struct ResourceManagementCacheEnvelope {
  std::uint16_t version = kResourceDocumentVersion;
  base::Uuid endpoint_id;
  base::Uuid agent_id;
  AuthSource auth_source = AuthSource::Standard;
  ResourceManagementStoreSubject subject;
  std::uint64_t projection_generation = 0;
  std::uint64_t confirmed_at_unix_seconds = 0;
  tunnel_protocol::ResourceManagementSnapshotPage snapshot;

  // A checked envelope of version 1 for the identity (against its own endpoint id).
  static std::expected<ResourceManagementCacheEnvelope, ResourceManagementStoreError> make(
      const ResourceManagementIdentity& identity, std::uint64_t projection_generation,
      std::uint64_t confirmed_at_unix_seconds, tunnel_protocol::ResourceManagementSnapshotPage snapshot);

  // Version (`UnsupportedVersion`), then every other rule (`InvalidEnvelope`):
  // endpoint, agent, generation and time not 0, a complete snapshot of at most
  // 1024 items with a store token, the subject rule, and the snapshot's own
  // subject naming this identity in canonical text.
  std::expected<void, ResourceManagementStoreError> validate(const base::Uuid& expected_endpoint_id) const;

  bool operator==(const ResourceManagementCacheEnvelope&) const = default;
  static constexpr auto fields = std::tuple{
      base::field("version", &ResourceManagementCacheEnvelope::version),
      base::field("endpoint_id", &ResourceManagementCacheEnvelope::endpoint_id),
      base::field("agent_id", &ResourceManagementCacheEnvelope::agent_id),
      base::field("auth_source", &ResourceManagementCacheEnvelope::auth_source),
      base::field("subject", &ResourceManagementCacheEnvelope::subject),
      base::field("projection_generation", &ResourceManagementCacheEnvelope::projection_generation),
      base::field("confirmed_at_unix_seconds", &ResourceManagementCacheEnvelope::confirmed_at_unix_seconds),
      base::field("snapshot", &ResourceManagementCacheEnvelope::snapshot)};
};

std::expected<ResourceManagementCacheEnvelope, ResourceManagementStoreError> read_management_cache_document(
    std::string_view plaintext, const base::Uuid& expected_endpoint_id);

std::expected<std::string, ResourceManagementStoreError> write_management_cache_document(
    const ResourceManagementCacheEnvelope& envelope, const base::Uuid& expected_endpoint_id);

}  // namespace vpntolvek::resources
