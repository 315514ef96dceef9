#include "vpntolvek/async/moving_deadline.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace vpntolvek::async {

struct MovingDeadline::State {
  State(const Clock& c, std::function<SteadyTime()> d) : clock(&c), due(std::move(d)) {}

  const Clock* clock;
  std::function<SteadyTime()> due;
  std::mutex mutex;
  detail::WaitList waiting;  // the selects waiting now
  // The clock's timer wakes `timer_core`, whose one waiter is `fired`.
  std::shared_ptr<detail::SelectCore> timer_core;
  detail::Ticket fired;
  detail::Ticket timer;
  std::optional<SteadyTime> armed_at;
};

namespace {

void on_fire(MovingDeadline::State& s) {
  detail::Wakeups wake;  // after the unlock: the spent timer goes, then the wakes run
  detail::Ticket spent;
  std::lock_guard lock(s.mutex);
  spent = std::move(s.timer);
  s.armed_at.reset();
  s.waiting.wake_all(wake);
}

// Under s.mutex. False when the deadline had passed by the time the timer
// was asked for.
bool arm(const std::shared_ptr<MovingDeadline::State>& state, SteadyTime at,
         const asio::any_io_executor& executor) {
  auto& s = *state;
  if (!s.timer_core) s.timer_core = std::make_shared<detail::SelectCore>(executor);
  s.fired = detail::Ticket{};  // its release takes the core's lock
  detail::Ticket fired;
  {
    std::lock_guard lock(s.timer_core->mutex);
    fired = s.timer_core->waiting.enlist(s.timer_core->mutex, s.timer_core);
    fired.waiter()->resume = [weak = std::weak_ptr<MovingDeadline::State>(state)](bool) {
      if (auto alive = weak.lock()) on_fire(*alive);
    };
  }
  s.fired = std::move(fired);
  s.timer = s.clock->enlist_due(at, s.timer_core);
  if (!s.timer) {
    s.fired = detail::Ticket{};
    s.armed_at.reset();
    return false;
  }
  s.armed_at = at;
  return true;
}

}  // namespace

MovingDeadline::MovingDeadline(const Clock& clock, std::function<SteadyTime()> due)
    : state_(std::make_shared<State>(clock, std::move(due))) {}

MovingDeadline::~MovingDeadline() {
  detail::Ticket timer;
  detail::Ticket fired;
  std::lock_guard lock(state_->mutex);
  timer = std::move(state_->timer);
  fired = std::move(state_->fired);
  state_->armed_at.reset();
}

Branch MovingDeadline::branch() {
  State* s = state_.get();
  std::weak_ptr<State> weak = state_;
  return Branch{[s] { return s->clock->steady_now() >= s->due(); },
                [s] { return s->clock->sleep_until(s->due()); },
                [s, weak](const std::shared_ptr<detail::SelectCore>& core) {
                  const SteadyTime due = s->due();
                  auto state = weak.lock();
                  if (!state || s->clock->steady_now() >= due) return detail::Ticket{};
                  detail::Ticket ticket;
                  detail::Ticket dropped;  // released after the unlock: it takes the lock
                  std::lock_guard lock(s->mutex);
                  ticket = s->waiting.enlist_select(s->mutex, state, core);
                  const bool armed_in_time = s->armed_at && *s->armed_at <= due;
                  if (due != SteadyTime::max() && !armed_in_time && !arm(state, due, core->executor)) {
                    dropped = std::move(ticket);  // passed meanwhile: ready now
                  }
                  return ticket;
                }};
}

}  // namespace vpntolvek::async
