#pragma once
// Clocks that can also wait. Every "now" and every timer of the product comes
// from one of these, passed in explicitly:
//   - real_clock(): the process's steady and system clocks; timers are Asio
//     steady timers. Production code passes this one.
//   - ManualClock: virtual time for tests. Nothing moves until the test calls
//     advance(); a 900 s wait then completes in microseconds, deterministically.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/async/detail/wait.hpp"

namespace vpntolvek::async {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A base::Clock whose steady time can be waited for.
class Clock : public base::Clock {
 public:
  // Completes once steady_now() has reached `deadline` (at once when it has).
  // Cancellable: throws operation_aborted when the awaiting task is cancelled.
  virtual asio::awaitable<void> sleep_until(SteadyTime deadline) const = 0;
  // For select()'s when_due: an empty ticket when `deadline` has been
  // reached, else a waiter that notifies `core` when it is (timers run on
  // core->executor). Called on the selecting task.
  virtual detail::Ticket enlist_due(SteadyTime deadline, const std::shared_ptr<detail::SelectCore>& core) const = 0;
};

// `from + step`, saturating: a sum past the clock's range (a limit of
// Duration::max() meaning "no limit") gives SteadyTime::max(), which is never
// reached, instead of overflowing into the past. Negative steps saturate at min.
SteadyTime saturating_add(SteadyTime from, Duration step);
// The deadline `limit` from now on `clock`, saturating as above.
SteadyTime deadline_after(const base::Clock& clock, Duration limit);

// The real clocks; timers run on the awaiting task's executor.
const Clock& real_clock();

// Waits `duration` of `clock`'s steady time (Duration::max(): for ever, until cancelled).
asio::awaitable<void> sleep(const Clock& clock, Duration duration);
asio::awaitable<void> sleep_until(const Clock& clock, SteadyTime deadline);

// Virtual time. steady_now() and system_now() move only by advance();
// set_system_time() moves the wall clock alone (as a user changing the clock).
// Thread-safe: tasks on any runtime thread sleep on it while the test thread
// advances it.
class ManualClock final : public Clock {
 public:
  // The wall clock starts at `system_start` (default 2026-01-01T00:00:00Z).
  ManualClock();
  explicit ManualClock(SystemTime system_start);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  asio::awaitable<void> sleep_until(SteadyTime deadline) const override;
  detail::Ticket enlist_due(SteadyTime deadline, const std::shared_ptr<detail::SelectCore>& core) const override;

  // Moves both clocks forward by `step` and wakes every sleeper now due,
  // earliest deadline first (ties in the order they started sleeping).
  void advance(Duration step);
  void set_system_time(SystemTime now);

  // The number of tasks sleeping on this clock, and the earliest deadline.
  std::size_t sleepers() const;
  std::optional<SteadyTime> next_deadline() const;

  // For test threads: blocks until at least `count` tasks sleep on this
  // clock, so that an advance() cannot come before the sleep it is meant to
  // end. Returns false if that did not happen within `real_limit`.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vpntolvek::async
