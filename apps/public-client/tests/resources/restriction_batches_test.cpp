/*
 * Drives the manager's exchange of pending restrictions with a scripted session. Tests seed the
 * restriction file before the manager starts, then bind a session; with the batch capability the
 * manager sends its agent's pending entries in batches, matches the results to what it sent, saves
 * the new phases and goes on to fetch the desired state. Results that do not match, and saves that
 * fail, leave the stored entries pending and lead to another batch after a back-off. Time moves
 * only when a test advances the rig's clock, so the delays are checked exactly and without real
 * waiting.
 */
#include "resources/restriction_batches.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "manager_harness.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using tunnel_protocol::ResourceRestrictionOutcome;
using RestrictionPhase = ResourceRestrictionPhase;

ResourceRestrictionEntry pending(std::uint16_t n, base::Uuid agent = kAgent) {
  auto op = id(0x01);
  // The number is stored high byte first in the last two bytes: 100 gives 0x00 0x64 and 300 would
  // give 0x01 0x2c. The deployment id below takes the low byte alone, so numbers should stay under
  // 256 to keep deployments distinct.
  op.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  op.bytes[15] = static_cast<std::uint8_t>(n);
  auto deployment = id(0x22);
  deployment.bytes[15] = static_cast<std::uint8_t>(n);
  return ResourceRestrictionEntry{op,       AuthSource::Standard, standard_subject(kAccount),
                                  kEndpoint, agent,               id(0x21, 1),
                                  3,        deployment,           4,
                                  id(0x23), 5,                    tunnel_protocol::ResourceRestrictionAction::pause,
                                  {}};
}

// Gives all operations one outcome and keeps the batch's order, which matters because results in a
// different order are rejected.
BatchResult all(const Batch& b, ResourceRestrictionOutcome outcome) {
  BatchResult r;
  for (const auto& op : b.operations) r.results.push_back({op.operation_id, outcome});
  return r;
}

class RestrictionBatchTest : public ::testing::Test {
 protected:
  // Has to run before the manager is started, so that the entries are already on disk when it
  // loads its list.
  void seed(std::vector<ResourceRestrictionEntry> entries) {
    rig.open_stores();
    ASSERT_TRUE(rig.restriction_store->save(ResourceRestrictionEnvelope{1, kEndpoint, std::move(entries)}));
  }
  std::vector<ResourceRestrictionEntry> stored() { return rig.restriction_store->load().value().entries; }
  ManagerRig rig;
};

TEST_F(RestrictionBatchTest, FortyPendingGoOutAsThirtyTwoThenEightThenTheStateIsFetched) {
  std::vector<ResourceRestrictionEntry> entries;
  for (std::uint16_t n = 0; n < 40; ++n) entries.push_back(pending(n));
  // At position 5 the foreign entry lies among the first 32 stored. If the list were cut to 32
  // before filtering by agent, the first batch would hold 31 operations; filtering first gives 32
  // (numbers 0 to 31) and then 8 (32 to 39).
  entries.insert(entries.begin() + 5, pending(100, id(0xa9)));  // another agent's: never sent here
  seed(entries);
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(1));
  // The answers are scripted before the bind, because binding is what sets the exchange going.
  s->answer_batch = [](const Batch& b) { return all(b, ResourceRestrictionOutcome::applied); };
  ASSERT_EQ(rig.bind(*s, true), ManagerStatus::ok);
  // The acknowledgement ends the cycle, so by then the log holds both batches and the request that
  // follows them.
  ASSERT_TRUE(s->wait_for_count(is_ack, 1));
  const auto log = s->log();
  ASSERT_TRUE(log[0].batch() && log[1].batch() && log[2].request());
  EXPECT_EQ(log[0].batch()->operations.size(), 32u);
  EXPECT_EQ(log[1].batch()->operations.size(), 8u);
  EXPECT_EQ(log[0].batch()->operations[0].operation_id, entries[0].operation_id.canonical());
  EXPECT_EQ(log[1].batch()->operations.back().operation_id, entries.back().operation_id.canonical());
  for (const auto& e : stored()) {
    // One comparison covers both sides: an entry of this agent must no longer be pending, and the
    // foreign one must still be. It also holds if settled entries have already been pruned.
    EXPECT_EQ(std::holds_alternative<RestrictionPhase::PendingRemote>(e.phase.value), e.agent_id != kAgent);
  }
}

TEST_F(RestrictionBatchTest, WithoutTheCapabilityNoBatchIsSent) {
  seed({pending(1)});
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(1));
  // The second argument announces the batch capability. Without it the fetch goes ahead at once
  // and the entry stays pending on disk.
  ASSERT_EQ(rig.bind(*s, false), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 1));
  EXPECT_EQ(s->count(is_batch), 0u);
  EXPECT_TRUE(std::holds_alternative<RestrictionPhase::PendingRemote>(stored()[0].phase.value));
}

TEST_F(RestrictionBatchTest, OutcomesAndMismatches) {
  seed({pending(1), pending(2), pending(3), pending(4), pending(5), pending(6)});
  rig.start();
  auto s = rig.session();
  int answered = 0;
  s->answer_batch = [&](const Batch& b) -> std::optional<BatchResult> {
    ++answered;
    if (answered == 1) {  // the right ids in another order
      auto r = all(b, ResourceRestrictionOutcome::applied);
      // Ids and outcomes are all correct and just two positions differ, yet the whole result is
      // thrown away.
      std::swap(r.results[0], r.results[1]);
      return r;
    }
    BatchResult r;
    // Listed in the order of the seeded entries, so entry 1 gets applied and entry 6 gets
    // retryable. The checks below follow the same positions.
    const ResourceRestrictionOutcome outcomes[] = {ResourceRestrictionOutcome::applied,
                                                   ResourceRestrictionOutcome::unchanged,
                                                   ResourceRestrictionOutcome::target_superseded,
                                                   ResourceRestrictionOutcome::forbidden,
                                                   ResourceRestrictionOutcome::conflict,
                                                   ResourceRestrictionOutcome::retryable};
    for (std::size_t i = 0; i < b.operations.size(); ++i) {
      // Upper-case ids name the same operations.
      std::string upper = b.operations[i].operation_id;
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      r.results.push_back({upper, outcomes[i]});
    }
    return r;
  };
  ASSERT_EQ(rig.bind(*s, true), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_batch, 1));
  // The mismatch changes nothing and is retried after the first back-off; no
  // page was requested while the batch was out, so the retry timer is the only sleeper.
  const auto back_off = retry_delay(1, kSession.bytes);
  rig.advance(back_off, 1);
  ASSERT_TRUE(s->wait_for_count(is_batch, 2));
  // The resend happens exactly at the end of the delay, neither earlier nor on some other timer.
  EXPECT_EQ(s->log()[1].at_ms, std::chrono::duration_cast<std::chrono::milliseconds>(back_off).count());
  // The sixth entry is still pending, so the manager arms a new retry timer after handling the
  // result. Waiting for that sleeper keeps the read below from running ahead of the save.
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<RestrictionPhase::RemoteApplied>(entries[0].phase.value));
  EXPECT_TRUE(std::holds_alternative<RestrictionPhase::RemoteApplied>(entries[1].phase.value));  // unchanged
  EXPECT_EQ(std::get<RestrictionPhase::TerminalConflict>(entries[2].phase.value).code, RestrictionConflictCode::target_superseded);
  EXPECT_EQ(std::get<RestrictionPhase::TerminalConflict>(entries[3].phase.value).code, RestrictionConflictCode::forbidden);
  EXPECT_EQ(std::get<RestrictionPhase::TerminalConflict>(entries[4].phase.value).code, RestrictionConflictCode::conflict);
  EXPECT_TRUE(std::holds_alternative<RestrictionPhase::PendingRemote>(entries[5].phase.value));
  EXPECT_EQ(s->count(is_request), 0u);  // a retryable result starts no fetch
}

TEST_F(RestrictionBatchTest, BadResults) {
  seed({pending(1), pending(2)});
  rig.start();
  auto s = rig.session();
  // No answers are scripted here, so the batch stays open until the test forwards a result by
  // hand.
  ASSERT_EQ(rig.bind(*s, true), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_batch, 1));
  // The ids of the first batch serve for all rounds, because a resend carries the same operations.
  const auto sent = s->log()[0].batch()->operations;
  const std::vector<std::vector<tunnel_protocol::ResourceRestrictionResult>> bad = {
      {{sent[0].operation_id, ResourceRestrictionOutcome::applied}},  // missing
      {{sent[0].operation_id, ResourceRestrictionOutcome::applied},
       {sent[1].operation_id, ResourceRestrictionOutcome::applied},
       {id(0x09).canonical(), ResourceRestrictionOutcome::applied}},  // extra
      {{sent[0].operation_id, ResourceRestrictionOutcome::applied}, {"nope", ResourceRestrictionOutcome::applied}},
  };
  std::size_t batches = 1;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    BatchResult r;
    r.results = bad[i];
    // The call reports true even for a bad result. The rejection shows only in the resend and in
    // the entries that remain pending.
    ASSERT_TRUE(rig.runtime.block_on(rig.handle().forward_restriction_batch_result(kSession, r)).value());
    // None in flight now: another result is ignored.
    ASSERT_TRUE(rig.runtime.block_on(rig.handle().forward_restriction_batch_result(kSession, r)).value());
    // The attempt number grows with each bad result: rounds 0, 1 and 2 wait for the delays of
    // attempts 1, 2 and 3. The ignored second result must not count as a further failure, or the
    // delay would no longer fit.
    rig.advance(retry_delay(static_cast<std::uint8_t>(i + 1), kSession.bytes), 1);
    ASSERT_TRUE(s->wait_for_count(is_batch, ++batches));
    for (const auto& e : stored()) EXPECT_TRUE(std::holds_alternative<RestrictionPhase::PendingRemote>(e.phase.value));
  }
}

TEST_F(RestrictionBatchTest, AFailedSaveKeepsTheListAndRetries) {
  seed({pending(1)});
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(1));
  bool fail_next_save = true;
  s->answer_batch = [&](const Batch& b) {
    // The fault is armed while answering, so it hits the save that records this result and not one
    // made earlier during start-up.
    if (fail_next_save) rig.fail_next(platform::FileOp::RenameAt);
    fail_next_save = false;
    return all(b, ResourceRestrictionOutcome::applied);
  };
  ASSERT_EQ(rig.bind(*s, true), ManagerStatus::ok);
  ASSERT_TRUE(rig.wait_for_lines("event_kind=resource_restrictions_save_failed"));
  // Read back from the store: the failed rename left the earlier file in place, and that file is
  // the list the manager has to keep using.
  EXPECT_TRUE(std::holds_alternative<RestrictionPhase::PendingRemote>(stored()[0].phase.value));
  // Cleared before time moves on, so that the save after the resend can succeed.
  rig.faults.clear_faults();
  rig.advance(retry_delay(1, kSession.bytes), 1);
  ASSERT_TRUE(s->wait_for_count(is_ack, 1));  // resent, settled, and the state fetched
  EXPECT_EQ(s->count(is_batch), 2u);
  // Settled, and then pruned by the applied pass, which does not hold its
  // deployment (a pending entry is never pruned).
  EXPECT_TRUE(stored().empty());
}

TEST_F(RestrictionBatchTest, ADamagedRestrictionFilePublishesNothing) {
  // The file is written by hand instead of through seed, because a store would only produce a
  // valid one. It must exist before the start, when the manager reads it.
  rig.open_stores();
  std::filesystem::create_directories(rig.paths().state_dir());
  {
    std::ofstream(rig.state_file(kRestrictionFileName), std::ios::binary) << "damaged";
  }
  rig.start();
  ASSERT_TRUE(rig.wait_for_lines(
      "schema_version=1 component=public_client event_kind=resource_restrictions_quarantined outcome=failed "
      "reason_category=invalid"));
  auto s = rig.session();
  // The damage does not stop the manager from starting; it surfaces as a refusal when a session
  // binds.
  EXPECT_EQ(rig.bind(*s, true), ManagerStatus::persistence_failed);
  RestrictionRequest request{tunnel_protocol::ResourceRestrictionAction::pause, standard_identity(),
                             *base::parse_uuid(resource_text(1)), 2, std::nullopt};
  auto reply = rig.runtime.block_on(rig.handle().desktop_restriction(request)).value();
  // Two layers are checked: the outer value says that the manager answered, the inner one carries
  // its refusal.
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::unexpected(ManagerStatus::persistence_failed));
  EXPECT_EQ(s->log().size(), 0u);
  // Despite the event's name, the damaged file stays at its original path, and the manager keeps
  // running and refusing instead of ending.
  EXPECT_TRUE(std::filesystem::exists(rig.state_file(kRestrictionFileName)));
  EXPECT_FALSE(rig.manager->task.is_finished());
}

}  // namespace
}  // namespace vpntolvek::resources
