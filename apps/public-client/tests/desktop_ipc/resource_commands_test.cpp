// Resource commands on a desktop connection, against fakes of the management
// coordinator and the resource manager behind their real handles.

#include "desktop_ipc/resource_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc_fakes.hpp"
#include "vpntolvek/json/reader.hpp"

namespace vpntolvek::desktop_ipc {
namespace {

using namespace testing;
namespace dp = desktop_protocol;
using ResEvent = ResourceDesktopEventV3;
using ResCmd = ResourceDesktopCommandV3;

// One request id serves all commands here, so the accepted answer of a mutation can be compared
// with it.
const base::Uuid kResourceRequest = nth_id(0x99, 1);

// Holds what a command needs: a runtime of two workers, both fakes, and a context whose log lines
// are collected. The context goes to commands by pointer and its log callback captures this, so
// the rig has to stay in place and outlive any command it started.
struct ResourceRig {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  FakeManagement management;
  FakeManager manager;
  std::vector<std::string> log;
  std::mutex log_mutex;
  DesktopConnectionContext context;

  // The flags leave a handle out of the context, which selects the paths for a missing coordinator
  // or manager. Of the authorization channel just the sending half is kept, as these tests
  // exchange nothing over it.
  explicit ResourceRig(bool with_management = true, bool with_manager = true)
      : context{AuthorizationLink{async::Channel<auth::CoordinatorRequest>::create(1).first,
                                  async::Watch<ServiceAuthState>::create(ServiceAuthState{}).second},
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::string("https://console.example.test/namespace"),
                {}} {
    if (with_management) context.management = management.handle();
    if (with_manager) context.resource_manager = manager.handle();
    // A command may log from a worker thread of the runtime, hence the lock. The tests read the
    // log after the command has answered.
    context.log = [this](std::string line) {
      std::lock_guard lock(log_mutex);
      log.push_back(std::move(line));
    };
  }

  // Blocks until the command has answered. It fits commands that are refused early or answered
  // from the projection; one that waits for a reply from a fake would hang here and needs spawn.
  ResEvent run(ResCmd command, std::uint16_t version = 5) {
    return take(runtime.block_on(handle_resource_command(std::move(command), &context, version)));
  }
  // Leaves the test thread free to play the other side: take the queued message, send the reply
  // through it, then join the task. Joining before the reply would wait for an answer that cannot
  // come.
  auto spawn(ResCmd command, std::uint16_t version = 5) {
    return runtime.spawn(handle_resource_command(std::move(command), &context, version));
  }
  // Blocks until the command has queued something, so a test needs no sleep between spawn and this
  // call.
  resources::ResourceManagementMessage next_management_message() {
    auto next = take(runtime.block_on(management.queue.second.recv()));
    EXPECT_TRUE(next.has_value());
    return std::move(*next);
  }
  resources::ResourceManagerCommand next_manager_command() {
    auto next = take(runtime.block_on(manager.queue.second.recv()));
    EXPECT_TRUE(next.has_value());
    return std::move(*next);
  }
};

// The argument order differs from that of GetManagementPage, which takes refresh first and the
// cursor last. An absent expected generation means that the client does not ask for a comparison.
ResCmd page_request(std::optional<std::uint32_t> cursor, std::optional<std::uint64_t> expected = std::nullopt,
                 bool refresh = false) {
  return ResCmd{ResCmd::GetManagementPage{kResourceRequest, refresh, expected, cursor}};
}

// Anything but a rejection records a failure and yields InvalidCommand. No test here expects that
// code, so the fallback cannot pass for a match.
CommandErrorCode rejection(const ResEvent& e) {
  const auto* r = std::get_if<ResEvent::CommandRejected>(&e.value);
  EXPECT_NE(r, nullptr) << "not a rejection";
  return r ? r->code : CommandErrorCode::InvalidCommand;
}

// The reference points into the event, so callers keep the event in a variable while they read the
// page. For a rejection std::get throws, which fails the test.
const dp::ResourceManagementPageV3& page_of(const ResEvent& e) {
  return std::get<ResEvent::ManagementPage>(e.value).page;
}

// A cursor is the index of the first item wanted, and a page holds up to 32 items. An absent
// cursor means the same as 0.
TEST(ResourceCommands, PagesWalkTheItemsByCursor) {
  ResourceRig rig;
  rig.management.set(projection_with(70));
  struct Case {
    std::optional<std::uint32_t> cursor;
    std::size_t first, count;
    std::optional<std::uint32_t> next;
  };
  // With 70 items, cursor 32 gives items 32 to 63 and next cursor 64; cursor 64 gives the last 70
  // - 64 = 6 items and no next cursor. Cursor 70, equal to the item count, is still accepted and
  // gives an empty page.
  for (const Case& c : {Case{std::nullopt, 0, 32, 32}, Case{0, 0, 32, 32}, Case{32, 32, 32, 64}, Case{64, 64, 6, std::nullopt},
                        Case{70, 0, 0, std::nullopt}}) {
    // 999 labels the case without a cursor; no case uses it as a real one.
    SCOPED_TRACE(c.cursor.value_or(999));
    auto e = rig.run(page_request(c.cursor));
    const auto& page = page_of(e);
    ASSERT_EQ(page.items.size(), c.count);
    // The page at cursor 70 is empty, and front() must not be called on an empty list.
    if (c.count > 0) {
      EXPECT_EQ(page.items.front().resource_id, nth_id(0x30, static_cast<std::uint32_t>(c.first)));
    }
    EXPECT_EQ(page.next_cursor, c.next);
    EXPECT_EQ(page.projection_generation, 8u);
    EXPECT_EQ(page.namespace_configuration_url, "https://console.example.test/namespace");
    ASSERT_TRUE(page.subject.has_value());
  }
  // One past the item count can no longer belong to this list, so the client hears that its view
  // is stale instead of getting an empty page.
  EXPECT_EQ(rejection(rig.run(page_request(71))), CommandErrorCode::ResourceProjectionStale);
}

// The projection has no page of items, but its state still has to reach the client: the reason
// comes back as error_code and the pending operation is listed.
TEST(ResourceCommands, WithoutASnapshotOnlyTheFirstEmptyPageExists) {
  ResourceRig rig;
  resources::ManagementProjection p;
  p.online = true;
  p.projection_generation = 4;
  p.reason = "offline";
  p.pending_operations.push_back({nth_id(0x40, 1), resources::ResourceOperationPhase::applied, std::nullopt});
  rig.management.set(p);
  auto e = rig.run(page_request(0));
  const auto& page = page_of(e);
  EXPECT_TRUE(page.items.empty());
  EXPECT_FALSE(page.next_cursor);
  EXPECT_FALSE(page.subject);
  EXPECT_FALSE(page.namespace_configuration_url) << "the address belongs to a page";
  EXPECT_EQ(page.error_code, "offline");
  ASSERT_EQ(page.pending_operations.size(), 1u);
  // The rule is the one for 70 items and cursor 71: with no items the count is 0, so cursor 0 is
  // accepted and 1 is already too large.
  EXPECT_EQ(rejection(rig.run(page_request(1))), CommandErrorCode::ResourceProjectionStale);
}

TEST(ResourceCommands, AStaleProjectionGenerationIsLoggedAndRefused) {
  ResourceRig rig;
  rig.management.set(projection_with(1));  // generation 8
  // The client expects generation 7 while the projection is at 8. The numbers must be equal, so
  // the page is refused although the cursor is good.
  EXPECT_EQ(rejection(rig.run(page_request(0, 7))), CommandErrorCode::ResourceProjectionStale);
  ASSERT_EQ(rig.log.size(), 1u);
  // The whole line is compared. The expected generation is optional in a page request and is
  // printed as Some(7); the line for a replaced resource further down prints a bare number.
  EXPECT_EQ(rig.log[0], "desktop_resource_stale stage=ipc_projection expected=Some(7) observed=8");
  (void)page_of(rig.run(page_request(0, 8)));
  // A matching generation serves the page and adds no line, so the count stays at one.
  EXPECT_EQ(rig.log.size(), 1u);
}

// Operations are appended in the order 1 to 40 and come back reversed and cut: 40 is first, and
// the last one kept is 40 - 32 + 1 = 9.
TEST(ResourceCommands, PendingOperationsAreTheLast32NewestFirst) {
  ResourceRig rig;
  auto p = projection_with(0);
  for (std::uint32_t i = 1; i <= 40; ++i) {
    p.pending_operations.push_back({nth_id(0x40, i), resources::ResourceOperationPhase::awaiting_result, std::nullopt});
  }
  rig.management.set(p);
  auto e = rig.run(page_request(0));
  const auto& ops = page_of(e).pending_operations;
  ASSERT_EQ(ops.size(), 32u);
  EXPECT_EQ(ops.front().operation_id, nth_id(0x40, 40));
  EXPECT_EQ(ops.back().operation_id, nth_id(0x40, 9));
}

// The page is served in both rounds; the refresh is an extra message to the coordinator. The loop
// varies the online flag alone and leaves the capability at the helper's default.
TEST(ResourceCommands, RefreshIsAskedOnlyWhileOnlineAndCapable) {
  for (bool online : {true, false}) {
    ResourceRig rig;
    rig.management.set(projection_with(2, online));
    (void)page_of(rig.run(page_request(0, std::nullopt, true)));
    // try_recv is enough because the refresh is queued before the command answers. The command
    // does not wait for a reply to it, otherwise run would hang.
    auto queued = rig.management.queue.second.try_recv();
    EXPECT_EQ(queued.has_value(), online);
    if (queued) {
      EXPECT_TRUE(std::holds_alternative<resources::management_message::RefreshRequested>(*queued));
    }
  }
}

// The command and the encoder both get the version, and the test looks at their joint result: the
// key must be missing from the encoded frame for 3 and 4 and present for 5.
TEST(ResourceCommands, DescriptionsReachOnlyVersion5) {
  ResourceRig rig;
  rig.management.set(projection_with(1));
  for (std::uint16_t version : {3, 4, 5}) {
    auto e = rig.run(page_request(0), version);
    auto frame = dp::encode_server_frame(e, version);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->find("\"description\"") != std::string::npos, version == 5) << version;
  }
}

// 32 items of about 10 KB would make a page of some 320 KB, too large for a frame. The command
// then sends fewer items rather than failing, and fails when even the first one is too large.
TEST(ResourceCommands, AnOversizedPageIsCutWhereItStillFits) {
  ResourceRig rig;
  auto p = projection_with(40);
  // The descriptions are changed on a copy of the page, which then replaces the one in the
  // projection.
  auto page = std::make_shared<tunnel_protocol::ResourceManagementSnapshotPage>(*p.page);
  for (auto& item : page->items) item.description = std::string(10000, 'd');  // about 10 KB an item
  p.page = page;
  rig.management.set(p);
  auto e = rig.run(page_request(0), 5);
  const auto& cut = page_of(e);
  // The bounds leave the exact cut open, since it depends on the encoded size of the items: more
  // than one item must fit, but not a full page of 32.
  ASSERT_GT(cut.items.size(), 1u);
  ASSERT_LT(cut.items.size(), 32u);
  // The request began at 0, so the number of items sent is also the index of the first one left
  // out. The next request resumes there without a gap or a repeat.
  EXPECT_EQ(cut.next_cursor, cut.items.size());
  // Encoding the cut page shows that the command's size estimate agrees with the encoder's limit.
  auto frame = dp::encode_server_frame(e, 5);
  ASSERT_TRUE(frame);
  // Below version 5 the descriptions go, and the whole page fits.
  EXPECT_EQ(page_of(rig.run(page_request(0), 4)).items.size(), 32u);

  // Not even one item fits.
  page->items[0].description = std::string(140000, 'd');
  p.page = page;
  rig.management.set(p);
  // A page without items would leave the next cursor where it was and the client could not
  // advance, so the command refuses instead.
  EXPECT_EQ(rejection(rig.run(page_request(0), 5)), CommandErrorCode::ResourceOperationUnavailable);
}

// The checks run in the order coordinator, capability, online state, page, and the first that
// fails decides the code. All of them come before anything is sent, so run is enough here.
TEST(ResourceCommands, TheGateOfChangesRunsInItsOrder) {
  struct Case {
    bool management, online, capable, page;
    CommandErrorCode expected;
  };
  // The second case is both offline and incapable and expects the unsupported code, which fixes
  // the capability check ahead of the online check. The other cases fail one condition each.
  for (const Case& c : {Case{false, true, true, true, CommandErrorCode::ResourceManagementUnsupported},
                        Case{true, false, false, true, CommandErrorCode::ResourceManagementUnsupported},
                        Case{true, false, true, true, CommandErrorCode::ResourceManagementOffline},
                        Case{true, true, true, false, CommandErrorCode::ResourceOperationUnavailable}}) {
    ResourceRig rig(c.management);
    auto p = projection_with(1, c.online, c.capable);
    if (!c.page) p.page.reset();
    rig.management.set(p);
    ResCmd::Create create;
    create.request_id = kResourceRequest;
    create.display_name = "x";
    // Create names no existing resource and Resume does, yet both pass the same gate and must give
    // the same code.
    EXPECT_EQ(rejection(rig.run(ResCmd{create})), c.expected);
    ResCmd::Resume resume{kResourceRequest, nth_id(0x30, 0), 3};
    EXPECT_EQ(rejection(rig.run(ResCmd{resume})), c.expected);
  }
}

// The projection has items 0 and 1. The item is looked up first, then its own generation is
// compared, which is separate from the generation of the projection.
TEST(ResourceCommands, ReplaceChecksTheItemAndItsGeneration) {
  ResourceRig rig;
  rig.management.set(projection_with(2));
  ResCmd::Replace replace;
  replace.request_id = kResourceRequest;
  replace.resource_id = nth_id(0x30, 77);
  replace.expected_generation = 3;
  EXPECT_EQ(rejection(rig.run(ResCmd{replace})), CommandErrorCode::ResourceOperationUnavailable);
  replace.resource_id = nth_id(0x30, 1);
  // The item exists but is at generation 3, so a change based on 2 would overwrite something the
  // client has not seen.
  replace.expected_generation = 2;
  EXPECT_EQ(rejection(rig.run(ResCmd{replace})), CommandErrorCode::ResourceProjectionStale);
  // One line after two refusals: the unknown item is refused without logging, the generation
  // mismatch is logged.
  ASSERT_EQ(rig.log.size(), 1u);
  EXPECT_EQ(rig.log[0], "desktop_resource_stale stage=management_resource expected=2 observed=3");
}

TEST(ResourceCommands, MutationsGoToTheCoordinatorAndItsRefusalsAreMapped) {
  using K = resources::ResourceManagementErrorKind;
  struct Case {
    std::optional<K> refusal;
    std::optional<CommandErrorCode> code;
  };
  // Six kinds of refusal fall into four codes: Unavailable and Store both become
  // ServiceUnavailable, InvalidRequest and InvalidResponse both become ResourceInvalid. The first
  // case has no refusal and must be accepted.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{K::Unavailable, CommandErrorCode::ServiceUnavailable},
                        Case{K::Unsupported, CommandErrorCode::ResourceManagementUnsupported},
                        Case{K::Offline, CommandErrorCode::ResourceManagementOffline},
                        Case{K::InvalidRequest, CommandErrorCode::ResourceInvalid},
                        Case{K::InvalidResponse, CommandErrorCode::ResourceInvalid},
                        Case{K::Store, CommandErrorCode::ServiceUnavailable}}) {
    ResourceRig rig;
    rig.management.set(projection_with(2));
    auto task = rig.spawn(ResCmd{ResCmd::Restore{kResourceRequest, nth_id(0x30, 1), 3}});
    auto message = rig.next_management_message();
    auto* mutation = std::get_if<resources::management_message::DesktopMutation>(&message);
    ASSERT_NE(mutation, nullptr);
    const auto* restore = std::get_if<tunnel_protocol::ResourceManagementMutation::Restore>(&mutation->mutation.value);
    ASSERT_NE(restore, nullptr);
    // Ids travel as canonical text in the mutation, while the desktop command carries them as Uuid
    // values.
    EXPECT_EQ(restore->resource_id, nth_id(0x30, 1).canonical());
    EXPECT_EQ(restore->expected_generation, 3u);
    // The desktop command holds no operation id, so the handler supplies one. It must parse as a
    // canonical id, and the success case sends it back as the coordinator's reply.
    const auto operation = base::parse_canonical_uuid(restore->operation_id);
    ASSERT_TRUE(operation);
    if (c.refusal) {
      mutation->reply.send(std::unexpected(resources::ResourceManagementError(*c.refusal)));
    } else {
      mutation->reply.send(*operation);
    }
    // Joined after the reply, because the command stays suspended until the coordinator has
    // answered.
    auto done = take(task.join_blocking());
    if (c.code) {
      EXPECT_EQ(rejection(done), *c.code);
    } else {
      const auto& accepted = std::get<ResEvent::OperationAccepted>(done.value);
      EXPECT_EQ(accepted.request_id, kResourceRequest);
      EXPECT_EQ(accepted.operation_ids, std::vector<base::Uuid>{*operation});
    }
  }
}

// A resource that has deployments is paused through the manager, with one request that covers both
// of them. The item is set up so that its two deployments belong to different configurations.
TEST(ResourceCommands, PauseWithTwoDeploymentsIsOneLocalRestriction) {
  ResourceRig rig;
  auto p = projection_with(1, /*online=*/false);  // no online check for a restriction
  auto page = std::make_shared<tunnel_protocol::ResourceManagementSnapshotPage>(*p.page);
  auto& item = page->items[0];
  // The desired configuration is copied before either is changed. The current one then becomes
  // revision 1 with an id of its own, while the desired one keeps its id and becomes revision 2.
  item.current_configuration = item.desired_configuration;
  item.current_configuration->revision_id = nth_id(0x51, 0).canonical();
  item.current_configuration->revision_number = 1;
  item.desired_configuration.revision_number = 2;
  item.current_deployment.emplace().deployment_id = nth_id(0x60, 1).canonical();
  item.current_deployment->generation = 5;
  item.pending_deployment.emplace().deployment_id = nth_id(0x60, 2).canonical();
  item.pending_deployment->generation = 6;
  p.page = page;
  rig.management.set(p);

  auto task = rig.spawn(ResCmd{ResCmd::Pause{kResourceRequest, nth_id(0x30, 0), 3}});
  auto next = rig.next_manager_command();
  auto* restriction = std::get_if<resources::command::DesktopRestriction>(&next);
  ASSERT_NE(restriction, nullptr);
  const auto& request = restriction->request;
  EXPECT_EQ(request.action, tunnel_protocol::ResourceRestrictionAction::pause);
  EXPECT_EQ(request.target_resource_id, nth_id(0x30, 0));
  EXPECT_EQ(request.expected_generation, 3u);
  ASSERT_TRUE(request.targets);
  ASSERT_EQ(request.targets->size(), 2u);
  // The current deployment comes first and is paired with the current configuration: deployment
  // generation 5, revision 1. The pending one follows with the desired configuration: generation
  // 6, revision 2. Swapping the pairs would restrict the wrong revision.
  EXPECT_EQ((*request.targets)[0], (resources::RestrictionTarget{nth_id(0x30, 0).canonical(), nth_id(0x60, 1).canonical(),
                                                                 nth_id(0x51, 0).canonical(), 5, 1}));
  EXPECT_EQ((*request.targets)[1], (resources::RestrictionTarget{nth_id(0x30, 0).canonical(), nth_id(0x60, 2).canonical(),
                                                                 nth_id(0x50, 0).canonical(), 6, 2}));
  // The manager replies with a list of operation ids, where the coordinator gives one, and the
  // client receives the list unchanged and in order.
  std::vector<base::Uuid> ids{nth_id(0x41, 1), nth_id(0x41, 2)};
  restriction->reply.send(ids);
  auto done = take(task.join_blocking());
  EXPECT_EQ(std::get<ResEvent::OperationAccepted>(done.value).operation_ids, ids);
  EXPECT_FALSE(rig.management.queue.second.try_recv()) << "nothing for the coordinator";
}

TEST(ResourceCommands, RestrictionRefusalsAndMissingParts) {
  using S = resources::ManagerStatus;
  // The manager's statuses have a mapping of their own. A failed write is
  // ResourceOperationUnavailable here, whereas the coordinator's Store error becomes
  // ServiceUnavailable.
  for (auto [status, code] : {std::pair{S::session_gone, CommandErrorCode::ServiceUnavailable},
                              std::pair{S::invalid, CommandErrorCode::ResourceInvalid},
                              std::pair{S::stale, CommandErrorCode::ResourceProjectionStale},
                              std::pair{S::persistence_failed, CommandErrorCode::ResourceOperationUnavailable}}) {
    ResourceRig rig;
    auto p = projection_with(1);
    auto page = std::make_shared<tunnel_protocol::ResourceManagementSnapshotPage>(*p.page);
    // A pending deployment alone is enough to send the command to the manager. It needs no current
    // configuration, since it is paired with the desired one.
    page->items[0].pending_deployment.emplace().deployment_id = nth_id(0x60, 2).canonical();
    p.page = page;
    rig.management.set(p);
    auto task = rig.spawn(ResCmd{ResCmd::Delete{kResourceRequest, nth_id(0x30, 0), 3}});
    auto next = rig.next_manager_command();
    auto& restriction = std::get<resources::command::DesktopRestriction>(next);
    EXPECT_EQ(restriction.request.action, tunnel_protocol::ResourceRestrictionAction::delete_);
    restriction.reply.send(std::unexpected(status));
    auto done = take(task.join_blocking());
    EXPECT_EQ(rejection(done), code);
  }

  // A current deployment without its configuration cannot be restricted;
  // without a manager the restriction is unsupported.
  ResourceRig rig(true, false);
  auto p = projection_with(1);
  auto page = std::make_shared<tunnel_protocol::ResourceManagementSnapshotPage>(*p.page);
  page->items[0].current_deployment.emplace().deployment_id = nth_id(0x60, 1).canonical();
  p.page = page;
  rig.management.set(p);
  // The item is already unfit to be restricted, yet the missing manager decides the answer, so
  // that check comes first. With the handle set below, the same command reaches the check of the
  // item.
  EXPECT_EQ(rejection(rig.run(ResCmd{ResCmd::Pause{kResourceRequest, nth_id(0x30, 0), 3}})),
            CommandErrorCode::ResourceManagementUnsupported);
  rig.context.resource_manager = rig.manager.handle();
  EXPECT_EQ(rejection(rig.run(ResCmd{ResCmd::Pause{kResourceRequest, nth_id(0x30, 0), 3}})),
            CommandErrorCode::ResourceOperationUnavailable);
  // The refusal comes before anything is queued, so the manager never sees a half-described
  // target.
  EXPECT_FALSE(rig.manager.queue.second.try_recv());
}

// With neither a current nor a pending deployment there is nothing to restrict locally, and the
// pause goes to the coordinator like the other changes.
TEST(ResourceCommands, PauseWithoutDeploymentsIsAMutation) {
  ResourceRig rig;
  rig.management.set(projection_with(1));
  auto task = rig.spawn(ResCmd{ResCmd::Pause{kResourceRequest, nth_id(0x30, 0), 3}});
  auto message = rig.next_management_message();
  auto& mutation = std::get<resources::management_message::DesktopMutation>(message);
  ASSERT_TRUE(std::holds_alternative<tunnel_protocol::ResourceManagementMutation::Pause>(mutation.mutation.value));
  // The id is chosen by the test and not read from the mutation, so the check below shows that the
  // accepted id is taken from the reply.
  mutation.reply.send(nth_id(0x41, 9));
  auto done = take(task.join_blocking());
  EXPECT_EQ(std::get<ResEvent::OperationAccepted>(done.value).operation_ids, std::vector<base::Uuid>{nth_id(0x41, 9)});
}

TEST(ResourceCommands, AGoneCoordinatorIsServiceUnavailable) {
  ResourceRig rig;
  rig.management.set(projection_with(1));
  // Assigning another channel's receiver destroys the old one, so the handle in the context now
  // sends into a closed queue.
  rig.management.queue.second = async::Channel<resources::ResourceManagementMessage>::create(1).second;  // receiver gone
  EXPECT_EQ(rejection(rig.run(ResCmd{ResCmd::Resume{kResourceRequest, nth_id(0x30, 0), 3}})), CommandErrorCode::ServiceUnavailable);
  // The projection could still supply the page, but a refresh that cannot be delivered fails the
  // whole request.
  EXPECT_EQ(rejection(rig.run(page_request(0, std::nullopt, true))), CommandErrorCode::ServiceUnavailable);
}

// The refresh waits for room in a full queue; a coordinator that stops while
// it waits leaves it nobody to ask, as a closed queue does. The command runs
// on an io_context of its own so that it is seen waiting before the stop.
TEST(ResourceCommands, ACoordinatorThatStopsWhileTheQueueIsFullIsServiceUnavailable) {
  ResourceRig rig;
  rig.management.set(projection_with(1));
  const auto coordinator = rig.management.handle();
  // Nobody receives, so the queue stays full once try_refresh stops reporting Sent, and the
  // command's own refresh has to wait.
  while (coordinator.try_refresh() == async::TrySend::Sent) {
  }
  // The command advances only inside poll and run, both called on this thread, so answer needs no
  // lock.
  boost::asio::io_context io;
  std::optional<ResEvent> answer;
  boost::asio::co_spawn(io, handle_resource_command(page_request(0, std::nullopt, true), &rig.context, 5),
                        [&](std::exception_ptr, ResEvent e) { answer = std::move(e); });
  // poll runs what is ready and returns. An answer that is still missing afterwards means that the
  // command is suspended, waiting for room in the queue.
  io.poll();
  ASSERT_FALSE(answer.has_value()) << "the command did not wait for room";
  rig.management.queue.second = async::Channel<resources::ResourceManagementMessage>::create(1).second;
  // Dropping the receiver ends the wait, and run resumes the command until it completes. The
  // suspended coroutine counts as outstanding work, so the earlier poll did not stop the context.
  io.run();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(rejection(*answer), CommandErrorCode::ServiceUnavailable);
}

}  // namespace
}  // namespace vpntolvek::desktop_ipc
