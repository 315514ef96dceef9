#pragma once
// The exchange of local restrictions with the server: pending operations of
// the bound session's identity go out in batches of at most 32, the
// server's verdicts are recorded in the restriction list and stored, and
// what the server could not settle is sent again after a back-off.

#include <expected>

#include "resources/manager_state.hpp"

namespace vpntolvek::resources {

inline constexpr std::size_t kMaxBatchOperations = 32;

// Sends the next batch for the session: true when one was sent, false when
// there was nothing to send; `persistence_failed` without a restriction
// list, `session_gone` when the session's queue is closed.
asio::awaitable<std::expected<bool, ManagerStatus>> send_restriction_batch(ManagerState& state,
                                                                           const base::Uuid& session_id);

asio::awaitable<Outcome> handle(ManagerState& state, command::RestrictionBatchResult& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::SendRestrictionBatch& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::DesktopRestriction& cmd);

}  // namespace vpntolvek::resources
