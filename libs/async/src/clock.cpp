/*
 * Implements the deadline arithmetic and two clocks, one waiting on Asio steady timers and one
 * whose time is moved by hand. Both offer a coroutine sleep and a way to leave a waiter for a
 * select, where an empty ticket means the deadline has already come. Manual sleepers queue by
 * deadline ticks under one mutex, and advance() moves both times before it wakes the due ones.
 * Each Wakeups is declared before its lock, so it is destroyed after the unlock.
 */
#include "vpntolvek/async/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vpntolvek::async {
namespace {

// A deadline already past completes the wait at once; a cancelled wait throws operation_aborted.
asio::awaitable<void> real_sleep_until(SteadyTime deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// A timer left by a select. Only the waiter owns it (as its owner), so it
// goes, and its destructor cancels the timer, when the select's ticket lets
// the waiter go; the timer's handler only looks through a weak pointer.
struct DueTimer {
  explicit DueTimer(const asio::any_io_executor& executor) : timer(executor) {}
  std::mutex mutex;
  detail::WaitList waiting;
  asio::steady_timer timer;
};

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return base::real_clock().steady_now(); }
  SystemTime system_now() const override { return base::real_clock().system_now(); }
  asio::awaitable<void> sleep_until(SteadyTime deadline) const override { return real_sleep_until(deadline); }

  detail::Ticket enlist_due(SteadyTime deadline, const std::shared_ptr<detail::SelectCore>& core) const override {
    if (steady_now() >= deadline) return detail::Ticket{};
    auto due = std::make_shared<DueTimer>(core->executor);
    detail::Ticket ticket;
    {
      // The waiter enters the list before the timer is armed, because the handler may run on
      // another thread at once. Armed first, it could find the list empty and the wake would be
      // lost.
      std::lock_guard lock(due->mutex);
      ticket = due->waiting.enlist_select(due->mutex, due, core);
    }
    due->timer.expires_at(deadline);
    due->timer.async_wait([weak = std::weak_ptr<DueTimer>(due)](const boost::system::error_code& ec) {
      if (ec) return;
      // An expiry already queued when the ticket was dropped still arrives without an error, so
      // the weak pointer decides. The locked pointer also keeps the mutex alive until the guard
      // has released it.
      auto due = weak.lock();
      if (!due) return;
      detail::Wakeups wake;
      std::lock_guard lock(due->mutex);
      due->waiting.wake_all(wake);
    });
    return ticket;
  }
};

}  // namespace

SteadyTime saturating_add(SteadyTime from, Duration step) {
  using Rep = Duration::rep;
  Rep base = from.time_since_epoch().count();
  Rep sum;
  // From five ticks below the maximum, a step of ten overflows and gives max(); a negative step
  // that overflows gives min().
  if (__builtin_add_overflow(base, step.count(), &sum)) {
    return step.count() > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(Duration(sum));
}

SteadyTime deadline_after(const base::Clock& clock, Duration limit) {
  return saturating_add(clock.steady_now(), limit);
}

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

// Not a coroutine, so the deadline is fixed at the call: a 5 s sleep first awaited 2 s later waits
// only the remaining 3 s.
asio::awaitable<void> sleep(const Clock& clock, Duration duration) {
  return clock.sleep_until(deadline_after(clock, duration));
}

asio::awaitable<void> sleep_until(const Clock& clock, SteadyTime deadline) { return clock.sleep_until(deadline); }

// --- ManualClock -------------------------------------------------------------

struct ManualClock::State {
  mutable std::mutex mutex;
  mutable std::condition_variable sleepers_changed;
  SteadyTime steady{std::chrono::hours(24)};
  SystemTime system;
  detail::WaitList sleepers;  // ordered by deadline ticks
};

namespace {

asio::awaitable<void> manual_sleep_until(std::shared_ptr<ManualClock::State> state, SteadyTime deadline) {
  detail::Ticket waiter;
  {
    // The check and the enlisting share one lock, so an advance() on another thread cannot pass
    // the deadline between them and leave this sleeper behind.
    std::lock_guard lock(state->mutex);
    if (deadline <= state->steady) co_return;
    waiter = state->sleepers.enlist(state->mutex, state, deadline.time_since_epoch().count());
  }
  state->sleepers_changed.notify_all();
  co_await detail::suspend(waiter);
}

}  // namespace

ManualClock::ManualClock() : ManualClock(SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1))) {}

ManualClock::ManualClock(SystemTime system_start) : state_(std::make_shared<State>()) {
  state_->system = system_start;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system;
}

// The coroutine gets its own share of the state, so a pending sleep does not need the clock object
// to stay alive.
asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) const {
  return manual_sleep_until(state_, deadline);
}

detail::Ticket ManualClock::enlist_due(SteadyTime deadline, const std::shared_ptr<detail::SelectCore>& core) const {
  detail::Ticket ticket;
  {
    std::lock_guard lock(state_->mutex);
    if (deadline <= state_->steady) return ticket;
    ticket = state_->sleepers.enlist_select(state_->mutex, state_, core, deadline.time_since_epoch().count());
  }
  state_->sleepers_changed.notify_all();
  return ticket;
}

void ManualClock::advance(Duration step) {
  detail::Wakeups wake;
  std::lock_guard lock(state_->mutex);
  state_->steady = saturating_add(state_->steady, step);
  // The cast truncates where system ticks are coarser: with microsecond ticks, a step of 1500 ns
  // moves system time by 1 us.
  auto system_step = std::chrono::duration_cast<SystemTime::duration>(step);
  SystemTime::rep system_sum;
  if (__builtin_add_overflow(state_->system.time_since_epoch().count(), system_step.count(), &system_sum)) {
    state_->system = step.count() > 0 ? SystemTime::max() : SystemTime::min();
  } else {
    state_->system = SystemTime(SystemTime::duration(system_sum));
  }
  state_->sleepers.wake_up_to(state_->steady.time_since_epoch().count(), wake);
}

void ManualClock::set_system_time(SystemTime now) {
  std::lock_guard lock(state_->mutex);
  state_->system = now;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  return SteadyTime(SteadyTime::duration(state_->sleepers.first_order()));
}

// The limit runs in real time, not on this clock. The result is false if fewer than count are
// waiting when it ends; a count of 0 returns true at once.
bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->sleepers_changed.wait_for(lock, real_limit, [&] { return state_->sleepers.size() >= count; });
}

}  // namespace vpntolvek::async
