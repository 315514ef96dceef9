#pragma once
// The Dralvex lifecycle state: where the enrolment of this machine stands,
// derived from the coordinator's view of the Dralvex credential, the
// server's policy status, the intent, the standard sign-in state, the
// workflow's override and the latest local observation.
//
//   auto state = derive_dralvex_lifecycle(inputs);
//   auto published = publish_dralvex_lifecycle(lifecycle_tx, state);   // false: unchanged

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "auth/coordinator_messages.hpp"
#include "auth/coordinator_messages.hpp"
#include "credentials/dralvex_intent.hpp"
#include "dralvex/dralvex_errors.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::dralvex {

using desktop_protocol::ActivationState;
using desktop_protocol::DralvexLifecycleSnapshot;
using desktop_protocol::DralvexLifecycleState;

// The coordinator's view of the Dralvex credential, as the observer uses it.
enum class DralvexCredentialPhase { none, active, revoking, cleanup_pending, persistence_failed };

struct CredentialPhase {
  DralvexCredentialPhase phase = DralvexCredentialPhase::none;
  std::uint64_t contract_id = 0;  // for active
};
CredentialPhase credential_phase(const auth::DralvexCredentialStatus& status);

struct LifecycleInputs {
  CredentialPhase credential;
  // Not received yet (or no policy receiver): nullopt.
  std::optional<tunnel_protocol::messages::DralvexPolicyStatus> policy;
  bool intent_store_available = false;
  const credentials::DralvexIntent* intent = nullptr;
  const auth::ServiceAuthState* standard_state = nullptr;
  std::optional<DralvexLifecycleState> override_state;
  ActivationState activation;
  // False until the first observation cycle has ended: `activation` is then
  // only the initial value, and the state it would give stays "inspecting".
  bool observed = true;
};

DralvexLifecycleState derive_dralvex_lifecycle(const LifecycleInputs& inputs);

// Only "connected" and "restricted" keep the tunnel's observation slot.
bool keeps_tunnel_observation(const DralvexLifecycleState& state);

// Publishes `state` when it differs from the published one: true when it
// changed. The value is stored even while nobody subscribes.
std::expected<bool, DralvexObserverError> publish_dralvex_lifecycle(async::WatchSender<DralvexLifecycleSnapshot>& tx,
                                                                    const DralvexLifecycleState& state);

}  // namespace vpntolvek::dralvex
