/*
 * Runs coroutines on real Runtime instances and checks how each one ends: with a value, as a panic
 * carrying its exception, or cancelled. A test usually spawns a small coroutine, steers it through
 * a watch, a channel or a manual clock, and reads the outcome from a blocking join on the test
 * thread. Coroutines take receivers and senders by value, so the frame owns them and its unwinding
 * shows up outside in receiver counts, closed channels and flags. Where a test needs a task to
 * have got somewhere first, it polls for that state before it acts. Flags and counters are passed
 * as raw pointers, so they have to outlive the task that writes them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support.hpp"

namespace vpntolvek::async {
namespace {

using namespace std::chrono_literals;
using testing::SetOnExit;
using testing::yield;

asio::awaitable<int> answer() { co_return 42; }

// The yield suspends the coroutine once, so the exception leaves from a later resumption and not
// from the task's first run.
asio::awaitable<int> throws_after_yield() {
  co_await yield(1);
  throw std::runtime_error("boom");
}

// The frame owns its copy of the receiver, so tx.receiver_count() stays one higher until the frame
// is destroyed. The guard sets the flag on a normal return and on cancellation alike.
asio::awaitable<void> wait_for_change(WatchReceiver<int> rx, std::atomic<bool>* unwound) {
  SetOnExit guard{unwound};
  bool changed = co_await rx.changed();
  (void)changed;
}

asio::awaitable<void> set_after_change(WatchReceiver<int> rx, std::atomic<bool>* flag,
                                       OneshotSender<int> done) {
  bool changed = co_await rx.changed();
  // The store comes before the send: a test that has received the 1 can read the flag without
  // waiting further.
  flag->store(changed);
  done.send(1);
}

asio::awaitable<bool> runs_on(asio::any_io_executor expected) {
  auto executor = co_await asio::this_coro::executor;
  co_return executor == expected;
}

asio::awaitable<bool> spawns_beside_itself(Runtime* runtime) {
  auto executor = co_await asio::this_coro::executor;
  // The child needs the strand this coroutine is running on. Awaiting the join suspends here and
  // frees the strand; a blocking join would hold it and the child could never run.
  auto child = runtime->spawn_on(executor, runs_on(executor));
  auto r = co_await child.join();
  co_return r.is_value() && r.value();
}

TEST(Task, SpawnOnAGivenStrandRunsThere) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto strand = runtime.new_strand();
  auto a = runtime.spawn_on(strand, runs_on(strand));
  auto b = runtime.spawn_on(strand, runs_on(strand));
  EXPECT_TRUE(a.join_blocking().value());
  EXPECT_TRUE(b.join_blocking().value());
  // A task can start a sibling on its own strand.
  EXPECT_TRUE(runtime.block_on(spawns_beside_itself(&runtime)).value());
}

TEST(Task, AValue) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto r = runtime.block_on(answer());
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(r.value(), 42);
  EXPECT_EQ(r.outcome(), TaskOutcome::Value);
}

TEST(Task, AThrowingTaskPanics) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto r = runtime.block_on(throws_after_yield());
  ASSERT_TRUE(r.is_panicked());
  EXPECT_EQ(r.panic_message(), "boom");
  // The panic holds the exception itself and not just its text, so rethrowing it gives back the
  // original type.
  EXPECT_THROW(std::rethrow_exception(r.panic()), std::runtime_error);
}

TEST(Task, AbortOfATaskWaitingOnAWatchCancelsIt) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  auto [tx, rx] = Watch<int>::create(0);
  std::atomic<bool> unwound{false};
  auto h = runtime.spawn(wait_for_change(rx, &unwound));
  h.abort();
  auto r = h.join_blocking();
  EXPECT_TRUE(r.is_cancelled());
  EXPECT_TRUE(unwound.load());
  // Two receivers existed while the task lived, rx here and the copy in its frame; 1 means the
  // frame's copy is gone.
  EXPECT_EQ(tx.receiver_count(), 1u);  // the task's receiver was released
}

TEST(Task, AbortFromAnotherTaskAfterTheTaskHasStartedWaiting) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  auto [tx, rx] = Watch<int>::create(0);
  std::atomic<bool> unwound{false};
  auto h = runtime.spawn(wait_for_change(rx, &unwound));
  while (tx.receiver_count() < 2) std::this_thread::yield();  // the task holds its copy
  // Only an abort handle moves to the blocking thread. The join handle stays here, since the
  // outcome is still to be read from it.
  auto aborter = runtime.spawn_blocking([a = h.abort_handle()] { a.abort(); });
  EXPECT_TRUE(aborter.join_blocking().is_value());
  EXPECT_TRUE(h.join_blocking().is_cancelled());
}

TEST(Task, AbortAfterTheEndKeepsTheValue) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto h = runtime.spawn(answer());
  while (!h.is_finished()) std::this_thread::yield();
  // The loop above has seen the task finish, so its result is already settled and the abort finds
  // nothing to cancel.
  h.abort();
  auto r = h.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(r.value(), 42);
}

TEST(Task, ADroppedHandleLeavesTheTaskRunning) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  auto [tx, rx] = Watch<int>::create(0);
  auto [done_tx, done_rx] = Oneshot<int>::create();
  std::atomic<bool> flag{false};
  {
    // The handle dies at the closing brace while the task still waits, because nothing has been
    // sent on the watch yet.
    auto dropped = runtime.spawn(set_after_change(rx, &flag, std::move(done_tx)));
  }
  // The task's receiver was copied before this send, so the change counts as unseen for it. Its
  // changed() completes whether it was already waiting or gets there later.
  tx.send(1);
  auto done = runtime.block_on(done_rx.recv());
  ASSERT_TRUE(done.is_value());
  EXPECT_EQ(done.value(), 1);
  EXPECT_TRUE(flag.load());
}

// Joins the same task twice. The first join runs out after 5 virtual seconds and must leave both
// task and handle usable; the second, after the abort, must report a cancellation. The pointers
// stay valid because the test joins this coroutine before its locals go.
asio::awaitable<bool> timed_join_then_abort(const Clock* clock, JoinHandle<void>* task) {
  auto joined = co_await timeout(*clock, 5s, task->join());
  if (joined) co_return false;  // it must not have ended
  bool still_running = !task->is_finished();
  task->abort();
  auto ended = co_await task->join();
  co_return still_running && ended.is_cancelled();
}

TEST(Task, ATimedJoinThatExpiresLeavesTheTaskRunningAndAnAbortEndsIt) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  ManualClock clock;
  auto [tx, rx] = Watch<int>::create(0);
  std::atomic<bool> unwound{false};
  auto task = runtime.spawn(wait_for_change(rx, &unwound));
  auto checker = runtime.spawn(timed_join_then_abort(&clock, &task));
  // The timeout has to be registered before time moves. If the clock advanced first, the 5 s would
  // be counted from the new time and the deadline would never be reached.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto r = checker.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_TRUE(r.value());
  EXPECT_TRUE(unwound.load());
}

TEST(Task, SpawnBlockingRunsOffTheWorkers) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  auto value = runtime.spawn_blocking([] { return std::string("done"); });
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto thrown = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  auto v = value.join_blocking();
  ASSERT_TRUE(v.is_value());
  EXPECT_EQ(v.value(), "done");
  auto t = thrown.join_blocking();
  ASSERT_TRUE(t.is_panicked());
  EXPECT_EQ(t.panic_message(), "disk gone");
}

// Passes each item on, raised by one, until either neighbour is gone, then returns the last item
// it received, or -1 if there was none. Both channel ends belong to the frame, so a stage that
// returns releases them for its neighbours.
asio::awaitable<int> bounce(ChannelReceiver<int> rx, ChannelSender<int> tx) {
  int last = -1;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return last;
    last = *item;
    const bool sent = co_await tx.send(*item + 1);
    if (!sent) co_return last;
  }
}

// Sends 0, 10, 20, ... and counts the answers that came back two higher.
asio::awaitable<int> feed(ChannelSender<int> tx, ChannelReceiver<int> rx, int rounds) {
  int right = 0;
  for (int i = 0; i < rounds; ++i) {
    // One item is under way at a time: the next is sent only after the previous answer is back, so
    // channels of capacity 1 are enough.
    const bool sent = co_await tx.send(i * 10);
    if (!sent) co_return right;
    auto back = co_await rx.recv();
    if (!back) co_return right;
    // With i = 3, 30 is sent, the first bounce makes it 31 and the second 32, which equals 3 * 10
    // + 2.
    if (*back == i * 10 + 2) ++right;
  }
  co_return right;
}

asio::awaitable<int> serve_until_told(WatchReceiver<int> told, Runtime* runtime) {
  const bool alive = co_await told.changed();
  if (!alive) co_return -1;
  // The capture reads the watch here, in the coroutine, so the blocking thread works on a plain
  // int. A sent 21 comes back as 42; a vanished sender or a failed job gives -1.
  auto blocking = runtime->spawn_blocking([n = told.borrow()] { return n * 2; });
  auto done = co_await blocking.join();
  co_return done.is_value() ? done.value() : -1;
}

asio::awaitable<void> wait_forever_on(ChannelReceiver<int> rx, std::atomic<bool>* unwound);

// Hand-offs kept on their thread change where work runs, not what runs:
// tasks meet through channels, a test thread's send wakes a task, blocking
// work comes back, and a shutdown still ends what waits.
TEST(Runtime, HandoffsKeptOnTheirThreadStillReachEveryTask) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 2, .keep_handoffs_on_thread = true});
  auto [a_tx, a_rx] = Channel<int>::create(1);
  auto [b_tx, b_rx] = Channel<int>::create(1);
  auto [c_tx, c_rx] = Channel<int>::create(1);
  // a -> first -> b -> second -> c: each item goes through both tasks.
  auto first = runtime.spawn(bounce(std::move(a_rx), std::move(b_tx)));
  auto second = runtime.spawn(bounce(std::move(b_rx), std::move(c_tx)));
  auto [told_tx, told_rx] = Watch<int>::create(0);
  auto served = runtime.spawn(serve_until_told(told_rx, &runtime));
  auto fed = runtime.block_on(feed(std::move(a_tx), std::move(c_rx), 500));
  ASSERT_TRUE(fed.is_value());
  // All 500 rounds must come back right; a lost, repeated or reordered item would lower the count.
  EXPECT_EQ(fed.value(), 500);
  told_tx.send(21);  // from this thread, outside the runtime
  auto s = served.join_blocking();
  ASSERT_TRUE(s.is_value());
  EXPECT_EQ(s.value(), 42);
  std::atomic<bool> unwound{false};
  // The sender is kept alive to the end of the test, so the idle task's recv() cannot finish
  // because of a closed channel and only the shutdown can end it.
  auto [idle_tx, idle_rx] = Channel<int>::create(1);
  auto idle = runtime.spawn(wait_forever_on(std::move(idle_rx), &unwound));
  EXPECT_TRUE(runtime.shutdown());
  EXPECT_TRUE(unwound.load());
  (void)idle_tx;
}

asio::awaitable<void> wait_forever_on(ChannelReceiver<int> rx, std::atomic<bool>* unwound) {
  SetOnExit guard{unwound};
  auto item = co_await rx.recv();
  (void)item;
}

TEST(Runtime, ShutdownAbortsTasksStillWaiting) {
  // The flag and the channel live outside the inner scope because both are inspected after the
  // runtime has been destroyed.
  std::atomic<bool> unwound{false};
  auto [tx, rx] = Channel<int>::create(8);
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 2});
    auto detached = runtime.spawn(wait_forever_on(std::move(rx), &unwound));
    // No handle refers to the task any more, yet the runtime still counts it and aborts it at
    // shutdown.
    detached.detach();
    EXPECT_TRUE(runtime.shutdown());
    EXPECT_EQ(runtime.live_tasks(), 0u);
  }
  EXPECT_TRUE(unwound.load());
  // The frame owned the only receiver, so the closed channel confirms that the frame was
  // destroyed.
  EXPECT_TRUE(tx.is_closed());
}

asio::awaitable<void> spin(std::atomic<int>* turns) {
  for (;;) {
    turns->fetch_add(1);
    co_await yield(1);  // never waits on anything that could end it
  }
}

TEST(Task, ABusyTaskEndsAsCancelledAtItsNextCoAwait) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  std::atomic<int> turns{0};
  auto h = runtime.spawn(spin(&turns));
  while (turns.load() < 10) std::this_thread::yield();
  // Ten counted turns prove that the task is running, so this abort hits a live loop and not a
  // task that has yet to start.
  h.abort();
  EXPECT_TRUE(h.join_blocking().is_cancelled());
}

TEST(Task, AnAbortRightAfterTheSpawnCancelsTheTask) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  // The abort may land before the first turn or during a later one, and repetition covers more of
  // these timings. Each round joins before its counter goes out of scope, as the task writes
  // through a pointer to it.
  for (int i = 0; i < 200; ++i) {
    std::atomic<int> turns{0};
    auto h = runtime.spawn(spin(&turns));
    h.abort();
    ASSERT_TRUE(h.join_blocking().is_cancelled());
  }
}

TEST(Runtime, ASpawnAfterShutdownNeverStarts) {
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(runtime.shutdown());
  std::atomic<int> turns{0};
  auto h = runtime.spawn(spin(&turns));
  // The join returns instead of hanging: a task refused after shutdown gets a handle that ends as
  // cancelled.
  EXPECT_TRUE(h.join_blocking().is_cancelled());
  auto b = runtime.spawn_blocking([] { return 1; });
  EXPECT_TRUE(b.join_blocking().is_cancelled());
  EXPECT_EQ(turns.load(), 0);
}

// --- JoinSet -------------------------------------------------------------------

asio::awaitable<int> finish_on(WatchReceiver<int> rx, int wanted) {
  for (;;) {
    // The value is checked before waiting, so a task whose number has already been reached ends
    // without any further send. With wanted = 2 and a value of 1 it waits, then returns 2 once 2
    // is sent.
    if (rx.borrow() >= wanted) co_return wanted;
    bool alive = co_await rx.changed();
    if (!alive) co_return -1;
  }
}

asio::awaitable<std::vector<std::pair<char, int>>> join_in_order(JoinSet<int, char>* set, WatchSender<int> tx) {
  std::vector<std::pair<char, int>> order;
  for (int step = 1; step <= 3; ++step) {
    // Each send satisfies exactly one more task, and that task is joined before the next send.
    // This fixes the order even with several workers: 1 ends 'a', 2 ends 'b', 3 ends 'c'.
    tx.send(step);
    auto joined = co_await set->join_next();
    if (!joined) break;
    // -100 marks a panic or cancellation and differs from the -1 that finish_on() returns when the
    // sender is gone.
    order.emplace_back(joined->tag, joined->result.is_value() ? joined->result.value() : -100);
  }
  // With all three joined, join_next() has to answer with nothing instead of waiting; a fourth
  // result would show up as '?'.
  auto none = co_await set->join_next();
  if (none) order.emplace_back('?', 0);
  co_return order;
}

TEST(JoinSet, JoinNextGivesEachTaskOnceInTheOrderTheyEnd) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  JoinSet<int, char> set(runtime);
  auto [tx, rx] = Watch<int>::create(0);
  // The spawn order c, a, b differs from the expected end order, so results handed out in spawn
  // order would fail.
  set.spawn('c', finish_on(rx, 3));
  set.spawn('a', finish_on(rx, 1));
  set.spawn('b', finish_on(rx, 2));
  EXPECT_EQ(set.size(), 3u);
  auto order = runtime.block_on(join_in_order(&set, std::move(tx)));
  ASSERT_TRUE(order.is_value());
  EXPECT_EQ(order.value(), (std::vector<std::pair<char, int>>{{'a', 1}, {'b', 2}, {'c', 3}}));
  EXPECT_TRUE(set.empty());
}

asio::awaitable<JoinSet<int, char>::Drained> drain_set(JoinSet<int, char>* set, const Clock* clock) {
  auto drained = co_await set->drain(*clock, 10s);
  co_return drained;
}

TEST(JoinSet, DrainWaitsUpToTheDeadlineThenAbortsTheRest) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  ManualClock clock;
  JoinSet<int, char> set(runtime);
  // Starting at 1 lets 'q' pass its first check without a send, while 's' would need 99.
  auto [tx, rx] = Watch<int>::create(1);
  set.spawn('q', finish_on(rx, 1));   // ends at once
  set.spawn('s', finish_on(rx, 99));  // never ends by itself
  auto drain = runtime.spawn(drain_set(&set, &clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // 'q' ends on a worker of its own schedule: the deadline may only pass once
  // the drain has joined it, or an abort would race its end.
  while (set.size() != 1) std::this_thread::yield();
  clock.advance(9s);
  EXPECT_FALSE(drain.is_finished());
  // 9 s + 1 s reaches the 10 s deadline exactly; one second earlier the drain had to be still
  // waiting.
  clock.advance(1s);
  auto r = drain.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_TRUE(r.value().timed_out);
  // The drain returns the aborted task as well, after the one that ended by itself.
  ASSERT_EQ(r.value().joined.size(), 2u);
  EXPECT_EQ(r.value().joined[0].tag, 'q');
  EXPECT_TRUE(r.value().joined[0].result.is_value());
  EXPECT_EQ(r.value().joined[1].tag, 's');
  EXPECT_TRUE(r.value().joined[1].result.is_cancelled());
  EXPECT_TRUE(set.empty());
}

TEST(JoinSet, AbortAllCancelsEveryTask) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  JoinSet<int, char> set(runtime);
  auto [tx, rx] = Watch<int>::create(0);
  set.spawn('x', finish_on(rx, 5));
  set.spawn('y', finish_on(rx, 6));
  set.abort_all();
  auto first = runtime.block_on(set.join_next());
  auto second = runtime.block_on(set.join_next());
  auto none = runtime.block_on(set.join_next());
  // Each result has two layers: the outer one says whether block_on() itself succeeded, the inner
  // optional whether the set had a task to give.
  ASSERT_TRUE(first.is_value() && second.is_value() && none.is_value());
  ASSERT_TRUE(first.value() && second.value());
  EXPECT_TRUE(first.value()->result.is_cancelled());
  EXPECT_TRUE(second.value()->result.is_cancelled());
  EXPECT_FALSE(none.value().has_value());
}

TEST(JoinSet, DestroyingTheSetAbortsItsTasks) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  // The sender outlives the set, so the tasks cannot end through a lost sender; only the set's
  // destructor can stop them.
  auto [tx, rx] = Watch<int>::create(0);
  {
    JoinSet<int, char> set(runtime);
    set.spawn('x', finish_on(rx, 5));
    set.spawn('y', finish_on(rx, 6));
  }
  // Both tasks end cancelled and release their receivers.
  while (tx.receiver_count() > 1 || runtime.live_tasks() > 0) std::this_thread::yield();
  EXPECT_EQ(runtime.live_tasks(), 0u);
}

// A task group: a task that ends leaves the set at once with its result, so
// a session that only drains at stop holds nothing of the streams that ended.

asio::awaitable<std::shared_ptr<int>> hold_token(std::shared_ptr<int> token) { co_return token; }

// Tasks end on the runtime's threads: waits (boundedly) for `done` to hold.
template <class Pred>
bool eventually(Pred done) {
  // This limit is real time, not the manual clock's, so a condition that never holds fails the
  // test after about 10 s instead of hanging it.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

asio::awaitable<std::shared_ptr<int>> hold_token_until(std::shared_ptr<int> token, WatchReceiver<int> rx) {
  bool changed = co_await rx.changed();
  (void)changed;
  co_return token;
}

asio::awaitable<JoinSet<std::shared_ptr<int>>::Drained> drain_group(JoinSet<std::shared_ptr<int>>* set,
                                                                      const Clock* clock) {
  auto drained = co_await set->drain(*clock, 10s);
  co_return drained;
}

asio::awaitable<bool> group_join_next_is_empty(JoinSet<std::shared_ptr<int>>* set) {
  auto next = co_await set->join_next();
  co_return !next.has_value();
}

TEST(JoinSet, AGroupReleasesEachTaskWhenItEndsWithoutJoining) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  auto token = std::make_shared<int>(0);
  constexpr int kEnded = 500;
  for (JoinSetMode mode : {JoinSetMode::Join, JoinSetMode::Group}) {
    SCOPED_TRACE(mode == JoinSetMode::Group ? "group" : "join");
    JoinSet<std::shared_ptr<int>> set(runtime, mode);
    // Each task returns its token, so the reference passes from the frame into the result and
    // lasts as long as that result is kept.
    for (int i = 0; i < kEnded; ++i) set.spawn(i, hold_token(token));
    if (mode == JoinSetMode::Join) {
      // Kept for join_next(): each result still holds its token.
      EXPECT_TRUE(eventually([&] { return runtime.live_tasks() == 0 && token.use_count() == kEnded + 1; }));
      // Ended tasks still count until they are joined. The use count above is 501: 500 kept
      // results and the local token.
      EXPECT_EQ(set.size(), std::size_t{kEnded});
      // Ending the round destroys the set with its 500 results, so the group round starts with the
      // local token alone.
      continue;
    }
    EXPECT_TRUE(eventually([&] { return set.size() == 0 && token.use_count() == 1; }));
    // join_next() gives nothing: it only waits for the set to be empty.
    auto empty = runtime.block_on(group_join_next_is_empty(&set));
    ASSERT_TRUE(empty.is_value());
    EXPECT_TRUE(empty.value());
  }
}

TEST(JoinSet, AGroupDrainedAtStopAbortsWhatStillRuns) {
  Runtime runtime(RuntimeOptions{.worker_threads = 4});
  ManualClock clock;
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = Watch<int>::create(0);
  JoinSet<std::shared_ptr<int>> set(runtime, JoinSetMode::Group);
  set.spawn(0, hold_token(token));
  set.spawn(1, hold_token_until(token, rx));
  set.spawn(2, hold_token_until(token, rx));
  // Task 0 ends by itself and leaves the set, so a size of 2 means that only the two waiting tasks
  // remain for the drain.
  ASSERT_TRUE(eventually([&] { return set.size() == 2u; }));
  auto drain = runtime.spawn(drain_group(&set, &clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  auto r = drain.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_TRUE(r.value().timed_out);
  // Two tasks were aborted, yet no result is listed: a group drops results instead of collecting
  // them.
  EXPECT_TRUE(r.value().joined.empty());
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(eventually([&] { return token.use_count() == 1; }));
}

// --- Handles and waiters outliving the runtime -------------------------------

// Catches every abort and waits again: a task that does not stop when told.
asio::awaitable<void> ignore_aborts(WatchReceiver<int> rx) {
  for (;;) {
    try {
      bool alive = co_await rx.changed();
      if (!alive) co_return;
    } catch (const boost::system::system_error&) {
    }
    // Asio keeps a coroutine marked as cancelled, and the next awaited operation would throw at
    // once. The reset makes a new wait possible; it stands after the catch block because co_await
    // is not allowed inside a handler.
    co_await asio::this_coro::reset_cancellation_state();
  }
}

TEST(Runtime, HandlesAndWaitersThatOutliveTheRuntimeAreHarmless) {
  // The watch, the handles and the set are declared before the inner scope, so all of them are
  // still there when the runtime is destroyed.
  auto [tx, rx] = Watch<int>::create(0);
  JoinHandle<void> stubborn;
  JoinHandle<int> polite;
  AbortHandle stubborn_abort;
  std::optional<JoinSet<int>> set;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .shutdown_grace = 1ms});
    stubborn = runtime.spawn(ignore_aborts(rx));
    polite = runtime.spawn(finish_on(rx, 5));
    stubborn_abort = stubborn.abort_handle();
    set.emplace(runtime);
    set->spawn(0, finish_on(rx, 5));
    // With a single worker, these yields let the tasks queued earlier run up to their waits before
    // the shutdown begins.
    EXPECT_TRUE(runtime.block_on(yield()).is_value());
    EXPECT_FALSE(runtime.shutdown());  // the stubborn task outlived the grace
  }
  tx.send(1);  // its waiter must be gone, or this posts to a destroyed context
  stubborn_abort.abort();
  stubborn.abort();
  polite.abort();
  // Checked with ASSERT before the join, since joining a task that never ended would block the
  // test for good.
  ASSERT_TRUE(stubborn.is_finished());  // ended by the shutdown, not left for ever
  EXPECT_TRUE(stubborn.join_blocking().is_cancelled());
  ASSERT_TRUE(polite.is_finished());
  EXPECT_TRUE(polite.join_blocking().is_cancelled());
  // Destroying the set aborts its tasks, and here that happens with the runtime already gone. The
  // assignments below do the same for the old handles.
  set.reset();
  stubborn = JoinHandle<void>();
  polite = JoinHandle<int>();
  stubborn_abort = AbortHandle();
}

}  // namespace
}  // namespace vpntolvek::async
