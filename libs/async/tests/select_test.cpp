#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support.hpp"
#include "vpntolvek/async/moving_deadline.hpp"

namespace vpntolvek::async {
namespace {

using namespace std::chrono_literals;
using testing::SetOnExit;
using testing::yield;

asio::awaitable<std::array<int, 2>> pick_many(ChannelReceiver<int>* a, ChannelReceiver<int>* b, bool biased,
                                               int trials) {
  std::array<int, 2> picks{0, 0};
  for (int i = 0; i < trials; ++i) {
    std::size_t which = 0;
    if (biased) {
      which = co_await select_biased(when_readable(*a), when_readable(*b));
    } else {
      which = co_await select(when_readable(*a), when_readable(*b));
    }
    ++picks[which];
  }
  co_return picks;
}

TEST(Select, WithBothBranchesReadyTheRandomFormPicksEachAboutHalfTheTime) {
  Runtime runtime(RuntimeOptions::dedicated());
  auto [atx, arx] = Channel<int>::create(8);
  auto [btx, brx] = Channel<int>::create(8);
  ASSERT_EQ(atx.try_send(1), TrySend::Sent);
  ASSERT_EQ(btx.try_send(2), TrySend::Sent);
  auto picks = runtime.block_on(pick_many(&arx, &brx, false, 2000)).value();
  EXPECT_EQ(picks[0] + picks[1], 2000);
  EXPECT_GE(picks[0], 800);
  EXPECT_GE(picks[1], 800);
  EXPECT_EQ(arx.size(), 1u);  // selecting takes nothing
  EXPECT_EQ(brx.size(), 1u);
}

TEST(Select, WithBothBranchesReadyTheBiasedFormAlwaysPicksTheFirst) {
  Runtime runtime(RuntimeOptions::dedicated());
  auto [atx, arx] = Channel<int>::create(8);
  auto [btx, brx] = Channel<int>::create(8);
  ASSERT_EQ(atx.try_send(1), TrySend::Sent);
  ASSERT_EQ(btx.try_send(2), TrySend::Sent);
  auto picks = runtime.block_on(pick_many(&arx, &brx, true, 2000)).value();
  EXPECT_EQ(picks[0], 2000);
  EXPECT_EQ(picks[1], 0);
}

// A branch around another one, holding `held` and `padding` besides: large
// enough for its functions to live on the heap.
Branch wrapped(Branch inner, std::shared_ptr<int> held) {
  std::array<char, 64> padding{};
  return Branch{[inner, held, padding] { return inner.is_ready() && padding[0] == 0; },
                [inner, held, padding] { return inner.wait_ready(); },
                [inner, held, padding](const std::shared_ptr<detail::SelectCore>& core) { return inner.enlist(core); }};
}

asio::awaitable<std::size_t> select_copies(Branch a, Branch b) {
  Branch copied = a;  // race() copies its list
  Branch moved = std::move(b);
  copied = moved;
  moved = std::move(a);
  co_return co_await select_biased(std::move(copied), std::move(moved));
}

// Branch functions keep small callables in place and larger ones on the
// heap; copies and moves of either kind work and release what they hold.
TEST(Select, BranchesOfAnySizeAreCopiedMovedAndReleased) {
  Runtime runtime(RuntimeOptions::dedicated());
  auto [tx, rx] = Channel<int>::create(8);
  auto [other_tx, other_rx] = Channel<int>::create(8);
  auto held = std::make_shared<int>(0);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  for (bool large : {false, true}) {
    Branch ready = large ? wrapped(when_readable(rx), held) : when_readable(rx);
    Branch idle = large ? wrapped(when_readable(other_rx), held) : when_readable(other_rx);
    // `copied` ends as the idle branch and `moved` as the ready one.
    EXPECT_EQ(runtime.block_on(select_copies(std::move(ready), std::move(idle))).value(), 1u) << large;
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(rx.size(), 1u);
}

asio::awaitable<std::size_t> select_then_count(WatchReceiver<int>* stop, ChannelReceiver<int>* rx,
                                               std::atomic<bool>* waiting) {
  waiting->store(true);
  std::size_t which = co_await select(when_changed(*stop), when_readable(*rx));
  co_return which;
}

TEST(Select, WaitsUntilABranchBecomesReadyAndTheLoserKeepsItsItem) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto [stop_tx, stop_rx] = Watch<int>::create(0);
  auto [tx, rx] = Channel<int>::create(8);
  std::atomic<bool> waiting{false};
  auto h = runtime.spawn(select_then_count(&stop_rx, &rx, &waiting));
  while (!waiting.load()) std::this_thread::yield();
  EXPECT_EQ(tx.try_send(9), TrySend::Sent);
  auto r = h.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(r.value(), 1u);
  EXPECT_EQ(rx.try_recv(), 9);
  EXPECT_FALSE(stop_rx.has_changed());
}

TEST(Select, WhenDueFollowsTheClock) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  ManualClock clock;
  auto [tx, rx] = Channel<int>::create(8);
  std::atomic<bool> waiting{false};
  auto [stop_tx, stop_rx] = Watch<int>::create(0);
  auto h = runtime.spawn(select_biased(when_changed(stop_rx), when_due(clock, clock.steady_now() + 30s),
                                       when_readable(rx)));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  auto r = h.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(r.value(), 1u);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing branches' waits were withdrawn
}

// One source of each kind a select waits on; make_ready(k) readies branch k.
struct Sources {
  ManualClock clock;
  std::pair<ChannelSender<int>, ChannelReceiver<int>> channel = Channel<int>::create(4);
  std::pair<WatchSender<int>, WatchReceiver<int>> watch = Watch<int>::create(0);
  std::pair<OneshotSender<int>, OneshotReceiver<int>> answer = Oneshot<int>::create();
  SteadyTime due = clock.steady_now() + 1h;

  void make_ready(std::size_t kind) {
    switch (kind) {
      case 0: EXPECT_EQ(channel.first.try_send(7), TrySend::Sent); break;
      case 1: watch.first.send(1); break;
      case 2: EXPECT_TRUE(answer.first.send(5)); break;
      default: clock.advance(1h); break;
    }
  }
  // What selecting must leave: the source still ready, and no waiter behind.
  void expect_still_ready(std::size_t kind) {
    switch (kind) {
      case 0: EXPECT_EQ(channel.second.size(), 1u); break;
      case 1: EXPECT_TRUE(watch.second.has_changed()); break;
      case 2: EXPECT_TRUE(answer.second.is_ready()); break;
      default: break;
    }
    EXPECT_EQ(clock.sleepers(), 0u);
  }
};

asio::awaitable<std::size_t> select_sources(Sources* s, bool biased) {
  if (biased) {
    co_return co_await select_biased(when_readable(s->channel.second), when_changed(s->watch.second),
                                     when_ready(s->answer.second), when_due(s->clock, s->due));
  }
  co_return co_await select(when_readable(s->channel.second), when_changed(s->watch.second),
                            when_ready(s->answer.second), when_due(s->clock, s->due));
}

constexpr std::size_t kSourceKinds = 4;
constexpr std::size_t kAborted = 99;

// On one thread: a select is woken by source `kind` and aborted, in either
// order, before it runs again. Gives what it ended with, then what a new
// select over the same sources picks.
asio::awaitable<std::pair<std::size_t, std::size_t>> abort_racing_wake(Runtime* runtime, Sources* s,
                                                                       std::size_t kind, bool abort_first) {
  auto selector = runtime->spawn(select_sources(s, false));
  co_await yield();
  if (abort_first) {
    selector.abort();
    co_await yield(1);  // the cancellation is delivered; the select has not unwound yet
    s->make_ready(kind);
  } else {
    s->make_ready(kind);
    selector.abort();
  }
  auto ended = co_await selector.join();
  std::size_t first = ended.is_value() ? ended.value() : kAborted;
  std::size_t next = co_await select_sources(s, true);
  co_return std::pair{first, next};
}

TEST(Select, AnAbortRacingAWakeTakesNothingAndLeavesNoWaiter) {
  Runtime runtime(RuntimeOptions::dedicated());
  for (std::size_t kind = 0; kind < kSourceKinds; ++kind) {
    for (bool abort_first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "branch " << kind << (abort_first ? ", abort first" : ", wake first"));
      Sources s;
      auto r = runtime.block_on(abort_racing_wake(&runtime, &s, kind, abort_first));
      ASSERT_TRUE(r.is_value());
      // Woken first, the wake wins; aborted first, the select ends cancelled.
      EXPECT_EQ(r.value().first, abort_first ? kAborted : kind);
      EXPECT_EQ(r.value().second, kind);
      s.expect_still_ready(kind);
    }
  }
}

// On one thread: two branches become ready together while the select waits.
asio::awaitable<std::size_t> both_ready_while_waiting(Runtime* runtime, Sources* s, bool biased) {
  auto selector = runtime->spawn(select_sources(s, biased));
  co_await yield();
  s->make_ready(2);
  s->make_ready(1);
  auto r = co_await selector.join();
  co_return r.value();
}

TEST(Select, BranchesWokenTogetherArePickedAtRandomOrFirstWhenBiased) {
  Runtime runtime(RuntimeOptions::dedicated());
  std::array<int, kSourceKinds> picks{};
  constexpr int kTrials = 300;
  for (bool biased : {true, false}) {
    picks.fill(0);
    for (int i = 0; i < kTrials; ++i) {
      Sources s;
      auto r = runtime.block_on(both_ready_while_waiting(&runtime, &s, biased));
      ASSERT_TRUE(r.is_value());
      ++picks[r.value()];
      EXPECT_EQ(s.clock.sleepers(), 0u);
    }
    EXPECT_EQ(picks[1] + picks[2], kTrials);
    if (biased) {
      EXPECT_EQ(picks[1], kTrials);
    } else {
      EXPECT_GE(picks[1], kTrials / 4);
      EXPECT_GE(picks[2], kTrials / 4);
    }
  }
}

// Named after the Sources kinds, in the same order.
enum class Kind { Channel, Watch, Answer, Timer };

Branch branch_of(Sources& s, Kind kind) {
  switch (kind) {
    case Kind::Channel: return when_readable(s.channel.second);
    case Kind::Watch: return when_changed(s.watch.second);
    case Kind::Answer: return when_ready(s.answer.second);
    case Kind::Timer: break;
  }
  return when_due(s.clock, s.due);
}

asio::awaitable<Kind> select_named(Sources* s, std::vector<Kind> added) {
  NamedBranches<Kind> b;
  for (Kind kind : added) b.add(kind, branch_of(*s, kind));
  auto chosen = select_biased(std::move(b));
  co_return co_await std::move(chosen);
}

TEST(Select, NamedBranchesAnswerWithTheFirstReadyInTheOrderAdded) {
  Runtime runtime(RuntimeOptions::dedicated());
  struct Case {
    std::vector<Kind> added;
    std::vector<Kind> ready;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {{Kind::Channel, Kind::Watch, Kind::Answer, Kind::Timer}, {Kind::Answer, Kind::Watch}, Kind::Watch},
      // The order added decides, not the names' own order.
      {{Kind::Timer, Kind::Answer, Kind::Channel}, {Kind::Channel, Kind::Timer}, Kind::Timer},
      // A source left out is never picked, however ready.
      {{Kind::Watch, Kind::Answer}, {Kind::Channel, Kind::Answer}, Kind::Answer},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i);
    Sources s;
    for (Kind kind : cases[i].ready) s.make_ready(static_cast<std::size_t>(kind));
    auto r = runtime.block_on(select_named(&s, cases[i].added));
    ASSERT_TRUE(r.is_value());
    EXPECT_EQ(r.value(), cases[i].expected);
    for (Kind kind : cases[i].ready) s.expect_still_ready(static_cast<std::size_t>(kind));
  }
}

TEST(Select, NamedBranchesWaitUntilOneIsReady) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  Sources s;
  auto h = runtime.spawn(select_named(&s, {Kind::Channel, Kind::Timer}));
  ASSERT_TRUE(s.clock.wait_for_sleepers(1));
  EXPECT_FALSE(h.is_finished());
  s.make_ready(static_cast<std::size_t>(Kind::Timer));
  auto r = h.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(r.value(), Kind::Timer);
  EXPECT_EQ(s.clock.sleepers(), 0u);
}

// A set of branches kept across waits, as a loop that waits turn after turn
// keeps it: each wait must see the sources as they are now, not as they were
// when the set was built.
struct KeptSet {
  Sources s;
  NamedBranches<Kind> kept;
  explicit KeptSet(bool spawning) {
    for (Kind kind : {Kind::Channel, Kind::Watch, Kind::Timer}) {
      Branch b = branch_of(s, kind);
      if (kind == Kind::Timer) b = when_due(s.clock, [this] { return due; });
      if (spawning && kind == Kind::Watch) b.enlist = {};
      kept.add(kind, std::move(b));
    }
  }
  SteadyTime due = SteadyTime::max();
  // What the chosen source held is taken, so that it is not ready again.
  asio::awaitable<Kind> wait() {
    const Kind chosen = co_await select_biased_kept(&kept);
    if (chosen == Kind::Channel) static_cast<void>(s.channel.second.try_recv());
    if (chosen == Kind::Watch) s.watch.second.borrow_and_update();
    if (chosen == Kind::Timer) due = SteadyTime::max();
    co_return chosen;
  }
};

TEST(Select, KeptBranchesServeWaitAfterWait) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  for (bool spawning : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "spawning " << spawning);
    KeptSet k(spawning);
    // Ready before the wait: the first in the order added, once each.
    k.s.make_ready(static_cast<std::size_t>(Kind::Watch));
    ASSERT_EQ(k.s.channel.first.try_send(7), TrySend::Sent);
    EXPECT_EQ(runtime.block_on(k.wait()).value(), Kind::Channel);
    EXPECT_EQ(runtime.block_on(k.wait()).value(), Kind::Watch);
    // A deadline set after the set was built is the one waited for.
    k.due = k.s.clock.steady_now() + 5s;
    for (int turn = 0; turn < 3; ++turn) {
      auto h = runtime.spawn(k.wait());
      ASSERT_TRUE(k.s.clock.wait_for_sleepers(1));
      EXPECT_FALSE(h.is_finished());
      if (turn == 1) {
        k.s.clock.advance(5s);
        EXPECT_EQ(h.join_blocking().value(), Kind::Timer);
        k.due = k.s.clock.steady_now() + 5s;
      } else {
        // The last wait's waiters are gone: only this item wakes this one.
        ASSERT_EQ(k.s.channel.first.try_send(turn), TrySend::Sent);
        EXPECT_EQ(h.join_blocking().value(), Kind::Channel);
      }
    }
    // A deadline moved earlier between waits is the one waited for, though
    // the other sources keep their waiters from the wait before.
    k.due = k.s.clock.steady_now() + 50s;
    auto first = runtime.spawn(k.wait());
    ASSERT_TRUE(k.s.clock.wait_for_sleepers(1));
    ASSERT_EQ(k.s.channel.first.try_send(9), TrySend::Sent);
    EXPECT_EQ(first.join_blocking().value(), Kind::Channel);
    EXPECT_EQ(k.s.clock.sleepers(), 0u);  // a wait that ended leaves no timer behind
    k.due = k.s.clock.steady_now() + 5s;
    auto second = runtime.spawn(k.wait());
    ASSERT_TRUE(k.s.clock.wait_for_sleepers(1));
    EXPECT_EQ(k.s.clock.next_deadline(), k.due);
    k.s.clock.advance(5s);
    EXPECT_EQ(second.join_blocking().value(), Kind::Timer);
    // Made ready while no wait ran, behind a waiter left from an earlier wait.
    k.s.make_ready(static_cast<std::size_t>(Kind::Watch));
    EXPECT_EQ(runtime.block_on(k.wait()).value(), Kind::Watch);
    EXPECT_EQ(k.s.channel.second.size(), 0u);
  }
}

asio::awaitable<std::size_t> select_real_deadline(ChannelReceiver<int>* rx, Duration after) {
  co_return co_await select_biased(when_readable(*rx), when_due(real_clock(), deadline_after(real_clock(), after)));
}

TEST(Select, WhenDueOnTheRealClockFiresAndIsWithdrawnWhenItLoses) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = Channel<int>::create(4);
  auto fired = runtime.block_on(select_real_deadline(&rx, 2ms));
  ASSERT_TRUE(fired.is_value());
  EXPECT_EQ(fired.value(), 1u);
  auto never_due = runtime.spawn(select_real_deadline(&rx, 1h));
  EXPECT_EQ(tx.try_send(3), TrySend::Sent);
  auto lost = never_due.join_blocking();  // the hour-long timer goes with the select
  ASSERT_TRUE(lost.is_value());
  EXPECT_EQ(lost.value(), 0u);
}

// A deadline the test moves, read by when_due's function on the select's task.
struct MovableDue {
  ManualClock clock;
  const SteadyTime start = clock.steady_now();
  std::atomic<SteadyTime> due{start + 10s};
  std::pair<ChannelSender<int>, ChannelReceiver<int>> channel = Channel<int>::create(4);

  // `spawning` takes the enlist away, so that a select waits through the
  // branch's wait_ready instead.
  Branch deadline(bool spawning) {
    Branch b = when_due(clock, [this] { return due.load(); });
    if (spawning) b.enlist = {};
    return b;
  }
  asio::awaitable<std::size_t> select(Branch deadline) {
    co_return co_await select_biased(std::move(deadline), when_readable(channel.second));
  }
};

TEST(Select, WhenDueAsksForAMovingDeadlineEachTimeItLooks) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  for (bool spawning : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "spawning " << spawning);
    MovableDue d;
    auto h = runtime.spawn(d.select(d.deadline(spawning)));
    ASSERT_TRUE(d.clock.wait_for_sleepers(1));
    // Pushed back while the select waits: the old deadline only wakes it.
    d.due = d.start + 25s;
    d.clock.advance(10s);
    ASSERT_TRUE(d.clock.wait_for_sleepers(1));
    EXPECT_EQ(d.clock.next_deadline(), d.start + 25s);
    EXPECT_FALSE(h.is_finished());
    d.clock.advance(15s);
    auto r = h.join_blocking();
    ASSERT_TRUE(r.is_value());
    EXPECT_EQ(r.value(), 0u);
    EXPECT_EQ(d.clock.sleepers(), 0u);
    // Read when the select looks, not when the branch was made.
    d.due = d.start + 1h;
    Branch made = d.deadline(spawning);
    d.due = d.clock.steady_now();
    EXPECT_EQ(runtime.block_on(d.select(std::move(made))).value(), 0u);
  }
}

TEST(Select, WhenDueNeverComesAtTheLargestTime) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  MovableDue d;
  d.due = SteadyTime::max();
  auto h = runtime.spawn(d.select(d.deadline(false)));
  ASSERT_TRUE(d.clock.wait_for_sleepers(1));
  d.clock.advance(24h * 365 * 100);
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(d.channel.first.try_send(1), TrySend::Sent);
  auto r = h.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(r.value(), 1u);
  EXPECT_EQ(d.clock.sleepers(), 0u);
}

// One MovingDeadline waited for by select after select, each ended by an
// item: the test moves the deadline between them.
struct SharedDeadline {
  ManualClock clock;
  const SteadyTime start = clock.steady_now();
  std::atomic<SteadyTime> due{start + 10s};
  std::pair<ChannelSender<int>, ChannelReceiver<int>> channel = Channel<int>::create(4);
  std::optional<MovingDeadline> deadline{std::in_place, clock, [this] { return due.load(); }};

  asio::awaitable<std::size_t> select() {
    const std::size_t which = co_await select_biased(deadline->branch(), when_readable(channel.second));
    if (which == 1) static_cast<void>(channel.second.try_recv());
    co_return which;
  }
  // One select that waits, then ends by an item.
  void turn(Runtime& runtime) {
    auto h = runtime.spawn(select());
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_EQ(channel.first.try_send(1), TrySend::Sent);
    expect_picked(h, 1);
  }
  // The select ended with branch `which` (0: the deadline, 1: an item).
  static void expect_picked(JoinHandle<std::size_t>& h, std::size_t which) {
    auto r = h.join_blocking();
    ASSERT_TRUE(r.is_value());
    EXPECT_EQ(r.value(), which);
  }
};

TEST(MovingDeadline, OneTimerServesSelectAfterSelectWhileTheDeadlineMovesLater) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  SharedDeadline d;
  for (int i = 0; i < 20; ++i) {
    ASSERT_NO_FATAL_FAILURE(d.turn(runtime));
    d.due = d.due.load() + 1s;
    // The select ended; its timer did not: the first one is still armed.
    EXPECT_EQ(d.clock.sleepers(), 1u);
    EXPECT_EQ(d.clock.next_deadline(), d.start + 10s);
  }
  // It ends early, with no select waiting, and arms nothing more.
  d.clock.advance(10s);
  EXPECT_EQ(d.clock.sleepers(), 0u);
  // The next select arms it where the deadline now is, and wakes there.
  auto h = runtime.spawn(d.select());
  ASSERT_TRUE(d.clock.wait_for_sleepers(1));
  EXPECT_EQ(d.clock.next_deadline(), d.start + 30s);
  d.clock.advance(19s);
  EXPECT_FALSE(h.is_finished());
  d.clock.advance(1s);
  SharedDeadline::expect_picked(h, 0);
}

TEST(MovingDeadline, AnEarlierDeadlineArmsTheTimerAnewAndTheLargestArmsNone) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  SharedDeadline d;
  ASSERT_NO_FATAL_FAILURE(d.turn(runtime));
  EXPECT_EQ(d.clock.next_deadline(), d.start + 10s);
  // Earlier: the next select arms the timer for it, and wakes then.
  d.due = d.start + 4s;
  auto h = runtime.spawn(d.select());
  // The old timer is armed already: the new one shows in the clock's first deadline.
  for (int i = 0; i < 5000 && d.clock.next_deadline() != d.start + 4s; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(d.clock.next_deadline(), d.start + 4s);
  EXPECT_EQ(d.clock.sleepers(), 1u);
  d.clock.advance(4s);
  SharedDeadline::expect_picked(h, 0);
  // Never: no timer while a select waits on it.
  d.due = SteadyTime::max();
  auto never = runtime.spawn(d.select());
  d.clock.advance(24h * 365);
  EXPECT_FALSE(never.is_finished());
  ASSERT_EQ(d.channel.first.try_send(1), TrySend::Sent);
  SharedDeadline::expect_picked(never, 1);
  EXPECT_EQ(d.clock.sleepers(), 0u);
  // A timer left armed goes with the deadline.
  d.due = d.clock.steady_now() + 1h;
  ASSERT_NO_FATAL_FAILURE(d.turn(runtime));
  EXPECT_EQ(d.clock.sleepers(), 1u);
  d.deadline.reset();
  EXPECT_EQ(d.clock.sleepers(), 0u);
}

// The stress case: many tasks end on many threads while a watch toggles; a
// collector selects between the watch and the set and must join every task
// exactly once.

asio::awaitable<int> short_task(int id, WatchReceiver<int> go) {
  if (id % 3 == 0) co_await yield(1);
  if (id % 3 == 1) {
    while (go.borrow() == 0) {
      bool alive = co_await go.changed();
      if (!alive) break;
    }
  }
  co_return id;
}

asio::awaitable<void> toggle(WatchSender<int> tx, WatchReceiver<bool> stop) {
  int value = 0;
  while (!stop.borrow()) {
    value = value == 0 ? 1 : 0;
    tx.send(value == 0 ? 2 : 1);  // never back to 0: waiting tasks go on
    co_await yield(1);
  }
}

struct Tally {
  std::vector<int> joined_per_id;
  int toggles_seen = 0;
  int not_values = 0;
};

asio::awaitable<Tally> collect(Runtime* runtime, int count, WatchReceiver<int> toggles) {
  Tally tally;
  tally.joined_per_id.assign(count, 0);
  JoinSet<int, int> set(*runtime);
  for (int id = 0; id < count; ++id) set.spawn(id, short_task(id, toggles));
  int joined = 0;
  while (joined < count) {
    std::size_t which = co_await select(when_changed(toggles), when_ready(set));
    if (which == 0) {
      toggles.borrow_and_update();
      ++tally.toggles_seen;
      continue;
    }
    auto next = set.try_join_next();
    if (!next) break;  // cannot happen: only this task joins
    ++joined;
    if (!next->result.is_value()) {
      ++tally.not_values;
      continue;
    }
    ++tally.joined_per_id[next->result.value()];
  }
  auto rest = co_await set.join_next();
  if (rest) ++tally.not_values;
  co_return tally;
}

TEST(Select, StressNoCompletionIsLostAndEveryTaskIsJoinedOnce) {
  Runtime runtime(RuntimeOptions{.worker_threads = 8});
  constexpr int kTasks = 10000;
  auto [toggle_tx, toggle_rx] = Watch<int>::create(0);
  auto [stop_tx, stop_rx] = Watch<bool>::create(false);
  auto toggler = runtime.spawn(toggle(toggle_tx, stop_rx));
  auto tally = runtime.block_on(collect(&runtime, kTasks, toggle_rx));
  stop_tx.send(true);
  EXPECT_TRUE(toggler.join_blocking().is_value());
  ASSERT_TRUE(tally.is_value());
  EXPECT_EQ(tally.value().not_values, 0);
  EXPECT_TRUE(std::all_of(tally.value().joined_per_id.begin(), tally.value().joined_per_id.end(),
                          [](int n) { return n == 1; }));
  EXPECT_GT(tally.value().toggles_seen, 0);
}

// Producers on many threads, a consumer that selects between a toggling watch
// and the channel: every item arrives exactly once.

asio::awaitable<void> produce_items(ChannelSender<int> tx, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    bool sent = co_await tx.send(i);
    if (!sent) co_return;
  }
}

// `kept`: one set of branches for every wait (select_biased_kept), items
// first, so that the watch's waiter is often woken while no wait runs.
asio::awaitable<std::vector<int>> consume_selecting(ChannelReceiver<int> rx, WatchReceiver<int> toggles, bool kept) {
  enum class From { Item, Toggle };
  NamedBranches<From> branches;
  branches.add(From::Item, when_readable(rx));
  branches.add(From::Toggle, when_changed(toggles));
  std::vector<int> got;
  for (;;) {
    From from = From::Item;
    if (kept) {
      from = co_await select_biased_kept(&branches);
    } else {
      from = co_await select(when_changed(toggles), when_readable(rx)) == 0 ? From::Toggle : From::Item;
    }
    if (from == From::Toggle) {
      toggles.borrow_and_update();
      continue;
    }
    auto item = rx.try_recv();
    if (!item) break;  // ready and empty: every sender is gone
    got.push_back(*item);
  }
  co_return got;
}

TEST(Select, StressChannelItemsAreNeverLostToAnotherBranch) {
  Runtime runtime(RuntimeOptions{.worker_threads = 8});
  constexpr int kProducers = 8;
  constexpr int kEach = 1500;
  for (bool kept : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "kept " << kept);
    auto [toggle_tx, toggle_rx] = Watch<int>::create(0);
    auto [stop_tx, stop_rx] = Watch<bool>::create(false);
    auto toggler = runtime.spawn(toggle(toggle_tx, stop_rx));
    auto [tx, rx] = Channel<int>::create(8);
    auto consumer = runtime.spawn(consume_selecting(std::move(rx), toggle_rx, kept));
    for (int p = 0; p < kProducers; ++p) {
      auto producer = runtime.spawn(produce_items(tx, p * kEach, kEach));  // detached
    }
    {
      auto gone = std::move(tx);
    }
    auto got = consumer.join_blocking();
    stop_tx.send(true);
    EXPECT_TRUE(toggler.join_blocking().is_value());
    ASSERT_TRUE(got.is_value());
    auto items = std::move(got).value();
    std::sort(items.begin(), items.end());
    std::vector<int> expected(kProducers * kEach);
    for (int i = 0; i < kProducers * kEach; ++i) expected[i] = i;
    EXPECT_EQ(items, expected);
  }
}

// --- timeout -----------------------------------------------------------------

asio::awaitable<int> never(WatchReceiver<int> rx, std::atomic<bool>* cancelled) {
  SetOnExit guard{cancelled};
  for (;;) {
    bool alive = co_await rx.changed();
    (void)alive;
  }
}

asio::awaitable<bool> timeout_never(const Clock* clock, WatchReceiver<int> rx, std::atomic<bool>* cancelled) {
  auto r = co_await timeout(*clock, 50s, never(rx, cancelled));
  co_return !r.has_value() && r.error() == TimedOut{};
}

TEST(Timeout, ExpiresOnTheManualClockAndCancelsTheOperation) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  ManualClock clock;
  auto [tx, rx] = Watch<int>::create(0);
  std::atomic<bool> cancelled{false};
  auto h = runtime.spawn(timeout_never(&clock, rx, &cancelled));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.next_deadline(), clock.steady_now() + 50s);
  clock.advance(49s);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  auto r = h.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_TRUE(r.value());
  EXPECT_TRUE(cancelled.load());
}

asio::awaitable<int> seven() { co_return 7; }

asio::awaitable<int> throws_soon() {
  co_await yield(1);
  throw std::runtime_error("inner failure");
}

asio::awaitable<std::string> timeout_outcomes() {
  auto value = co_await timeout(real_clock(), 10s, seven());
  if (!value || *value != 7) co_return "value lost";
  try {
    auto thrown = co_await timeout(real_clock(), 10s, throws_soon());
    (void)thrown;
    co_return "no exception";
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
}

// A receive under a deadline that has already passed: either the item comes
// back, or it is still queued. It is never lost.
asio::awaitable<int> receive_against_passed_deadlines(const Clock* clock, int rounds) {
  auto [tx, rx] = Channel<int>::create(8);
  int lost = 0;
  for (int i = 0; i < rounds; ++i) {
    if (tx.try_send(i) != TrySend::Sent) co_return -1;
    auto r = co_await timeout(*clock, 0s, rx.recv());
    if (r && *r == i) continue;
    if (!r && rx.try_recv() == i) continue;
    ++lost;
  }
  co_return lost;
}

TEST(Timeout, AReceiveRacingItsDeadlineNeverLosesTheItem) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  ManualClock clock;
  EXPECT_EQ(runtime.block_on(receive_against_passed_deadlines(&clock, 2000)).value(), 0);
}

TEST(Timeout, KeepsACompletedValueAndPassesAnExceptionOn) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  EXPECT_EQ(runtime.block_on(timeout_outcomes()).value(), "inner failure");
}

asio::awaitable<void> sleep_and_log(const Clock* clock, Duration d, int tag, std::mutex* m, std::vector<int>* log) {
  co_await sleep(*clock, d);
  std::lock_guard lock(*m);
  log->push_back(tag);
}

TEST(ManualClock, AdvanceWakesEveryTimerDueInDeadlineOrder) {
  Runtime runtime(RuntimeOptions::dedicated());
  ManualClock clock;
  std::mutex m;
  std::vector<int> log;
  auto start = clock.steady_now();
  auto system_start = clock.system_now();
  auto a = runtime.spawn(sleep_and_log(&clock, 30s, 30, &m, &log));
  auto b = runtime.spawn(sleep_and_log(&clock, 10s, 10, &m, &log));
  auto c = runtime.spawn(sleep_and_log(&clock, 20s, 20, &m, &log));
  auto d = runtime.spawn(sleep_and_log(&clock, 900s, 900, &m, &log));
  ASSERT_TRUE(clock.wait_for_sleepers(4));
  clock.advance(5s);
  EXPECT_EQ(clock.sleepers(), 4u);
  clock.advance(25s);
  for (auto* h : {&a, &b, &c}) EXPECT_TRUE(h->join_blocking().is_value());
  {
    std::lock_guard lock(m);
    EXPECT_EQ(log, (std::vector<int>{10, 20, 30}));
  }
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(870s);
  EXPECT_TRUE(d.join_blocking().is_value());
  EXPECT_EQ(clock.steady_now() - start, 900s);
  EXPECT_EQ(clock.system_now() - system_start, 900s);
}

TEST(ManualClock, ASleepAlreadyDueCompletesAtOnce) {
  Runtime runtime(RuntimeOptions::dedicated());
  ManualClock clock;
  EXPECT_TRUE(runtime.block_on(sleep(clock, 0s)).is_value());
  EXPECT_TRUE(runtime.block_on(sleep_until(clock, clock.steady_now() - 1s)).is_value());
}

TEST(ManualClock, TheWallClockCanJumpAlone) {
  ManualClock clock(SystemTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'000);
  auto steady = clock.steady_now();
  clock.set_system_time(SystemTime(std::chrono::seconds(1'600'000'000)));
  EXPECT_EQ(clock.unix_millis(), 1'600'000'000'000);
  EXPECT_EQ(clock.steady_now(), steady);
}

}  // namespace
}  // namespace vpntolvek::async
