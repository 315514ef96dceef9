#include "resources/management_core.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "management_harness.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using Outcome = tunnel_protocol::ResourceManagementReceiptOutcome;

std::optional<Phase> phase_of(const ResourceManagementJournalEnvelope& j, std::uint16_t operation) {
  if (const auto* e = j.find(op(operation))) return e->phase;
  return std::nullopt;
}

MKind kind_of(const Reply<void>& r) { return r ? MKind::Unavailable : r.error().kind(); }

// ------------------------------------------------------------ start

TEST(ManagementCoreStart, WithoutAJournalFileNothingIsWrittenUntilTheFirstChange) {
  CoreRig rig;
  rig.make_and_start();
  EXPECT_TRUE(rig.core->journal().entries.empty());
  EXPECT_EQ(rig.store->log(), (std::vector<std::string>{"load_journal"}));
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  ASSERT_TRUE(rig.store->journal.has_value());
  EXPECT_EQ(rig.store->journal->entries.size(), 1u);
}

TEST(ManagementCoreStart, AnUnreadableJournalIsLoggedSetAsideAndReplaced) {
  for (bool set_aside_fails : {false, true}) {
    CoreRig rig;
    rig.store->fail("load_journal", ResourceStoreErrorKind::Malformed);
    if (set_aside_fails) rig.store->fail("set_aside_journal", ResourceStoreErrorKind::ProtectedStore);
    rig.make_and_start();
    std::vector<std::string> expected{std::string(kJournalQuarantinedLine)};
    if (set_aside_fails) expected.emplace_back(kJournalSetAsideFailedLine);
    EXPECT_EQ(rig.log_lines(), expected);
    EXPECT_EQ(rig.store->log(), (std::vector<std::string>{"load_journal", "set_aside_journal"}));
    EXPECT_TRUE(rig.core->journal().entries.empty());
    FakeSession s;
    ASSERT_TRUE(rig.start_session(s).has_value());
    EXPECT_TRUE(rig.mutate(create_of(1)).has_value()) << set_aside_fails;
  }
}

// ------------------------------------------------------------ sessions

TEST(ManagementCoreSession, ANewSessionEndsTheOldOneFirst) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s1, s2;
  rig.online_with(s1, {management_item(1)});
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  EXPECT_EQ(phase_of(rig.core->journal(), 1), Phase::awaiting_result);
  auto rx = *rig.projection;
  rx.borrow_and_update();
  ASSERT_TRUE(rig.start_session(s2, kSession2).has_value());
  // The journal was saved with the entry awaiting its receipt, and the new
  // session asked for it.
  EXPECT_EQ(phase_of(*rig.store->journal, 1), Phase::awaiting_receipt);
  auto receipts = s2.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].operation_id, op(1).canonical());
  EXPECT_EQ(rig.core->session()->session_id, kSession2);
  EXPECT_TRUE(rig.view().online);
}

TEST(ManagementCoreSession, AnotherEndpointIsRefusedAfterTheOldSessionEnded) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s1, s2;
  rig.online_with(s1, {management_item(1)});
  auto start = rig.start_of(s2, kSession2);
  start.identity.endpoint_id = kOtherEndpoint;
  auto r = rig.run(rig.core->session_started(start));
  EXPECT_EQ(kind_of(r), MKind::InvalidRequest);
  EXPECT_EQ(rig.core->session(), nullptr);
  const auto view = rig.view();
  EXPECT_FALSE(view.online);
  EXPECT_EQ(view.reason, "offline");
  EXPECT_EQ(view.subject, standard_identity());  // nothing of the refused session was published
  EXPECT_TRUE(s2.drain().empty());
}

TEST(ManagementCoreSession, WithoutTheManagementCapability) {
  CoreRig rig;
  rig.make_and_start();
  rig.store->journal = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  rig.store->journal->entries.push_back(journal_entry(1, create_of(1), Phase::awaiting_receipt));
  rig.make_and_start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s, kSession, false).has_value());
  const auto view = rig.view();
  EXPECT_TRUE(view.online);
  EXPECT_FALSE(view.capable);
  EXPECT_EQ(view.reason, "management_capability_unavailable");
  EXPECT_TRUE(s.drain().empty());  // no snapshot, no receipt
  EXPECT_EQ(rig.mutate(create_of(2)).error().kind(), MKind::Unsupported);
  rig.clock.advance(20s);
  rig.tick();
  EXPECT_TRUE(s.drain().empty());
}

TEST(ManagementCoreSession, AnUnreadableCacheWinsOverTheCapabilityReason) {
  CoreRig rig;
  rig.make_and_start();
  rig.store->fail("load_cache", ResourceStoreErrorKind::Malformed);
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s, kSession, false).has_value());
  EXPECT_EQ(rig.view().reason, "management_cache_invalid");
  EXPECT_EQ(rig.log_lines(), (std::vector<std::string>{std::string(kCacheQuarantinedLine)}));
}

TEST(ManagementCoreSession, ACacheOfAnotherIdentityIsIgnoredSilently) {
  CoreRig rig;
  rig.make_and_start();
  auto page = *std::get<TunnelMessage::ResourceManagementSnapshotPage>(
                   page_message("x", {management_item(1)}, std::nullopt, dralvex_identity()).value)
                   .page;
  rig.store->cache = ResourceManagementCacheEnvelope::make(dralvex_identity(), 9, 5, page).value();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  EXPECT_EQ(rig.view().page, nullptr);
  EXPECT_EQ(rig.view().reason, std::nullopt);
  EXPECT_TRUE(rig.log_lines().empty());
}

TEST(ManagementCoreSession, StaleSessionIdsChangeNothing) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  const auto before = rig.view();
  EXPECT_EQ(kind_of(rig.forward(page_message(nth(0x50, 0).canonical(), {}), kSession2)), MKind::InvalidResponse);
  rig.core->control_plane_unavailable(kSession2);
  EXPECT_EQ(rig.view().reason, before.reason);
  rig.core->control_plane_unavailable(kSession);
  EXPECT_EQ(rig.view().reason, "control_plane_unavailable");
  EXPECT_TRUE(rig.view().online);
}

TEST(ManagementCoreSession, AFailedSaveAtASessionEndIsLoggedAndShowsOffline) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  rig.store->fail("save_journal", ResourceStoreErrorKind::ProtectedStore);
  auto r = rig.run(rig.core->end_session(kSession));
  EXPECT_EQ(kind_of(r), MKind::Store);
  EXPECT_EQ(rig.log_lines().back(), kJournalSaveFailedLine);
  EXPECT_FALSE(rig.view().online);
  EXPECT_EQ(rig.view().reason, "offline");
  // Memory is ahead of the file; a restart resumes from the file.
  EXPECT_EQ(phase_of(rig.core->journal(), 1), Phase::awaiting_receipt);
  EXPECT_EQ(phase_of(*rig.store->journal, 1), Phase::awaiting_result);
  EXPECT_EQ(rig.view().pending_operations.at(0).phase, Phase::awaiting_receipt);
  // The coordinator goes on: the next session resumes the entry.
  FakeSession s2;
  ASSERT_TRUE(rig.start_session(s2, kSession2).has_value());
  EXPECT_EQ(s2.drain_of<ReceiptRequest>().size(), 1u);
}

TEST(ManagementCoreSession, ManagerAnswers) {
  const struct {
    FakeManager::Mode mode;
    bool ok;
  } cases[] = {{FakeManager::Mode::Ok, true},
               {FakeManager::Mode::Status, false},
               {FakeManager::Mode::Drop, false},
               {FakeManager::Mode::Silent, false}};
  for (const auto& c : cases) {
    CoreRig rig;
    rig.make_and_start();
    rig.manager->mode = c.mode;
    FakeSession s;
    auto call = rig.runtime.spawn(rig.core->session_started(rig.start_of(s)));
    if (c.mode == FakeManager::Mode::Silent) {
      ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
      rig.clock.advance(kManagerReplyTimeout);
    }
    auto r = call.join_blocking().value();
    EXPECT_EQ(r.has_value(), c.ok) << static_cast<int>(c.mode);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), MKind::Unavailable);
      EXPECT_EQ(rig.core->session(), nullptr);  // the refused session was ended again
    }
  }
}

TEST(ManagementCoreSession, ASilentManagerIsLeftAtShutdown) {
  CoreRig rig;
  rig.make_and_start();
  rig.manager->mode = FakeManager::Mode::Silent;
  FakeSession s;
  auto call = rig.runtime.spawn(rig.core->session_started(rig.start_of(s)));
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  rig.shutdown_tx->send(true);
  auto r = call.join_blocking().value();
  EXPECT_EQ(kind_of(r), MKind::Unavailable);
}

TEST(ManagementCoreSession, WithoutAManagerOnlyAnEmptyHoldListSucceeds) {
  CoreRig rig(false);
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  EXPECT_EQ(rig.mutate(pause_of(1, 1)).error().kind(), MKind::Unavailable);
  EXPECT_EQ(phase_of(rig.core->journal(), 1), Phase::awaiting_result);  // journaled, not sent
  EXPECT_TRUE(s.drain_of<MutationRequest>().empty());
}

// ------------------------------------------------------------ reasons

TEST(ManagementCoreReasons, SetAndCleared) {
  using Arrange = std::function<void(CoreRig&, FakeSession&)>;
  const auto online = [](CoreRig& rig, FakeSession& s) { rig.online_with(s, {management_item(1)}); };
  const struct {
    const char* reason;
    Arrange arrange;
    bool cleared_by_snapshot;  // else by the next session start
  } cases[] = {
      {"offline", [](CoreRig& rig, FakeSession&) { rig.run_void(rig.core->refresh()); }, false},
      {"offline",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         (void)rig.run(rig.core->end_session(kSession));
       },
       false},
      {"management_capability_unavailable",
       [](CoreRig& rig, FakeSession& s) { ASSERT_TRUE(rig.start_session(s, kSession, false).has_value()); }, false},
      {"management_capability_unavailable",
       [](CoreRig& rig, FakeSession& s) {
         ASSERT_TRUE(rig.start_session(s, kSession, false).has_value());
         rig.run_void(rig.core->refresh());
       },
       false},
      {"management_cache_invalid",
       [](CoreRig& rig, FakeSession& s) {
         rig.store->fail("load_cache", ResourceStoreErrorKind::TooLarge);
         ASSERT_TRUE(rig.start_session(s).has_value());
       },
       true},
      {"management_unavailable",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         s.close();
         rig.run_void(rig.core->refresh());
       },
       false},
      {"control_plane_unavailable",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         rig.core->control_plane_unavailable(kSession);
       },
       true},
      {"management_snapshot_timeout",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         rig.run_void(rig.core->refresh());
         rig.clock.advance(kManagementRequestTimeout);
         rig.tick();
       },
       true},
      {"management_store_unavailable",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
         rig.store->fail("save_journal", ResourceStoreErrorKind::ProtectedStore);
         rig.clock.advance(kManagementRequestTimeout);
         rig.tick();
       },
       true},
      {"management_receipt_pending",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
         rig.run_void(rig.core->refresh());  // its snapshot expires in the same pass
         rig.clock.advance(kManagementRequestTimeout);
         rig.tick();
       },
       true},
      {"quota_exceeded",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         rig.run_void(rig.core->refresh());
         auto requests = s.drain_of<SnapshotRequest>();
         ASSERT_TRUE(rig.forward(request_error(requests.back().request_id, "quota_exceeded")).has_value());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    CoreRig rig;
    rig.make_and_start();
    FakeSession s;
    c.arrange(rig, s);
    EXPECT_EQ(rig.view().reason, c.reason);
    if (c.cleared_by_snapshot) {
      rig.run_void(rig.core->refresh());
      auto requests = s.drain_of<SnapshotRequest>();
      ASSERT_FALSE(requests.empty());
      ASSERT_TRUE(rig.forward(page_message(requests.back().request_id, {management_item(1)})).has_value());
    } else {
      FakeSession s2;
      ASSERT_TRUE(rig.start_session(s2, kSession2).has_value());
    }
    EXPECT_EQ(rig.view().reason, std::nullopt);
  }
}

}  // namespace
}  // namespace vpntolvek::resources
