#pragma once
// The management journal file `resource-management-journal.v1`: every
// resource mutation the agent requested, with the phase it reached and the
// server's result code, oldest appended first, at most 256 entries.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "resources/store_errors.hpp"
#include "resources/store_records.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::resources {

// Pauses and deletes are the operations the resource manager holds routes for.
bool is_pause_or_delete(const tunnel_protocol::ResourceManagementMutation& mutation);

struct ResourceManagementJournalEntry {
  base::Uuid operation_id;
  base::Uuid agent_id;
  AuthSource auth_source = AuthSource::Standard;
  ResourceManagementStoreSubject subject;
  tunnel_protocol::ResourceManagementMutation mutation;
  ResourceOperationPhase phase = ResourceOperationPhase::awaiting_result;
  std::optional<std::string> result_code;
  std::uint64_t created_at_unix_seconds = 0;

  // An entry of the identity with no result code, checked.
  static std::expected<ResourceManagementJournalEntry, ResourceManagementStoreError> make(
      const ResourceManagementIdentity& identity, base::Uuid operation_id,
      tunnel_protocol::ResourceManagementMutation mutation, ResourceOperationPhase phase,
      std::uint64_t created_at_unix_seconds);

  // `InvalidEnvelope` unless: ids not nil, the mutation names this operation
  // in canonical text, a creation time, a result code of 1 to 128 bytes if
  // any, the subject rule.
  std::expected<void, ResourceManagementStoreError> validate() const;

  // Same agent, auth source and subject (every id in it).
  bool belongs_to(const ResourceManagementIdentity& identity) const;

  bool operator==(const ResourceManagementJournalEntry&) const = default;
  static constexpr auto fields = std::tuple{
      base::field("operation_id", &ResourceManagementJournalEntry::operation_id),
      base::field("agent_id", &ResourceManagementJournalEntry::agent_id),
      base::field("auth_source", &ResourceManagementJournalEntry::auth_source),
      base::field("subject", &ResourceManagementJournalEntry::subject),
      base::field("mutation", &ResourceManagementJournalEntry::mutation),
      base::field("phase", &ResourceManagementJournalEntry::phase),
      base::field("result_code", &ResourceManagementJournalEntry::result_code),
      base::field("created_at_unix_seconds", &ResourceManagementJournalEntry::created_at_unix_seconds)};
};

struct ResourceManagementJournalEnvelope {
  std::uint16_t version = kResourceDocumentVersion;
  base::Uuid endpoint_id;
  std::vector<ResourceManagementJournalEntry> entries;

  // An empty journal of version 1 for the endpoint, checked.
  static std::expected<ResourceManagementJournalEnvelope, ResourceManagementStoreError> make(base::Uuid endpoint_id);

  // In order: version (`UnsupportedVersion`), endpoint and at most 256
  // entries (`InvalidEnvelope`), each entry, distinct operation ids (`DuplicateOperation`).
  std::expected<void, ResourceManagementStoreError> validate(const base::Uuid& expected_endpoint_id) const;

  // Adds `entry` at the end. A known operation id is `DuplicateOperation`.
  // A full journal first drops one entry, oldest creation time first (ties:
  // the smaller operation id), wherever it stands, from the first of these
  // tiers that has one: settled (applied or rejected); another identity's
  // awaiting confirmation; another identity's in any phase; the new entry's
  // identity awaiting confirmation, not a pause or delete. With none it is
  // `TooManyEntries`. On any failure the journal is unchanged.
  std::expected<void, ResourceManagementStoreError> append(ResourceManagementJournalEntry entry);

  // Takes `entries` only if the journal with them passes (against its own
  // endpoint id); otherwise keeps the old ones and gives the error.
  std::expected<void, ResourceManagementStoreError> replace_entries(
      std::vector<ResourceManagementJournalEntry> entries);

  const ResourceManagementJournalEntry* find(const base::Uuid& operation_id) const;

  bool operator==(const ResourceManagementJournalEnvelope&) const = default;
  static constexpr auto fields =
      std::tuple{base::field("version", &ResourceManagementJournalEnvelope::version),
                 base::field("endpoint_id", &ResourceManagementJournalEnvelope::endpoint_id),
                 base::field("entries", &ResourceManagementJournalEnvelope::entries)};
};

std::expected<ResourceManagementJournalEnvelope, ResourceManagementStoreError> read_management_journal_document(
    std::string_view plaintext, const base::Uuid& expected_endpoint_id);

std::expected<std::string, ResourceManagementStoreError> write_management_journal_document(
    const ResourceManagementJournalEnvelope& envelope, const base::Uuid& expected_endpoint_id);

}  // namespace vpntolvek::resources
