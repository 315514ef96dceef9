/*
 * Reads the management journal without changing it: each function takes the envelope by const
 * reference, keeps no state between calls, and answers by one pass over the entries or over a set
 * of ids. The queries look only at entries of the identity they are given and return results in
 * journal order. A set of settled operation ids ties them together: it can be filled from finished
 * entries, trimmed to what the journal still has, and used to decide which pauses and deletes
 * still count as holds.
 */
#include "resources/management_journal.hpp"

namespace vpntolvek::resources {

using Kind = ResourceManagementErrorKind;
using tunnel_protocol::ResourceManagementMutation;

namespace {

bool unfinished(ResourceOperationPhase phase) {
  return phase == ResourceOperationPhase::awaiting_result || phase == ResourceOperationPhase::awaiting_receipt;
}

// The target of a pause or delete.
const ResourceManagementMutation::Pause* as_pause(const ResourceManagementMutation& m) {
  // Null when `m` holds another kind of mutation. The pointer reaches into `m`, so it must not
  // outlive the journal entry.
  return std::get_if<ResourceManagementMutation::Pause>(&m.value);
}
const ResourceManagementMutation::Delete* as_delete(const ResourceManagementMutation& m) {
  return std::get_if<ResourceManagementMutation::Delete>(&m.value);
}

}  // namespace

std::vector<base::Uuid> list_journal_operation_ids(const ResourceManagementJournalEnvelope& journal,
                                                   const ResourceManagementIdentity& identity) {
  std::vector<base::Uuid> out;
  for (const auto& e : journal.entries) {
    // The kind of mutation is not checked here, so the list is not limited to pauses and deletes.
    if (e.belongs_to(identity) && unfinished(e.phase)) out.push_back(e.operation_id);
  }
  return out;
}

void collect_journal_operation_ids(const ResourceManagementJournalEnvelope& journal,
                                   const ResourceManagementIdentity& identity, OperationIdSet& into) {
  for (const auto& e : journal.entries) {
    if (e.belongs_to(identity) && is_terminal(e.phase) && is_pause_or_delete(e.mutation)) {
      // Adds to what `into` already holds; nothing is cleared first.
      into.insert(e.operation_id);
    }
  }
}

void match_operation_ids_to_journal(OperationIdSet& ids, const ResourceManagementJournalEnvelope& journal) {
  // The lookup is by id alone, so an id stays even if its entry belongs to another identity.
  std::erase_if(ids, [&](const base::Uuid& id) { return journal.find(id) == nullptr; });
}

std::vector<PendingOperation> project_pending_operations(const ResourceManagementJournalEnvelope& journal,
                                                         const ResourceManagementIdentity& identity) {
  std::vector<PendingOperation> out;
  for (const auto& e : journal.entries) {
    // Phase is not filtered, so finished entries are listed too, with their result code.
    if (e.belongs_to(identity)) out.push_back(PendingOperation{e.operation_id, e.phase, e.result_code});
  }
  return out;
}

Reply<std::vector<ManagementHold>> collect_pending_operations(const ResourceManagementJournalEnvelope& journal,
                                                              const ResourceManagementIdentity& identity,
                                                              const OperationIdSet* settled) {
  std::vector<ManagementHold> holds;
  for (const auto& e : journal.entries) {
    // Phase plays no part: a finished pause still yields a hold until its id is in `settled`. A
    // null `settled` excludes nothing.
    if (!e.belongs_to(identity) || (settled && settled->contains(e.operation_id))) continue;
    const std::string* resource_id = nullptr;
    std::uint64_t expected_generation = 0;
    if (const auto* p = as_pause(e.mutation)) {
      resource_id = &p->resource_id;
      expected_generation = p->expected_generation;
    } else if (const auto* d = as_delete(e.mutation)) {
      resource_id = &d->resource_id;
      expected_generation = d->expected_generation;
    } else {
      continue;
    }
    auto resource = parse_operation_id(*resource_id);
    // One unreadable resource id fails the whole call, with no partial list. Settled entries were
    // skipped earlier, so theirs cannot cause this.
    if (!resource) return std::unexpected(ResourceManagementError(Kind::InvalidResponse));
    holds.push_back(ManagementHold{e.operation_id, *resource, expected_generation});
  }
  return holds;
}

bool has_unsettled_eviction(const ResourceManagementJournalEnvelope& before,
                            const ResourceManagementIdentity& identity, const OperationIdSet& settled,
                            const ResourceManagementJournalEnvelope& after) {
  for (const auto& e : before.entries) {
    // If `before` has pause 1 and delete 2 and `after` has only 2, the answer is true unless 1 is
    // settled.
    if (e.belongs_to(identity) && is_pause_or_delete(e.mutation) && !settled.contains(e.operation_id) &&
        after.find(e.operation_id) == nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace vpntolvek::resources
