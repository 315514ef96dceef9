#pragma once
// Desired-state synchronisation with the bound tunnel session: the server's
// desired state is fetched in pages, every item's origin is probed, the
// accepted items are stored and become the session's routes, and every item
// is acknowledged. A pass that breaks the server's rules starts over from
// the first page, clearing the routes at once; the next request then waits
// by the retry back-off.

#include <cstdint>

#include "resources/manager_state.hpp"

namespace vpntolvek::resources {

inline constexpr std::size_t kMaxDesiredItems = 256;
inline constexpr std::chrono::seconds kSyncFollowUpDelay{30};
inline constexpr std::chrono::seconds kPageRequestDeadline{30};
inline constexpr std::chrono::seconds kFreezeDelay{45};
inline constexpr std::chrono::seconds kEmptyDelay{120};
inline constexpr std::chrono::seconds kSessionErrorFollowUp{1};

// Why a pass was started over.
enum class RestartReason : std::uint8_t {
  invalid_deployment_id,
  unexpected_page,
  token_changed,
  too_many_items,
  duplicate_deployment,
};
std::string_view restart_reason_name(RestartReason reason);

// A new fetch for the bound session: generation + 1, token and pending
// items dropped; `reset` also clears the routes and freezes the table.
asio::awaitable<Outcome> restart_desired_state_sync(ManagerState& state, base::Uuid session_id, bool reset);

void start_staleness_timers(ManagerState& state, const base::Uuid& session_id, std::uint64_t epoch);
void schedule_sync_follow_up(ManagerState& state, const base::Uuid& session_id, std::uint64_t generation);

asio::awaitable<Outcome> handle(ManagerState& state, command::BindSession& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::DesiredStatePage& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::ProbeResults& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::ReprobeItem& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::AgentAckResult& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::SessionResourceError& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::RestartSync& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::SyncFollowUp& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::ApplyManagementHolds& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::StalenessTimer& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::ViolationRestart& cmd);
asio::awaitable<Outcome> handle(ManagerState& state, command::PageRequestDeadline& cmd);

}  // namespace vpntolvek::resources
