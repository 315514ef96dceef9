/*
 * Reduces what is known about credential, policy, intent, sign-in and installation to one
 * lifecycle state, and publishes it when it changes. credential_phase first condenses the
 * credential status; derive_dralvex_lifecycle then returns at the first rule that applies, so the
 * order of its checks is the order of precedence. publish_dralvex_lifecycle compares the result
 * with the current snapshot and gives a changed state the next revision.
 */
#include "dralvex/lifecycle.hpp"

#include <limits>

namespace vpntolvek::dralvex {

namespace {

using L = DralvexLifecycleState;
using desktop_protocol::DralvexActionCode;
using desktop_protocol::DralvexRestrictionView;
using tunnel_protocol::DralvexPolicyDisposition;
using tunnel_protocol::DralvexPolicyReason;

L state(auto value) {
  L s;
  s.value = std::move(value);
  return s;
}

L restricted(std::uint64_t contract, DralvexRestrictionView reason) { return state(L::Restricted{contract, reason}); }

bool standard_sign_in_in_use(const auth::ServiceAuthState* s) {
  // No standard state counts as not in use, as do the alternatives not listed below.
  if (s == nullptr) return false;
  return std::holds_alternative<auth::ServiceAuthState::Preparing>(s->value) ||
         std::holds_alternative<auth::ServiceAuthState::Waiting>(s->value) ||
         std::holds_alternative<auth::ServiceAuthState::Finalizing>(s->value) ||
         std::holds_alternative<auth::ServiceAuthState::Authorized>(s->value);
}

// The contract an activation-based state names, when the installation is activated.
std::optional<std::uint64_t> observed_contract(const ActivationState& a) {
  if (auto* x = std::get_if<ActivationState::Activated>(&a.value)) return x->contract_id;
  if (auto* x = std::get_if<ActivationState::IdentityChangePending>(&a.value)) return x->observed_contract_id;
  if (auto* x = std::get_if<ActivationState::IdentityChanged>(&a.value)) return x->observed_contract_id;
  // The remaining alternatives name no contract. The derivation handles a missing installation and
  // a missing activation before it asks, so there an empty result means Unavailable.
  return std::nullopt;
}

}  // namespace

// The contract id is real only in the active phase; the 0 in the others is a filler that the
// derivation does not read. A status not tested here counts as none.
CredentialPhase credential_phase(const auth::DralvexCredentialStatus& status) {
  using namespace auth::dralvex_status;
  if (auto* active = std::get_if<Active>(&status)) return {DralvexCredentialPhase::active, active->contract_id};
  if (std::holds_alternative<RevocationPending>(status)) return {DralvexCredentialPhase::revoking, 0};
  if (std::holds_alternative<RemotelyRevoked>(status)) return {DralvexCredentialPhase::cleanup_pending, 0};
  if (std::holds_alternative<StoreFailed>(status)) return {DralvexCredentialPhase::persistence_failed, 0};
  return {DralvexCredentialPhase::none, 0};
}

DralvexLifecycleState derive_dralvex_lifecycle(const LifecycleInputs& in) {
  switch (in.credential.phase) {
    case DralvexCredentialPhase::active: {
      const auto c = in.credential.contract_id;
      // An active credential alone is not shown as connected: until a policy is there, the state
      // is Restricted.
      if (!in.policy) return restricted(c, DralvexRestrictionView::resource_unavailable);
      if (in.policy->disposition == DralvexPolicyDisposition::allow) return state(L::Connected{c});
      // A policy that does not allow and gives no reason is treated as plainly restricted. The
      // reasons that break out of this switch end in the same state.
      switch (in.policy->reason.value_or(DralvexPolicyReason::restricted)) {
        case DralvexPolicyReason::quarantined: return restricted(c, DralvexRestrictionView::quarantined);
        case DralvexPolicyReason::local_unavailable:
        case DralvexPolicyReason::tolvek_unavailable: return restricted(c, DralvexRestrictionView::resource_unavailable);
        case DralvexPolicyReason::restricted:
        case DralvexPolicyReason::not_activated:
        case DralvexPolicyReason::identity_mismatch: break;
      }
      return restricted(c, DralvexRestrictionView::restricted);
    }
    case DralvexCredentialPhase::revoking:
    case DralvexCredentialPhase::cleanup_pending: return state(L::Disconnecting{});
    case DralvexCredentialPhase::persistence_failed:
      return state(L::ActionRequired{DralvexActionCode::persistence_failed});
    case DralvexCredentialPhase::none: break;
  }
  // From here on there is no credential. A failed intent store therefore does not disturb a
  // Connected state, which has already been returned above.
  if (!in.intent_store_available) return state(L::ActionRequired{DralvexActionCode::persistence_failed});
  if (standard_sign_in_in_use(in.standard_state)) return state(L::StandardAccountConflict{});
  // The override outranks anything observed about the installation, but not a credential phase, a
  // failed intent store or a standard sign-in.
  if (in.override_state) return *in.override_state;
  // Nothing looked at the installation yet: no state of it can be told.
  if (!in.observed) return state(L::Inspecting{});
  const auto& a = in.activation.value;
  if (std::holds_alternative<ActivationState::InstallationMissing>(a)) return state(L::InstallationMissing{});
  if (std::holds_alternative<ActivationState::NotActivated>(a)) return state(L::NotActivated{});
  const auto contract = observed_contract(in.activation);
  if (!contract) return state(L::Unavailable{});
  // Without an intent the contract offered is the one observed now; once an intent exists, its own
  // contract is shown, even if the installation names another by then.
  if (in.intent == nullptr) return state(L::ReadyToConfirm{*contract});
  // Cancelling needs the poll token, so an intent without a poll credential is pending but not
  // cancellable. Neither is one whose cancellation is already the pending action.
  const bool cancellable = in.intent->poll.has_value() &&
                           in.intent->pending_action != credentials::IntentPendingAction::CancelEnrollment;
  return state(L::EnrollmentPending{in.intent->contract_id, cancellable});
}

// In the derivation both states come from the active credential phase; an override can also supply
// them.
bool keeps_tunnel_observation(const DralvexLifecycleState& s) {
  return std::holds_alternative<L::Connected>(s.value) || std::holds_alternative<L::Restricted>(s.value);
}

// Gives true when a snapshot was sent. At revision 4 an equal state gives false and stays at 4; a
// different one is sent as revision 5.
std::expected<bool, DralvexObserverError> publish_dralvex_lifecycle(async::WatchSender<DralvexLifecycleSnapshot>& tx,
                                                                    const DralvexLifecycleState& s) {
  const auto current = tx.borrow();
  // Equal payloads are the same state: the record compares every field.
  if (current.state == s) return false;
  // One more step would wrap to 0 and make the newest snapshot look like the oldest. An unchanged
  // state still succeeds at the maximum, because it is compared first.
  if (current.revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(DralvexObserverError(DralvexObserverErrorKind::RevisionOverflow));
  }
  tx.send(DralvexLifecycleSnapshot{current.revision + 1, s});
  return true;
}

}  // namespace vpntolvek::dralvex
