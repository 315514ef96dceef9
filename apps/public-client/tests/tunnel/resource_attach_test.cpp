// Binding a session to the coordinator and the manager: the replies the test
// plays for both components decide what the session keeps; mute components
// are given up on after 15 s of the manual clock and told the session is gone.
#include "tunnel/resource_attach.hpp"

#include <gtest/gtest.h>

#include "vpntolvek/async/async.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// How a played component treats its request: it replies with success, replies with a failure,
// keeps the reply slot without answering, or drops the slot unanswered.
enum class Answer { Ok, Refuse, Mute, Closed };

// Both ends of every channel and watch between the session and the two components. The test holds
// them all, so none closes during a case, and it reads closed_rx and ended_rx to learn what each
// component was told.
struct Components {
  async::ChannelSender<resources::ResourceManagementMessage> requests_tx;
  async::ChannelReceiver<resources::ResourceManagementMessage> requests_rx;
  async::WatchSender<std::optional<base::Uuid>> closed_tx;
  async::WatchReceiver<std::optional<base::Uuid>> closed_rx;
  async::WatchSender<resources::ManagementProjection> projection_tx;
  async::WatchReceiver<resources::ManagementProjection> projection_rx;
  async::ChannelSender<resources::ResourceManagerCommand> commands_tx;
  async::ChannelReceiver<resources::ResourceManagerCommand> commands_rx;
  async::WatchSender<std::optional<base::Uuid>> ended_tx;
  async::WatchReceiver<std::optional<base::Uuid>> ended_rx;

  static Components create() {
    auto [rtx, rrx] = async::Channel<resources::ResourceManagementMessage>::create(4);
    // The closed and ended watches start empty, so a value in either means that the component was
    // told a session is gone.
    auto [ctx, crx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
    auto [ptx, prx] = async::Watch<resources::ManagementProjection>::create(resources::ManagementProjection{});
    auto [mtx, mrx] = async::Channel<resources::ResourceManagerCommand>::create(4);
    auto [etx, erx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
    return Components{std::move(rtx), std::move(rrx), std::move(ctx), std::move(crx), std::move(ptx),
                      std::move(prx), std::move(mtx), std::move(mrx), std::move(etx), std::move(erx)};
  }
};

// The session id, the subject and the ids 2 and 3 are the same for the coordinator and the
// manager, as both describe one session. Of the three capabilities only restrictions is off, which
// the player records as "m-d".
AttachRequest request_for(Components& c) {
  const base::Uuid id{{0x42}};
  resources::StoreSubject subject{credentials::StandardSubject{base::Uuid{{1}}}};
  return AttachRequest{
      .session_id = id,
      .coordinator = resources::ResourceManagementCoordinator(c.requests_tx, c.closed_tx, c.projection_rx),
      .identity = resources::ResourceManagementIdentity{subject, base::Uuid{{2}}, base::Uuid{{3}}},
      .management_capable = true,
      .restrictions_capable = false,
      .descriptions_capable = true,
      .manager = resources::ResourceManagerHandle(c.commands_tx, c.ended_tx),
      .binding = resources::SessionBinding{.session_id = id, .subject = subject, .agent_id = base::Uuid{{3}},
                                           .endpoint_id = base::Uuid{{2}}}};
}

// Plays the coordinator, then the manager; keeps what a mute one was given.
struct Played {
  // Stays "not asked" unless the player receives the request, which tells a component that was
  // never reached from one that refused.
  std::string coordinator = "not asked";
  std::string manager = "not asked";
  // Destroying a oneshot sender would end the wait at once, as in the Closed case. A mute
  // component's sender is moved here so that the wait can end only by its timeout.
  std::optional<async::OneshotSender<resources::Reply<void>>> kept_coordinator;
  std::optional<async::OneshotSender<resources::ManagerStatus>> kept_manager;
};

// Runs beside the attach and takes its two requests in order. The pointers must stay valid until
// the coroutine ends, so the tests join it before their locals go.
awaitable<void> play(Components* c, Answer coordinator, Answer manager, Played* played) {
  auto request = co_await c->requests_rx.recv();
  if (!request) co_return;
  auto& started = std::get<resources::management_message::SessionStarted>(*request);
  // Recorded before any reply, so the capabilities can be checked even when the coordinator
  // refuses.
  played->coordinator = std::string(started.start.management_capable ? "m" : "-") +
                        (started.start.restrictions_capable ? "r" : "-") +
                        (started.start.descriptions_capable ? "d" : "-");
  if (coordinator == Answer::Mute) {
    played->kept_coordinator.emplace(std::move(started.reply));
    co_return;
  }
  if (coordinator == Answer::Ok) {
    started.reply.send(resources::Reply<void>{});
  } else {
    started.reply.send(std::unexpected(resources::ResourceManagementError(resources::ResourceManagementErrorKind::Unavailable)));
    // Ends here because no bind command follows a refusal; waiting for one would keep the test's
    // join from returning.
    co_return;
  }
  auto command = co_await c->commands_rx.recv();
  if (!command) co_return;
  // A reference into command, so under Closed, which has no branch below, the reply slot is
  // destroyed unanswered when the coroutine returns.
  auto& bind = std::get<resources::command::BindSession>(*command);
  played->manager = "bind";
  if (manager == Answer::Mute) {
    played->kept_manager.emplace(std::move(bind.reply));
  } else if (manager == Answer::Ok) {
    bind.reply.send(resources::ManagerStatus::ok);
  } else if (manager == Answer::Refuse) {
    bind.reply.send(resources::ManagerStatus::invalid);
  }
}

struct Bound {
  bool coordinator = false;
  bool registry = false;
  bool pump_queue = false;
};

TEST(ResourceAttach, TheRepliesDecideWhatTheSessionKeeps) {
  struct Case {
    Answer coordinator;
    Answer manager;
    bool coordinator_bound;
    bool registry_open;
    const char* manager_seen;
  };
  // A manager that fails costs only the registry and leaves the coordinator bound. A coordinator
  // that refuses costs both, and the manager is not asked at all.
  const Case cases[] = {
      {Answer::Ok, Answer::Ok, true, true, "bind"},
      {Answer::Ok, Answer::Refuse, true, false, "bind"},
      {Answer::Ok, Answer::Closed, true, false, "bind"},  // a reply slot dropped unanswered
      {Answer::Refuse, Answer::Ok, false, false, "not asked"},
  };
  for (const auto& c : cases) {
    async::ManualClock clock;
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    auto components = Components::create();
    Played played;
    // The player has to be running before block_on, since the attach waits for its replies.
    auto player = runtime.spawn(play(&components, c.coordinator, c.manager, &played));
    auto bound = runtime.block_on(attach_resource_subsystems(request_for(components), clock)).value();
    (void)player.join_blocking();
    EXPECT_EQ(bound.coordinator.has_value(), c.coordinator_bound);
    EXPECT_EQ(bound.registry.has_value(), c.registry_open);
    if (bound.registry) {
      EXPECT_TRUE(bound.registry->pump_sender.has_value());
      EXPECT_EQ(bound.registry->session_id, base::Uuid{{0x42}});
    }
    EXPECT_EQ(played.coordinator, "m-d");
    EXPECT_EQ(played.manager, c.manager_seen);
    // Every component here answered or dropped its slot, so neither is told that the session is
    // gone; that is for the timeouts below.
    EXPECT_FALSE(components.ended_rx.borrow().has_value());
    EXPECT_FALSE(components.closed_rx.borrow().has_value());
  }
}

TEST(ResourceAttach, AMuteComponentIsGivenUpOnAfterFifteenSeconds) {
  struct Case {
    Answer coordinator;
    Answer manager;
    bool coordinator_bound;
    bool closed_told;  // the coordinator's session-closed watch
    bool ended_told;   // the manager's session-ended signal
  };
  // Only the mute component is told. A mute coordinator also leaves the session without a
  // registry, while a mute manager leaves the coordinator bound.
  const Case cases[] = {
      {Answer::Mute, Answer::Ok, false, true, false},
      {Answer::Ok, Answer::Mute, true, false, true},
  };
  for (const auto& c : cases) {
    async::ManualClock clock;
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    auto components = Components::create();
    Played played;
    auto player = runtime.spawn(play(&components, c.coordinator, c.manager, &played));
    // Spawned rather than blocked on, because this thread has to advance the clock while the
    // attach waits.
    auto attach = runtime.spawn(attach_resource_subsystems(request_for(components), clock));
    // The player ends once it holds the mute reply; only that reply's wait sleeps then.
    (void)player.join_blocking();
    // The wait must be asleep on the clock before it is advanced; otherwise its 15 s could start
    // from the later time and the last millisecond would not end it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // One millisecond short of the limit; the next advance makes it exactly 15,000 ms.
    clock.advance(14'999ms);
    EXPECT_FALSE(attach.is_finished());
    clock.advance(1ms);
    auto bound = attach.join_blocking().value();
    EXPECT_EQ(bound.coordinator.has_value(), c.coordinator_bound);
    EXPECT_FALSE(bound.registry.has_value());
    // Compares with the id itself, so a watch told of some other session would fail the case too.
    EXPECT_EQ(components.closed_rx.borrow() == std::optional<base::Uuid>(base::Uuid{{0x42}}), c.closed_told);
    EXPECT_EQ(components.ended_rx.borrow() == std::optional<base::Uuid>(base::Uuid{{0x42}}), c.ended_told);
    // A late success changes nothing.
    if (played.kept_coordinator) played.kept_coordinator->send(resources::Reply<void>{});
    if (played.kept_manager) played.kept_manager->send(resources::ManagerStatus::ok);
  }
}

}  // namespace
}  // namespace vpntolvek::tunnel
