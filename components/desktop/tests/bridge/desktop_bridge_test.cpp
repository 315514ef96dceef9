// The bridge on the test's thread: scripted changes of a real view and a
// real command queue, a recording shell and a scripted browser.

#include "paths/build_version.hpp"
#include "bridge/desktop_bridge.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "bridge_rig.hpp"
#include "vpntolvek/desktop_protocol/frame.hpp"
#include "vpntolvek/json/reader.hpp"

namespace vpntolvek::bridge {
namespace {

using namespace testing;
using A = DesktopAction;
using Auth = dp::ServiceAuthState;
using Lifecycle = dp::DralvexLifecycleState;
using RC = dp::ResourceDesktopCommandV3;

// The editor that the tests open. uuid(51) stands for a second editor competing with it.
const base::Uuid kEditor = uuid(50);

// One action of each kind. Most text fields hold "x", which is no number, so a test that gets some
// other refusal for them knows that its check ran before the numbers were read.
std::vector<DesktopAction> every_action() {
  const auto r = uuid(100);
  return {A{A::SetResourceEditorOpen{kEditor, true}},
          A{A::OpenDralvex{"1"}},
          A{A::BeginLogin{}},
          A{A::ReopenLogin{}},
          A{A::CancelLogin{}},
          A{A::Logout{}},
          A{A::InspectDralvex{}},
          A{A::ConfirmDralvex{"x"}},
          A{A::CancelDralvex{"x"}},
          A{A::DisconnectDralvex{"x"}},
          A{A::SelectResource{r}},
          A{A::ListResources{"x", std::nullopt}},
          A{A::RefreshResources{"x"}},
          A{A::CreateResource{"x", form()}},
          A{A::ReplaceResource{r, "x", "x", form()}},
          A{A::PauseResource{r, "x"}},
          A{A::ResumeResource{r, "x"}},
          A{A::DeleteResource{r, "x"}},
          A{A::RestoreResource{r, "x"}},
          A{A::OpenResource{r, "x"}},
          A{A::OpenNamespace{"x"}}};
}

// The connection is checked before an action's own fields: even the actions carrying "x" as a
// revision report the missing connection and not a bad number. Opening the editor needs no agent
// and is accepted.
TEST(DesktopBridge, NotConnectedRefusesAllButTheEditorFirst) {
  BridgeRig rig;
  const auto actions = every_action();
  // Catches an entry dropped from the list, which would otherwise go untested without notice. A
  // new kind of action needs an entry there and a new count here.
  ASSERT_EQ(actions.size(), 21u);
  for (const auto& action : actions) {
    auto r = rig.bridge->execute(action);
    if (std::holds_alternative<A::SetResourceEditorOpen>(action.value)) {
      EXPECT_TRUE(r);
    } else {
      EXPECT_EQ(code_of(r), "desktop_ipc_unavailable") << action.value.index();
    }
  }
  // The accepted editor action is also absent from the queue, because it changes only the bridge's
  // own state.
  EXPECT_TRUE(rig.queued().empty());
}

// A refusal by the checks must leave no trace: no new sequence number and nothing emitted. An
// accepted action adds exactly one of each, and its returned request id is the one the queued
// command carries.
TEST(DesktopBridge, AcceptedActionsNumberTheirSnapshotAndRefusalsDoNot) {
  BridgeRig rig;
  rig.connect();
  rig.lifecycle(7, Lifecycle{Lifecycle::ReadyToConfirm{42}});
  const auto before = rig.sequence();
  const auto emitted = rig.shell->payloads().size();
  struct Case {
    std::string text;
    std::string code;
  };
  // The current revision is 7. Text that is not plain digits, or that does not fit 64 bits
  // (18446744073709551616 is 2^64, one too many), is invalid; "8" is a valid number but not the
  // current revision, so it is stale.
  const std::vector<Case> cases = {{"", "desktop_invalid_generation"},  {"+5", "desktop_invalid_generation"},
                                   {" 5", "desktop_invalid_generation"}, {"18446744073709551616", "desktop_invalid_generation"},
                                   {"8", "dralvex_snapshot_stale"}};
  for (const auto& c : cases) EXPECT_EQ(code_of(rig.run(A::ConfirmDralvex{c.text})), c.code) << c.text;
  // The revision matches this time, so it is the ready-to-confirm state that rules out a cancel.
  EXPECT_EQ(code_of(rig.run(A::CancelDralvex{"7"})), "desktop_action_unavailable");
  EXPECT_EQ(rig.sequence(), before);
  EXPECT_EQ(rig.shell->payloads().size(), emitted);

  // Leading zeros are allowed: "007" is read as 7, equals the current revision and goes out as the
  // number 7.
  auto accepted = rig.run(A::ConfirmDralvex{"007"});
  ASSERT_TRUE(accepted) << accepted.error().code;
  auto id = base::parse_canonical_uuid(accepted->request_id);
  ASSERT_TRUE(id);
  // The upper half of byte 6 holds a UUID's version.
  EXPECT_EQ(id->bytes[6] >> 4, 4);  // version 4
  EXPECT_EQ(rig.sequence(), before + 1);
  EXPECT_EQ(rig.shell->payloads().size(), emitted + 1);
  auto queued = rig.queued();
  ASSERT_EQ(queued.size(), 1u);
  const auto& confirm = std::get<dp::DesktopCommand::ConfirmDralvex>(std::get<dp::DesktopCommand>(queued[0].command).value);
  EXPECT_EQ(confirm.request_id, *id);
  EXPECT_EQ(confirm.expected_revision, 7u);
  EXPECT_TRUE(rig.snapshot().request_pending);
  // While the confirm is unanswered, another Dralvex command is refused, though the editor actions
  // below still pass.
  EXPECT_EQ(code_of(rig.run(A::InspectDralvex{})), "desktop_request_pending");

  // A second accepted action gets another id.
  auto a = rig.run(A::SetResourceEditorOpen{kEditor, true});
  // Opening the editor that is already open is accepted again, so a repeated request does no harm.
  auto b = rig.run(A::SetResourceEditorOpen{kEditor, true});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);
  // One editor is open at a time: kEditor holds the place, so a second id cannot take it.
  EXPECT_EQ(code_of(rig.run(A::SetResourceEditorOpen{uuid(51), true})), "desktop_action_unavailable");
  EXPECT_TRUE(rig.run(A::SetResourceEditorOpen{uuid(51), false}));  // another id: never refused, changes nothing
  // Closing uuid(51) did not free the place held by kEditor. If a close ignored its id, this open
  // would succeed.
  EXPECT_EQ(code_of(rig.run(A::SetResourceEditorOpen{uuid(51), true})), "desktop_action_unavailable");
}

// Each action names the state its window was showing, and the bridge compares that with the state
// it holds now. The page has projection generation 5 and its item has generation 7, which are the
// observed numbers in the log lines.
TEST(DesktopBridge, StaleProjectionAndSequenceAreRefusedAndLogged) {
  BridgeRig rig;
  rig.connect();
  rig.store(page(5));
  EXPECT_EQ(code_of(rig.run(A::ListResources{"4", std::nullopt})), "resource_projection_stale");
  // Compares the whole log, so the refusal must write exactly one line.
  EXPECT_EQ(rig.log, std::vector<std::string>{"desktop_resource_stale stage=bridge_projection expected=4 observed=5"});
  EXPECT_EQ(code_of(rig.run(A::PauseResource{uuid(100), "6"})), "resource_projection_stale");
  EXPECT_EQ(rig.log.back(), "desktop_resource_stale stage=bridge_resource expected=6 observed=7");
  // No item on the page has this id, so there is no generation to compare and the refusal is not a
  // stale one.
  EXPECT_EQ(code_of(rig.run(A::PauseResource{uuid(99), "7"})), "resource_unavailable");
  EXPECT_EQ(code_of(rig.run(A::OpenDralvex{std::to_string(rig.sequence() - 1)})), "resource_projection_stale");
  // The current sequence passes the stale check, and the action then fails for a different reason:
  // no Dralvex address is known yet. The previous sequence, one line up, never got that far.
  EXPECT_EQ(code_of(rig.run(A::OpenDralvex{std::to_string(rig.sequence())})), "dralvex_access_unavailable");
}

// The create and the seven page requests make eight commands, and nothing takes them out, so the
// next create finds the queue full. By then it has passed every check and must be undone.
TEST(DesktopBridge, FullQueueLeavesTheLastSubmissionAndReleasesTheReservation) {
  BridgeRig rig;
  rig.connect();
  rig.store(page(5));
  auto first = rig.run(A::CreateResource{"4", form()});
  ASSERT_TRUE(first) << first.error().code;
  // Fill the queue with page requests of the agent's own kind.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(rig.run(A::ListResources{"5", std::nullopt}));
  // The first create still holds the create slot; settle it out of the way.
  rig.resource_event(dp::ResourceDesktopEventV3{dp::ResourceDesktopEventV3::CommandRejected{
      *base::parse_canonical_uuid(first->request_id), dp::CommandErrorCode::ResourceInvalid}});
  // The rejection settles the first create and leaves a known last submission to compare with
  // after the failed one.
  const auto last = rig.snapshot().resources->last_submission;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->outcome, DesktopSubmissionOutcome::rejected);
  EXPECT_EQ(last->code, "resource_invalid");
  const auto before = rig.sequence();
  auto full = rig.run(A::CreateResource{"4", form()});
  EXPECT_EQ(code_of(full), "desktop_queue_full");
  const auto s = rig.snapshot();
  // The create that was never queued must not replace the rejected one as the last submission; its
  // failure is shown as the notice instead.
  EXPECT_EQ(s.resources->last_submission, last);
  ASSERT_TRUE(s.notice);
  EXPECT_EQ(s.notice->code, "desktop_queue_full");
  EXPECT_FALSE(s.resources->create_pending);
  // Unlike a refusal by the checks, which adds no number, this failure moves the sequence by two.
  EXPECT_EQ(rig.sequence(), before + 2);
  // A reservation left behind would keep later creates blocked, with no answer from the agent ever
  // coming to release it.
  EXPECT_TRUE(rig.state().reservations.empty());
}

// The first action finds out that the receiver is gone and marks the service unavailable. The
// second is then stopped by the connection check and never reaches the queue, hence the different
// code.
TEST(DesktopBridge, ClosedQueueStopsEverything) {
  BridgeRig rig;
  rig.connect();
  rig.auth(Auth{Auth::Unauthenticated{}});
  rig.rx.reset();  // the worker is gone
  EXPECT_EQ(code_of(rig.run(A::BeginLogin{})), "desktop_worker_stopped");
  EXPECT_EQ(rig.snapshot().availability, "serviceUnavailable");
  EXPECT_FALSE(rig.snapshot().request_pending);
  EXPECT_EQ(code_of(rig.run(A::Logout{})), "desktop_ipc_unavailable");
}

// The address and the waiting state arrive as separate messages, in either order. The browser
// opens only when both are there, and once.
TEST(DesktopBridge, SignInAddressOpensOnceTheSignInWaits) {
  for (const bool address_first : {true, false}) {
    BridgeRig rig;
    rig.connect();
    rig.auth(Auth{Auth::Unauthenticated{}});
    auto begun = rig.run(A::BeginLogin{});
    ASSERT_TRUE(begun);
    const auto id = *base::parse_canonical_uuid(begun->request_id);
    // A second sign-in while the first is pending. The address below carries the first request's
    // id and still opens exactly once, so this call has not replaced the pending request.
    rig.run(A::BeginLogin{});
    const dp::DesktopEvent started{dp::DesktopEvent::LoginStarted{id, "https://login.example/authorize?x=1"}};
    if (address_first) rig.event(started);
    rig.auth(Auth{Auth::Waiting{99}});
    if (!address_first) rig.event(started);
    EXPECT_FALSE(rig.snapshot().request_pending) << address_first;
    // Opening is posted to the shell and not done inside the event, so nothing reaches the browser
    // until the posted work runs.
    rig.shell->run_posted();
    EXPECT_EQ(rig.browser->opened, std::vector<std::string>{"https://login.example/authorize?x=1"}) << address_first;
  }
}

// The open is already posted when the sign-in moves on to finalizing. The posted work must look at
// the state again when it runs, or the user would get a sign-in page that is no longer wanted.
TEST(DesktopBridge, FinalizingDropsThePendingSignInOpen) {
  BridgeRig rig;
  rig.connect();
  rig.auth(Auth{Auth::Unauthenticated{}});
  auto begun = rig.run(A::BeginLogin{});
  const auto id = *base::parse_canonical_uuid(begun->request_id);
  rig.event(dp::DesktopEvent{dp::DesktopEvent::LoginStarted{id, "https://login.example/a"}});
  rig.auth(Auth{Auth::Waiting{99}});
  rig.auth(Auth{Auth::Finalizing{}});
  rig.shell->run_posted();
  EXPECT_TRUE(rig.browser->opened.empty());
  EXPECT_FALSE(rig.state().pending_open);
}

// A request is settled when the lifecycle revision moves on from the one known when it was made.
// Without such a starting point, the first revision to arrive may describe the time before the
// request and proves nothing.
TEST(DesktopBridge, DralvexRequestSettlesByRevisionOnlyWhenOneWasKnown) {
  {
    BridgeRig rig;
    rig.connect();
    ASSERT_TRUE(rig.run(A::InspectDralvex{}));
    rig.lifecycle(3, Lifecycle{Lifecycle::Inspecting{}});
    EXPECT_TRUE(rig.snapshot().request_pending);  // no revision was known
  }
  {
    BridgeRig rig;
    rig.connect();
    rig.lifecycle(2, Lifecycle{Lifecycle::Inspecting{}});
    ASSERT_TRUE(rig.run(A::InspectDralvex{}));
    // Revision 2 again: a repeated message is no answer to the request. Only the step from 2 to 3
    // below settles it.
    rig.lifecycle(2, Lifecycle{Lifecycle::Inspecting{}});
    EXPECT_TRUE(rig.snapshot().request_pending);
    rig.lifecycle(3, Lifecycle{Lifecycle::NotActivated{}});
    EXPECT_FALSE(rig.snapshot().request_pending);
  }
}

// A rejection counts only when it carries the id of the pending request.
TEST(DesktopBridge, RejectionOfThePendingRequestIsTheNotice) {
  BridgeRig rig;
  rig.connect();
  auto r = rig.run(A::InspectDralvex{});
  rig.event(dp::DesktopEvent{dp::DesktopEvent::CommandRejected{uuid(77), dp::CommandErrorCode::InvalidCommand}});
  EXPECT_TRUE(rig.snapshot().request_pending);  // another request id changes nothing
  EXPECT_FALSE(rig.snapshot().notice);
  rig.event(dp::DesktopEvent{dp::DesktopEvent::CommandRejected{*base::parse_canonical_uuid(r->request_id),
                                                                dp::CommandErrorCode::LifecycleUnavailable}});
  EXPECT_FALSE(rig.snapshot().request_pending);
  // The agent's error code becomes the notice text's code, here LifecycleUnavailable as
  // lifecycle_unavailable.
  EXPECT_EQ(rig.snapshot().notice, desktop_error("lifecycle_unavailable"));
}

// With the link gone the agent may or may not have carried out the create, so its outcome is
// unconfirmed and not rejected. Nothing may stay pending, since no answer can arrive.
TEST(DesktopBridge, LosingTheLinkLeavesAPendingCreateUnconfirmed) {
  BridgeRig rig;
  rig.connect();
  rig.store(page(5));
  ASSERT_TRUE(rig.run(A::CreateResource{"4", form()}));
  // Accepted although the create is still open: resource submissions and Dralvex requests are
  // tracked apart and do not block each other.
  ASSERT_TRUE(rig.run(A::InspectDralvex{}));
  rig.disconnect();
  const auto s = rig.snapshot();
  EXPECT_FALSE(s.request_pending);
  ASSERT_TRUE(s.resources);  // the last page stays shown
  EXPECT_EQ(s.resources->last_submission->outcome, DesktopSubmissionOutcome::unconfirmed);
  EXPECT_FALSE(s.resources->create_pending);
  EXPECT_EQ(s.availability, "serviceUnavailable");
  // The view's failure facts reach the bridge.
  EXPECT_EQ(rig.state().view.last_failure, ipc_client::IpcFailureCategory::Io);
  EXPECT_EQ(rig.state().view.last_agent_binary_version, std::string(paths::build_version()));
}

// The exit falls between accepting the action and running its posted open, and the open must then
// do nothing.
TEST(DesktopBridge, ExitDropsThePendingOpenAndRefusesTheEditor) {
  BridgeRig rig;
  rig.connect();
  auto p = page(5);
  p.namespace_.reset();
  p.namespace_configuration_url = "https://console.example/namespace";
  rig.store(p);
  ASSERT_TRUE(rig.run(A::OpenNamespace{"5"}));
  rig.bridge->request_exit();
  rig.shell->run_posted();
  EXPECT_TRUE(rig.browser->opened.empty());
  // Even the editor action, which works without a connection, is refused once the exit was
  // requested.
  EXPECT_EQ(code_of(rig.run(A::SetResourceEditorOpen{kEditor, true})), "desktop_action_unavailable");
}

// Only an https address without a user part may reach the browser. An empty code means that the
// action was accepted.
TEST(DesktopBridge, UnsafeNamespaceAddressesAreRefused) {
  for (const auto& [address, code] : std::vector<std::pair<std::string, std::string>>{
           {"https://console.example/ns", ""},
           {"http://console.example/ns", "desktop_unsafe_url"},
           {"mailto:x@y", "desktop_unsafe_url"},
           {"https://u@console.example/", "desktop_unsafe_url"}}) {
    BridgeRig rig;
    rig.connect();
    auto p = page(5);
    p.namespace_configuration_url = address;
    rig.store(p);
    EXPECT_EQ(code_of(rig.run(A::OpenNamespace{"5"})), code) << address;
  }
}

// An operational snapshot in which the Dralvex application can be opened.
dp::OperationalSnapshot reachable_dralvex(std::string host) {
  // Contract 42 appears both in the local activation and in the remote overview. The two have to
  // agree with the lifecycle's contract for the remote part to be shown, so a test changes the
  // lifecycle's number to break the match.
  dp::OperationalSnapshot op;
  op.machine_name = "pc";
  op.local = dp::DralvexSnapshot{dp::ActivationState{dp::ActivationState::Activated{42}}, dp::ResourceHealth::reachable,
                                 true, true, false, 1};
  op.transport.state = dp::TransportState::connected;
  dp::DralvexOverviewObservation obs;
  obs.overview.contract_id = 42;
  obs.overview.resource = tp::DralvexBaseResourceV1{uuid(70).canonical(), tp::DralvexBaseResourceStatus::available,
                                                    tp::DralvexPublicAddressV1{tp::DralvexPublicAddressV1::Https{host}}};
  obs.route_ready = true;
  op.remote = obs;
  return op;
}

// Feeds the snapshot through the protocol's own encoder and the pipe's read options, so the view
// gets it as JSON, as it would from an agent. It returns void because the ASSERT macros need that;
// a failure ends this helper, not the calling test.
void operational(BridgeRig& rig, dp::OperationalSnapshot op) {
  auto frame = dp::encode_operational_snapshot(op);
  ASSERT_TRUE(frame);
  // The encoder returns a whole frame; the header is cut off because only the JSON after it can be
  // parsed.
  auto value = json::parse(std::string_view(*frame).substr(dp::kFrameHeaderSize), dp::kPipeReadOptions);
  ASSERT_TRUE(value);
  ASSERT_TRUE(rig.ipc->apply_server_message(5, std::move(*value)));
  rig.apply();
}

TEST(DesktopBridge, DralvexOpensOnlyWhileItsAddressIsTheSame) {
  BridgeRig rig;
  rig.connect();
  rig.auth(Auth{Auth::Unauthenticated{}});
  rig.lifecycle(1, Lifecycle{Lifecycle::Connected{42}});
  operational(rig, reachable_dralvex("dralvex.example"));
  const auto remote = rig.snapshot().operational->remote;
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->route_ready);
  ASSERT_TRUE(rig.run(A::OpenDralvex{std::to_string(rig.sequence())}));
  rig.shell->run_posted();
  EXPECT_EQ(rig.browser->opened, std::vector<std::string>{"https://dralvex.example/dralvex"});

  ASSERT_TRUE(rig.run(A::OpenDralvex{std::to_string(rig.sequence())}));
  // The host changes after the action was accepted but before the posted work runs. The open is
  // dropped: neither the old address nor the new one is opened, and the count stays at one.
  operational(rig, reachable_dralvex("moved.example"));
  rig.shell->run_posted();
  EXPECT_EQ(rig.browser->opened.size(), 1u);
}

// The action has already returned success when the browser fails, so the only way left to tell the
// windows is a notice in a new snapshot.
TEST(DesktopBridge, AFailedOpenIsTheNextSnapshotsNotice) {
  BridgeRig rig;
  rig.connect();
  auto p = page(5);
  p.namespace_configuration_url = "https://console.example/ns";
  rig.store(p);
  rig.browser->outcome = browser::BrowserOutcome::BrowserUnavailable;
  ASSERT_TRUE(rig.run(A::OpenNamespace{"5"}));
  const auto before = rig.sequence();
  rig.shell->run_posted();
  EXPECT_EQ(rig.sequence(), before + 1);
  EXPECT_EQ(rig.snapshot().notice, desktop_error("desktop_browser_unavailable"));
}

// Within one subject a page with a lower generation is out of date and is ignored: after page 5,
// page 4 changes neither the two items nor the selection.
TEST(DesktopBridge, PagesOfTheSameSubjectMayNotGoBack) {
  BridgeRig rig;
  rig.connect();
  rig.store(page(5));
  ASSERT_TRUE(rig.run(A::SelectResource{uuid(100)}));
  const auto before = rig.sequence();
  auto older = page(4, 1);
  rig.store(older);
  EXPECT_EQ(rig.sequence(), before + 1);  // refused, still a snapshot
  EXPECT_EQ(rig.snapshot().resources->items.size(), 2u);
  EXPECT_EQ(rig.snapshot().resources->selected_resource_id, uuid(100).canonical());

  ASSERT_TRUE(rig.run(A::CreateResource{"4", form()}));
  // Generation 3 is lower still, but the page belongs to another subject, so generations are not
  // compared. It replaces the old page, and the selection and the tracked submissions go with it,
  // because they belonged to the former subject.
  rig.store(page(3, 1, "other-account"));
  const auto s = rig.snapshot();
  EXPECT_EQ(s.resources->items.size(), 1u);
  EXPECT_FALSE(s.resources->selected_resource_id);
  EXPECT_FALSE(s.resources->last_submission);
  EXPECT_FALSE(s.resources->create_pending);
  EXPECT_TRUE(rig.state().submissions.empty());
}

// Covers which item a pending mark lands on, and when the remote Dralvex view may be shown.
TEST(DesktopBridge, ProjectionEdgeCases) {
  BridgeRig rig;
  rig.connect();
  auto p = page(5, 3);
  p.items[0].restriction = dp::ResourceManagementRestriction{uuid(3), tp::ResourceRestrictionAction::pause, "pending_edge", 1, "t", std::nullopt};
  // Differs from the item before only in its capital P. The match is case-sensitive, so this one
  // does not count as pending.
  p.items[1].restriction = dp::ResourceManagementRestriction{uuid(4), tp::ResourceRestrictionAction::pause, "Pending_edge", 1, "t", std::nullopt};
  rig.store(p);
  ASSERT_TRUE(rig.run(A::PauseResource{uuid(102), "7"}));
  const auto s = rig.snapshot();
  EXPECT_TRUE(s.resources->items[0].restriction_pending);
  EXPECT_FALSE(s.resources->items[1].restriction_pending);
  // Item ids run upward from uuid(100), so the pause of uuid(102) marks the third item and no
  // other, and does not count as a pending create.
  EXPECT_TRUE(s.resources->items[2].pending);
  EXPECT_FALSE(s.resources->items[0].pending);
  EXPECT_FALSE(s.resources->create_pending);
  EXPECT_FALSE(s.resources->can_configure_namespace);
  // An item with an unfinished submission takes no second one, even of another kind.
  EXPECT_EQ(code_of(rig.run(A::DeleteResource{uuid(102), "7"})), "desktop_request_pending");

  // The remote view belongs to the Dralvex tenant of its contract only.
  rig.auth(Auth{Auth::Unauthenticated{}});
  // The lifecycle names contract 43 while the remote overview is for 42, so the remote part is
  // left out. With 42 below, it appears without a new operational message.
  rig.lifecycle(1, Lifecycle{Lifecycle::Restricted{43, dp::DralvexRestrictionView::restricted}});
  operational(rig, reachable_dralvex("d.example"));
  EXPECT_FALSE(rig.snapshot().operational->remote);
  rig.lifecycle(2, Lifecycle{Lifecycle::Restricted{42, dp::DralvexRestrictionView::restricted}});
  EXPECT_TRUE(rig.snapshot().operational->remote);
  auto stale = reachable_dralvex("d.example");
  stale.remote->freshness = dp::OperationalFreshness::stale;
  operational(rig, stale);
  // A stale observation stays visible but no longer counts as a ready route, although the message
  // itself says route_ready.
  EXPECT_FALSE(rig.snapshot().operational->remote->route_ready);
  rig.auth(Auth{Auth::Authorized{uuid(5), uuid(6)}});
  // Signing in to an account hides the remote part even though the contract still matches.
  EXPECT_FALSE(rig.snapshot().operational->remote);
}

// The retain rule over the operations a page lists for a tracked submission.
TEST(DesktopBridge, TrackedSubmissionsFollowThePage) {
  using P = dp::ResourceOperationPhase;
  struct Case {
    std::string name;
    std::vector<P> phases;  // the page's operations for the submission, on two pages
    DesktopSubmissionOutcome outcome;
    bool kept_after_two_pages;
  };
  const std::vector<Case> cases = {
      {"still awaiting", {P::awaiting_result}, DesktopSubmissionOutcome::pending, true},
      {"rejected", {P::rejected}, DesktopSubmissionOutcome::rejected, true},
      {"requires confirmation", {P::requires_confirmation}, DesktopSubmissionOutcome::unconfirmed, true},
      {"applied: seen, then settled by a later generation", {P::applied}, DesktopSubmissionOutcome::applied, true},
  };
  for (const auto& c : cases) {
    BridgeRig rig;
    rig.connect();
    rig.store(page(5));
    auto created = rig.run(A::CreateResource{"4", form()});
    ASSERT_TRUE(created);
    const auto id = *base::parse_canonical_uuid(created->request_id);
    // Ties the request id to the operation id. Pages list operations only by their own id, so
    // without this event the phases below could not be matched to the submission.
    rig.resource_event(dp::ResourceDesktopEventV3{dp::ResourceDesktopEventV3::OperationAccepted{id, {uuid(60)}}});
    for (std::uint64_t g : {6u, 7u}) {
      auto p = page(g);
      // Only a rejected operation carries a code, and that code must come through as the
      // submission's own.
      for (auto phase : c.phases) p.pending_operations.push_back({uuid(60), phase, phase == P::rejected ? std::optional<std::string>("bad") : std::nullopt});
      rig.store(p);
    }
    const auto s = rig.snapshot();
    EXPECT_EQ(s.resources->last_submission->outcome, c.outcome) << c.name;
    if (c.outcome == DesktopSubmissionOutcome::rejected) {
      EXPECT_EQ(s.resources->last_submission->code, "bad");
    }
    // Two pages in a row are needed to show that a submission the page still lists is not
    // forgotten after being seen once.
    EXPECT_EQ(rig.state().submissions.contains(id), c.kept_after_two_pages) << c.name;
  }
}

// A tick asks for a page only when there is something to wait for, a window is visible and no page
// request is outstanding. This test goes through those conditions one after another.
TEST(DesktopBridge, RefreshTick) {
  BridgeRig rig;
  rig.connect();
  auto settled = page(5);
  rig.store(settled);
  // Returns what the tick put in the queue. Reading the queue also empties it, so each call shows
  // only its own commands.
  const auto tick = [&](bool visible = true) {
    rig.bridge->refresh_tick(visible);
    return rig.queued();
  };
  EXPECT_TRUE(tick().empty());  // settled, nothing tracked
  auto unsettled = page(6);
  // An item without a current revision number makes the page unsettled, which is reason enough to
  // ask for it again.
  unsettled.items[0].current_revision_number.reset();
  rig.store(unsettled);
  EXPECT_TRUE(tick(false).empty());
  const auto before = rig.sequence();
  auto first = tick();
  ASSERT_EQ(first.size(), 1u);
  const auto& get = std::get<RC::GetManagementPage>(std::get<RC>(first[0].command).value);
  // A refresh re-reads the first page: it has no cursor and names generation 6, the one now held.
  EXPECT_TRUE(get.refresh);
  EXPECT_EQ(get.expected_projection_generation, 6u);
  EXPECT_FALSE(get.cursor);
  EXPECT_EQ(rig.sequence(), before + 1);
  EXPECT_TRUE(rig.snapshot().resources->refresh_pending);
  // The published sequence is the one a page acts on.
  EXPECT_EQ(rig.shell->payloads().back().find(R"("sequence":")" + std::to_string(before + 1)) != std::string::npos, true);
  // The tick published a new sequence, and an action naming it is not stale; it fails only because
  // no Dralvex address is known. Had the tick kept the new number to itself, windows would be
  // acting on an old one.
  EXPECT_EQ(code_of(rig.run(A::OpenDralvex{std::to_string(rig.sequence())})), "dralvex_access_unavailable");
  EXPECT_TRUE(tick().empty());  // the page request is outstanding

  // A submission off the page and a next page: the tick fetches that page.
  auto p = page(7);
  p.next_cursor = 2;
  p.items.push_back(item(9));
  rig.store(p);
  ASSERT_TRUE(rig.run(A::PauseResource{item(9).resource_id, "7"}));
  // Takes the pause out of the queue so that the next check sees only what the tick adds.
  rig.queued();
  EXPECT_TRUE(tick().empty());  // no operation ids yet
  const auto id = rig.state().submissions.begin()->first;
  rig.resource_event(dp::ResourceDesktopEventV3{dp::ResourceDesktopEventV3::OperationAccepted{id, {uuid(61)}}});
  // Page 8 no longer holds item 9 but still lists its operation, so the item has to be looked for
  // on the next page.
  auto q = page(8);
  q.next_cursor = 2;
  q.pending_operations.push_back({uuid(61), dp::ResourceOperationPhase::awaiting_result, std::nullopt});
  rig.store(q);
  auto fetch = tick();
  ASSERT_EQ(fetch.size(), 1u);
  const auto& next = std::get<RC::GetManagementPage>(std::get<RC>(fetch[0].command).value);
  // This is a step to the following page and not a refresh, so the cursor 2 from page 8 is passed
  // on.
  EXPECT_FALSE(next.refresh);
  EXPECT_EQ(next.cursor, 2u);
  rig.bridge->request_exit();
  EXPECT_TRUE(tick().empty());
}

// The state is set as if the hand-over to 0.1.102 had already been tried. Meeting that version
// again must not start it once more, or every reconnect would repeat it.
TEST(DesktopBridge, HandOverIsNotReArmedForAVersionAlreadyTried) {
  BridgeRig rig;
  rig.connect("0.1.102");
  rig.bridge->with_state([](BridgeState& s) {
    s.update_handoff_started = true;
    s.handoff_tried_versions.insert("0.1.102");
  });
  rig.disconnect();
  rig.connect("0.1.102");
  EXPECT_TRUE(rig.state().update_handoff_started);
  // 0.1.103 is not among the tried versions, so after it connects, drops and returns, the flag is
  // clear and a hand-over may start again.
  rig.connect("0.1.103");
  rig.disconnect();
  rig.connect("0.1.103");
  EXPECT_FALSE(rig.state().update_handoff_started);
  EXPECT_TRUE(rig.snapshot().desktop_update_available);
}

// The failing window stands in the middle of the list. The last two records are the windows on
// either side of it, so the loop went on past the failure.
TEST(DesktopBridge, EmissionReachesEveryWindowDespiteOneFailing) {
  BridgeRig rig;
  rig.shell->labels = {"main", "auxiliary-resources", "auxiliary-settings"};
  rig.shell->failing_label = "auxiliary-resources";
  rig.connect();
  // The shell's records are read directly here, so its mutex has to be held.
  std::lock_guard lock(rig.shell->mutex);
  ASSERT_GE(rig.shell->emitted.size(), 3u);
  EXPECT_EQ(std::get<0>(rig.shell->emitted[rig.shell->emitted.size() - 2]), "main");
  EXPECT_EQ(std::get<0>(rig.shell->emitted.back()), "auxiliary-settings");
  EXPECT_EQ(std::get<1>(rig.shell->emitted.back()), "desktop_snapshot");
}

// Odd but well-formed input ends in an ordinary code and leaves the queue alone.
TEST(DesktopBridge, BadInputIsARefusalNotACrash) {
  BridgeRig rig;
  rig.connect();
  auto p = page(5, 2);
  p.items[1].resource_id = p.items[0].resource_id;  // duplicate ids: the first item counts
  p.items[1].generation = 9;
  rig.store(p);
  EXPECT_EQ(rig.snapshot().resources->items.size(), 2u);
  EXPECT_TRUE(rig.run(A::PauseResource{p.items[0].resource_id, "7"}));
  // The duplicate's generation 9 is never consulted; the first item has 7, so "9" is stale.
  EXPECT_EQ(code_of(rig.run(A::ResumeResource{p.items[0].resource_id, "9"})), "resource_projection_stale");
  auto huge = form();
  huge.display_name = std::string(1 << 20, 'n');
  // The length is checked before anything is queued, as the count of one below confirms.
  EXPECT_EQ(code_of(rig.run(A::CreateResource{"4", huge})), "resource_field_too_long");
  EXPECT_EQ(rig.queued().size(), 1u);  // only the pause
}

// At the largest 64-bit value another change keeps the number where it is. Wrapping to 0 would
// make the windows, which keep the highest number, ignore every later snapshot.
TEST(DesktopBridge, SequenceSaturates) {
  BridgeRig rig;
  rig.bridge->with_state([](BridgeState& s) { s.sequence = std::numeric_limits<std::uint64_t>::max(); });
  rig.apply();
  EXPECT_EQ(rig.snapshot().sequence, "18446744073709551615");
  EXPECT_TRUE(rig.bridge->shutdown());
  // A second shutdown has nothing left to do and must also succeed.
  EXPECT_TRUE(rig.bridge->shutdown());
}

}  // namespace
}  // namespace vpntolvek::bridge
