/*
 * Exercises the manager's synchronisation of the desired state from the session side. A rig runs
 * the manager on a manual clock, and a fake session answers page requests by cursor and logs what
 * the manager sends, with clock times. The tests load pages, bind, wait for a count or a log line,
 * and then check acknowledgements, the stored document and whether streams open. Waiting comes
 * before each look or clock step because the manager works concurrently: time moved before a timer
 * is asleep would not count towards it.
 */
#include "resources/desired_state_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "manager_harness.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;

// GoogleTest builds a new fixture for each test, so line counts, request counts and clock readings
// never carry over from one test to the next.
class DesiredStateSyncTest : public ::testing::Test {
 protected:
  ManagerRig rig;
};

// Keeps the order of the log and takes accepted and deferred acknowledgements alike, so a caller
// can skip the acknowledgements of an earlier pass by position.
std::vector<std::string> acked_deployments(const std::vector<Sent>& log) {
  std::vector<std::string> out;
  for (const auto& s : log) {
    if (s.ack()) out.push_back(s.ack()->deployment_id);
  }
  return out;
}

// 256 items is the largest pass shown to apply; the next test adds one more and is refused. At 32
// items a page this makes 256 / 32 = 8 requests.
TEST_F(DesiredStateSyncTest, A256ItemPassOverEightPagesIsStoredRoutedAndAcknowledged) {
  rig.start();
  auto s = rig.session();
  auto items = items_upto(256);
  std::reverse(items.begin(), items.end());  // the stored document is sorted regardless
  s->pages = pages_of(items);
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  // The acknowledgements come after the last page, so once all 256 are logged the request count is
  // final for this pass.
  ASSERT_TRUE(s->wait_for_count(is_ack, 256));
  EXPECT_EQ(s->count(is_accepted_ack), 256u);
  EXPECT_EQ(s->count(is_request), 8u);
  const auto log = s->log();
  // The first request carries neither cursor nor token. The token comes with the first page and is
  // repeated with the cursor from then on, which ties the later pages to the same snapshot; "c32"
  // asks for what follows the first 32 items.
  EXPECT_EQ(log[0].request()->cursor, std::nullopt);
  EXPECT_EQ(log[0].request()->desired_state_token, std::nullopt);
  EXPECT_EQ(log[1].request()->desired_state_token, kToken);
  EXPECT_EQ(log[1].request()->cursor, "c32");

  auto stored = rig.stored_desired_state();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 256u);
  EXPECT_TRUE(std::is_sorted(stored->entries.begin(), stored->entries.end(),
                             [](const auto& a, const auto& b) { return a.resource_id < b.resource_id; }));
  // An accepted acknowledgement goes with a live route: a stream to one of the acknowledged items
  // opens at once.
  EXPECT_TRUE(rig.open_stream(desired(7), 1).has_value());

  // Thirty seconds after the acknowledgements the whole state is fetched again.
  rig.advance(30s, 9);  // eight request deadlines and the follow-up
  ASSERT_TRUE(s->wait_for_count(is_request, 9));
  const auto again = s->log();
  // The log holds eight requests, then the acknowledgements, then the new request, so a search
  // from index 8 passes over the acknowledgements and lands on the ninth request.
  const auto* request = std::find_if(again.begin() + 8, again.end(), is_request)->request();
  EXPECT_EQ(request->desired_state_token, std::nullopt);
  EXPECT_EQ(request->cursor, std::nullopt);
}

// 257 items need nine pages, 8 * 32 + 1, so the limit is crossed on the last page, after eight
// pages were taken without complaint.
TEST_F(DesiredStateSyncTest, TheTwoHundredFiftySeventhItemRestartsWithBackOff) {
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(257));
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(rig.wait_for_lines("resource_desired_state_restart reason=too_many_items attempt=1"));
  EXPECT_EQ(s->count(is_request), 9u);
  // A pass applies as a whole or not at all: the 256 items that would have fitted are neither
  // acknowledged nor routed.
  EXPECT_EQ(s->count(is_ack), 0u);
  EXPECT_FALSE(rig.open_stream(desired(1), 1));

  // The delay depends on the attempt and on the session's bytes, so the test computes it with the
  // same function and key as it expects of the manager.
  const auto first = retry_delay(1, kSession.bytes);
  const auto second = retry_delay(2, kSession.bytes);
  ASSERT_GT(first, 1s);
  ASSERT_LT(first, 1250ms);
  // Ten timers are asleep: the deadlines of the nine requests, which run on for 30 s, and the
  // back-off. Stopping 1 ms short shows that the restart does not come early.
  rig.advance(first - 1ms, 10);
  EXPECT_EQ(s->count(is_request), 9u);
  rig.clock.advance(1ms);
  ASSERT_TRUE(rig.wait_for_lines("reason=too_many_items attempt=2"));
  auto log = s->log();
  // With no acknowledgements in the log, index 9 is the tenth request, the first one of the second
  // pass. It goes out exactly when the back-off ends and starts again without a cursor.
  EXPECT_EQ(log[9].at_ms, std::chrono::duration_cast<std::chrono::milliseconds>(first).count());
  EXPECT_EQ(log[9].request()->cursor, std::nullopt);

  // Now 18 request deadlines and one back-off are asleep. The second delay is measured from the
  // start of the second pass, as the difference between entries 18 and 9 shows.
  rig.advance(second, 19);
  ASSERT_TRUE(rig.wait_for_lines("attempt=3"));
  log = s->log();
  EXPECT_EQ(log[18].at_ms - log[9].at_ms, std::chrono::duration_cast<std::chrono::milliseconds>(second).count());
  EXPECT_EQ(rig.lines_with("resource_desired_state_restart"), 3u);

  // A pass that applies resets the count.
  s->pages = pages_of(items_upto(3));
  // 27 request deadlines and the third back-off make 28 timers. The short pass then needs one
  // page, which brings the requests to 28.
  rig.advance(retry_delay(3, kSession.bytes), 28);
  ASSERT_TRUE(s->wait_for_count(is_ack, 3));
  s->pages = pages_of(items_upto(257));
  ASSERT_TRUE(s->wait_for_count(is_request, 28));
  // The follow-up fetch of the applied pass is the 29th timer. It meets 257 items again, and the
  // line with attempt=1 must appear a second time; without the reset it would say attempt=4.
  rig.advance(30s, 29);
  ASSERT_TRUE(rig.wait_for_lines("reason=too_many_items attempt=1", 2));
}

// Each case starts from a good pass of 40 items in two pages, 32 and 8, and breaks one field. The
// expected reason is matched in the log together with attempt=1.
TEST_F(DesiredStateSyncTest, ViolationsOfTheServersRules) {
  struct Case {
    const char* reason;
    // The function gets the whole map and not one page, because some cases copy an id from the
    // first page into the second.
    std::function<void(std::map<std::optional<std::string>, Page>&)> break_pages;
  };
  const std::vector<Case> cases = {
      {"invalid_deployment_id", [](auto& p) { p[std::nullopt].items[0].deployment_id = "not-a-uuid"; }},
      {"invalid_deployment_id",
       [](auto& p) { p[std::nullopt].items[0].deployment_id = "00000000-0000-0000-0000-000000000000"; }},
      {"token_changed", [](auto& p) { p["c32"].desired_state_token = std::string(64, 'b'); }},
      {"duplicate_deployment", [](auto& p) { p["c32"].items[0].deployment_id = p[std::nullopt].items[3].deployment_id; }},
      {"duplicate_deployment",
       [](auto& p) {
         // The same id in upper case must still count as a duplicate, so deployments are compared
         // by value and not by their text.
         auto upper = p[std::nullopt].items[3].deployment_id;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p["c32"].items[0].deployment_id = upper;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A rig for each case keeps the attempt at 1 and stops a line of an earlier case from
    // satisfying the wait.
    ManagerRig local;
    local.start();
    auto s = local.session();
    s->pages = pages_of(items_upto(40));
    c.break_pages(s->pages);
    ASSERT_EQ(local.bind(*s), ManagerStatus::ok);
    ASSERT_TRUE(local.wait_for_lines(std::string("reason=") + c.reason + " attempt=1"));
    EXPECT_EQ(s->count(is_ack), 0u);
  }
}

// With equal resource ids the order falls to the deployment id. The page serves b before a, and
// the stored document must hold a before b; both items are kept and acknowledged.
TEST_F(DesiredStateSyncTest, SameResourceTwoDeploymentsAreSortedByDeployment) {
  rig.start();
  auto s = rig.session();
  auto a = desired(1), b = desired(2);
  b.resource_id = a.resource_id;
  s->pages = pages_of({b, a});
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 2));
  auto stored = rig.stored_desired_state();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries, (std::vector{a, b}));
}

TEST_F(DesiredStateSyncTest, AnUnexpectedPageRestartsAndLaterPagesAreDroppedUncounted) {
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(2));
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 2));
  // Nobody asked for this one.
  ASSERT_TRUE(rig.runtime.block_on(rig.handle().forward_desired_state_page(kSession, s->pages[std::nullopt])).value());
  ASSERT_TRUE(rig.wait_for_lines("reason=unexpected_page attempt=1"));
  EXPECT_FALSE(rig.open_stream(desired(1), 1));  // routes cleared at once
  // While the restart waits, pages are dropped without a further restart.
  ASSERT_TRUE(rig.runtime.block_on(rig.handle().forward_desired_state_page(kSession, s->pages[std::nullopt])).value());
  // This session is not the bound one, so its error must not cause a restart either, and the count
  // below stays at 1.
  ASSERT_TRUE(rig.runtime.block_on(rig.handle().report_session_resource_error(kOtherSession)).value());
  EXPECT_EQ(rig.lines_with("resource_desired_state_restart"), 1u);
}

TEST_F(DesiredStateSyncTest, SnapshotChangedDuringPagingDropsTheLatePage) {
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(40));
  // The fake stays silent so that the test can deliver the pages by hand and choose their order.
  s->answer_pages = false;
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_request, 1));
  // The server's state changed before it answered: the first answer belongs to the old request.
  ASSERT_TRUE(rig.runtime.block_on(rig.handle().forward_agent_ack_result(
                  kSession, {1, resource_text(1), deployment_text(1),
                             tunnel_protocol::ResourceAckResultOutcome::snapshot_changed}))
                  .value());
  // The new request follows without any step of the clock, so a changed snapshot is fetched again
  // at once and not after a back-off.
  ASSERT_TRUE(s->wait_for_count(is_request, 2));
  // Five items and no next cursor look like a complete pass. If the manager took this page as the
  // answer to its second request, it would store 5 entries and not 40.
  auto old_page = s->pages[std::nullopt];
  old_page.items.resize(5);
  old_page.next_cursor.reset();
  ASSERT_TRUE(rig.runtime.block_on(rig.handle().forward_desired_state_page(kSession, old_page)).value());
  // Answers are switched on before the real first page goes in, because the manager then asks for
  // the other eight items and the fake has to serve them.
  s->answer_pages = true;
  ASSERT_TRUE(rig.runtime.block_on(rig.handle().forward_desired_state_page(kSession, s->pages[std::nullopt])).value());
  ASSERT_TRUE(s->wait_for_count(is_ack, 40));
  EXPECT_EQ(rig.lines_with("resource_desired_state_restart"), 0u);
  auto stored = rig.stored_desired_state();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries.size(), 40u);
}

TEST_F(DesiredStateSyncTest, AnUnansweredRequestRestartsAfterThirtySeconds) {
  rig.start();
  auto s = rig.session();
  s->answer_pages = false;
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_request, 1));
  // One timer is asleep in each of the two steps: first the request's deadline, then the back-off.
  // The back-off starts when the deadline expires, so the second request goes out at 30 s plus the
  // delay.
  rig.advance(30s, 1);
  const auto back_off = retry_delay(1, kSession.bytes);
  rig.advance(back_off, 1);
  ASSERT_TRUE(s->wait_for_count(is_request, 2));
  EXPECT_EQ(s->log()[1].at_ms, std::chrono::duration_cast<std::chrono::milliseconds>(30s + back_off).count());
}

TEST_F(DesiredStateSyncTest, HeldBackItemsStayOutInEverySpelling) {
  rig.start();
  auto s = rig.session();
  // Writes the same resource id in upper case, in braces or as a URN. Each form names the same
  // UUID, so a hold has to match them all.
  auto spelled = [](std::uint16_t n, int form) {
    auto item = desired(n, 5);
    const auto text = item.resource_id;
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    switch (form) {
      case 0: item.resource_id = upper; break;
      case 1: item.resource_id = "{" + text + "}"; break;
      case 2: item.resource_id = "urn:uuid:" + text; break;
      default: break;
    }
    return item;
  };
  // The first three items carry 5, the value in their holds, and stay out. The fourth carries 6,
  // above its hold of 5, and passes; the fifth carries 5 but has no hold.
  auto held = spelled(1, 0), braced = spelled(2, 1), urn = spelled(3, 2), newer = desired(4, 6), free = desired(5, 5);
  std::vector<ManagementHold> holds;
  for (std::uint16_t n = 1; n <= 4; ++n) holds.push_back({id(0x70, static_cast<std::uint8_t>(n)), *base::parse_uuid(resource_text(n)), 5});
  // The holds go in before the bind, so the first pass already meets them.
  ASSERT_EQ(rig.runtime.block_on(rig.handle().apply_management_holds(standard_identity(), holds)).value(),
            ManagerStatus::ok);
  s->pages = pages_of({held, braced, urn, newer, free});
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 2));
  auto acked = acked_deployments(s->log());
  std::sort(acked.begin(), acked.end());
  EXPECT_EQ(acked, (std::vector{newer.deployment_id, free.deployment_id}));

  // The hold disappears: a new fetch starts, and now the items come through.
  holds.erase(holds.begin());
  ASSERT_EQ(rig.runtime.block_on(rig.handle().apply_management_holds(standard_identity(), holds)).value(),
            ManagerStatus::ok);
  // The second pass acknowledges three items, the released one and the two that were free before,
  // which brings the total from 2 to 5.
  ASSERT_TRUE(s->wait_for_count(is_ack, 5));
  auto second = acked_deployments(s->log());
  // The first two acknowledgements belong to the earlier pass, so the search for the released item
  // starts behind them.
  EXPECT_NE(std::find(second.begin() + 2, second.end(), held.deployment_id), second.end());
}

TEST_F(DesiredStateSyncTest, AnUnwritableDesiredStateDefersEveryItem) {
  rig.start();
  // The fault is set after the start, so it cannot hit the manager's start-up work. It makes the
  // rename fail that puts the new document in place.
  rig.faults.fail_op(platform::FileOp::RenameAt, 1);
  auto s = rig.session();
  s->pages = pages_of(items_upto(3));
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 3));
  // The log also holds the page request, which is passed over. The origins are not at fault here,
  // so each item must be deferred for the local state and not for its probe.
  for (const auto& sent : s->log()) {
    if (!sent.ack()) continue;
    const auto* d = std::get_if<ResourceAckDisposition::Deferred>(&sent.ack()->disposition.value);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->code, tunnel_protocol::ResourceAckDeferCode::local_state_unavailable);
  }
  EXPECT_FALSE(rig.open_stream(desired(1), 1));  // still frozen

  // A re-probe one second later saves again and acknowledges the item.
  rig.faults.clear_faults();
  // The delay is keyed by the text of the resource, so the three items have delays of their own.
  // The test steps by that of the third and asks for one acceptance.
  rig.advance(retry_delay(1, base::byte_span(resource_text(3))), 4);
  ASSERT_TRUE(s->wait_for_count(is_accepted_ack, 1));
}

TEST_F(DesiredStateSyncTest, AFailedReprobeSaveRestoresTheReplacedRoute) {
  rig.start();
  rig.prober->set("127.0.0.1:9000", {FakeProber::Behaviour::Fail});
  auto s = rig.session();
  auto kept = desired(1);
  auto moving = desired(2, 2, ResourceOriginScheme::http, "127.0.0.1", 9000);
  s->pages = pages_of({kept, moving});
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  // Both items are acknowledged, the first as accepted and the second as deferred, since its
  // origin fails the probe.
  ASSERT_TRUE(s->wait_for_count(is_ack, 2));
  EXPECT_TRUE(rig.open_stream(kept, 1));
  EXPECT_FALSE(rig.open_stream(moving, 3));  // deferred: no route
  rig.prober->set("127.0.0.1:9000", {});
  // The origin answers from now on, so the re-probe succeeds and the save behind it is what fails.
  rig.fail_next(platform::FileOp::RenameAt);
  // Asleep: the page request's deadline, the sync follow-up and the re-probe.
  rig.advance(retry_delay(1, base::byte_span(moving.resource_id)), 3);
  // The save failed: the next re-probe is the earliest timer, and no acknowledgement went out.
  const auto second_delay = retry_delay(2, base::byte_span(moving.resource_id));
  // A failed save sends nothing that could be waited for. The timer of the second attempt is the
  // sign that the failure has been dealt with, so the checks below do not run too early.
  ASSERT_TRUE(rig.wait_for_next_deadline(second_delay));
  EXPECT_EQ(s->count(is_ack), 2u);
  // The route was put back to what it was before the re-probe, which is none, and the other item's
  // route was left alone.
  EXPECT_FALSE(rig.open_stream(moving, 3));
  EXPECT_TRUE(rig.open_stream(kept, 5));
  rig.faults.clear_faults();
  rig.advance(second_delay, 3);
  ASSERT_TRUE(s->wait_for_count(is_accepted_ack, 2));
  EXPECT_TRUE(rig.open_stream(moving, 7));
}

TEST_F(DesiredStateSyncTest, StalenessTimersFreezeThenEmpty) {
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(2));
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 2));
  auto open = rig.open_stream(desired(1), 1);
  ASSERT_TRUE(open);
  // Answers stop before the error is reported; an answered follow-up would refresh the state and
  // the staleness would not run its course.
  s->answer_pages = false;
  ASSERT_TRUE(rig.runtime.block_on(rig.handle().report_session_resource_error(kSession)).value());
  // Follow-up at 1 s: a new request (not answered), nothing else changes.
  rig.advance(1s, 5);  // one request deadline, the sync follow-up, two staleness timers, the error follow-up
  ASSERT_TRUE(s->wait_for_count(is_request, 2));
  EXPECT_FALSE(open->revocation.has_changed());
  // 1 s and 44 s make 45 s since the error, the point where the state freezes: new streams are
  // refused and open ones continue.
  rig.advance(44s, 5);
  ASSERT_TRUE(rig.clock.wait_for_sleepers(2));
  // The freeze reaches the manager as its timer's command, which may queue
  // up behind an open sent at the same moment: opens are refused once it ran.
  std::uint64_t id = 3;
  // The limit is in real time because the manual clock stands still in this loop. Each try uses a
  // new odd stream id.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && rig.open_stream(desired(2), id)) id += 2;
  EXPECT_FALSE(rig.open_stream(desired(2), id + 2));  // frozen
  EXPECT_FALSE(open->revocation.has_changed());  // open streams go on
  // 45 s and 75 s make 120 s since the error. The table is now emptied, which also revokes the
  // stream that outlived the freeze.
  rig.advance(75s, 2);
  // The revocation arrives from the manager's side, so a first look may be too early; the second
  // half keeps looking for up to 5 s.
  ASSERT_TRUE(open->revocation.has_changed() ||
              s->wait_until([&](const auto&) { return open->revocation.has_changed(); }, 5s));
}

TEST_F(DesiredStateSyncTest, ABindWithANilIdentityIsInvalidAndKeepsTheTable) {
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(1));
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 1));
  auto other = rig.session(kOtherSession);
  // Apart from the nil agent id the binding is good, so the refusal can have no other cause.
  auto nil_agent = binding_for(kOtherSession);
  nil_agent.agent_id = base::Uuid{};
  EXPECT_EQ(rig.runtime.block_on(rig.handle().bind_session(nil_agent, other->sender())).value(),
            ManagerStatus::invalid);
  EXPECT_TRUE(rig.open_stream(desired(1), 1));
  // A closed session queue: session_gone, no table.
  auto gone = rig.session(kOtherSession);
  auto sender = gone->sender();
  // Destroying the session closes its queue while the test still holds a sender to it.
  gone.reset();
  EXPECT_EQ(rig.runtime.block_on(rig.handle().bind_session(binding_for(kOtherSession), sender)).value(),
            ManagerStatus::session_gone);
  // Unlike the invalid bind above, this one costs the manager its earlier table, so the route that
  // was still open a moment ago is gone.
  EXPECT_FALSE(rig.open_stream(desired(1), 3));
}

}  // namespace
}  // namespace vpntolvek::resources
