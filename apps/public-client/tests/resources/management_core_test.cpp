/*
 * Drives a resource-management coordinator through complete sessions against fakes and checks what
 * it journals, sends, holds and publishes. CoreRig supplies the store, clock, manager and log, and
 * FakeSession captures outgoing requests so that a test can answer them by request id through
 * forward. A case usually seeds or breaks the store, starts the coordinator, opens a session,
 * feeds it messages, and then compares the in-memory journal, the stored journal and the
 * projection. Time moves only when a test advances the clock, and a tick must follow before
 * expired requests are handled. Seed data for the journal has to be in the store before
 * make_and_start, because the journal is read there, while the cache is read when a session
 * starts.
 */
#include "resources/management_core.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "management_harness.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using ReceiptOutcome = tunnel_protocol::ResourceManagementReceiptOutcome;

// Looks the entry up by the small number that op() turns into an operation id. A missing entry
// gives nullopt, so comparing the result with a Phase fails the expectation instead of
// dereferencing a null pointer.
std::optional<Phase> phase_of(const ResourceManagementJournalEnvelope& j, std::uint16_t operation) {
  if (const auto* e = j.find(op(operation))) return e->phase;
  return std::nullopt;
}

// A successful reply has no error to read and is mapped to Unavailable, so an expectation of any
// other kind also proves that the call failed.
MKind kind_of(const Reply<void>& r) { return r ? MKind::Unavailable : r.error().kind(); }

// ------------------------------------------------------------ start

TEST(ManagementCoreStart, WithoutAJournalFileNothingIsWrittenUntilTheFirstChange) {
  CoreRig rig;
  rig.make_and_start();
  EXPECT_TRUE(rig.core->journal().entries.empty());
  // The store log holds the single read, which shows that starting did not create an empty journal
  // file.
  EXPECT_EQ(rig.store->log(), (std::vector<std::string>{"load_journal"}));
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  ASSERT_TRUE(rig.store->journal.has_value());
  EXPECT_EQ(rig.store->journal->entries.size(), 1u);
}

TEST(ManagementCoreStart, AnUnreadableJournalIsLoggedSetAsideAndReplaced) {
  // The start has to survive both outcomes of moving the bad file away: a failed move adds a
  // second log line but must not keep the coordinator from accepting mutations.
  for (bool set_aside_fails : {false, true}) {
    CoreRig rig;
    rig.store->fail("load_journal", ResourceStoreErrorKind::Malformed);
    if (set_aside_fails) rig.store->fail("set_aside_journal", ResourceStoreErrorKind::ProtectedStore);
    rig.make_and_start();
    // Order matters in this comparison: the quarantine line comes first, and the line about the
    // failed move follows it.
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
  // This leaves the first session with a completed snapshot of resource 1, so the create below is
  // the one thing still open when the second session arrives.
  rig.online_with(s1, {management_item(1)});
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  EXPECT_EQ(phase_of(rig.core->journal(), 1), Phase::awaiting_result);
  auto rx = *rig.projection;
  rx.borrow_and_update();
  // No end_session call comes first; starting the second session has to end the first one itself.
  // That turns the unanswered create from awaiting_result into awaiting_receipt, because its
  // result can no longer arrive on the old session.
  ASSERT_TRUE(rig.start_session(s2, kManagedSession2).has_value());
  // The journal was saved with the entry awaiting its receipt, and the new
  // session asked for it.
  EXPECT_EQ(phase_of(*rig.store->journal, 1), Phase::awaiting_receipt);
  auto receipts = s2.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].operation_id, op(1).canonical());
  EXPECT_EQ(rig.core->session()->session_id, kManagedSession2);
  EXPECT_TRUE(rig.view().online);
}

TEST(ManagementCoreSession, AnotherEndpointIsRefusedAfterTheOldSessionEnded) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s1, s2;
  rig.online_with(s1, {management_item(1)});
  auto start = rig.start_of(s2, kManagedSession2);
  // The session id is new and valid; the endpoint is the one thing that differs from what the
  // coordinator accepts.
  start.identity.endpoint_id = kOtherEndpoint;
  auto r = rig.run(rig.core->session_started(start));
  EXPECT_EQ(kind_of(r), MKind::InvalidRequest);
  // The old session is gone although the new one was refused: ending comes before the endpoint
  // check, so a refusal leaves the coordinator offline rather than back on the first session.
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
  // The entry is placed in the store between two starts, and the second make_and_start builds a
  // coordinator that loads it. With an entry awaiting its receipt, an empty session queue proves
  // that the missing capability suppressed the request.
  rig.store->journal = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  rig.store->journal->entries.push_back(journal_entry(1, create_of(1), Phase::awaiting_receipt));
  rig.make_and_start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s, kManagedSession, false).has_value());
  const auto view = rig.view();
  EXPECT_TRUE(view.online);
  EXPECT_FALSE(view.capable);
  EXPECT_EQ(view.reason, "management_capability_unavailable");
  EXPECT_TRUE(s.drain().empty());  // no snapshot, no receipt
  EXPECT_EQ(rig.mutate(create_of(2)).error().kind(), MKind::Unsupported);
  // Twenty seconds is longer than the 15 s request deadline, so a retry driven by time would show
  // up here too.
  rig.clock.advance(20s);
  rig.tick();
  EXPECT_TRUE(s.drain().empty());
}

TEST(ManagementCoreSession, AnUnreadableCacheWinsOverTheCapabilityReason) {
  CoreRig rig;
  rig.make_and_start();
  // Set after the coordinator has started and still effective, since the cache is loaded with the
  // session. Both reasons apply at once here, and the cache fault has to be the one shown.
  rig.store->fail("load_cache", ResourceStoreErrorKind::Malformed);
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s, kManagedSession, false).has_value());
  EXPECT_EQ(rig.view().reason, "management_cache_invalid");
  EXPECT_EQ(rig.log_lines(), (std::vector<std::string>{std::string(kCacheQuarantinedLine)}));
}

TEST(ManagementCoreSession, ACacheOfAnotherIdentityIsIgnoredSilently) {
  CoreRig rig;
  rig.make_and_start();
  auto page = *std::get<TunnelMessage::ResourceManagementSnapshotPage>(
                   page_message("x", {management_item(1)}, std::nullopt, dralvex_identity()).value)
                   .page;
  // The stored cache is valid, with one item and generation 9, but belongs to another identity.
  // Showing it would expose someone else's resources, so the view must have no page, and neither a
  // reason nor a log line mentions it.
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
  // The page carries the id of a session that is not current, and the call is refused before it
  // can alter the view.
  EXPECT_EQ(kind_of(rig.forward(page_message(nth(0xab, 0).canonical(), {}), kManagedSession2)), MKind::InvalidResponse);
  rig.core->control_plane_unavailable(kManagedSession2);
  EXPECT_EQ(rig.view().reason, before.reason);
  // The same notice with the current session id does set the reason, but the session stays online:
  // losing the control plane is not a session end.
  rig.core->control_plane_unavailable(kManagedSession);
  EXPECT_EQ(rig.view().reason, "control_plane_unavailable");
  EXPECT_TRUE(rig.view().online);
}

TEST(ManagementCoreSession, AFailedSaveAtASessionEndIsLoggedAndShowsOffline) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  // Armed after the mutation, so the create itself was saved as awaiting_result and the save at
  // the session end is the one that fails.
  rig.store->fail("save_journal", ResourceStoreErrorKind::ProtectedStore);
  auto r = rig.run(rig.core->end_session(kManagedSession));
  // The error is reported to the caller, yet the session is ended all the same. Callers must not
  // read a Store error here as a session that is still open.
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
  ASSERT_TRUE(rig.start_session(s2, kManagedSession2).has_value());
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
  // An error status, a dropped reply and no reply at all have to look the same to the caller:
  // Unavailable, with no session left behind.
  for (const auto& c : cases) {
    CoreRig rig;
    rig.make_and_start();
    rig.manager->mode = c.mode;
    FakeSession s;
    // Spawned rather than run, so that this thread is free to move the clock while the call waits
    // for the manager.
    auto call = rig.runtime.spawn(rig.core->session_started(rig.start_of(s)));
    if (c.mode == FakeManager::Mode::Silent) {
      // The clock may advance only after the sleepers are registered. Advancing earlier would pass
      // before the reply timeout is armed, and the join below would wait for a timeout that does
      // not come.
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
  // The clock is not advanced, so the reply timeout cannot be what ends the call; the shutdown
  // signal has to release it.
  rig.shutdown_tx->send(true);
  auto r = call.join_blocking().value();
  EXPECT_EQ(kind_of(r), MKind::Unavailable);
}

TEST(ManagementCoreSession, WithoutAManagerOnlyAnEmptyHoldListSucceeds) {
  // The rig is built without a manager. Starting the session still works because there is nothing
  // to hold, while the pause below needs a hold and fails.
  CoreRig rig(false);
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  EXPECT_EQ(rig.mutate(pause_of(1, 1)).error().kind(), MKind::Unavailable);
  EXPECT_EQ(phase_of(*rig.store->journal, 1), Phase::awaiting_result);  // journaled, not sent
  EXPECT_TRUE(s.drain_of<MutationRequest>().empty());
  // The request was not registered either, so no deadline in this session will pick the entry up.
  // The journal is what carries it into the next session.
  EXPECT_TRUE(rig.core->session()->pending_mutation_requests.empty());
}

TEST(ManagementCoreSession, AMutationCutOffBeforeItsRequestGetsAReceiptInTheNextSession) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  // The mode changes after the session is up, so the start succeeds and the manager is lost
  // exactly at the pause. The sequence for a pause is to save the journal, hand the hold to the
  // manager, then queue the request; a failure at the second step leaves a saved entry and no
  // request.
  rig.manager->mode = FakeManager::Mode::Drop;  // journaled, then the manager goes away
  EXPECT_EQ(rig.mutate(pause_of(1, 1)).error().kind(), MKind::Unavailable);
  EXPECT_EQ(phase_of(*rig.store->journal, 1), Phase::awaiting_result);
  EXPECT_TRUE(s.drain_of<MutationRequest>().empty());
  // A new coordinator over the same journal asks for its receipt.
  rig.make_and_start();
  // The manager has to answer again before the next session starts, since the start waits for its
  // reply to the hold list.
  rig.manager->mode = FakeManager::Mode::Ok;
  FakeSession s2;
  (void)rig.start_session(s2, kManagedSession2);
  auto receipts = s2.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].operation_id, op(1).canonical());
}

// ------------------------------------------------------------ reasons

TEST(ManagementCoreReasons, SetAndCleared) {
  using Arrange = std::function<void(CoreRig&, FakeSession&)>;
  // Common starting point for the cases that need a working session with a completed snapshot.
  const auto online = [](CoreRig& rig, FakeSession& s) { rig.online_with(s, {management_item(1)}); };
  // Each row brings about one reason and names what removes it. Rows that share a reason reach it
  // by different routes, such as offline from a refresh without a session and offline from a
  // session end.
  const struct {
    const char* reason;
    Arrange arrange;
    bool cleared_by_snapshot;  // else by the next session start
  } cases[] = {
      {"offline", [](CoreRig& rig, FakeSession&) { rig.run_void(rig.core->refresh()); }, false},
      {"offline",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         (void)rig.run(rig.core->end_session(kManagedSession));
       },
       false},
      {"management_capability_unavailable",
       [](CoreRig& rig, FakeSession& s) { ASSERT_TRUE(rig.start_session(s, kManagedSession, false).has_value()); }, false},
      {"management_capability_unavailable",
       [](CoreRig& rig, FakeSession& s) {
         // A refresh without the capability must leave this reason in place and not replace it
         // with another one.
         ASSERT_TRUE(rig.start_session(s, kManagedSession, false).has_value());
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
         // The queue is closed under a session that the coordinator still believes is open, so the
         // refresh finds out when it tries to send.
         s.close();
         rig.run_void(rig.core->refresh());
       },
       false},
      {"control_plane_unavailable",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         rig.core->control_plane_unavailable(kManagedSession);
       },
       true},
      {"management_snapshot_timeout",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         // Asks for a snapshot that is left unanswered; advancing by the full timeout then reaches
         // its deadline exactly, which already counts as expired.
         rig.run_void(rig.core->refresh());
         rig.clock.advance(kManagementRequestTimeout);
         rig.tick();
       },
       true},
      {"management_store_unavailable",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
         // The create expires in the tick below, and moving it to awaiting_receipt needs a save.
         // That save fails, and the reason reports the store rather than the pending receipt.
         rig.store->fail("save_journal", ResourceStoreErrorKind::ProtectedStore);
         rig.clock.advance(kManagementRequestTimeout);
         rig.tick();
       },
       true},
      {"management_receipt_pending",
       [&](CoreRig& rig, FakeSession& s) {
         online(rig, s);
         // Two requests share one deadline here, the create and the snapshot. The pending receipt
         // has to win over the snapshot timeout as the reason shown.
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
         // The code carried by the request error becomes the reason as it stands, without
         // translation.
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
      // An earlier request that has already expired can still sit in the queue, as in the snapshot
      // timeout case. The newest one is at the back and is the one that can still be answered.
      auto requests = s.drain_of<SnapshotRequest>();
      ASSERT_FALSE(requests.empty());
      ASSERT_TRUE(rig.forward(page_message(requests.back().request_id, {management_item(1)})).has_value());
    } else {
      FakeSession s2;
      ASSERT_TRUE(rig.start_session(s2, kManagedSession2).has_value());
    }
    // The way out named by the row must remove the reason altogether, not leave another in its
    // place.
    EXPECT_EQ(rig.view().reason, std::nullopt);
  }
}


// ------------------------------------------------------------ snapshots

std::vector<Item> items_from(std::uint16_t first, std::uint16_t count) {
  // Builds items numbered first up to but not including first + count, so items_from(1000, 25)
  // ends at 1024. Calls with ranges that do not overlap give distinct resource ids, which the
  // coordinator requires within one snapshot.
  std::vector<Item> out;
  for (std::uint16_t n = first; n < first + count; ++n) out.push_back(management_item(n));
  return out;
}

TEST(ManagementCoreSnapshot, ThirtyTwoPagesOfThirtyTwoItems) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  // Ten copies of one receiver, used at the end to show that all of them reach the same page
  // object instead of separate copies of 1024 items.
  auto readers = std::vector<async::WatchReceiver<ManagementProjection>>(10, *rig.projection);
  for (std::uint16_t p = 0; p < 32; ++p) {
    auto requests = s.drain_of<SnapshotRequest>();
    ASSERT_EQ(requests.size(), 1u) << p;
    EXPECT_EQ(requests[0].limit, 32);
    // The first request opens the snapshot and has neither cursor nor token. The later ones carry
    // both, which ties them to the same snapshot on the server.
    EXPECT_EQ(requests[0].cursor.has_value(), p > 0);
    EXPECT_EQ(requests[0].snapshot_token.has_value(), p > 0);
    std::optional<std::string> next;
    // Page 31 gets no cursor, and that absence completes the snapshot. It holds items 992 to 1023,
    // which makes 32 times 32, or 1024 in total.
    if (p < 31) next = "cursor-" + std::to_string(p);
    ASSERT_TRUE(rig.forward(page_message(requests[0].request_id, items_from(p * 32, 32), next)).has_value()) << p;
  }
  // One write for 32 pages: pages are gathered in memory, and the cache and the generation change
  // once, at completion.
  EXPECT_EQ(rig.store->cache_writes, 1u);
  EXPECT_EQ(rig.store->cache->snapshot.items.size(), 1024u);
  EXPECT_EQ(rig.store->cache->projection_generation, 1u);
  const auto view = rig.view();
  EXPECT_EQ(view.projection_generation, 1u);
  EXPECT_EQ(view.confirmed_at_unix_seconds, 1'700'000'000u);
  ASSERT_NE(view.page, nullptr);
  EXPECT_EQ(view.page->items.size(), 1024u);
  // The published page is the merged whole, so the cursors used for paging must not leak into it.
  EXPECT_FALSE(view.page->next_cursor.has_value());
  for (auto& r : readers) EXPECT_EQ(r.borrow().page.get(), view.page.get());
}

TEST(ManagementCoreSnapshot, PagesThatAreRefused) {
  using Step = std::function<TunnelMessage(const std::string& request_id)>;
  // Both pages of a row use one request id, since the id stays valid across the pages of a
  // snapshot. The first is accepted and leaves the snapshot open, so the refusal has to come from
  // comparing the second with what was gathered.
  const struct {
    const char* name;
    Step first;   // accepted, with a cursor
    Step second;  // refused
  } cases[] = {
      {"more than 1024 items",
       [](const std::string& r) {
         auto m = page_message(r, items_from(0, 32), "c");
         auto& page = *std::get<TunnelMessage::ResourceManagementSnapshotPage>(m.value).page;
         // The items are put into the page directly to come close to the limit in one step. With
         // 1000 gathered, the 25 of the second page make 1025, one more than is allowed.
         page.items = items_from(0, 1000);
         return m;
       },
       [](const std::string& r) { return page_message(r, items_from(1000, 25)); }},
      {"another token", [](const std::string& r) { return page_message(r, items_from(0, 2), "c"); },
       [](const std::string& r) {
         return page_message(r, items_from(2, 2), std::nullopt, standard_identity(), std::string(64, 'b'));
       }},
      {"a resource id seen before", [](const std::string& r) { return page_message(r, items_from(0, 2), "c"); },
       [](const std::string& r) { return page_message(r, items_from(1, 2)); }},
      {"another agent's subject", [](const std::string& r) { return page_message(r, items_from(0, 2), "c"); },
       [](const std::string& r) {
         auto who = standard_identity();
         // The agent id alone is changed; a partial match of the identity is not enough for a page
         // to join the snapshot.
         who.agent_id = id(0xa9);
         return page_message(r, items_from(2, 2), std::nullopt, who);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    rig.make_and_start();
    FakeSession s;
    ASSERT_TRUE(rig.start_session(s).has_value());
    const auto request_id = s.drain_of<SnapshotRequest>().at(0).request_id;
    ASSERT_TRUE(rig.forward(c.first(request_id)).has_value());
    // Removes the follow-up request for the second page.
    s.drain();
    rig.clock.advance(10s);
    EXPECT_EQ(kind_of(rig.forward(c.second(request_id))), MKind::InvalidResponse);
    EXPECT_EQ(rig.store->cache_writes, 0u);
    EXPECT_EQ(rig.view().page, nullptr);
    // The refused page also moved the deadline: 15 s after it, not after the first.
    rig.clock.advance(10s);
    // The clock stands at 20 s. A deadline counted from the first page would have passed at 15 s;
    // counted from the refused page at 10 s, it is due at 25 s.
    rig.tick();
    EXPECT_EQ(rig.view().reason, std::nullopt);
    rig.clock.advance(5s);
    rig.tick();
    EXPECT_EQ(rig.view().reason, "management_snapshot_timeout");
    // The timeout ended the snapshot, so even a well-formed page for the old request id finds
    // nothing to answer.
    EXPECT_EQ(kind_of(rig.forward(page_message(request_id, items_from(50, 1)))), MKind::InvalidResponse);
  }
}

TEST(ManagementCoreSnapshot, ExactlyOneThousandAndTwentyFourItemsAreAccepted) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  const auto request_id = s.drain_of<SnapshotRequest>().at(0).request_id;
  auto m = page_message(request_id, {}, "c");
  std::get<TunnelMessage::ResourceManagementSnapshotPage>(m.value).page->items = items_from(0, 1000);
  ASSERT_TRUE(rig.forward(std::move(m)).has_value());
  // 1000 and 24 make 1024, which is the limit itself and still allowed. Together with the refused
  // 1025 this fixes the boundary on both sides.
  ASSERT_TRUE(rig.forward(page_message(request_id, items_from(1000, 24))).has_value());
  EXPECT_EQ(rig.view().page->items.size(), 1024u);
}

TEST(ManagementCoreSnapshot, RequestIdsMustBeCanonical) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  const auto request_id = s.drain_of<SnapshotRequest>().at(0).request_id;
  auto upper = request_id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string simple;
  for (char ch : request_id) {
    if (ch != '-') simple += ch;
  }
  // The first four texts spell the pending id in other notations, and a lenient UUID parser would
  // take them as equal. The last two are canonical in form but were not handed out: the nil id and
  // an id from another series.
  for (const std::string& text : {upper, "{" + request_id + "}", "urn:uuid:" + request_id, simple,
                                  std::string("00000000-0000-0000-0000-000000000000"), nth(0x51, 9).canonical()}) {
    EXPECT_EQ(kind_of(rig.forward(page_message(text, items_from(0, 1)))), MKind::InvalidResponse) << text;
    EXPECT_EQ(kind_of(rig.forward(request_error(text, "x"))), MKind::InvalidResponse) << text;
  }
  // The refusals above left the pending snapshot untouched, so the right id still completes it.
  EXPECT_TRUE(rig.forward(page_message(request_id, items_from(0, 1))).has_value());
}

TEST(ManagementCoreSnapshot, TwoRefreshesInFlightGiveOneMoreSnapshot) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  // The snapshot requested by the session start is unanswered, so neither refresh may send
  // anything. They are remembered as one wish for a newer snapshot, not counted.
  rig.run_void(rig.core->refresh());
  rig.run_void(rig.core->refresh());
  auto requests = s.drain_of<SnapshotRequest>();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(rig.forward(page_message(requests[0].request_id, items_from(0, 1))).has_value());
  // Completing the first snapshot releases the remembered refresh. The second completion releases
  // nothing, which gives two snapshots and generation 2 for three triggers.
  requests = s.drain_of<SnapshotRequest>();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(rig.forward(page_message(requests[0].request_id, items_from(0, 1))).has_value());
  EXPECT_TRUE(s.drain().empty());
  EXPECT_EQ(rig.view().projection_generation, 2u);
}

TEST(ManagementCoreSnapshot, ARequestErrorKeepsThePublishedSnapshot) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, items_from(0, 3));
  const auto before = rig.view();
  rig.run_void(rig.core->refresh());
  const auto request_id = s.drain_of<SnapshotRequest>().at(0).request_id;
  ASSERT_TRUE(rig.forward(request_error(request_id, "snapshot_unavailable")).has_value());
  const auto after = rig.view();
  EXPECT_EQ(after.reason, "snapshot_unavailable");
  // Compares the page pointers: the very same object stays published, not an equal copy.
  EXPECT_EQ(after.page, before.page);
  EXPECT_EQ(after.projection_generation, before.projection_generation);
  EXPECT_EQ(after.confirmed_at_unix_seconds, before.confirmed_at_unix_seconds);
  // The error closed the request, so a page arriving afterwards for the same id is refused.
  EXPECT_EQ(kind_of(rig.forward(page_message(request_id, items_from(0, 1)))), MKind::InvalidResponse);
}

TEST(ManagementCoreSnapshot, TheLargestGenerationAndAClockBefore1970EndTheCompletion) {
  // Completion needs a next generation and a confirmation time. From the largest 64-bit generation
  // an increment would wrap to 0, and a time before 1970 has no unsigned count of seconds.
  for (bool clock_fault : {false, true}) {
    CoreRig rig;
    rig.make_and_start();
    auto page = *std::get<TunnelMessage::ResourceManagementSnapshotPage>(page_message("x", items_from(0, 1)).value).page;
    rig.store->cache = ResourceManagementCacheEnvelope::make(
                           standard_identity(), clock_fault ? 5 : std::numeric_limits<std::uint64_t>::max(), 7, page)
                           .value();
    // Set before the session starts. The cached generation is an ordinary 5 in this round, so the
    // clock is the sole cause of the refusal.
    if (clock_fault) rig.clock.set_system_time(async::SystemTime(-std::chrono::seconds(10)));
    FakeSession s;
    ASSERT_TRUE(rig.start_session(s).has_value());
    const auto request_id = s.drain_of<SnapshotRequest>().at(0).request_id;
    EXPECT_EQ(kind_of(rig.forward(page_message(request_id, items_from(0, 2)))), MKind::InvalidResponse);
    EXPECT_EQ(rig.view().page->items.size(), 1u);  // the cached one stays
    EXPECT_EQ(rig.store->cache_writes, 0u);
    // The failed completion also ended the snapshot, so the same page sent again no longer matches
    // an open request.
    EXPECT_EQ(kind_of(rig.forward(page_message(request_id, items_from(0, 2)))), MKind::InvalidResponse);  // idle now
    if (clock_fault) {
      // A mutation is refused with the same kind as the completion when the clock reads before
      // 1970.
      EXPECT_EQ(rig.mutate(create_of(1)).error().kind(), MKind::InvalidResponse);
    }
  }
}

TEST(ManagementCoreSnapshot, ACacheThatCannotBeSavedIsPublishedAnyway) {
  const struct {
    const char* name;
    std::function<void(CoreRig&)> arrange;
    std::vector<Item> items;
    std::string category;
  } cases[] = {
      {"store fault", [](CoreRig& rig) { rig.store->fail("save_cache", ResourceStoreErrorKind::ProtectedStore); },
       items_from(0, 2), "store"},
      {"too large", [](CoreRig&) {},
       [] {
         auto items = items_from(0, 2);
         // A name of three million characters makes the cache too large. No store fault is armed
         // in this row, so the size alone has to lead to the too_large category.
         items[0].display_name.assign(3'000'000, 'n');
         return items;
       }(),
       "too_large"},
      {"invalid", [](CoreRig& rig) { rig.store->fail("save_cache", ResourceStoreErrorKind::InvalidEnvelope); },
       items_from(0, 2), "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    rig.make_and_start();
    auto old_page =
        *std::get<TunnelMessage::ResourceManagementSnapshotPage>(page_message("x", items_from(0, 1)).value).page;
    rig.store->cache = ResourceManagementCacheEnvelope::make(standard_identity(), 4, 7, old_page).value();
    // Kept for the comparison below: a failed save must leave the previous cache in place, neither
    // cleared nor half replaced.
    const auto old_file = rig.store->cache;
    FakeSession s;
    ASSERT_TRUE(rig.start_session(s).has_value());
    const auto request_id = s.drain_of<SnapshotRequest>().at(0).request_id;
    // The fault is armed after the session has loaded the old cache, so it affects the save at
    // completion.
    c.arrange(rig);
    EXPECT_TRUE(rig.forward(page_message(request_id, c.items)).has_value());
    EXPECT_EQ(rig.log_lines().back(), std::string(kCacheSaveFailedPrefix) + c.category);
    EXPECT_EQ(rig.store->cache, old_file);
    // One above the cached 4, although the file still says 4. Readers get the fresh data, and the
    // loss is confined to the next restart.
    EXPECT_EQ(rig.view().projection_generation, 5u);
    EXPECT_EQ(rig.view().page->items.size(), 2u);
    // The next session does not show a lower generation than the one seen.
    FakeSession s2;
    ASSERT_TRUE(rig.start_session(s2, kManagedSession2).has_value());
    // The stored cache would give 4 again. The coordinator remembers the highest generation it has
    // published and continues from there, so readers do not see the number go backwards.
    EXPECT_EQ(rig.view().projection_generation, 5u);
    const auto next_request = s2.drain_of<SnapshotRequest>().at(0).request_id;
    ASSERT_TRUE(rig.forward(page_message(next_request, items_from(0, 1)), kManagedSession2).has_value());
    EXPECT_EQ(rig.view().projection_generation, 6u);
  }
}

TEST(ManagementCoreSnapshot, ASessionEndKeepsPageGenerationAndCapability) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, items_from(0, 2));
  auto reader = *rig.projection;
  (void)reader.borrow_and_update();
  // An empty session id ends whichever session is current. The reader was marked as up to date
  // just before, so the change it sees comes from the session end.
  ASSERT_TRUE(rig.run(rig.core->end_session(std::nullopt)).has_value());
  EXPECT_TRUE(reader.has_changed());
  const auto view = rig.view();
  EXPECT_FALSE(view.online);
  EXPECT_TRUE(view.capable);
  EXPECT_EQ(view.reason, "offline");
  EXPECT_EQ(view.projection_generation, 1u);
  ASSERT_NE(view.page, nullptr);
  EXPECT_EQ(view.subject, standard_identity());
}

// ------------------------------------------------------------ mutations

TEST(ManagementCoreMutation, RefusalsLeaveEverythingAsItWas) {
  // Each row must fail with its own kind and leave no trace. The checks below compare journal,
  // pending operations, queue and registrations with their state just before the attempt.
  const struct {
    const char* name;
    std::function<void(CoreRig&, FakeSession&)> arrange;  // after a session with a snapshot of resource 1
    Mutation mutation;
    MKind code;
  } cases[] = {
      {"an operation id already journaled", [](CoreRig& rig, FakeSession&) { (void)rig.mutate(create_of(7)); },
       create_of(7), MKind::InvalidRequest},
      {"a pause of another generation", {}, pause_of(8, 1, 4), MKind::InvalidRequest},
      {"a pause of an unknown resource", {}, pause_of(8, 9), MKind::InvalidRequest},
      {"a pause the server does not allow",
       [](CoreRig& rig, FakeSession& s) {
         rig.run_void(rig.core->refresh());
         const auto r = s.drain_of<SnapshotRequest>().at(0).request_id;
         // A second snapshot replaces the first: same resource and generation, but with pausing
         // switched off.
         ASSERT_TRUE(rig.forward(page_message(r, {management_item(1, 3, false)})).has_value());
       },
       pause_of(8, 1), MKind::InvalidRequest},
      {"an upper-case operation id", {},
       create_with_id("4040404A-4040-4040-4040-404040400008"), MKind::InvalidRequest},
      {"a braced operation id", {}, create_with_id("{" + op(8).canonical() + "}"), MKind::InvalidRequest},
      {"the nil operation id", {}, create_with_id("00000000-0000-0000-0000-000000000000"), MKind::InvalidRequest},
      {"a control character in the description", {}, create_of(8, std::string("a\x01z")), MKind::InvalidRequest},
      {"a control character in the display name",
       {},
       [] {
         auto m = create_of(8);
         std::get<Mutation::Create>(m.value).display_name = " \t ";
         return m;
       }(),
       MKind::InvalidRequest},
      {"a journal that cannot be saved",
       [](CoreRig& rig, FakeSession&) { rig.store->fail("save_journal", ResourceStoreErrorKind::ProtectedStore); },
       create_of(8), MKind::Store},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRig rig;
    rig.make_and_start();
    FakeSession s;
    rig.online_with(s, {management_item(1)});
    if (c.arrange) c.arrange(rig, s);
    // Discards what the arrangement sent, so an empty queue after the attempt shows that the
    // refused mutation sent nothing.
    s.drain();
    const auto journal = rig.core->journal();
    const auto view = rig.view();
    // Not zero in every row: the duplicate-id row leaves its first create registered, so the count
    // is compared rather than expected to be empty.
    const auto registered = rig.core->session()->pending_mutation_requests.size();
    auto r = rig.mutate(c.mutation);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.code);
    EXPECT_EQ(rig.core->journal(), journal);
    EXPECT_EQ(rig.view().pending_operations, view.pending_operations);
    EXPECT_TRUE(s.drain().empty());
    EXPECT_EQ(rig.core->session()->pending_mutation_requests.size(), registered);
  }
}

TEST(ManagementCoreMutation, CapabilitiesAndTheFirstSnapshot) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  // Management itself is available, but the two flags after it are off. They cover creates with a
  // description and pauses, and the three calls below tell them apart.
  ASSERT_TRUE(rig.run(rig.core->session_started(rig.start_of(s, kManagedSession, true, false, false))).has_value());
  EXPECT_EQ(rig.mutate(create_of(1, "text")).error().kind(), MKind::Unsupported);
  // Operation 1 can be used again because the Unsupported refusal came before it was journaled. A
  // create also needs no snapshot, since it does not refer to an existing resource.
  EXPECT_TRUE(rig.mutate(create_of(1)).has_value());
  EXPECT_EQ(rig.mutate(pause_of(2, 1)).error().kind(), MKind::Unsupported);

  FakeSession s2;
  ASSERT_TRUE(rig.start_session(s2, kManagedSession2).has_value());
  // The cached page may show the resource; until this session's snapshot completes a pause is refused.
  EXPECT_EQ(rig.mutate(pause_of(2, 1)).error().kind(), MKind::Offline);
  const auto r = s2.drain_of<SnapshotRequest>().at(0).request_id;
  // The session id has to be given here, as forward otherwise speaks for the first session and the
  // page would be refused as stale.
  ASSERT_TRUE(rig.forward(page_message(r, {management_item(1)}), kManagedSession2).has_value());
  EXPECT_TRUE(rig.mutate(pause_of(2, 1)).has_value());
  EXPECT_TRUE(rig.mutate(delete_of(3, 1)).has_value());
}

TEST(ManagementCoreMutation, JournaledBeforeItIsQueuedAndFollowedToItsResult) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  auto r = rig.mutate(create_of(1));
  ASSERT_EQ(r.value(), op(1));
  EXPECT_EQ(phase_of(*rig.store->journal, 1), Phase::awaiting_result);
  EXPECT_EQ(rig.view().pending_operations,
            (std::vector<PendingOperation>{{op(1), Phase::awaiting_result, std::nullopt}}));
  auto sent = s.drain_of<MutationRequest>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mutation, create_of(1));
  // A result for another operation loses the registration but changes nothing.
  EXPECT_EQ(kind_of(rig.forward(mutation_result(sent[0].request_id, op(2).canonical()))), MKind::InvalidResponse);
  EXPECT_EQ(phase_of(rig.core->journal(), 1), Phase::awaiting_result);
  // This would have been the right answer, but the mismatched one used up the registration. The
  // entry keeps waiting and can still be settled by a receipt later.
  EXPECT_EQ(kind_of(rig.forward(mutation_result(sent[0].request_id, op(1).canonical()))), MKind::InvalidResponse);

  ASSERT_TRUE(rig.mutate(create_of(2)).has_value());
  sent = s.drain_of<MutationRequest>();
  // A rejection is a valid answer, so forward succeeds. The entry becomes rejected, and the
  // server's code is kept with it.
  ASSERT_TRUE(rig.forward(mutation_result(sent[0].request_id, op(2).canonical(), false, "name_taken")).has_value());
  EXPECT_EQ(rig.core->journal().find(op(2))->result_code, "name_taken");
  EXPECT_EQ(phase_of(*rig.store->journal, 2), Phase::rejected);
  EXPECT_EQ(s.drain_of<SnapshotRequest>().size(), 1u);  // a changed journal asks for a snapshot
}

TEST(ManagementCoreMutation, AResultAfterItsDeadlineIsSettledByAReceipt) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  const auto request_id = s.drain_of<MutationRequest>().at(0).request_id;
  rig.clock.advance(kManagementRequestTimeout);  // exactly at the deadline: expired
  rig.tick();
  EXPECT_EQ(phase_of(*rig.store->journal, 1), Phase::awaiting_receipt);
  EXPECT_EQ(rig.view().reason, "management_receipt_pending");
  auto receipts = s.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 1u);
  // Expiry removed the registration, so the late result is refused and the receipt alone decides
  // the outcome. Accepting both would let two answers settle one entry.
  EXPECT_EQ(kind_of(rig.forward(mutation_result(request_id, op(1).canonical()))), MKind::InvalidResponse);
  EXPECT_EQ(phase_of(rig.core->journal(), 1), Phase::awaiting_receipt);
  // Unanswered, the receipt request is asked again with a new id every 15 s.
  rig.clock.advance(kManagementRequestTimeout);
  rig.tick();
  auto again = s.drain_of<ReceiptRequest>();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].request_id, receipts[0].request_id);
  // The answer goes to the second receipt request, as the first one has expired.
  ASSERT_TRUE(rig.forward(receipt_result(again[0].request_id, op(1).canonical(), ReceiptOutcome::applied)).has_value());
  EXPECT_EQ(phase_of(rig.core->journal(), 1), Phase::applied);
}

TEST(ManagementCoreMutation, NotFoundNeedsTheUserAndIsNotAskedAgain) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  ASSERT_TRUE(rig.run(rig.core->end_session(kManagedSession)).has_value());
  FakeSession s2;
  ASSERT_TRUE(rig.start_session(s2, kManagedSession2).has_value());
  auto receipts = s2.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 1u);
  ASSERT_TRUE(
      rig.forward(receipt_result(receipts[0].request_id, op(1).canonical(), ReceiptOutcome::not_found), kManagedSession2).has_value());
  // A not_found receipt does not say whether repeating the operation is right, so the entry leaves
  // the automatic cycle rather than being sent again.
  EXPECT_EQ(phase_of(rig.core->journal(), 1), Phase::requires_confirmation);
  // Two request deadlines long, enough for a repeated receipt request to appear if the phase still
  // allowed one.
  rig.clock.advance(30s);
  rig.tick();
  EXPECT_TRUE(s2.drain_of<ReceiptRequest>().empty());
  FakeSession s3;
  // A new session asks for the receipts of entries in awaiting_receipt; requires_confirmation is
  // not among them, even after a reconnect.
  ASSERT_TRUE(rig.start_session(s3, kManagedSession).has_value());
  EXPECT_TRUE(s3.drain_of<ReceiptRequest>().empty());
}

TEST(ManagementCoreMutation, AResultForAnotherIdentitysEntry) {
  CoreRig rig;
  rig.store->journal = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  // The endpoint matches but the identity does not, so the journal is accepted as a whole while
  // this entry belongs to somebody else.
  rig.store->journal->entries.push_back(
      journal_entry(1, create_of(1), Phase::awaiting_receipt, 100, dralvex_identity()));
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  EXPECT_TRUE(s.drain_of<ReceiptRequest>().empty());  // not this session's to ask
  EXPECT_TRUE(rig.view().pending_operations.empty());
  // No request with this id was made. The operation id does exist in the journal, but that alone
  // must not let a receipt settle an entry.
  EXPECT_EQ(kind_of(rig.forward(receipt_result(nth(0xab, 0).canonical(), op(1).canonical(), ReceiptOutcome::applied))),
            MKind::InvalidResponse);
}

TEST(ManagementCoreMutation, AFullJournalWhoseOldestTerminalIsAnUnsettledDelete) {
  CoreRig rig;
  rig.store->journal = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  // With the 255 entries added below the journal reaches its limit of 256. This oldest entry is
  // finished, yet its delete has not been confirmed by a snapshot, and dropping it would lose the
  // hold on the resource.
  rig.store->journal->entries.push_back(journal_entry(0, delete_of(0, 1), Phase::applied, 10));
  for (std::uint16_t n = 1; n < 256; ++n) {
    rig.store->journal->entries.push_back(journal_entry(n, create_of(n), Phase::awaiting_receipt, 100 + n));
  }
  rig.make_and_start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  const auto before = rig.core->journal();
  // No entry may be evicted: one is an unsettled delete and the rest are unfinished. The new
  // create is refused before it is journaled or sent.
  EXPECT_EQ(rig.mutate(create_of(999)).error().kind(), MKind::Store);
  EXPECT_EQ(rig.core->journal(), before);
  EXPECT_TRUE(s.drain_of<MutationRequest>().empty());
}

TEST(ManagementCoreMutation, EvictionTiersAtTheCoordinator) {
  // 256 unfinished entries of another identity make room; 256 of this one do not.
  for (bool other : {true, false}) {
    CoreRig rig;
    rig.store->journal = ResourceManagementJournalEnvelope::make(kEndpoint).value();
    for (std::uint16_t n = 0; n < 256; ++n) {
      // The rising number sets the age of the entries, from 100 for operation 0 to 355 for
      // operation 255. Operation 0 is therefore the oldest and the one expected to make room.
      rig.store->journal->entries.push_back(journal_entry(n, create_of(n), Phase::awaiting_receipt, 100 + n,
                                                          other ? dralvex_identity() : standard_identity()));
    }
    rig.make_and_start();
    FakeSession s;
    ASSERT_TRUE(rig.start_session(s).has_value());
    const auto before = *rig.store->journal;
    auto r = rig.mutate(create_of(999));
    EXPECT_EQ(r.has_value(), other);
    if (other) {
      EXPECT_EQ(rig.core->journal().find(op(0)), nullptr);
      EXPECT_NE(rig.core->journal().find(op(999)), nullptr);
    } else {
      EXPECT_EQ(r.error().kind(), MKind::Store);
      // The refusal must not have removed an entry on the way; a partly evicted journal would lose
      // operations without gaining the new one.
      EXPECT_EQ(rig.core->journal(), before);
    }
  }
}

TEST(ManagementCoreMutation, APausedResourceIsHeldUntilASnapshotStartedAfterItsResultCompletes) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  ASSERT_TRUE(rig.mutate(pause_of(1, 1)).has_value());
  const ManagementHold hold{op(1), *base::parse_uuid(resource_of(1)), 3};
  // The hold names the operation, the resource and the generation paused, and it has reached the
  // manager by the time mutate returns.
  EXPECT_EQ(rig.manager->last(), std::vector<ManagementHold>{hold});
  const auto sent = s.drain_of<MutationRequest>().at(0).request_id;
  // A snapshot started before the result does not lift the hold ...
  rig.run_void(rig.core->refresh());
  const auto early = s.drain_of<SnapshotRequest>().at(0).request_id;
  ASSERT_TRUE(rig.forward(mutation_result(sent, op(1).canonical())).has_value());
  ASSERT_TRUE(rig.forward(page_message(early, {management_item(1)})).has_value());
  EXPECT_EQ(rig.manager->last(), std::vector<ManagementHold>{hold});
  // ... the one started after it does.
  const auto late = s.drain_of<SnapshotRequest>().at(0).request_id;
  ASSERT_TRUE(rig.forward(page_message(late, {management_item(1, 4)})).has_value());
  // The manager receives the complete list of holds, so an empty list is what releases the
  // resource.
  EXPECT_TRUE(rig.manager->last().empty());
  // A refused hold update keeps the settled set and the old snapshot.
  ASSERT_TRUE(rig.mutate(delete_of(2, 1, 4)).has_value());
  const auto second = s.drain_of<MutationRequest>().at(0).request_id;
  ASSERT_TRUE(rig.forward(mutation_result(second, op(2).canonical())).has_value());
  const auto next = s.drain_of<SnapshotRequest>().at(0).request_id;
  // The manager still accepted the hold for the delete; it begins to refuse just before the
  // snapshot that would release it.
  rig.manager->mode = FakeManager::Mode::Status;
  EXPECT_EQ(kind_of(rig.forward(page_message(next, {management_item(1, 5)}))), MKind::Unavailable);
  // The manager is asked before anything is published. Because it refused, generation 5 is not
  // shown and the delete is not counted as settled, so the published page and the holds stay in
  // step.
  EXPECT_EQ(rig.view().page->items.at(0).generation, 4u);
  EXPECT_FALSE(rig.core->session()->settled_restriction_operations.contains(op(2)));
}

// ------------------------------------------------------------ receipts and back-pressure

TEST(ManagementCoreReceipts, ThirtyTwoAtATime) {
  // All 256 entries are loaded as awaiting_result, as after a stop with every answer outstanding.
  // The session start moves them to awaiting_receipt, but one pass asks for 32 at most.
  CoreRig rig;
  rig.store->journal = ResourceManagementJournalEnvelope::make(kEndpoint).value();
  for (std::uint16_t n = 0; n < 256; ++n) {
    rig.store->journal->entries.push_back(journal_entry(n, create_of(n), Phase::awaiting_result, 100 + n));
  }
  rig.make_and_start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  auto receipts = s.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 32u);
  EXPECT_EQ(receipts.front().operation_id, op(0).canonical());
  EXPECT_EQ(receipts.back().operation_id, op(31).canonical());
  EXPECT_EQ(phase_of(*rig.store->journal, 255), Phase::awaiting_receipt);
  // No time has passed, so the limit is per pass and not per second. This pass continues with
  // operations 32 to 63 instead of repeating the first ones.
  rig.tick();
  receipts = s.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 32u);
  EXPECT_EQ(receipts.front().operation_id, op(32).canonical());
  // Between passes a desktop request is answered at once.
  EXPECT_EQ(rig.mutate(create_of(999)).error().kind(), MKind::Store);  // the journal is full of unfinished ones
  // Two passes covered 64 entries, and six more of 32 cover the other 192, which makes 256.
  for (int pass = 0; pass < 6; ++pass) {
    rig.clock.advance(1s);
    rig.tick();
    EXPECT_EQ(s.drain_of<ReceiptRequest>().size(), 32u) << pass;
  }
  rig.clock.advance(1s);
  rig.tick();
  // Seven seconds have gone by in total, less than the 15 s deadline, so none of the earlier
  // requests is due again and the queue stays empty.
  EXPECT_TRUE(s.drain_of<ReceiptRequest>().empty());
}

TEST(ManagementCoreReceipts, AnUndrainedSessionQueueNeverBlocks) {
  CoreRig rig;
  rig.make_and_start();
  // Room for two messages. The snapshot request is drained before the creates, so the first two of
  // them fill the queue and the third finds it full.
  FakeSession s(2);
  ASSERT_TRUE(rig.start_session(s).has_value());  // the snapshot request takes one place
  const auto r = s.drain_of<SnapshotRequest>().at(0).request_id;
  ASSERT_TRUE(rig.forward(page_message(r, {management_item(1)})).has_value());
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  ASSERT_TRUE(rig.mutate(create_of(2)).has_value());
  // Full: refused to the desktop, but journaled and registered, so its
  // deadline turns it into a receipt.
  EXPECT_EQ(rig.mutate(create_of(3)).error().kind(), MKind::Unavailable);
  EXPECT_EQ(phase_of(*rig.store->journal, 3), Phase::awaiting_result);
  EXPECT_EQ(rig.core->session()->pending_mutation_requests.size(), 3u);
  rig.run_void(rig.core->refresh());  // full: stays in flight, no reason
  EXPECT_EQ(rig.view().reason, std::nullopt);
  rig.clock.advance(kManagementRequestTimeout);
  rig.tick();
  EXPECT_EQ(phase_of(*rig.store->journal, 3), Phase::awaiting_receipt);
  // The queue still holds the two messages it had room for. The receipt requests of this pass
  // found no place and were not waited for, so the tick returned.
  EXPECT_EQ(s.drain().size(), 2u);
}

TEST(ManagementCoreReceipts, ShutdownWithAnUnansweredMutation) {
  CoreRig rig;
  rig.make_and_start();
  FakeSession s;
  rig.online_with(s, {management_item(1)});
  ASSERT_TRUE(rig.mutate(create_of(1)).has_value());
  // Ends the session without naming it, with the create unanswered. The conversion to
  // awaiting_receipt must reach the store here, because the next coordinator knows nothing else.
  ASSERT_TRUE(rig.run(rig.core->end_session(std::nullopt)).has_value());
  EXPECT_EQ(phase_of(*rig.store->journal, 1), Phase::awaiting_receipt);
  // A new coordinator over the same files asks exactly once.
  auto journal = rig.store->journal;
  rig.make_and_start();
  FakeSession s2;
  ASSERT_TRUE(rig.start_session(s2).has_value());
  auto receipts = s2.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].operation_id, op(1).canonical());
}

TEST(ManagementCoreReceipts, ATickWhenOfflineDoesNothing) {
  CoreRig rig;
  rig.make_and_start();
  // Well past the request deadline, so an expiry would show. Without a session there is nothing to
  // expire, and the log still holds the one read from the start.
  rig.clock.advance(60s);
  rig.tick();
  EXPECT_EQ(rig.view().reason, std::nullopt);
  EXPECT_EQ(rig.store->log(), (std::vector<std::string>{"load_journal"}));
}

}  // namespace
}  // namespace vpntolvek::resources
