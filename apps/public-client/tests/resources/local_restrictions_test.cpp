/*
 * Sends pause and delete requests to a resource manager held by a test rig and checks the replies,
 * the stored restriction entries, the logged lines and whether streams can still be opened. Most
 * tests start the rig first, then bind a scripted session and wait for its acks, because a request
 * without targets is matched against the routes accepted by then. One test instead saves desired
 * state before the start and binds no session. A refused or failed request must leave the state as
 * it was: no restriction file, or routes that still open.
 */
#include "resources/local_restrictions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "manager_harness.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using tunnel_protocol::ResourceRestrictionAction;
using RestrictionPhase = ResourceRestrictionPhase;

class LocalRestrictionTest : public ::testing::Test {
 protected:
  // Leaves `targets` empty, so the manager picks the deployments itself; tests that need explicit
  // targets set them on the returned request.
  RestrictionRequest request(ResourceRestrictionAction action, std::uint16_t resource, std::uint64_t generation) {
    return RestrictionRequest{action, standard_identity(), *base::parse_uuid(resource_text(resource)), generation,
                              std::nullopt};
  }
  // The outer result says whether a reply came, the inner one what the manager answered. A missing
  // reply is recorded as a failure before it is turned into `invalid`, so it can't pass for an
  // expected `invalid`.
  RestrictionReply ask(const RestrictionRequest& r) {
    auto reply = rig.runtime.block_on(rig.handle().desktop_restriction(r)).value();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(std::unexpected(ManagerStatus::invalid));
  }
  std::vector<ResourceRestrictionEntry> stored() { return rig.restriction_store->load().value().entries; }

  // A bound session whose desired state holds resource 1 with two deployments, and resource 2.
  std::unique_ptr<ScriptedSession> bound(bool capability = true) {
    auto s = rig.session();
    auto a = desired(1), b = desired(2), c = desired(3);
    // Sharing the resource id gives one resource two deployments, so one request for it has two to
    // act on.
    b.resource_id = a.resource_id;
    s->pages = pages_of({a, b, c});
    EXPECT_EQ(rig.bind(*s, capability), ManagerStatus::ok);
    // One ack for each of the three desired entries: the routes are in place before a test sends
    // its request.
    EXPECT_TRUE(s->wait_for_count(is_ack, 3));
    return s;
  }

  // Google Test builds a new fixture for each test, so no two tests share a rig.
  ManagerRig rig;
};

TEST_F(LocalRestrictionTest, PausingAResourceWithTwoDeployments) {
  rig.start();
  auto s = bound();
  auto a = desired(1), b = desired(2);
  b.resource_id = a.resource_id;
  // The streams are opened before the pause, so that their `revocation` can show whom the pause
  // reached.
  auto sa = rig.open_stream(a, 1);
  auto sb = rig.open_stream(b, 3);
  auto sc = rig.open_stream(desired(3), 5);
  ASSERT_TRUE(sa && sb && sc);

  auto ids = ask(request(ResourceRestrictionAction::pause, 1, 2));
  ASSERT_TRUE(ids) << manager_status_name(ids.error());
  EXPECT_EQ(ids->size(), 2u);
  // The batch was handed to the tunnel before the reply came; the session's
  // own task logs it when it takes it from the channel, maybe a moment later.
  ASSERT_TRUE(s->wait_for_count(is_batch, 1));
  EXPECT_EQ(s->count(is_batch), 1u);
  // Both deployments travel in a single batch, so the tunnel gets one message with two operations.
  EXPECT_EQ(s->log().back().batch()->operations.size(), 2u);
  EXPECT_TRUE(sa->revocation.has_changed());
  EXPECT_TRUE(sb->revocation.has_changed());
  EXPECT_FALSE(sc->revocation.has_changed());
  // The pause also refuses new streams, besides revoking the open ones.
  EXPECT_FALSE(rig.open_stream(a, 7));
  EXPECT_EQ(stored().size(), 2u);

  // Without a target list the candidates are the bound session's routes, and
  // the pause has withdrawn them: the same pause again is stale.
  EXPECT_EQ(ask(request(ResourceRestrictionAction::pause, 1, 2)), std::unexpected(ManagerStatus::stale));
  ASSERT_TRUE(rig.wait_for_lines("desktop_resource_stale stage=accepted_route expected=2 observed=None"));

  // With the targets the desktop showed: the same ids, no new entry.
  auto with_targets = [&](ResourceRestrictionAction action) {
    auto r = request(action, 1, 2);
    // The optional must hold a vector before `push_back` goes through it.
    r.targets = std::vector<RestrictionTarget>{};
    for (const auto& item : {a, b}) {
      r.targets->push_back({item.resource_id, item.deployment_id, item.resource_revision_id,
                            item.deployment_generation, item.resource_revision_number});
    }
    return r;
  };
  auto again = ask(with_targets(ResourceRestrictionAction::pause));
  ASSERT_TRUE(again);
  // Compared as sets, because the order of the ids doesn't matter here.
  EXPECT_EQ(std::set(again->begin(), again->end()), std::set(ids->begin(), ids->end()));
  EXPECT_EQ(stored().size(), 2u);

  // A delete replaces the pauses; a pause after it gives the delete's ids.
  auto deleted = ask(with_targets(ResourceRestrictionAction::delete_));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->size(), 2u);
  // The delete gets operation ids of its own; it doesn't take over those of the pauses.
  for (const auto& op : *deleted) EXPECT_EQ(std::find(ids->begin(), ids->end(), op), ids->end());
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_EQ(e.action, ResourceRestrictionAction::delete_);
  EXPECT_EQ(ask(with_targets(ResourceRestrictionAction::pause)), deleted);
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(LocalRestrictionTest, StaleAndInvalidRequests) {
  rig.start();
  auto s = bound();
  // The accepted routes carry generation 2. Expecting 1 is therefore stale, and the log shows both
  // numbers.
  EXPECT_EQ(ask(request(ResourceRestrictionAction::pause, 1, 1)), std::unexpected(ManagerStatus::stale));
  ASSERT_TRUE(rig.wait_for_lines("desktop_resource_stale stage=accepted_route expected=1 observed=Some(2)"));
  // No route exists for resource 9, so nothing is observed, unlike the generation mismatch above.
  EXPECT_EQ(ask(request(ResourceRestrictionAction::pause, 9, 2)), std::unexpected(ManagerStatus::stale));
  ASSERT_TRUE(rig.wait_for_lines("desktop_resource_stale stage=accepted_route expected=2 observed=None"));
  auto zero = request(ResourceRestrictionAction::pause, 1, 0);
  EXPECT_EQ(ask(zero), std::unexpected(ManagerStatus::stale));
  auto other = request(ResourceRestrictionAction::pause, 1, 2);
  other.requester = dralvex_identity();
  EXPECT_EQ(ask(other), std::unexpected(ManagerStatus::stale));
  // An explicit target with a bad deployment id writes nothing.
  auto explicit_bad = request(ResourceRestrictionAction::pause, 1, 2);
  explicit_bad.targets = std::vector{RestrictionTarget{resource_text(1), "not-a-uuid", id(0x13).canonical(), 3, 4}};
  EXPECT_EQ(ask(explicit_bad), std::unexpected(ManagerStatus::invalid));
  // Older than the accepted route.
  auto older = request(ResourceRestrictionAction::pause, 1, 1);
  // Well-formed targets don't get round the generation check: 1 is still behind the accepted 2.
  older.targets = std::vector{RestrictionTarget{resource_text(1), deployment_text(1), id(0x13).canonical(), 3, 4}};
  EXPECT_EQ(ask(older), std::unexpected(ManagerStatus::stale));
  EXPECT_TRUE(stored().empty());
  // Refused requests don't even create the file.
  EXPECT_FALSE(std::filesystem::exists(rig.state_file(kRestrictionFileName)));
}

TEST_F(LocalRestrictionTest, WithoutASessionTheStoredDesiredStateIsUsed) {
  rig.open_stores();
  // Saved before the start, so the manager can answer from stored state with no session bound.
  ASSERT_TRUE(rig.cache_store->save(ResourceCacheEnvelope::make(kEndpoint, AuthSource::Standard,
                                                                standard_subject(kAccount), kAgent, kToken,
                                                                {desired(1), desired(2)})
                                        .value()));
  rig.start();
  auto ids = ask(request(ResourceRestrictionAction::pause, 2, 2));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u);
  EXPECT_EQ(stored()[0].deployment_id, *base::parse_uuid(deployment_text(2)));
}

TEST_F(LocalRestrictionTest, AnUnwritableFileKeepsTheRoutes) {
  rig.start();
  auto s = bound(false);
  // Armed after `bound()` has its acks, so the fault meets the save of the pause and not an
  // earlier one.
  rig.fail_next(platform::FileOp::RenameAt);
  EXPECT_EQ(ask(request(ResourceRestrictionAction::pause, 1, 2)), std::unexpected(ManagerStatus::persistence_failed));
  rig.faults.clear_faults();
  // A pause that couldn't be saved must not withdraw routes; otherwise the resource would be
  // closed with no stored entry to explain it.
  EXPECT_TRUE(rig.open_stream(desired(1), 1));
}

TEST_F(LocalRestrictionTest, ARestrictedResourceIsHeldBackInEverySpelling) {
  rig.start();
  auto s = bound(false);
  ASSERT_TRUE(ask(request(ResourceRestrictionAction::pause, 3, 2)));
  // The next pass spells the restricted resource in upper case: it stays out.
  auto upper = desired(3);
  for (auto& c : upper.resource_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s->pages = pages_of({desired(1), upper});
  rig.advance(30s, 2);
  // Three acks came from `bound()`; the fourth belongs to this pass and names deployment 1, the
  // resource that isn't restricted.
  ASSERT_TRUE(s->wait_for_count(is_ack, 4));
  EXPECT_EQ(s->log().back().ack()->deployment_id, deployment_text(1));
  EXPECT_FALSE(rig.open_stream(upper, 1));
}

}  // namespace
}  // namespace vpntolvek::resources
