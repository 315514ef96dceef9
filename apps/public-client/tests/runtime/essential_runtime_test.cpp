/*
 * Drives run_essential_runtime with fake component tasks whose way of ending is chosen per task,
 * and checks the one verdict the run returns. The fixture's parts() ties the fakes to the stop
 * signal in stop_, while shutdown_ plays the stop request from outside. Time passes only when a
 * test advances clock_, which lets the shutdown and revocation limits be checked to the
 * millisecond. The uninstall tests add a guard in a temporary system root and a hand-made Dralvex
 * observer, and read the outcome from the client log.
 */
#include "runtime/essential_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "vpntolvek/platform/uninstall_guard.hpp"

namespace vpntolvek::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using L = desktop_protocol::DralvexLifecycleState;

// How a fake component task behaves.
enum class B {
  FollowStop,   // ends normally once the stop signal is set
  EndNow,       // ends normally at once
  FailNow,      // ends with its failure at once
  FailOnStop,   // ends with its failure once stopped
  PanicNow,     // lets an exception escape at once
  PanicOnStop,  // the same once stopped
  IgnoreStop,   // never ends by itself
  Conflict,     // the observer's endpoint conflict, at once
  Aborted,      // follows the stop but is aborted from outside before the run
};

// The value is read before each wait, so a stop sent before the task first ran is not missed. A
// signal whose sender is gone ends the wait too, since no stop could arrive any more.
asio::awaitable<void> wait_for_stop(async::WatchReceiver<bool> stop) {
  for (;;) {
    if (stop.borrow_and_update()) co_return;
    const bool alive = co_await stop.changed();
    if (!alive) co_return;
  }
}

// One coroutine serves every result type: the caller supplies the value for each kind of ending.
// Behaviours that end at once leave inside the switch; the others, Aborted included, wait for the
// stop first. All parameters are taken by value so that the coroutine frame owns them after the
// caller has returned.
template <class T>
asio::awaitable<T> fake(async::WatchReceiver<bool> stop, async::WatchReceiver<bool> never, B behaviour, T ok, T bad,
                        T conflict) {
  switch (behaviour) {
    case B::EndNow:
      co_return ok;
    case B::FailNow:
      co_return bad;
    case B::Conflict:
      co_return conflict;
    case B::PanicNow:
      throw std::runtime_error("component fault");
    case B::IgnoreStop: {
      // Nothing is ever sent on this signal, so the task stays here until the fixture drops the
      // sender.
      const bool changed = co_await never.changed();
      (void)changed;
      co_return ok;
    }
    default:
      break;
  }
  co_await wait_for_stop(stop);
  if (behaviour == B::FailOnStop) co_return bad;
  if (behaviour == B::PanicOnStop) throw std::runtime_error("component fault while stopping");
  co_return ok;
}

// For a task without a result. The int is dropped, so FailNow and FailOnStop would look like a
// normal end here; only an exception or an abort can make such a task fail, which is why the
// coordinator cases use PanicNow and Aborted.
asio::awaitable<void> fake_void(async::WatchReceiver<bool> stop, async::WatchReceiver<bool> never, B behaviour) {
  auto ignored = co_await fake<int>(std::move(stop), std::move(never), behaviour, 0, 0, 0);
  (void)ignored;
}

using ObserverResult = std::expected<void, dralvex::DralvexObserverError>;
using TransportResult = std::expected<void, tunnel::EssentialTransportError>;

// A test names only the tasks that deviate from following the stop. Designated initialisers have
// to keep this order of fields.
struct Behaviours {
  B coordinator = B::FollowStop;
  B desktop = B::FollowStop;
  B transport = B::FollowStop;
  B observer = B::FollowStop;
  B manager = B::FollowStop;
  B management = B::FollowStop;
};

class EssentialRuntimeTest : public ::testing::Test {
 protected:
  // Builds the parts for one run. Four tasks are already spawned on return; desktop and transport
  // are functions that receive their stop receiver when called. The fakes subscribe to the current
  // stop_, so a test that renews the signal must do so before calling this.
  EssentialParts parts(const Behaviours& b) {
    EssentialParts p{.stop = stop_.first};
    auto rx = [&] { return stop_.first.subscribe(); };
    p.coordinator_task = runtime_.spawn(fake_void(rx(), never_.second, b.coordinator));
    // The abort comes before the handle is passed on, so the run meets a task cancelled by someone
    // else.
    if (b.coordinator == B::Aborted) p.coordinator_task.abort();
    const ObserverResult observer_bad = std::unexpected(dralvex::DralvexObserverError(dralvex::DralvexObserverErrorKind::IntentStore));
    const ObserverResult observer_conflict =
        std::unexpected(dralvex::DralvexObserverError(dralvex::DralvexObserverErrorKind::EndpointConflict));
    p.dralvex_observer_task =
        runtime_.spawn(fake<ObserverResult>(rx(), never_.second, b.observer, {}, observer_bad, observer_conflict));
    const base::Result<void> bad = std::unexpected(base::Error("component failure"));
    // Only the observer has a conflict of its own; the others pass their failure a second time to
    // fill that parameter.
    p.resource_manager_task = runtime_.spawn(fake<base::Result<void>>(rx(), never_.second, b.manager, {}, bad, bad));
    const resources::Reply<void> reply_bad =
        std::unexpected(resources::ResourceManagementError(resources::ResourceManagementErrorKind::Store));
    p.resource_management_task =
        runtime_.spawn(fake<resources::Reply<void>>(rx(), never_.second, b.management, {}, reply_bad, reply_bad));
    // The functions below outlive this call, so they capture copies and a pointer to the fixture's
    // runtime, no reference to a local.
    auto* runtime = &runtime_;
    auto never = never_.second;
    const B desktop = b.desktop;
    p.desktop_ipc = [runtime, never, desktop, bad](async::WatchReceiver<bool> stop) {
      return runtime->spawn(fake<base::Result<void>>(std::move(stop), never, desktop, {}, bad, bad));
    };
    const B transport = b.transport;
    const TransportResult transport_bad = std::unexpected(tunnel::EssentialTransportError::essential_channel_closed());
    // Returns a coroutine that has not started, where desktop_ipc returns a spawned task. The
    // lambda is no coroutine itself: the captures are copied into fake's frame, which does not
    // depend on the lambda staying alive.
    p.transport_supervisor = [never, transport, transport_bad](async::WatchReceiver<bool> stop) {
      return fake<TransportResult>(std::move(stop), never, transport, {}, transport_bad, transport_bad);
    };
    return p;
  }

  // The run's error text, or "success".
  std::string run(const Behaviours& b, bool stop_at_once) {
    // Sent before the run starts, so the request is already there when the run first looks.
    if (stop_at_once) shutdown_.first.send(true);
    auto ended = runtime_.block_on(run_essential_runtime(runtime_, clock_, parts(b), shutdown_.second)).value();
    return ended ? "success" : ended.error().message();
  }

  // Members are destroyed in reverse order: the signals go first, then the runtime, and the clock
  // last, so it is still there while the runtime is torn down.
  async::ManualClock clock_;
  async::Runtime runtime_;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop_ = async::Watch<bool>::create(false);
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> shutdown_ = async::Watch<bool>::create(false);
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> never_ = async::Watch<bool>::create(false);
};

// Judges each ending twice, as seen during a stop and without one. Among these rows only a
// completed exit differs: it is clean while stopping, but StoppedUnexpectedly when nobody asked
// for it.
TEST(EssentialRuntimeClassification, TheTable) {
  using K = EssentialEnding::Kind;
  const auto task = EssentialTask::ResourceManagement;
  struct Case {
    EssentialEnding ending;
    const char* stopping;  // nullptr: clean
    const char* on_its_own;
  };
  const Case cases[] = {
      {{K::Exit, EssentialTaskExit::completed()}, nullptr, "StoppedUnexpectedly(ResourceManagement)"},
      {{K::Exit, EssentialTaskExit::endpoint_conflict()}, "EndpointConflict", "EndpointConflict"},
      // The entry's own task, whatever the exit carries.
      {{K::Exit, EssentialTaskExit::failed(EssentialTask::Coordinator)}, "TaskFailed(ResourceManagement)",
       "TaskFailed(ResourceManagement)"},
      {{K::Cancelled, {}}, "StoppedUnexpectedly(ResourceManagement)", "StoppedUnexpectedly(ResourceManagement)"},
      {{K::Panicked, {}}, "TaskPanicked(ResourceManagement)", "TaskPanicked(ResourceManagement)"},
  };
  for (const auto& c : cases) {
    const auto stopping = classify_while_stopping(task, c.ending);
    // Both sides turn "no error" into the word clean, because comparing a std::string with a null
    // pointer is undefined.
    EXPECT_EQ(stopping ? stopping->diagnostic() : std::string("clean"), c.stopping ? c.stopping : "clean");
    EXPECT_EQ(classify_ended_on_its_own(task, c.ending).diagnostic(), c.on_its_own);
  }
}

// No stop is requested here: the deviating task alone has to end the run, which then stops the
// rest.
TEST_F(EssentialRuntimeTest, ATaskEndingOnItsOwnEndsTheRun) {
  struct Case {
    Behaviours behaviours;
    const char* expected;
  };
  const Case cases[] = {
      {{.manager = B::EndNow}, "essential task ResourceManager stopped unexpectedly"},
      // Another failure while stopping does not change the verdict.
      {{.transport = B::FailNow, .management = B::FailOnStop}, "essential task TransportSupervisor failed"},
      {{.coordinator = B::PanicNow}, "essential task Coordinator panicked"},
      {{.coordinator = B::Aborted}, "essential task Coordinator failed"},
      {{.desktop = B::FailNow}, "essential task DesktopIpc failed"},
      {{.observer = B::FailNow}, "essential task DralvexObserver failed"},
      {{.observer = B::Conflict}, "endpoint identity conflicts with another contract"},
      {{.management = B::PanicNow}, "essential task ResourceManagement panicked"},
  };
  for (const auto& c : cases) {
    // The previous run left the signal set, and fakes subscribed to it would end at once.
    // shutdown_ needs no renewal, as nothing is sent on it in this test.
    stop_ = async::Watch<bool>::create(false);
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(run(c.behaviours, false), c.expected);
    EXPECT_TRUE(stop_.second.borrow());  // the others were told to stop
  }
}

// After a request, a normal end is clean, but a failure or a panic during the stop still becomes
// the verdict.
TEST_F(EssentialRuntimeTest, AStopRequestDrainsEveryTask) {
  struct Case {
    Behaviours behaviours;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "success"},
      {{.management = B::FailOnStop}, "essential task ResourceManagement failed"},
      {{.observer = B::PanicOnStop}, "essential task DralvexObserver panicked"},
  };
  for (const auto& c : cases) {
    stop_ = async::Watch<bool>::create(false);
    shutdown_ = async::Watch<bool>::create(false);
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(run(c.behaviours, true), c.expected);
  }
}

// The sender is moved into a block and dies at its closing brace. No true was ever sent, yet the
// run has to end as a success.
TEST_F(EssentialRuntimeTest, AShutdownSignalWithoutSenderIsAStopRequest) {
  auto h = runtime_.spawn(run_essential_runtime(runtime_, clock_, parts({}), shutdown_.second));
  { auto gone = std::move(shutdown_.first); }
  const auto ended = h.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_TRUE(ended.value().has_value());
}

// The manager never ends, so the shutdown lasts to its limit: 9999 ms leave the run going, one
// more makes ten seconds and ends it. The second round starts from a transport failure instead of
// a request, and the time-out takes the place of that verdict as well.
TEST_F(EssentialRuntimeTest, ATaskIgnoringTheStopTimesTheShutdownOut) {
  for (const bool failed_first : {false, true}) {
    stop_ = async::Watch<bool>::create(false);
    shutdown_ = async::Watch<bool>::create(false);
    Behaviours b{.manager = B::IgnoreStop};
    if (failed_first) b.transport = B::FailNow;
    if (!failed_first) shutdown_.first.send(true);
    auto h = runtime_.spawn(run_essential_runtime(runtime_, clock_, parts(b), shutdown_.second));
    // The run must be asleep on the clock before time moves. A sleep begun after the first advance
    // would count from there, and the last millisecond would not reach its end.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    clock_.advance(9999ms);
    EXPECT_FALSE(h.is_finished());
    clock_.advance(1ms);
    const auto ended = h.join_blocking();
    ASSERT_TRUE(ended.is_value());
    ASSERT_FALSE(ended.value().has_value());
    EXPECT_EQ(ended.value().error().message(), "essential runtime shutdown timed out");
  }
}

// The uninstall step, with the guard in a temporary system root.
class UninstallStepTest : public EssentialRuntimeTest {
 protected:
  void SetUp() override {
    ::setenv("VPNTOLVEK_SYSTEM_ROOT", (temp_.path() / "root").c_str(), 1);
    ::setenv("CLIENT_PRODUCT_DATA_DIR", data_.c_str(), 1);
    ASSERT_TRUE(platform::create_directory_tree(temp_.path() / "root/var/lib").has_value());
    ASSERT_TRUE(platform::create_directory_tree(data_).has_value());
  }
  // The environment belongs to the whole process; left set, it would point later tests at this
  // test's directories.
  void TearDown() override {
    ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
    ::unsetenv("CLIENT_PRODUCT_DATA_DIR");
  }
  // A log file that does not exist reads as an empty string, which the test expecting no line
  // relies on.
  std::string log() const {
    std::ifstream in(data_ / "logs/client.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The test's own ends of the observer's channels. With nobody reading the queue, a command
  // simply stays unanswered. The object must live through the run, because the handle works on
  // these channels.
  struct Observer {
    std::pair<async::ChannelSender<dralvex::DralvexCommand>, async::ChannelReceiver<dralvex::DralvexCommand>> queue =
        async::Channel<dralvex::DralvexCommand>::create(dralvex::kDralvexCommandQueueCapacity);
    std::pair<async::WatchSender<dralvex::DralvexSnapshot>, async::WatchReceiver<dralvex::DralvexSnapshot>> status =
        async::Watch<dralvex::DralvexSnapshot>::create(dralvex::DralvexSnapshot{.activation = {}, .revision = 1});
    std::pair<async::WatchSender<dralvex::DralvexLifecycleSnapshot>,
              async::WatchReceiver<dralvex::DralvexLifecycleSnapshot>>
        lifecycle = async::Watch<dralvex::DralvexLifecycleSnapshot>::create(
            dralvex::DralvexLifecycleSnapshot{1, L{L::Connected{5}}});
    dralvex::DralvexObserverHandle handle() {
      return dralvex::DralvexObserverHandle(queue.first, status.second, lifecycle.second);
    }
  };

  platform::testing::TempDir temp_{"vt-uninstall-step"};
  // Initialised from temp_, so it has to be declared after it.
  const fs::path data_ = temp_.path() / "data";
};

TEST_F(UninstallStepTest, ASilentObserverTimesOutAfterFiveSeconds) {
  ASSERT_TRUE(platform::provision_uninstall_guard(data_).has_value());
  // Holding the guard is what makes the run take the uninstall step; a guard merely provisioned
  // does not. It must stay held until the run is over.
  auto held = platform::acquire_uninstall_guard(data_);
  ASSERT_TRUE(held.has_value());
  Observer observer;
  auto p = parts({});
  p.dralvex_observer = observer.handle();
  shutdown_.first.send(true);
  auto h = runtime_.spawn(run_essential_runtime(runtime_, clock_, std::move(p), shutdown_.second));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(4999ms);
  EXPECT_FALSE(h.is_finished());
  EXPECT_FALSE(stop_.second.borrow());  // every task still runs during the step
  clock_.advance(1ms);
  const auto ended = h.join_blocking();
  ASSERT_TRUE(ended.is_value());
  // A revocation that timed out is noted in the log and does not make the run fail.
  EXPECT_TRUE(ended.value().has_value());
  EXPECT_NE(log().find(" uninstall_dralvex_revocation=timed_out\n"), std::string::npos) << log();
}

// Accepts the revocation and shows it done.
asio::awaitable<void> answering_observer(async::ChannelReceiver<dralvex::DralvexCommand> rx,
                                         async::WatchSender<dralvex::DralvexLifecycleSnapshot> tx) {
  auto message = co_await rx.recv();
  if (!message) co_return;
  // std::get throws on any other command, so this observer answers a Disconnect and nothing else.
  auto& cmd = std::get<dralvex::command::Disconnect>(*message);
  // Shown before the reply, so a caller that goes on after the reply can no longer find the
  // initial Connected state of revision 1.
  tx.send(dralvex::DralvexLifecycleSnapshot{2, L{L::Disconnecting{}}});
  cmd.reply.send(dralvex::CommandReply());
  tx.send(dralvex::DralvexLifecycleSnapshot{3, L{L::ReadyToConfirm{5}}});
}

TEST_F(UninstallStepTest, AnAnsweringObserverCompletes) {
  ASSERT_TRUE(platform::provision_uninstall_guard(data_).has_value());
  auto held = platform::acquire_uninstall_guard(data_);
  ASSERT_TRUE(held.has_value());
  Observer observer;
  // The queue's receiver moves into the task, while the lifecycle sender stays with the observer
  // as well.
  auto answering = runtime_.spawn(answering_observer(std::move(observer.queue.second), observer.lifecycle.first));
  auto p = parts({});
  p.dralvex_observer = observer.handle();
  shutdown_.first.send(true);
  // The clock is not advanced here, so the step has to finish through the lifecycle alone and not
  // through its time limit.
  auto ended = runtime_.block_on(run_essential_runtime(runtime_, clock_, std::move(p), shutdown_.second)).value();
  EXPECT_TRUE(ended.has_value());
  EXPECT_NE(log().find(" uninstall_dralvex_revocation=completed\n"), std::string::npos) << log();
}

TEST_F(UninstallStepTest, NoGuardOrNoUninstallMeansNoLine) {
  // The order matters: variant 2 changes a directory that variant 1 created, and fs::permissions
  // throws when the path is missing.
  for (const int variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    if (variant == 1) {  // provisioned, not held
      ASSERT_TRUE(platform::provision_uninstall_guard(data_).has_value());
    }
    if (variant == 2) {  // a probe error
      fs::permissions(temp_.path() / "root/var/lib/VpnTolvekUninstallGuards", fs::perms::all);
    }
    stop_ = async::Watch<bool>::create(false);
    shutdown_ = async::Watch<bool>::create(false);
    Observer observer;
    auto p = parts({});
    p.dralvex_observer = observer.handle();
    shutdown_.first.send(true);
    // Nobody answers this observer and the clock stands still, so a run that entered the step
    // would not return.
    auto ended = runtime_.block_on(run_essential_runtime(runtime_, clock_, std::move(p), shutdown_.second)).value();
    EXPECT_TRUE(ended.has_value());
    // The log is shared by the three variants, so a line written in an earlier one would show up
    // here too.
    EXPECT_EQ(log(), "");
  }
}

}  // namespace
}  // namespace vpntolvek::runtime
