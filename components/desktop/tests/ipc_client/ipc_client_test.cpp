// The IPC worker against a fake agent on a real socket: server check,
// handshake and fallback, the first requests, the command queue, the
// received frames, and the back-off on the manual clock.

#include "ipc_client/ipc_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "fake_agent.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::ipc_client {
namespace {

using namespace std::chrono_literals;
using testing::AgentRecord;
using testing::AgentScript;
using testing::FakeAgent;

// Runs the IPC worker on its own thread against a scripted agent, while time-outs and back-off
// follow a manual clock that the tests step by hand. A harness ties the parts together: the worker
// changes the shared state, the state's notifier takes a view and appends it to an observer, and
// the test thread blocks on that observer until a condition holds. Path, server check and agent
// script have to be set before the worker starts. A typical test waits for an event, waits until
// the worker sleeps on the clock, and then checks delays or advances time. Later fixtures swap the
// in-process agent for a Python program, and finally the counting check for the real one on a
// private bus.
class CountingCheck final : public ServerCheck {
 public:
  explicit CountingCheck(bool trust) : trust_(trust) {}
  bool trusted(platform::LocalConnection&) const override {
    ++calls;
    return trust_;
  }
  // Mutable because trusted() is const, and atomic because the worker thread counts while the test
  // thread reads.
  mutable std::atomic<int> calls{0};

 private:
  bool trust_;
};

// Every view the notifier took, in order, as the bridge would take them.
struct Observer {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<DesktopIpcView> views;
  std::vector<std::string> log;

  // The predicate runs with the mutex held, so it has to read the fields directly: calling last()
  // or lines() from it would lock the same non-recursive mutex again. The limit is 10 s of real
  // time, whatever the manual clock says, and running into it returns false.
  bool wait(const std::function<bool(const Observer&)>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return done(*this); });
  }
  // Returns a copy, so the caller can inspect it while the worker goes on publishing. Before the
  // first notification it is a default view.
  DesktopIpcView last() {
    std::lock_guard lock(mutex);
    return views.empty() ? DesktopIpcView{} : views.back();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return log;
  }
  std::vector<dp::DesktopEvent> events() {
    std::lock_guard lock(mutex);
    std::vector<dp::DesktopEvent> out;
    for (auto& v : views) out.insert(out.end(), v.events.begin(), v.events.end());
    return out;
  }
  // Joins the events of all views in the order they were taken. Tests that expect exactly one
  // event rely on an event showing up in a single view and not again in the next.
  std::vector<dp::ResourceDesktopEventV3> resource_events() {
    std::lock_guard lock(mutex);
    std::vector<dp::ResourceDesktopEventV3> out;
    for (auto& v : views) out.insert(out.end(), v.resource_events.begin(), v.resource_events.end());
    return out;
  }
};

// Looks at the newest view alone, so a connection that has already ended does not count. It takes
// no lock itself and is meant as a predicate for wait().
bool is_connected(const Observer& o) {
  return !o.views.empty() && o.views.back().availability == DesktopAvailability::Connected;
}

// Scans the whole history, for scripts where the agent closes so soon that Connected may no longer
// be the newest view when the test thread wakes up.
bool ever_connected(const Observer& o) {
  for (const auto& v : o.views) {
    if (v.availability == DesktopAvailability::Connected) return true;
  }
  return false;
}

struct Harness {
  platform::testing::TempDir dir{"vt-ipc-client"};
  std::filesystem::path path = dir.path() / "VpnTolvek.Desktop.v1";
  async::ManualClock clock;
  std::shared_ptr<CountingCheck> check = std::make_shared<CountingCheck>(true);
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
  std::shared_ptr<DesktopIpcState> state;
  std::optional<IpcWorker> worker;

  Harness() {
    // The notifier runs on the worker thread once the lock is released.
    std::weak_ptr<DesktopIpcState>* self = &weak_;
    // The callbacks hold the observer by shared pointer, so it lives as long as the state or the
    // log function that writes to it.
    auto obs = observer;
    // The callback needs the state that is still being built here, so it gets the address of
    // weak_, which is filled right after. A shared pointer would make the state own itself through
    // its callback. Because of that address a Harness has to stay where it was constructed.
    state = std::make_shared<DesktopIpcState>([self, obs] {
      if (auto s = self->lock()) {
        // The view is taken before the observer's mutex is locked, so the two locks are not
        // nested. The inner scope then releases the mutex before the waiting test is woken.
        auto view = s->take_view();
        std::lock_guard lock(obs->mutex);
        obs->views.push_back(std::move(view));
      }
      obs->changed.notify_all();
    });
    weak_ = state;
  }
  ~Harness() {
    // Members are destroyed after this body, weak_ first. The worker reaches weak_ and the clock
    // through raw pointers, so it is stopped while both still exist.
    if (worker) worker->stop();
  }

  // Reads path and check at the moment of the call. A test that wants another socket or another
  // check has to assign it before start().
  IpcClientSettings settings() {
    IpcClientSettings s;
    s.socket_path = path;
    s.clock = &clock;
    s.server_check = check;
    auto obs = observer;
    s.log = [obs](std::string_view line) {
      std::lock_guard lock(obs->mutex);
      obs->log.emplace_back(line);
    };
    return s;
  }
  // The worker sits in an optional so that it can start late, after the test has put its agent and
  // settings in place.
  void start() { worker.emplace(IpcWorker::start(state, settings())); }

  std::weak_ptr<DesktopIpcState> weak_;
};

// The fixture is itself a Harness, so single-scenario tests use its members by bare name. Tests
// that loop over cases build a separate Harness for each case and borrow only the path.
struct IpcClientTest : ::testing::Test, Harness {};

std::string_view command_name(const dp::ClientMessageV3& m) {
  if (auto* c = std::get_if<dp::DesktopCommand>(&m.value)) {
    // Indexed by the variant's active alternative, so the order has to match the declaration of
    // DesktopCommand: index 2 reads as begin_standard_login. An alternative added or moved there
    // needs the same change here.
    static constexpr std::array<std::string_view, 10> names{"get_status", "get_dralvex_status", "begin_standard_login",
                                                            "reopen_login", "cancel_login", "inspect_dralvex",
                                                            "confirm_dralvex", "cancel_dralvex", "disconnect_dralvex",
                                                            "logout_standard_account"};
    return names[c->value.index()];
  }
  if (auto* r = std::get_if<dp::ResourceDesktopCommandV3>(&m.value)) {
    // The same rule as above, for the resource commands: index 1 is create.
    static constexpr std::array<std::string_view, 7> names{"get_management_page", "create", "replace", "pause",
                                                           "resume", "delete", "restore"};
    return names[r->value.index()];
  }
  return "client_hello";
}

std::vector<std::string> names(const std::vector<dp::ClientMessageV3>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(command_name(m));
  return out;
}

// Joins encoded frames into one byte string, so a script can attach several of them to its hello.
std::string frames(const std::vector<dp::EncodedFrame>& list) {
  std::string out;
  for (const auto& f : list) out += *f;
  return out;
}

// A snapshot carries a request id, a change carries none; the auth state inside is the same for
// both.
dp::DesktopEvent state_event(bool snapshot) {
  dp::ServiceAuthState s{dp::ServiceAuthState::Waiting{42}};
  if (snapshot) return dp::DesktopEvent{dp::DesktopEvent::StateSnapshot{base::Uuid::random_v4(), s}};
  return dp::DesktopEvent{dp::DesktopEvent::StateChanged{std::nullopt, s}};
}

TEST_F(IpcClientTest, FallsBackOnFreshConnectionsWithoutWaiting) {
  struct Case {
    std::string name;
    // Maps the offered version to the version the agent answers with; nullopt means it gives no
    // answer to that offer.
    std::function<std::optional<std::uint16_t>(std::uint16_t)> answer;
    std::vector<std::uint16_t> offers;
    std::uint16_t negotiated;
  };
  // Offers start at 5 and go down by one per connection. With "only 3", 5 and 4 get no answer and
  // 3 does, hence 5, 4, 3. With "4 answered to 5" the lower answer is not adopted on that
  // connection: the worker connects again and offers 4, hence 5, 4.
  const std::vector<Case> cases = {
      {"only 3", [](std::uint16_t o) { return o == 3 ? std::optional<std::uint16_t>(3) : std::nullopt; }, {5, 4, 3}, 3},
      {"4 answered to 5", [](std::uint16_t) { return std::optional<std::uint16_t>(4); }, {5, 4}, 4},
      {"closes above 2", [](std::uint16_t o) { return o == 2 ? std::optional<std::uint16_t>(2) : std::nullopt; },
       {5, 4, 3, 2}, 2},
      {"5", [](std::uint16_t o) { return std::optional<std::uint16_t>(o); }, {5}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;  // a new state and observer per case
    fresh.path = path;
    // The previous case's socket file may still be there, and binding a Unix socket to an existing
    // path fails.
    std::filesystem::remove(path);
    AgentScript script;
    script.answer = c.answer;
    FakeAgent agent(path, script);
    ASSERT_TRUE(agent.listening());
    fresh.start();
    // From version 3 on, a page request follows the two desktop requests; version 2 has no
    // resource management, so only two arrive.
    const std::size_t first = c.negotiated >= 3 ? 3 : 2;
    ASSERT_TRUE(agent.wait([&](const AgentRecord& r) { return r.received.size() >= first; }));
    // The agent's record and the view are filled on different threads, so seeing the requests on
    // one side does not prove the other side is up to date. Both are awaited.
    ASSERT_TRUE(fresh.observer->wait(is_connected));
    EXPECT_EQ(agent.offers(), c.offers);
    // Each offer uses a new connection, and each connection has its server checked again: offers
    // 5, 4, 3 make three calls.
    EXPECT_EQ(fresh.check->calls.load(), static_cast<int>(c.offers.size()));
    auto received = agent.received();
    std::vector<std::string> expected{"get_status", "inspect_dralvex"};
    if (c.negotiated >= 3) expected.push_back("get_management_page");
    EXPECT_EQ(names(received), expected);
    if (c.negotiated >= 3) {
      const auto& page = std::get<dp::ResourceDesktopCommandV3::GetManagementPage>(
          std::get<dp::ResourceDesktopCommandV3>(received[2].value).value);
      // The first page request asks for fresh data and names neither a generation nor a cursor,
      // since the client holds no page yet.
      EXPECT_TRUE(page.refresh);
      EXPECT_FALSE(page.expected_projection_generation);
      EXPECT_FALSE(page.cursor);
    }
    const auto view = fresh.observer->last();
    EXPECT_EQ(view.resource_management, c.negotiated >= 3);
    EXPECT_FALSE(view.desktop_update_available);
    EXPECT_TRUE(fresh.observer->lines().empty());
    // Nothing here advances the clock, so a sleep between two offers would also have kept the
    // waits above from finishing.
    EXPECT_EQ(fresh.clock.steady_now(), async::ManualClock().steady_now());  // no wait between offers
    fresh.worker->stop();
  }
}

TEST_F(IpcClientTest, FailedCyclesLogTheirCategoryOnce) {
  struct Case {
    std::string name;
    AgentScript script;
    std::string line;
    DesktopAvailability availability;
    // Connections in one failed cycle, which equals the offers made in it.
    std::size_t connections;
  };
  AgentScript closes;
  closes.answer = [](std::uint16_t) { return std::nullopt; };
  AgentScript other;
  other.answer = [](std::uint16_t) { return std::optional<std::uint16_t>(9); };
  AgentScript early;
  early.event_before_hello = true;
  // No answer and a wrong answer both let the worker try all of 5, 4, 3 and 2, so four connections
  // precede the failure. An event ahead of the hello breaks the protocol itself and ends the cycle
  // on the first connection, without fallback.
  const std::vector<Case> cases = {
      {"closes on all", closes, "desktop_ipc status=failed category=handshake_rejected",
       DesktopAvailability::ServiceUnavailable, 4},
      {"another version", other, "desktop_ipc status=failed category=incompatible_protocol",
       DesktopAvailability::IncompatibleProtocol, 4},
      {"event before hello", early, "desktop_ipc status=failed category=protocol",
       DesktopAvailability::ServiceUnavailable, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.path = path;
    std::filesystem::remove(path);
    FakeAgent agent(path, c.script);
    fresh.start();
    ASSERT_TRUE(fresh.observer->wait([](const Observer& o) { return !o.log.empty(); }));
    // A sleeper on the clock means the cycle is over and the back-off has begun. Only then are the
    // number of offers and the log final for this cycle.
    ASSERT_TRUE(fresh.clock.wait_for_sleepers(1));
    EXPECT_EQ(fresh.observer->lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(fresh.observer->last().availability, c.availability);
    EXPECT_EQ(agent.offers().size(), c.connections);
    // The next cycle starts at 5 again and logs nothing new.
    fresh.clock.advance(250ms);
    ASSERT_TRUE(agent.wait([&](const AgentRecord& r) { return r.offers.size() >= 2 * c.connections; }));
    ASSERT_TRUE(fresh.clock.wait_for_sleepers(1));
    // Offers are recorded across cycles, so this index is the first offer of the second one: after
    // 5, 4, 3, 2 it is offers[4], and after a single connection it is offers[1].
    EXPECT_EQ(agent.offers()[c.connections], 5);
    EXPECT_EQ(fresh.observer->lines().size(), 1u);
    fresh.worker->stop();
  }
}

TEST_F(IpcClientTest, SilentAgentIsAnIoFailureAfterFiveSeconds) {
  AgentScript script;
  script.silent = true;
  FakeAgent agent(path, script);
  start();
  ASSERT_TRUE(agent.wait([](const AgentRecord& r) { return !r.offers.empty(); }));
  // The sleeper here is the handshake deadline, not a back-off. Advancing before it is registered
  // would start the five seconds later than the test assumes.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4999ms);
  // One millisecond short of the limit nothing may have failed yet; the next step brings the total
  // to exactly 5000 ms.
  EXPECT_TRUE(observer->lines().empty());
  clock.advance(1ms);
  ASSERT_TRUE(observer->wait([](const Observer& o) { return !o.log.empty(); }));
  EXPECT_EQ(observer->lines(), std::vector<std::string>{"desktop_ipc status=failed category=io"});
}

TEST_F(IpcClientTest, UntrustedServerGetsNoByteAndNoFallback) {
  // Has to be replaced before start(), because settings() copies the pointer.
  check = std::make_shared<CountingCheck>(false);
  FakeAgent agent(path, AgentScript{});
  start();
  ASSERT_TRUE(observer->wait([](const Observer& o) { return !o.log.empty(); }));
  EXPECT_EQ(observer->lines(), std::vector<std::string>{"desktop_ipc status=failed category=untrusted_server"});
  EXPECT_EQ(observer->last().availability, DesktopAvailability::UntrustedServer);
  // One call means one connection: a refused server is not tried again with a lower offer in the
  // same cycle.
  EXPECT_EQ(check->calls.load(), 1);
  // Stopping first makes the byte count final, as no worker is left that could still write.
  worker->stop();
  std::lock_guard lock(agent.record().mutex);
  EXPECT_EQ(agent.record().bytes, 0u);
}

TEST_F(IpcClientTest, FramesWithTheHelloAreAppliedBeforeConnected) {
  AgentScript script;
  // Each of the two events triggers its own notification, which is why views 1 and 2 hold one
  // event each instead of one view holding both.
  script.with_hello = frames({dp::encode_event_frame(state_event(true)), dp::encode_event_frame(state_event(false))});
  script.binary_version = "0.1.1010";
  FakeAgent agent(path, script);
  start();
  ASSERT_TRUE(observer->wait(is_connected));
  // The lock stays held for the direct reads of views below, so last() and events() cannot be used
  // in this scope.
  std::lock_guard lock(observer->mutex);
  // connecting, two events (not yet connected), then connected.
  ASSERT_GE(observer->views.size(), 4u);
  EXPECT_EQ(observer->views[1].events.size(), 1u);
  EXPECT_EQ(observer->views[2].events.size(), 1u);
  EXPECT_NE(observer->views[2].availability, DesktopAvailability::Connected);
  EXPECT_EQ(observer->views[3].availability, DesktopAvailability::Connected);
  EXPECT_TRUE(observer->views[3].desktop_update_available);
  EXPECT_EQ(observer->views[3].last_agent_binary_version, "0.1.1010");
}

TEST_F(IpcClientTest, BackOffDoublesToFiveSecondsAndStopEndsAnyWait) {
  start();  // nobody listens
  // The delay doubles from 250 ms up to 4000 ms; the next doubling would give 8000 ms and is
  // capped at 5000 ms, where it stays.
  for (auto expected : {250ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Deadline minus current time is the delay the worker chose. It is read before the clock
    // moves, and advancing by exactly that amount triggers the next attempt.
    EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::duration_cast<async::Duration>(expected));
    clock.advance(expected);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // By now eight attempts have failed, the first one and one after each of the seven advances, yet
  // the repeated category gives a single line.
  EXPECT_EQ(observer->lines(), std::vector<std::string>{"desktop_ipc status=failed category=io"});
  EXPECT_EQ(observer->last().availability, DesktopAvailability::ServiceUnavailable);
  EXPECT_EQ(observer->last().last_failure, IpcFailureCategory::Io);

  // A connection that the agent closes clears the remembered category and
  // the delay: the next io failure is logged again after 250 ms.
  {
    AgentScript script;
    // The agent closes only after three messages, so the handshake and all first requests of
    // version 5 go through before the connection ends.
    script.later_after = 3;
    script.close_after_later = true;
    FakeAgent agent(path, script);
    // Ends the 5000 ms wait left over from the loop; the listening agent has to exist before this.
    clock.advance(5000ms);
    ASSERT_TRUE(observer->wait(ever_connected));
    ASSERT_TRUE(observer->wait([](const Observer& o) {
      return o.views.back().availability == DesktopAvailability::ServiceUnavailable;
    }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The connection brought the delay back from 5000 ms to its start value.
    EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::duration_cast<async::Duration>(250ms));
    // A connection closed by the agent is not logged, so the count stays at the one line from
    // before.
    EXPECT_EQ(observer->lines().size(), 1u);
    agent.stop();
  }
  // With the socket file gone, the next connect fails and counts as io again.
  std::filesystem::remove(path);
  clock.advance(250ms);
  ASSERT_TRUE(observer->wait([](const Observer& o) { return o.log.size() == 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Closing led to 250 ms, and the io failure after it is the second in a row, so the delay
  // doubles to 500 ms.
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::duration_cast<async::Duration>(500ms));
  worker->stop();  // ends the wait
}

TEST_F(IpcClientTest, StopAlreadyRaisedMeansNoConnection) {
  FakeAgent agent(path, AgentScript{});
  // The loop is run directly, without IpcWorker, to control both channels. The sender tx stays in
  // scope, so the queue is open and only the stop flag can end the loop.
  auto [tx, rx] = async::Channel<IpcCommand>::create(kCommandQueueCapacity);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  stop_tx.send(true);
  async::Runtime runtime(async::RuntimeOptions::dedicated());
  auto r = runtime.block_on(ipc_client_loop(std::move(rx), std::move(stop_rx), state, settings()));
  EXPECT_TRUE(r.is_value());
  EXPECT_EQ(observer->last().availability, DesktopAvailability::Connecting);
  std::lock_guard lock(agent.record().mutex);
  // The flag is looked at before the first connect, so even an agent that is ready to accept sees
  // nobody.
  EXPECT_EQ(agent.record().connections, 0u);
}

TEST_F(IpcClientTest, ClosedQueueEndsTheWorker) {
  FakeAgent agent(path, AgentScript{});
  auto [tx, rx] = async::Channel<IpcCommand>::create(kCommandQueueCapacity);
  // The stop sender stays alive and its value false, so what ends the task below is the closed
  // queue.
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  async::Runtime runtime(async::RuntimeOptions::dedicated());
  auto task = runtime.spawn(ipc_client_loop(std::move(rx), std::move(stop_rx), state, settings()));
  ASSERT_TRUE(observer->wait(is_connected));
  { auto gone = std::move(tx); }
  // The sender was moved into an inner block and destroyed with it, which closes the queue. The
  // loop treats that as a normal end and returns a value, not an error.
  EXPECT_TRUE(task.join_blocking().is_value());
}

TEST_F(IpcClientTest, TheNinthSubmitIsFull) {
  auto [tx, rx] = async::Channel<IpcCommand>::create(kCommandQueueCapacity);
  // Nobody receives from this channel, so every accepted command keeps its place. The bound is a
  // literal 8, so a change of the capacity constant shows up here.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(submit_desktop_command(tx, dp::DesktopCommand{dp::DesktopCommand::GetStatus{base::Uuid::random_v4()}}));
  }
  // Both submit functions feed the same queue, so a resource command is refused for space taken by
  // desktop commands.
  auto ninth = submit_ipc_command(tx, dp::ResourceDesktopCommandV3{});
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), SubmitError::Full);
  { auto gone = std::move(rx); }
  // The eight commands were never taken out, yet with the receiver gone the answer is Closed and
  // no longer Full.
  auto closed = submit_desktop_command(tx, dp::DesktopCommand{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), SubmitError::Closed);
}

// The description is the one field that callers vary, because it decides which protocol versions
// can carry the command.
dp::ResourceDesktopCommandV3 create_command(std::optional<std::string> description) {
  dp::ResourceDesktopCommandV3::Create c;
  c.request_id = base::Uuid::random_v4();
  c.display_name = "Wiki";
  c.label = "wiki";
  c.origin_host = "10.0.0.5";
  c.origin_port = 80;
  c.description = std::move(description);
  return dp::ResourceDesktopCommandV3{c};
}

TEST_F(IpcClientTest, QueuedCommandsGoOutInOrderOnceConnected) {
  start();  // nobody listens yet
  // Once the worker sleeps in its back-off, the commands below can only wait in the queue.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  const auto login = base::Uuid::random_v4();
  ASSERT_TRUE(submit_desktop_command(worker->commands(), dp::DesktopCommand{dp::DesktopCommand::BeginStandardLogin{login}}));
  ASSERT_TRUE(submit_ipc_command(worker->commands(), create_command(std::nullopt)));
  ASSERT_TRUE(submit_desktop_command(worker->commands(), dp::DesktopCommand{dp::DesktopCommand::CancelLogin{login}}));
  FakeAgent agent(path, AgentScript{});
  clock.advance(250ms);
  // Three first requests plus the three queued commands make six.
  ASSERT_TRUE(agent.wait([](const AgentRecord& r) { return r.received.size() >= 6; }));
  // The first requests go ahead of anything queued. Desktop and resource commands then keep the
  // order of submission, as they share one queue.
  EXPECT_EQ(names(agent.received()), (std::vector<std::string>{"get_status", "inspect_dralvex", "get_management_page",
                                                               "begin_standard_login", "create", "cancel_login"}));
}

TEST_F(IpcClientTest, ResourceCommandsTheVersionCannotCarryAreRejectedHere) {
  struct Case {
    std::uint16_t version;
    std::optional<std::string> description;
    bool written;
  };
  // Version 2 carries no resource commands at all, versions 3 and 4 carry them only without a
  // description, and version 5 carries both forms.
  for (const auto& c : std::vector<Case>{{2, std::nullopt, false}, {3, "d", false}, {4, "d", false},
                                         {4, std::nullopt, true}, {5, "d", true}}) {
    SCOPED_TRACE(c.version);
    Harness fresh;
    fresh.path = path;
    std::filesystem::remove(path);
    AgentScript script;
    const std::uint16_t only = c.version;
    script.answer = [only](std::uint16_t o) { return o == only ? std::optional<std::uint16_t>(o) : std::nullopt; };
    FakeAgent agent(path, script);
    fresh.start();
    ASSERT_TRUE(fresh.observer->wait(is_connected));
    auto command = create_command(c.description);
    const auto id = command.request_id();
    ASSERT_TRUE(submit_ipc_command(fresh.worker->commands(), command));
    // A marker behind it: once it arrives, the create was handled.
    ASSERT_TRUE(submit_desktop_command(fresh.worker->commands(),
                                       dp::DesktopCommand{dp::DesktopCommand::GetStatus{base::Uuid::random_v4()}}));
    const std::size_t first = c.version >= 3 ? 3 : 2;
    // The marker is always counted, the create only if it is written. Version 2 waits for 2 + 1 =
    // 3 messages, version 4 without a description for 3 + 1 + 1 = 5.
    ASSERT_TRUE(agent.wait([&](const AgentRecord& r) { return r.received.size() >= first + 1 + (c.written ? 1 : 0); }));
    auto received = names(agent.received());
    EXPECT_EQ(std::count(received.begin(), received.end(), "create"), c.written ? 1 : 0);
    // Commands are handled in order, so once the marker has reached the agent, a rejection of the
    // create before it has already been published.
    auto rejected = fresh.observer->resource_events();
    if (c.written) {
      EXPECT_TRUE(rejected.empty());
    } else {
      ASSERT_EQ(rejected.size(), 1u);
      const auto& r = std::get<dp::ResourceDesktopEventV3::CommandRejected>(rejected[0].value);
      // The rejection is made on the client side but carries the id of the command, so the
      // submitter can match it like an answer from the agent.
      EXPECT_EQ(r.request_id, id);
      EXPECT_EQ(r.code, dp::CommandErrorCode::ResourceManagementUnsupported);
    }
    fresh.worker->stop();
  }
}

TEST_F(IpcClientTest, ManagementChangedIsPrecededByAPageRequest) {
  AgentScript script;
  script.later_after = 3;
  // Encoded for version 5, the version that is negotiated here; the script sends it after the
  // three first requests.
  script.later = *dp::encode_server_frame(dp::ResourceDesktopEventV3{dp::ManagementChanged{7, true, true}}, 5);
  FakeAgent agent(path, script);
  start();
  ASSERT_TRUE(agent.wait([](const AgentRecord& r) { return r.received.size() >= 4; }));
  auto received = agent.received();
  ASSERT_EQ(command_name(received[3]), "get_management_page");
  const auto& page = std::get<dp::ResourceDesktopCommandV3::GetManagementPage>(
      std::get<dp::ResourceDesktopCommandV3>(received[3].value).value);
  // Unlike the first page request, the one caused by a change notice does not ask for a refresh.
  EXPECT_FALSE(page.refresh);
  ASSERT_TRUE(observer->wait([](const Observer& o) {
    for (const auto& v : o.views) {
      if (!v.resource_events.empty()) return true;
    }
    return false;
  }));
  EXPECT_TRUE(std::holds_alternative<dp::ManagementChanged>(observer->resource_events()[0].value));
}

TEST_F(IpcClientTest, BadFramesAfterTheHandshakeEndTheConnection) {
  struct Case {
    std::string name;
    std::string later;
    std::optional<std::string> line;  // nullopt: closed, nothing logged
  };
  // The four bytes are a little-endian length: 1 + 2 * 65536 = 131073. The explicit size of 4
  // keeps the zero bytes, at which a plain C string would end.
  const std::string oversized("\x01\x00\x02\x00", 4);  // 131073
  // Nine bytes are the start of a frame but not a whole one, so the close that follows interrupts
  // it. This counts as a closed connection and not as a protocol error.
  const std::string partial = dp::encode_event_frame(state_event(true))->substr(0, 9);
  // Brackets are balanced and the frame is complete, so only the nesting depth can be refused.
  const std::string deep = *dp::frame_body(std::string(128, '[') + std::string(128, ']'));
  // The byte 0xff cannot occur in valid UTF-8. The frame around it is intact, so the failure comes
  // from decoding the body.
  const std::string bad_utf8 = *dp::frame_body("\"\xff\"");
  const std::vector<Case> cases = {
      {"header 131073", oversized, "desktop_ipc status=failed category=protocol"},
      {"nesting 128", deep, "desktop_ipc status=failed category=protocol"},
      {"invalid UTF-8", bad_utf8, "desktop_ipc status=failed category=protocol"},
      {"hello again", *dp::encode_server_hello(5, paths::build_version()), "desktop_ipc status=failed category=protocol"},
      {"partial then close", partial, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    fresh.path = path;
    std::filesystem::remove(path);
    AgentScript script;
    script.later_after = 3;
    script.later = c.later;
    // The agent closes in every case, so a logged protocol line shows that the bad frame was
    // judged before the close was noticed.
    script.close_after_later = true;
    FakeAgent agent(path, script);
    fresh.start();
    ASSERT_TRUE(fresh.observer->wait(ever_connected));
    // The newest view can be read without an emptiness check, because the wait above has already
    // found one.
    ASSERT_TRUE(fresh.observer->wait([](const Observer& o) {
      return o.views.back().availability == DesktopAvailability::ServiceUnavailable;
    }));
    ASSERT_TRUE(fresh.clock.wait_for_sleepers(1));
    if (c.line) {
      EXPECT_EQ(fresh.observer->lines(), std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(fresh.observer->lines().empty());
    }
    // Reconnects after the back-off.
    fresh.clock.advance(250ms);
    ASSERT_TRUE(agent.wait([](const AgentRecord& r) { return r.connections >= 2; }));
    fresh.worker->stop();
  }
}

TEST_F(IpcClientTest, AWriteStuckForFiveSecondsIsAnIoFailure) {
  AgentScript script;
  script.later_after = 3;
  script.stop_reading_after_later = true;
  FakeAgent agent(path, script);
  start();
  ASSERT_TRUE(agent.wait([](const AgentRecord& r) { return r.received.size() >= 3; }));
  // Keep the queue full until the socket buffer is too and a write waits.
  const std::string big(60'000, 'n');
  // After the first requests the worker has no timer running, so the first sleeper is the deadline
  // of a write that cannot finish. The bound of 2000 rounds keeps the loop finite, and the
  // assertion behind it reports when no write got stuck.
  for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) {
    // Submit results are ignored on purpose: the queue is often full, and a refused command is
    // simply followed by the next round.
    dp::DesktopCommand login{dp::DesktopCommand::BeginStandardLogin{base::Uuid::random_v4()}};
    (void)submit_desktop_command(worker->commands(), login);
    auto create = dp::ResourceDesktopCommandV3{dp::ResourceDesktopCommandV3::Create{}};
    std::get<dp::ResourceDesktopCommandV3::Create>(create.value).request_id = base::Uuid::random_v4();
    std::get<dp::ResourceDesktopCommandV3::Create>(create.value).display_name = big;
    (void)submit_ipc_command(worker->commands(), create);
    std::this_thread::yield();
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // A waiting write is not a failure yet; it becomes one when the full five seconds have passed.
  EXPECT_TRUE(observer->lines().empty());
  clock.advance(5000ms);
  ASSERT_TRUE(observer->wait([](const Observer& o) { return !o.log.empty(); }));
  EXPECT_EQ(observer->lines(), std::vector<std::string>{"desktop_ipc status=failed category=io"});
}

// Fills the socket (the agent no longer reads) until a command's write waits
// on its deadline.
void fill_until_a_write_waits(IpcWorker& worker, async::ManualClock& clock) {
  const std::string big(60'000, 'n');
  // Needs a connected worker with no sleeper on the clock. A worker still in its back-off would
  // end the loop before anything was written.
  for (int i = 0; i < 2000 && clock.sleepers() == 0; ++i) {
    auto create = dp::ResourceDesktopCommandV3{dp::ResourceDesktopCommandV3::Create{}};
    std::get<dp::ResourceDesktopCommandV3::Create>(create.value).request_id = base::Uuid::random_v4();
    std::get<dp::ResourceDesktopCommandV3::Create>(create.value).display_name = big;
    (void)submit_ipc_command(worker.commands(), create);
    std::this_thread::yield();
  }
}

TEST_F(IpcClientTest, AHandshakeKeepsTheLoggedCategoryButResetsTheDelay) {
  start();  // nobody listens: io, logged
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_EQ(observer->lines(), std::vector<std::string>{"desktop_ipc status=failed category=io"});
  AgentScript script;
  // The agent reads the three first requests and then stops, so the handshake succeeds and the
  // trouble starts only with later writes.
  script.later_after = 3;
  script.stop_reading_after_later = true;
  FakeAgent agent(path, script);
  clock.advance(250ms);
  ASSERT_TRUE(agent.wait([](const AgentRecord& r) { return r.received.size() >= 3; }));
  ASSERT_TRUE(observer->wait(ever_connected));
  fill_until_a_write_waits(*worker, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5000ms);  // the stuck write: io again, after a handshake
  ASSERT_TRUE(observer->wait([](const Observer& o) {
    // The failure before the connection already left views with Io, so a plain search for Io would
    // succeed at once. Only an Io view that comes after a Connected one counts.
    bool connected = false;
    for (const auto& v : o.views) {
      if (v.availability == DesktopAvailability::Connected) connected = true;
      if (connected && v.last_failure == IpcFailureCategory::Io) return true;
    }
    return false;
  }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Without the handshake in between, the second io failure would have doubled the delay to 500
  // ms.
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::duration_cast<async::Duration>(250ms));
  // Still one line. A connection closed by the agent clears the remembered category, but a
  // connection that fails with the same category does not.
  EXPECT_EQ(observer->lines(), std::vector<std::string>{"desktop_ipc status=failed category=io"});
  worker->stop();
}

// A file that does not exist yet gives an empty list, which lets the polling helpers call this
// before the program has written anything.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The Python agent (its own frame codec) plays the golden frames the agent's
// writers produced; the socket lives under a system root of the test's own.
struct PythonAgentTest : IpcClientTest {
  // Declared before the agent, so the directory is removed only after the program object has been
  // destroyed.
  platform::testing::TempDir root{"vt-ipc-root"};
  std::filesystem::path record = root.path() / "record.jsonl";
  std::optional<platform::testing::BackgroundProgram> agent;

  void run_agent(std::vector<std::string> extra) {
    std::filesystem::create_directories(root.path() / "run/vpntolvek");
    // Replaces the harness path, so run_agent() has to come before start().
    path = root.path() / "run/vpntolvek/VpnTolvek.Desktop.v1";
    std::vector<std::string> args{VT_SOURCE_DIR + "/tests/peers/fake_agent.py", path.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (std::string a : {std::string("--golden"), VT_SOURCE_DIR + "/libs/desktop-protocol/tests/golden/agent_frames.txt",
                          std::string("--record")}) {
      args.push_back(a);
    }
    args.push_back(record.string());
    agent.emplace("/usr/bin/python3", args);
    // Waiting for this line keeps the worker from connecting before the script is ready. A failed
    // assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(agent->read_line(), "ready");
  }
  // Bounded polling of the agent's record file.
  std::vector<std::string> wait_lines(std::size_t n) {
    // 1000 rounds of 10 ms give about 10 s. On running out, the lines found so far are returned,
    // so the caller's assertion can show what was missing.
    for (int i = 0; i < 1000; ++i) {
      auto lines = read_lines(record);
      if (lines.size() >= n) return lines;
      std::this_thread::sleep_for(10ms);
    }
    return read_lines(record);
  }
};

TEST_F(PythonAgentTest, GoldenFramesOfTheNegotiatedVersionReachTheView) {
  run_agent({"accept", "--accept", "3"});
  start();
  // Offers 5, 4 and 3 and the three first requests (frames that came with
  // the hello are applied as they are).
  auto lines = wait_lines(6);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], R"({"offer": 5})");
  EXPECT_EQ(lines[1], R"({"offer": 4})");
  EXPECT_EQ(lines[2], R"({"offer": 3})");
  EXPECT_NE(lines[3].find(R"("type":"get_status")"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(R"("type":"inspect_dralvex")"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find(R"("refresh":true,"expected_projection_generation":null,"cursor":null)"), std::string::npos)
      << lines[5];
  // Frames sent along with the hello are applied before the state turns Connected, so from here on
  // the collected views contain them.
  ASSERT_TRUE(observer->wait(ever_connected));
  std::lock_guard lock(observer->mutex);
  // A view holds only what changed since the one before it, so the last value set for each field
  // is gathered across all of them.
  DesktopIpcView merged;
  for (const auto& v : observer->views) {
    if (v.auth_state) merged.auth_state = v.auth_state;
    if (v.management_page) merged.management_page = v.management_page;
    if (v.dralvex_lifecycle) merged.dralvex_lifecycle = v.dralvex_lifecycle;
  }
  ASSERT_TRUE(merged.auth_state);
  EXPECT_TRUE(std::holds_alternative<dp::ServiceAuthState::Authorized>(merged.auth_state->value));
  ASSERT_TRUE(merged.management_page);
  EXPECT_FALSE(merged.management_page->items.at(0).description);  // version 3 carries none
  ASSERT_TRUE(merged.dralvex_lifecycle);
  EXPECT_EQ(merged.dralvex_lifecycle->revision, 7u);
}

TEST_F(PythonAgentTest, AnAgentExitingMidFrameIsAClosedConnection) {
  run_agent({"exit-mid-frame"});
  start();
  ASSERT_TRUE(observer->wait(ever_connected));
  ASSERT_TRUE(observer->wait([](const Observer& o) {
    return o.views.back().availability == DesktopAvailability::ServiceUnavailable;
  }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The streamed part is evaluated only when the expectation fails, that is, when there is a line,
  // so front() is not called on an empty list.
  EXPECT_TRUE(observer->lines().empty()) << observer->lines().front();
  EXPECT_EQ(*clock.next_deadline() - clock.steady_now(), std::chrono::duration_cast<async::Duration>(250ms));
}

// The real server check against a fake systemd on a private D-Bus. The agent
// is the Python fake, run as the runner (root, no audit session), as another
// user, inside an audit session of its own, or as a listener that is gone by
// the time the desktop side connects.
struct ServerCheckTest : IpcClientTest {
  platform::testing::TempDir root{"vt-ipc-check"};
  std::filesystem::path units = root.path() / "units";
  std::filesystem::path bytes = root.path() / "bytes";
  std::filesystem::path record = root.path() / "record.jsonl";
  std::optional<platform::testing::BackgroundProgram> bus;
  std::optional<platform::testing::BackgroundProgram> systemd;
  std::string bus_address;
  std::optional<std::string> saved_address;

  void SetUp() override {
    // The agent may run as another user: it must reach its socket and files.
    std::filesystem::permissions(root.path(), std::filesystem::perms::all);
    path = root.path() / "VpnTolvek.Desktop.v1";
    // Copied into a string at once, because the test changes this variable later and the pointer
    // from getenv may not survive that.
    if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_address = a;
    // Without forking, the daemon stays the direct child that this object controls. Its socket
    // lies in the test's own directory, apart from the machine's real buses.
    bus.emplace("/usr/bin/dbus-daemon",
                std::vector<std::string>{"--session", "--nofork", "--print-address",
                                         "--address=unix:path=" + (root.path() / "bus").string()});
    // The daemon prints its address once it has set up its socket, so reading the line also waits
    // for the bus.
    auto address = bus->read_line();
    ASSERT_TRUE(address);
    bus_address = *address;
    check_real = std::make_shared<AgentServiceCheck>();
  }
  void TearDown() override {
    // The fake systemd is a client of the bus and goes first. The environment is process-wide, so
    // it is put back for the tests that follow.
    systemd.reset();
    bus.reset();
    if (saved_address) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

  // A fresh fake systemd answering from `script` ("STATE PID" lines).
  void start_systemd(const std::string& script) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the new process reads it.
    std::ofstream(units, std::ios::trunc) << script;
    systemd.reset();
    systemd.emplace(VT_BINARY_DIR + "/tests/peers/fake_systemd1/fake_systemd1", std::vector<std::string>{units.string()},
                    platform::testing::Environment{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address}});
    ASSERT_EQ(systemd->read_line(), "ready");
  }

  // Bounded polling of a file the agent appends to.
  std::vector<std::string> wait_lines(const std::filesystem::path& file, std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      auto lines = read_lines(file);
      if (lines.size() >= n) return lines;
      std::this_thread::sleep_for(10ms);
    }
    return read_lines(file);
  }

  std::shared_ptr<AgentServiceCheck> check_real;
};

TEST_F(ServerCheckTest, OnlyTheAgentServiceIsTrustedAndAnyOtherGetsNoByte) {
  const std::string agent = VT_SOURCE_DIR + "/tests/peers/fake_agent.py";
  const std::string self = std::to_string(::getpid());  // a live process that is not the agent
  using Argv = std::vector<std::string>;
  struct Case {
    std::string name;
    Argv launcher;  // before the Python agent
    bool listener_exits;
    // A function and not a string, because the agent's pid is known only after it has been
    // started.
    std::function<std::string(const std::string& peer)> units;
    bool bus;
    bool trusted;
  };
  const Argv plain{};
  // setpriv replaces itself with the given program, so the pid of the started process is still the
  // agent's. The shell launcher below uses exec for the same reason, and its last "sh" only fills
  // $0.
  const Argv nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // An audit session of its own: a login uid written before the agent starts.
  const Argv session{"/bin/sh", "-c", "echo 1000 > /proc/self/loginuid && exec \"$@\"", "sh"};
  auto active = [](const std::string& peer) { return "active " + peer + "\n"; };
  // One row is trusted, and the other rows each change a single condition of it. In "MainPID
  // changes between passes" the first answer names the agent and the second names the test
  // process, so a check that stopped after one look would accept it.
  const std::vector<Case> cases = {
      {"the agent's service", plain, false, active, true, true},
      {"uid 65534", nobody, false, active, true, false},
      {"an audit session", session, false, active, true, false},
      {"another MainPID", plain, false, [&](const std::string&) { return "active " + self + "\n"; }, true, false},
      {"MainPID changes between passes", plain, false,
       [&](const std::string& peer) { return "active " + peer + "\nactive " + self + "\n"; }, true, false},
      {"activating", plain, false, [](const std::string& peer) { return "activating " + peer + "\n"; }, true, false},
      {"MainPID 0", plain, false, [](const std::string&) { return std::string("active 0\n"); }, true, false},
      {"no system bus", plain, false, active, false, false},
      {"the listener is gone", plain, true, active, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers from the previous case would block the bind or satisfy the waits on the files too
    // early.
    std::filesystem::remove(path);
    std::filesystem::remove(bytes);
    std::filesystem::remove(record);
    Argv argv = c.launcher;
    for (const std::string& a :
         {std::string("/usr/bin/python3"), agent, path.string(), std::string("accept"), std::string("--record"),
          record.string(), std::string("--bytes"), bytes.string()}) {
      argv.push_back(a);
    }
    if (c.listener_exits) argv.emplace_back("--listener-exits");
    platform::testing::BackgroundProgram peer(argv.front(), Argv(argv.begin() + 1, argv.end()));
    ASSERT_EQ(peer.read_line(), "ready");
    // The agent has to run first, since the script for the fake systemd usually contains its pid.
    start_systemd(c.units(std::to_string(peer.pid())));
    if (c.listener_exits) {
      // Gone (left unreaped) before the desktop side connects: only the socket is left.
      siginfo_t info{};
      for (int i = 0; i < 1000; ++i) {
        // With WNOHANG the call also returns 0 while the child is still running, so si_pid has to
        // be compared as well. WNOWAIT leaves the child as a zombie, which keeps its pid from
        // being given to another process.
        if (::waitid(P_PID, static_cast<id_t>(peer.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == peer.pid()) {
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(info.si_pid, peer.pid());
    }
    // "no system bus" points at a socket path that nothing created. The variable is set between
    // two workers: the one of the previous case has stopped and the next has not started.
    const std::string address = c.bus ? bus_address : "unix:path=" + (root.path() / "no-bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    Harness fresh;
    fresh.path = path;
    IpcClientSettings settings = fresh.settings();
    // The harness's own start() would install the counting check, so the worker is started by hand
    // with the real one.
    settings.server_check = check_real;
    fresh.worker.emplace(IpcWorker::start(fresh.state, settings));
    if (c.trusted) {
      ASSERT_TRUE(fresh.observer->wait(is_connected));
      EXPECT_TRUE(fresh.observer->lines().empty());
      fresh.worker->stop();
      continue;
    }
    ASSERT_TRUE(fresh.observer->wait([](const Observer& o) { return !o.log.empty(); }));
    // Refused after one connection: no fallback to an older offer, no hello.
    ASSERT_TRUE(fresh.clock.wait_for_sleepers(1));
    EXPECT_EQ(fresh.observer->lines(), std::vector<std::string>{"desktop_ipc status=failed category=untrusted_server"});
    EXPECT_EQ(fresh.observer->last().availability, DesktopAvailability::UntrustedServer);
    fresh.worker->stop();
    // One line with 0 means one connection that delivered no byte; a second connection would have
    // added a line of its own.
    EXPECT_EQ(wait_lines(bytes, 1), std::vector<std::string>{"0"});
    // The record would hold an offer if a hello had arrived.
    EXPECT_TRUE(read_lines(record).empty());
  }
}

TEST(IpcClientSettings, SystemSettingsNameTheSocketUnderTheSystemRoot) {
  platform::testing::TempDir root{"vt-ipc-root"};
  const char* saved = std::getenv("VPNTOLVEK_SYSTEM_ROOT");
  // The copy is needed because the variable is overwritten below. Afterwards the old pointer is
  // only compared with null, to tell an unset variable from an empty one.
  const std::string copy = saved ? saved : "";
  ::setenv("VPNTOLVEK_SYSTEM_ROOT", root.path().c_str(), 1);
  // Called after the variable is set, since the system root is taken from the environment here.
  auto s = IpcClientSettings::system();
  EXPECT_EQ(s.socket_path, root.path() / "run/vpntolvek/VpnTolvek.Desktop.v1");
  EXPECT_TRUE(s.server_check);
  EXPECT_TRUE(s.log);
  // Restores the exact earlier condition, set or unset, because the environment is shared with
  // every other test in this process.
  if (saved) {
    ::setenv("VPNTOLVEK_SYSTEM_ROOT", copy.c_str(), 1);
  } else {
    ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
  }
}

}  // namespace
}  // namespace vpntolvek::ipc_client
