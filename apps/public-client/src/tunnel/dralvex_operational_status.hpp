#pragma once
// The Dralvex parts of the operational snapshot: `local` (the observer's
// newest observation) and `remote` (the overview the server last confirmed),
// with the bookkeeping that decides when a confirmation may be shown. The
// rules are pure functions over the operational state; TransportStatus runs
// them under its lock and publishes the result.

#include <cstdint>
#include <optional>
#include <variant>

#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel {

namespace policy_state {
struct None {
  bool operator==(const None&) const = default;
};
struct Allow {
  std::uint64_t policy_generation = 0;
  bool operator==(const Allow&) const = default;
};
struct Restrict {
  tunnel_protocol::DralvexPolicyReason reason{};
  std::uint64_t policy_generation = 0;
  bool operator==(const Restrict&) const = default;
};
}  // namespace policy_state

// The policy of the current Dralvex session, as the observer reads it.
using DralvexPolicyState = std::variant<policy_state::None, policy_state::Allow, policy_state::Restrict>;

// The operational state: the published snapshot and what guards its remote part.
struct OperationalState {
  desktop_protocol::OperationalSnapshot snapshot;
  bool session_active = false;
  base::Uuid session_agent_id;
  std::uint64_t session_contract_id = 0;
  bool connection_current = false;
  base::Uuid connection_id;
  std::uint64_t last_overview_sequence = 0;
  std::uint64_t policy_generation = 0;
  bool policy_restricted = false;
};

namespace dralvex_status {

void begin_session(OperationalState& state, const base::Uuid& connection_id, const base::Uuid& agent_id,
                   std::uint64_t contract_id);
void end_connection(OperationalState& state, const base::Uuid& connection_id);
void record_observation(OperationalState& state, const desktop_protocol::DralvexSnapshot& observation);
void clear_session(OperationalState& state);
// False for the policy state none (nothing changes and nothing is published).
bool record_policy(OperationalState& state, const DralvexPolicyState& policy);
// True when the overview was recorded.
bool record_overview(OperationalState& state, const base::Uuid& connection_id, std::uint64_t sequence,
                     const tunnel_protocol::OverviewWire& overview, bool route_ready,
                     std::uint64_t received_at_unix_seconds);
// Marks a present remote overview stale.
void mark_remote_stale(OperationalState& state);

}  // namespace dralvex_status
}  // namespace vpntolvek::tunnel
