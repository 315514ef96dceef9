#pragma once
// The restrictions file `resource-restrictions.v1`: the pause and delete
// operations of the resource manager, each pinned to the resource's
// generation, deployment and revision, with the phase it has reached.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "resources/store_errors.hpp"
#include "resources/store_records.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::resources {

// Where an operation stands with the server (tag "status").
struct ResourceRestrictionPhase {
  struct PendingRemote {
    bool operator==(const PendingRemote&) const = default;
    static constexpr std::tuple<> fields{};
  };
  struct RemoteApplied {
    bool operator==(const RemoteApplied&) const = default;
    static constexpr std::tuple<> fields{};
  };
  struct TerminalConflict {
    RestrictionConflictCode code = RestrictionConflictCode::conflict;
    bool operator==(const TerminalConflict&) const = default;
    static constexpr auto fields = std::tuple{base::field("code", &TerminalConflict::code)};
  };

  std::variant<PendingRemote, RemoteApplied, TerminalConflict> value;

  bool operator==(const ResourceRestrictionPhase&) const = default;
  static constexpr std::string_view tag_key = "status";
  static constexpr auto variants = std::tuple{base::variant_case<PendingRemote>("pending_remote"),
                                              base::variant_case<RemoteApplied>("remote_applied"),
                                              base::variant_case<TerminalConflict>("terminal_conflict")};
};

struct ResourceRestrictionEntry {
  base::Uuid operation_id;
  AuthSource auth_source = AuthSource::Standard;
  ResourceRestrictionSubject subject;
  base::Uuid endpoint_id;
  base::Uuid agent_id;
  base::Uuid resource_id;
  std::uint64_t resource_generation = 0;
  base::Uuid deployment_id;
  std::uint64_t deployment_generation = 0;
  base::Uuid resource_revision_id;
  std::uint64_t resource_revision_number = 0;
  tunnel_protocol::ResourceRestrictionAction action = tunnel_protocol::ResourceRestrictionAction::pause;
  ResourceRestrictionPhase phase;

  // Ids not nil, its endpoint the expected one, generations and revision not 0, the subject rule.
  bool valid_for(const base::Uuid& expected_endpoint_id) const;

  bool operator==(const ResourceRestrictionEntry&) const = default;
  static constexpr auto fields = std::tuple{
      base::field("operation_id", &ResourceRestrictionEntry::operation_id),
      base::field("auth_source", &ResourceRestrictionEntry::auth_source),
      base::field("subject", &ResourceRestrictionEntry::subject),
      base::field("endpoint_id", &ResourceRestrictionEntry::endpoint_id),
      base::field("agent_id", &ResourceRestrictionEntry::agent_id),
      base::field("resource_id", &ResourceRestrictionEntry::resource_id),
      base::field("resource_generation", &ResourceRestrictionEntry::resource_generation),
      base::field("deployment_id", &ResourceRestrictionEntry::deployment_id),
      base::field("deployment_generation", &ResourceRestrictionEntry::deployment_generation),
      base::field("resource_revision_id", &ResourceRestrictionEntry::resource_revision_id),
      base::field("resource_revision_number", &ResourceRestrictionEntry::resource_revision_number),
      base::field("action", &ResourceRestrictionEntry::action),
      base::field("phase", &ResourceRestrictionEntry::phase)};
};

struct ResourceRestrictionEnvelope {
  std::uint16_t version = kResourceDocumentVersion;
  base::Uuid endpoint_id;
  std::vector<ResourceRestrictionEntry> entries;

  // What a missing file reads as: version 1, the endpoint, no entries (checked).
  static std::expected<ResourceRestrictionEnvelope, ResourceRestrictionStoreError> empty(base::Uuid endpoint_id);

  // In order: version, endpoint, at most 1024 entries (`TooLarge`), each
  // entry, distinct operation ids (`DuplicateOperation`).
  std::expected<void, ResourceRestrictionStoreError> validate(const base::Uuid& expected_endpoint_id) const;

  // Takes `entries` only if the envelope with them passes (against its own
  // endpoint id); otherwise keeps the old ones and gives the error.
  std::expected<void, ResourceRestrictionStoreError> replace_entries(std::vector<ResourceRestrictionEntry> entries);

  bool operator==(const ResourceRestrictionEnvelope&) const = default;
  static constexpr auto fields = std::tuple{base::field("version", &ResourceRestrictionEnvelope::version),
                                            base::field("endpoint_id", &ResourceRestrictionEnvelope::endpoint_id),
                                            base::field("entries", &ResourceRestrictionEnvelope::entries)};
};

std::expected<ResourceRestrictionEnvelope, ResourceRestrictionStoreError> read_restriction_document(
    std::string_view plaintext, const base::Uuid& expected_endpoint_id);

std::expected<std::string, ResourceRestrictionStoreError> write_restriction_document(
    const ResourceRestrictionEnvelope& envelope, const base::Uuid& expected_endpoint_id);

}  // namespace vpntolvek::resources
