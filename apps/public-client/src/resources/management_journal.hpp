#pragma once
// What the management coordinator asks of its journal: the operations of one
// identity by phase, the settled pauses and deletes a snapshot reflects, the
// holds the resource manager keeps, and the desktop's pending-operation list.
// Pure functions over the journal; the coordinator alone changes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "resources/management_journal_document.hpp"
#include "resources/management_projection.hpp"
#include "resources/resource_helpers.hpp"

namespace vpntolvek::resources {

// UUIDs are random: any eight of their bytes spread well.
struct UuidHash {
  std::size_t operator()(const base::Uuid& id) const noexcept {
    std::uint64_t h = 0;
    for (std::size_t i = 0; i < 16; ++i) h = (h * 131) ^ id.bytes[i];
    return static_cast<std::size_t>(h);
  }
};

using OperationIdSet = std::unordered_set<base::Uuid, UuidHash>;

// The identity's entries awaiting a result or a receipt, in journal order.
std::vector<base::Uuid> list_journal_operation_ids(const ResourceManagementJournalEnvelope& journal,
                                                   const ResourceManagementIdentity& identity);

// Adds the identity's applied or rejected pauses and deletes to `into`.
void collect_journal_operation_ids(const ResourceManagementJournalEnvelope& journal,
                                   const ResourceManagementIdentity& identity, OperationIdSet& into);

// Keeps in `ids` only those some entry (any identity, any phase) still has.
void match_operation_ids_to_journal(OperationIdSet& ids, const ResourceManagementJournalEnvelope& journal);

// Every entry of the identity, whatever its phase, in journal order.
std::vector<PendingOperation> project_pending_operations(const ResourceManagementJournalEnvelope& journal,
                                                         const ResourceManagementIdentity& identity);

// The identity's pauses and deletes not in `settled`, whatever their phase,
// in journal order, as holds. A resource id that is not a canonical non-nil
// UUID fails the whole list with `InvalidResponse`.
Reply<std::vector<ManagementHold>> collect_pending_operations(const ResourceManagementJournalEnvelope& journal,
                                                              const ResourceManagementIdentity& identity,
                                                              const OperationIdSet* settled);

// Whether going from `before` to `after` dropped a pause or delete of the
// identity that is not in `settled`: one whose hold the manager still needs.
bool has_unsettled_eviction(const ResourceManagementJournalEnvelope& before,
                            const ResourceManagementIdentity& identity, const OperationIdSet& settled,
                            const ResourceManagementJournalEnvelope& after);

}  // namespace vpntolvek::resources
