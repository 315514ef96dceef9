#pragma once
// Local pauses and deletions of published resources: a desktop request is
// recorded as `pending_remote` restriction entries in the protected
// restriction file, the resource's routes are withdrawn at once, and the
// entries are reported to the server later. Settled entries are pruned once
// their deployment has left the desired state.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "resources/manager_state.hpp"

namespace vpntolvek::resources {

// One operation id per target, in target order, or `invalid`, `stale` or `persistence_failed`.
asio::awaitable<RestrictionReply> request_resource_restriction(ManagerState& state, const RestrictionRequest& request);

// Drops the identity's settled entries whose (deployment id, generation) is
// not in `kept`; a failed write keeps the old list silently.
asio::awaitable<void> prune_settled_restrictions(
    ManagerState& state, const ResourceManagementIdentity& identity,
    const std::vector<std::pair<std::string, std::uint64_t>>& kept);

// After the retry back-off (jitter over the session id) sends `SendRestrictionBatch`.
void schedule_restriction_retry(ManagerState& state, const base::Uuid& session_id, std::uint8_t attempt);

// The table's session when it belongs to `identity`.
std::optional<base::Uuid> table_session_for(const std::optional<RouteTable>& table,
                                            const ResourceManagementIdentity& identity);

}  // namespace vpntolvek::resources
