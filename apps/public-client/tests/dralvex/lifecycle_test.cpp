/*
 * Checks how the separate facts about credential, policy, sign-in, intent and installation become
 * one lifecycle state, and how that state is published. Derivation is tested as a table in which
 * each case alters one base input and compares the state's JSON, so the tests also pin the names
 * and payloads in it. Publishing is tested on a watch channel whose revision must rise with each
 * change and stay put otherwise. The last test maps the coordinator's status to the credential
 * phase that the derivation takes as input.
 */
#include "dralvex/lifecycle.hpp"

#include <gtest/gtest.h>

#include "vpntolvek/json/record.hpp"

namespace vpntolvek::dralvex {
namespace {

using A = ActivationState;
using L = DralvexLifecycleState;
using P = DralvexCredentialPhase;
using Reason = tunnel_protocol::DralvexPolicyReason;
using Policy = tunnel_protocol::messages::DralvexPolicyStatus;

template <class V>
A activation(V v) {
  A a;
  a.value = v;
  return a;
}

std::string shown(const L& s) { return json::to_json(s); }

// A default Policy stands for "allowed" in the cases below; this one sets the restriction and its
// reason.
Policy restrict(Reason r) {
  Policy p;
  p.disposition = tunnel_protocol::DralvexPolicyDisposition::restrict;
  p.reason = r;
  return p;
}

// Several cases set more than one condition at once, and these fix the order of precedence.
TEST(DralvexLifecycleTest, DerivationFirstMatchWins) {
  credentials::DralvexIntent intent;
  intent.contract_id = 77;
  // Each intent builds on the one before: no poll credential, then one, then one with a
  // cancellation asked. The poll data stays empty, since its presence is enough to make the
  // enrollment cancellable.
  credentials::DralvexIntent polling = intent.clone();
  polling.poll = credentials::WirePollMetadata{};
  credentials::DralvexIntent cancelling = polling.clone();
  cancelling.pending_action = credentials::IntentPendingAction::CancelEnrollment;
  auth::ServiceAuthState waiting{auth::ServiceAuthState::Waiting{}};
  auth::ServiceAuthState signed_out{};

  struct Case {
    std::string name;
    LifecycleInputs in;
    std::string expected;
  };
  // The inputs hold pointers to the locals above, which must therefore outlive the cases.
  // Activation starts with contract 9, a number that no expected text contains, so a contract id
  // taken from the wrong source would show.
  auto base = [&] {
    LifecycleInputs in;
    in.intent_store_available = true;
    in.standard_state = &signed_out;
    in.activation = activation(A::Activated{9});
    return in;
  };
  std::vector<Case> cases;
  // Starts from fresh inputs each time, so no tweak carries over to the next case.
  auto add = [&](std::string name, auto tweak, std::string expected) {
    auto in = base();
    tweak(in);
    cases.push_back({std::move(name), std::move(in), std::move(expected)});
  };
  // Without a policy the state is restricted rather than connected, and contract 5 comes from the
  // credential, not the 9 of the activation.
  add("active, no policy yet", [](auto& in) { in.credential = {P::active, 5}; },
      R"({"type":"restricted","payload":{"contract_id":5,"reason":"resource_unavailable"}})");
  add("active, allowed, sign-in changes nothing", [&](auto& in) {
        in.credential = {P::active, 5};
        in.policy = Policy{};
        in.standard_state = &waiting;
      },
      R"({"type":"connected","payload":{"contract_id":5}})");
  // This reason has no text of its own in the state and falls under the general "restricted".
  add("not_activated shows restricted", [](auto& in) {
        in.credential = {P::active, 5};
        in.policy = restrict(Reason::not_activated);
      },
      R"({"type":"restricted","payload":{"contract_id":5,"reason":"restricted"}})");
  // Gives the same state as a policy that has not arrived yet.
  add("tolvek_unavailable", [](auto& in) {
        in.credential = {P::active, 5};
        in.policy = restrict(Reason::tolvek_unavailable);
      },
      R"({"type":"restricted","payload":{"contract_id":5,"reason":"resource_unavailable"}})");
  add("quarantined", [](auto& in) {
        in.credential = {P::active, 5};
        in.policy = restrict(Reason::quarantined);
      },
      R"({"type":"restricted","payload":{"contract_id":5,"reason":"quarantined"}})");
  add("revoking", [](auto& in) { in.credential = {P::revoking, 0}; }, R"({"type":"disconnecting"})");
  add("coordinator store failed", [](auto& in) { in.credential = {P::persistence_failed, 0}; },
      R"({"type":"action_required","payload":{"code":"persistence_failed"}})");
  // The pending sign-in would give standard_account_conflict by itself; the failed store goes
  // first.
  add("intent store failed", [&](auto& in) { in.intent_store_available = false; in.standard_state = &waiting; },
      R"({"type":"action_required","payload":{"code":"persistence_failed"}})");
  add("standard sign-in", [&](auto& in) { in.standard_state = &waiting; },
      R"({"type":"standard_account_conflict"})");
  // The override wins over the activated installation of the base inputs.
  add("override", [](auto& in) { in.override_state = L{L::Cancelling{}}; }, R"({"type":"cancelling"})");
  add("no installation", [](auto& in) { in.activation = activation(A::InstallationMissing{}); },
      R"({"type":"installation_missing"})");
  add("invalid response", [](auto& in) { in.activation = activation(A::InvalidResponse{}); },
      R"({"type":"unavailable"})");
  add("not activated", [](auto& in) { in.activation = activation(A::NotActivated{}); },
      R"({"type":"not_activated"})");
  // With no intent, the contract to confirm is the one from the activation.
  add("identity change pending, no intent", [](auto& in) { in.activation = activation(A::IdentityChangePending{12}); },
      R"({"type":"ready_to_confirm","payload":{"contract_id":12}})");
  // Once there is an intent, its contract 77 replaces the activation's 9.
  add("intent without poll credential", [&](auto& in) { in.intent = &intent; },
      R"({"type":"enrollment_pending","payload":{"contract_id":77,"cancellable":false}})");
  add("intent with poll credential", [&](auto& in) { in.intent = &polling; },
      R"({"type":"enrollment_pending","payload":{"contract_id":77,"cancellable":true}})");
  // The poll credential is still there, but a cancellation already asked for cannot be asked for
  // again.
  add("cancellation asked", [&](auto& in) { in.intent = &cancelling; },
      R"({"type":"enrollment_pending","payload":{"contract_id":77,"cancellable":false}})");
  // Before the first look at the installation its initial "unreachable" says nothing.
  add("not observed yet", [&](auto& in) {
        // The stored intent would give enrollment_pending by itself, so this also shows that
        // inspecting goes before it.
        in.observed = false;
        in.activation = activation(A::Unreachable{});
        in.intent = &polling;
      },
      R"({"type":"inspecting"})");
  // An active credential does not wait for the installation to be observed, and neither does the
  // sign-in conflict in the next case.
  add("not observed yet, active credential", [](auto& in) {
        in.observed = false;
        in.credential = {P::active, 5};
        in.policy = Policy{};
      },
      R"({"type":"connected","payload":{"contract_id":5}})");
  add("not observed yet, standard sign-in", [&](auto& in) { in.observed = false; in.standard_state = &waiting; },
      R"({"type":"standard_account_conflict"})");
  for (const auto& c : cases) {
    EXPECT_EQ(shown(derive_dralvex_lifecycle(c.in)), c.expected) << c.name;
  }
}

TEST(DralvexLifecycleTest, PublishesOnlyChanges) {
  // Starts at revision 1. The first publish makes it 2, and the repeat returns false and leaves it
  // there.
  auto [tx, rx] = async::Watch<DralvexLifecycleSnapshot>::create(DralvexLifecycleSnapshot{1, L{}});
  const L pending{L::EnrollmentPending{7, true}};
  EXPECT_TRUE(publish_dralvex_lifecycle(tx, pending).value());
  EXPECT_FALSE(publish_dralvex_lifecycle(tx, pending).value());
  EXPECT_EQ(rx.borrow().revision, 2u);
  // Same variant, another payload: a change.
  EXPECT_TRUE(publish_dralvex_lifecycle(tx, L{L::EnrollmentPending{7, false}}).value());
  EXPECT_EQ(rx.borrow().revision, 3u);
  EXPECT_TRUE(keeps_tunnel_observation(L{L::Connected{7}}));
  EXPECT_FALSE(keeps_tunnel_observation(pending));
  {
    // Moves the receiver into this block, so it is destroyed at the closing brace and the channel
    // has no subscriber left.
    auto gone = std::move(rx);
  }
  // Stored without subscribers too: a later subscriber sees the latest state.
  EXPECT_TRUE(publish_dralvex_lifecycle(tx, L{L::NotActivated{}}).value());
  EXPECT_EQ(tx.borrow().revision, 4u);

  // At the largest revision one more step would wrap to 0 and look older to a reader, so
  // publishing must return an error.
  auto [full_tx, full_rx] = async::Watch<DralvexLifecycleSnapshot>::create(
      DralvexLifecycleSnapshot{std::numeric_limits<std::uint64_t>::max(), L{}});
  EXPECT_EQ(publish_dralvex_lifecycle(full_tx, pending).error().kind(), DralvexObserverErrorKind::RevisionOverflow);
}

TEST(DralvexLifecycleTest, TheCoordinatorStatusIsThePhase) {
  using namespace auth::dralvex_status;
  EXPECT_EQ(credential_phase(Absent{}).phase, P::none);
  // Active also carries its contract id into the phase; the other statuses are checked for their
  // phase alone.
  const auto active = credential_phase(Active{{}, 42, {}});
  EXPECT_EQ(active.phase, P::active);
  EXPECT_EQ(active.contract_id, 42u);
  EXPECT_EQ(credential_phase(RevocationPending{}).phase, P::revoking);
  // A revocation made remotely still leaves local cleanup, so it is kept apart from both revoking
  // and none.
  EXPECT_EQ(credential_phase(RemotelyRevoked{}).phase, P::cleanup_pending);
  EXPECT_EQ(credential_phase(StoreFailed{}).phase, P::persistence_failed);
}

}  // namespace
}  // namespace vpntolvek::dralvex
