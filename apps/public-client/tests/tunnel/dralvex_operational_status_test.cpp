/*
 * Drives the dralvex_status functions over one OperationalState: a session is begun, then
 * overviews, local observations and policies are recorded into it. Each test reads the returned
 * bool or the state afterwards to see what was kept, marked stale or dropped. The functions share
 * nothing but that state, so the order of the calls within a test is what is being tested.
 */
#include "tunnel/dralvex_operational_status.hpp"

#include <gtest/gtest.h>

namespace vpntolvek::tunnel {
namespace {

namespace dp = desktop_protocol;
using tunnel_protocol::OverviewWire;

const base::Uuid kConnection{{1}};
const base::Uuid kOtherConnection{{2}};
const base::Uuid kAgent{{3}};
constexpr std::uint64_t kContract = 77;

// The contract is the session's own, so a refused overview is refused for some other argument.
OverviewWire overview(std::uint64_t generation, bool with_reason = true) {
  OverviewWire o;
  o.contract_id = kContract;
  o.policy_generation = generation;
  if (with_reason) o.reason = tunnel_protocol::DralvexOverviewReason{};
  return o;
}

dp::DralvexSnapshot local(dp::ActivationState activation, std::uint64_t revision) {
  dp::DralvexSnapshot s;
  s.activation = activation;
  s.revision = revision;
  return s;
}

struct Fixture : ::testing::Test {
  OperationalState state;
  // Every test therefore starts with kConnection as the current connection.
  void SetUp() override { dralvex_status::begin_session(state, kConnection, kAgent, kContract); }
};

using DralvexStatus = Fixture;

TEST_F(DralvexStatus, OverviewSequenceMustGrowAndItsConnectionMustBeCurrent) {
  EXPECT_TRUE(dralvex_status::record_overview(state, kConnection, 5, overview(1), false, 100));
  // Sequence 5 repeated is refused even at a later time; the next line grows to 6 but names
  // another connection.
  EXPECT_FALSE(dralvex_status::record_overview(state, kConnection, 5, overview(1), false, 101));
  EXPECT_FALSE(dralvex_status::record_overview(state, kOtherConnection, 6, overview(1), false, 101));
  dralvex_status::end_connection(state, kConnection);
  ASSERT_TRUE(state.snapshot.remote);
  EXPECT_EQ(state.snapshot.remote->freshness, dp::OperationalFreshness::stale);
  // Sequence 7 would have grown, so it is the ended connection that refuses it.
  EXPECT_FALSE(dralvex_status::record_overview(state, kConnection, 7, overview(1), false, 102));
}

TEST_F(DralvexStatus, ASameIdentityReconnectionKeepsTheOverviewAsStale) {
  ASSERT_TRUE(dralvex_status::record_overview(state, kConnection, 1, overview(1), false, 100));
  dralvex_status::begin_session(state, kOtherConnection, kAgent, kContract);
  ASSERT_TRUE(state.snapshot.remote);
  EXPECT_EQ(state.snapshot.remote->freshness, dp::OperationalFreshness::stale);
  // Only the agent differs from the call before, and that is enough to drop the overview instead
  // of keeping it as stale.
  dralvex_status::begin_session(state, kConnection, base::Uuid{{9}}, kContract);
  EXPECT_FALSE(state.snapshot.remote);
}

TEST_F(DralvexStatus, ALocalObservationAgainstTheSessionDropsTheOverviewUnlessItIsOlder) {
  dralvex_status::record_observation(state, local({dp::ActivationState::Activated{kContract}}, 10));
  ASSERT_TRUE(dralvex_status::record_overview(state, kConnection, 1, overview(1), false, 100));
  // Revision 9 is below the recorded 10, so it is ignored; 11 is newer and takes effect.
  dralvex_status::record_observation(state, local({dp::ActivationState::NotActivated{}}, 9));
  EXPECT_TRUE(state.snapshot.remote);
  dralvex_status::record_observation(state, local({dp::ActivationState::NotActivated{}}, 11));
  EXPECT_FALSE(state.snapshot.remote);
}

TEST_F(DralvexStatus, ARestrictDropsAnOlderOverviewAndOnlyANewerAllowLiftsIt) {
  ASSERT_TRUE(dralvex_status::record_overview(state, kConnection, 1, overview(6), false, 100));
  dralvex_status::record_policy(state, policy_state::Restrict{tunnel_protocol::DralvexPolicyReason{}, 7});
  EXPECT_FALSE(state.snapshot.remote);
  // Generation 7 only equals the restriction's, so it stays in force until 8.
  dralvex_status::record_policy(state, policy_state::Allow{7});
  EXPECT_TRUE(state.policy_restricted);
  dralvex_status::record_policy(state, policy_state::Allow{8});
  EXPECT_FALSE(state.policy_restricted);
  EXPECT_EQ(state.policy_generation, 8u);
  EXPECT_FALSE(dralvex_status::record_policy(state, policy_state::None{}));
}

TEST_F(DralvexStatus, RouteReadyNeedsAResourceAndNoReason) {
  EXPECT_FALSE(dralvex_status::record_overview(state, kConnection, 1, overview(1, false), true, 100));
  // Sequence 2 keeps this refusal from being one for a repeated sequence.
  EXPECT_FALSE(dralvex_status::record_overview(state, kConnection, 2, overview(1, true), true, 100));
}

}  // namespace
}  // namespace vpntolvek::tunnel
