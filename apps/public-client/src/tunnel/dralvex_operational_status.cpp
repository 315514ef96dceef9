/*
 * Keeps the remote overview in step with the session, connection and policy it was confirmed
 * under. A session (agent and contract) can outlive a connection: begin_session opens both,
 * end_connection only makes the overview stale, and clear_session removes it. Policies and
 * overviews share one generation counter, which falls only when the session is replaced or
 * cleared, so late data of an older generation changes nothing. No function here locks, so callers
 * must serialise access to the state.
 */
#include "tunnel/dralvex_operational_status.hpp"

namespace vpntolvek::tunnel::dralvex_status {
namespace {

using desktop_protocol::ActivationState;
using desktop_protocol::OperationalFreshness;

void drop_remote(OperationalState& state) { state.snapshot.remote.reset(); }

// The installation no longer belongs to the session (or never did).
bool contradicts_session(const ActivationState& activation, std::uint64_t contract_id) {
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ActivationState::Activated>) {
          return v.contract_id != contract_id;
        } else {
          // An activation state outside this list is no contradiction, so the overview survives
          // it.
          return std::is_same_v<V, ActivationState::InstallationMissing> ||
                 std::is_same_v<V, ActivationState::NotActivated> ||
                 std::is_same_v<V, ActivationState::IdentityChangePending> ||
                 std::is_same_v<V, ActivationState::IdentityChanged>;
        }
      },
      activation.value);
}

}  // namespace

void mark_remote_stale(OperationalState& state) {
  if (state.snapshot.remote) state.snapshot.remote->freshness = OperationalFreshness::stale;
}

void begin_session(OperationalState& state, const base::Uuid& connection_id, const base::Uuid& agent_id,
                   std::uint64_t contract_id) {
  // A reconnect with the same agent and contract keeps the old overview, marked stale, and the
  // policy generation, so overviews older than that policy are still refused. Any other pair
  // starts at generation 0 with nothing to show.
  if (state.session_active && state.session_agent_id == agent_id && state.session_contract_id == contract_id) {
    mark_remote_stale(state);
  } else {
    drop_remote(state);
    state.policy_generation = 0;
    state.policy_restricted = false;
  }
  state.session_active = true;
  state.session_agent_id = agent_id;
  state.session_contract_id = contract_id;
  state.connection_current = true;
  state.connection_id = connection_id;
  // Sequences count per connection: without this reset, a new connection starting at 1 would be
  // refused after an earlier one had reached 9.
  state.last_overview_sequence = 0;
}

void end_connection(OperationalState& state, const base::Uuid& connection_id) {
  // The late end of a replaced connection must not make the new one's overview stale.
  if (!state.connection_current || state.connection_id != connection_id) return;
  state.connection_current = false;
  mark_remote_stale(state);
}

void record_observation(OperationalState& state, const desktop_protocol::DralvexSnapshot& observation) {
  auto& local = state.snapshot.local;
  // Revisions must rise; a repeated or older observation is dropped before it can clear the
  // overview.
  if (local && observation.revision <= local->revision) return;
  if (state.session_active && contradicts_session(observation.activation, state.session_contract_id)) {
    drop_remote(state);
  }
  local = observation;
}

void clear_session(OperationalState& state) {
  state.session_active = false;
  state.connection_current = false;
  drop_remote(state);
  state.policy_generation = 0;
  state.policy_restricted = false;
}

bool record_policy(OperationalState& state, const DralvexPolicyState& policy) {
  if (std::holds_alternative<policy_state::None>(policy)) return false;
  bool restrict = std::holds_alternative<policy_state::Restrict>(policy);
  std::uint64_t g = restrict ? std::get<policy_state::Restrict>(policy).policy_generation
                             : std::get<policy_state::Allow>(policy).policy_generation;
  if (g < state.policy_generation) return true;
  // Within one generation a restriction wins: at generation 5 Restrict replaces Allow, but a later
  // Allow at 5 leaves the restriction in place, and it takes generation 6 to lift it.
  bool replace = g != state.policy_generation || !state.policy_restricted || restrict;
  if (!replace) return true;
  state.policy_generation = g;
  state.policy_restricted = restrict;
  if (restrict && state.snapshot.remote) {
    const auto& remote = *state.snapshot.remote;
    // An overview that already reflects this restriction may stay on show.
    bool keeps = remote.overview.policy_generation == g && remote.overview.reason.has_value() &&
                 !remote.route_ready && !remote.overview.resource.has_value();
    if (!keeps) drop_remote(state);
  }
  return true;
}

bool record_overview(OperationalState& state, const base::Uuid& connection_id, std::uint64_t sequence,
                     const tunnel_protocol::OverviewWire& overview, bool route_ready,
                     std::uint64_t received_at_unix_seconds) {
  if (!state.connection_current || state.connection_id != connection_id) return false;
  if (!state.session_active) return false;
  if (overview.contract_id != state.session_contract_id) return false;
  if (sequence <= state.last_overview_sequence) return false;
  if (tunnel_protocol::check_dralvex_overview(overview)) return false;
  if (overview.policy_generation < state.policy_generation) return false;
  if (overview.resource && state.snapshot.local &&
      contradicts_session(state.snapshot.local->activation, state.session_contract_id)) {
    return false;
  }
  // A restriction binds overviews of its own generation only; a newer one may bring a ready route
  // if it names a resource and gives no reason.
  if (overview.policy_generation == state.policy_generation && state.policy_restricted) {
    if (overview.resource || route_ready) return false;
  } else if (route_ready && (!overview.resource || overview.reason)) {
    return false;
  }
  state.last_overview_sequence = sequence;
  // An overview can arrive before the policy message of its generation, so it advances the
  // generation itself, and its reason tells whether that generation restricts.
  if (overview.policy_generation > state.policy_generation) {
    state.policy_generation = overview.policy_generation;
    state.policy_restricted = overview.reason.has_value();
  }
  state.snapshot.remote = desktop_protocol::DralvexOverviewObservation{
      .sequence = sequence,
      .overview = desktop_protocol::overview_from_tunnel(overview),
      .route_ready = route_ready,
      .confirmed_at_unix_seconds = received_at_unix_seconds,
      .freshness = OperationalFreshness::current};
  return true;
}

}  // namespace vpntolvek::tunnel::dralvex_status
