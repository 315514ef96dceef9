// Desktop commands routed to a fake authorization coordinator and a fake
// Dralvex observer behind their real handles.

#include "desktop_ipc/desktop_commands.hpp"

#include <gtest/gtest.h>

#include "ipc_fakes.hpp"

namespace vpntolvek::desktop_ipc {
namespace {

using namespace testing;
using Cmd = DesktopCommand;
using Event = DesktopEvent;

// Shared by the commands in these tests, so the helper for rejections can check that the answer
// carries the id of its request.
const base::Uuid kRequest = nth_id(0x99, 2);

// Member order matters: the runtime comes first because the fake coordinator runs on it, and the
// context takes its link from that coordinator. The context starts without an observer; tests that
// need one set it themselves.
struct Rig {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  FakeAuthorization authorization{runtime};
  FakeObserver observer;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::Watch<bool>::create(false);
  DesktopConnectionContext context{authorization.link(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, {}};
  // The connection id, process id and session id that a login attempt records as its owner.
  DesktopClientIdentity identity{nth_id(0x77, 1), 4242, 3};

  // Blocks the test thread until the command is answered. It suits commands that the fake
  // coordinator answers or that are refused at once.
  Event run(Cmd command) {
    return take(runtime.block_on(handle_desktop_command(std::move(command), &context, identity, &stop.second)));
  }
  // Leaves the command running on a worker thread, so the test can meanwhile play the observer and
  // reply. With run the test would wait for an answer that it has to give itself.
  auto spawn(Cmd command) {
    return runtime.spawn(handle_desktop_command(std::move(command), &context, identity, &stop.second));
  }
  // Blocks until a command reaches the observer and hands it over by move, so the test owns the
  // reply channel inside it.
  dralvex::DralvexCommand next_observer_command() {
    auto next = take(runtime.block_on(observer.commands.second.recv()));
    EXPECT_TRUE(next.has_value());
    return std::move(*next);
  }
};

// Returns the code of a rejection. For any other event the check has already failed the test, and
// the fallback code only avoids reading through a null pointer.
CommandErrorCode rejection(const Event& e) {
  const auto* r = std::get_if<Event::CommandRejected>(&e.value);
  EXPECT_NE(r, nullptr) << "not a rejection";
  if (r) {
    EXPECT_EQ(r->request_id, kRequest);
  }
  return r ? r->code : CommandErrorCode::InvalidCommand;
}

TEST(DesktopCommands, SignInCommandsCarryTheConnectionAsOwner) {
  Rig rig;
  auto status = rig.run(Cmd{Cmd::GetStatus{kRequest}});
  EXPECT_EQ(std::get<Event::StateSnapshot>(status.value).request_id, kRequest);

  auto started = rig.run(Cmd{Cmd::BeginStandardLogin{kRequest}});
  const auto& login = std::get<Event::LoginStarted>(started.value);
  EXPECT_EQ(login.request_id, kRequest);
  EXPECT_EQ(login.authorization_url, kAuthorizationUrl);
  {
    // The coordinator runs on the runtime's worker threads, so its recorded state is read under
    // its mutex.
    std::lock_guard lock(rig.authorization.state->mutex);
    ASSERT_TRUE(rig.authorization.state->owner);
    EXPECT_EQ(rig.authorization.state->owner->connection_id, rig.identity.connection_id.bytes);
    EXPECT_EQ(rig.authorization.state->owner->pid, 4242u);
    EXPECT_EQ(rig.authorization.state->owner->session_id, 3u);
  }
  EXPECT_EQ(rejection(rig.run(Cmd{Cmd::BeginStandardLogin{kRequest}})), CommandErrorCode::LoginAlreadyInProgress);

  // Another connection may neither reopen nor cancel it.
  rig.identity.connection_id = nth_id(0x77, 2);
  EXPECT_EQ(rejection(rig.run(Cmd{Cmd::ReopenLogin{kRequest}})), CommandErrorCode::NotAttemptOwner);
  EXPECT_EQ(rejection(rig.run(Cmd{Cmd::CancelLogin{kRequest}})), CommandErrorCode::NotAttemptOwner);
  // Back to the first connection id, which owns the attempt, so the cancel is now accepted.
  rig.identity.connection_id = nth_id(0x77, 1);
  auto cancelled = rig.run(Cmd{Cmd::CancelLogin{kRequest}});
  EXPECT_EQ(std::get<Event::StateChanged>(cancelled.value).request_id, kRequest);
  // The owner asks again after its own cancel. The attempt is gone, so the answer is that no login
  // is in progress and not that the caller is a stranger to it.
  EXPECT_EQ(rejection(rig.run(Cmd{Cmd::ReopenLogin{kRequest}})), CommandErrorCode::LoginNotInProgress);
}

// The logout is answered with a full snapshot, which already shows the finalizing state, so a
// client needs no second request to learn it.
TEST(DesktopCommands, LogoutIsAnsweredWithTheStateAfterIt) {
  Rig rig;
  auto answer = rig.run(Cmd{Cmd::LogoutStandardAccount{kRequest}});
  const auto& snapshot = std::get<Event::StateSnapshot>(answer.value);
  EXPECT_EQ(snapshot.request_id, kRequest);
  EXPECT_TRUE(std::holds_alternative<ServiceAuthState::Finalizing>(snapshot.state.value));
}

TEST(DesktopCommands, AGoneCoordinatorIsServiceUnavailable) {
  Rig rig;
  // The abort is followed by a join, so the coordinator has surely ended before the first command
  // is sent.
  rig.authorization.task.abort();
  (void)rig.authorization.task.join_blocking();
  for (auto command : {Cmd{Cmd::GetStatus{kRequest}}, Cmd{Cmd::LogoutStandardAccount{kRequest}}}) {
    EXPECT_EQ(rejection(rig.run(command)), CommandErrorCode::ServiceUnavailable);
  }
}

// Without an observer the status request is an invalid command, with or without a refresh, while
// the four lifecycle commands report the lifecycle as unavailable.
TEST(DesktopCommands, WithoutAnObserver) {
  Rig rig;
  EXPECT_EQ(rejection(rig.run(Cmd{Cmd::GetDralvexStatus{kRequest, false}})), CommandErrorCode::InvalidCommand);
  EXPECT_EQ(rejection(rig.run(Cmd{Cmd::GetDralvexStatus{kRequest, true}})), CommandErrorCode::InvalidCommand);
  for (auto command : {Cmd{Cmd::InspectDralvex{kRequest}}, Cmd{Cmd::ConfirmDralvex{kRequest, 1}},
                       Cmd{Cmd::CancelDralvex{kRequest, 1}}, Cmd{Cmd::DisconnectDralvex{kRequest, 1}}}) {
    EXPECT_EQ(rejection(rig.run(command)), CommandErrorCode::LifecycleUnavailable);
  }
}

// Each refusal of the observer has its own code for the client. The case without a refusal leaves
// its code unused and expects a lifecycle snapshot instead.
TEST(DesktopCommands, ObserverRefusalsAreMappedInOrder) {
  using K = dralvex::DralvexCommandErrorKind;
  struct Case {
    std::optional<K> refusal;
    CommandErrorCode code;
  };
  for (const Case& c : {Case{K::Stale, CommandErrorCode::StaleDralvexSnapshot},
                        Case{K::Rejected, CommandErrorCode::DralvexNotCancellable},
                        Case{K::Unavailable, CommandErrorCode::LifecycleUnavailable}, Case{std::nullopt, {}}}) {
    Rig rig;
    rig.context.dralvex = rig.observer.handle();
    dralvex::DralvexLifecycleSnapshot lifecycle;
    lifecycle.revision = 12;
    // The published revision is 12 while the command expects 11. The handler does not compare them
    // itself: it passes 11 on, leaves the decision to the observer, and after an accepted cancel
    // answers with the published snapshot, revision 12.
    rig.observer.lifecycle.first.send(lifecycle);
    auto task = rig.spawn(Cmd{Cmd::CancelDralvex{kRequest, 11}});
    auto next = rig.next_observer_command();
    auto& cancel = std::get<dralvex::command::Cancel>(next);
    EXPECT_EQ(cancel.expected_revision, 11u);
    if (c.refusal) {
      cancel.reply.send(std::unexpected(dralvex::DralvexCommandError(*c.refusal)));
    } else {
      cancel.reply.send(dralvex::CommandReply{});
    }
    auto answer = take(task.join_blocking());
    if (c.refusal) {
      EXPECT_EQ(rejection(answer), c.code);
    } else {
      EXPECT_EQ(std::get<Event::DralvexLifecycleSnapshot>(answer.value).snapshot.revision, 12u);
    }
  }
}

TEST(DesktopCommands, AStopWhileWaitingAnswersServiceUnavailable) {
  Rig rig;
  rig.context.dralvex = rig.observer.handle();
  auto task = rig.spawn(Cmd{Cmd::GetDralvexStatus{kRequest, true}});
  // The command is kept until the test ends, so its reply channel stays open and the wait ends
  // through the stop, not through a dropped reply.
  auto next = rig.next_observer_command();  // taken, never answered
  ASSERT_TRUE(std::holds_alternative<dralvex::command::Refresh>(next));
  rig.stop.first.send(true);
  EXPECT_EQ(rejection(take(task.join_blocking())), CommandErrorCode::ServiceUnavailable);

  // The stop already set: nothing is asked.
  EXPECT_EQ(rejection(rig.run(Cmd{Cmd::GetStatus{kRequest}})), CommandErrorCode::ServiceUnavailable);
  // A count of zero shows that the stop is looked at before the coordinator is asked.
  EXPECT_EQ(rig.authorization.state->requests.load(), 0);
}

TEST(DesktopCommands, DralvexStatusReadsOrRefreshes) {
  Rig rig;
  rig.context.dralvex = rig.observer.handle();
  // Without the refresh flag the answer comes from the snapshot already published, and the empty
  // command queue below confirms that the observer was not asked.
  auto current = rig.run(Cmd{Cmd::GetDralvexStatus{kRequest, false}});
  EXPECT_EQ(std::get<Event::DralvexSnapshot>(current.value).request_id, kRequest);
  EXPECT_FALSE(rig.observer.commands.second.try_recv());

  // An inspection reaches the observer as a refresh, so it depends on a new observation and fails
  // when that one fails.
  auto task = rig.spawn(Cmd{Cmd::InspectDralvex{kRequest}});
  auto next = rig.next_observer_command();
  // The observation cycle failed: no snapshot to answer with.
  std::get<dralvex::command::Refresh>(next).reply.send(
      std::unexpected(dralvex::DralvexObserverError(dralvex::DralvexObserverErrorKind::IntentStore)));
  EXPECT_EQ(rejection(take(task.join_blocking())), CommandErrorCode::ServiceUnavailable);
}

}  // namespace
}  // namespace vpntolvek::desktop_ipc
