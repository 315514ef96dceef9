#pragma once
// A deadline that moves (a receive deadline that every item read pushes
// back), waited for by one select after another with one timer for all of
// them:
//
//   async::MovingDeadline receive(clock, [this] { return last_read + limit; });
//   for (;;) {
//     b.add(Source::Receive, receive.branch());
//     ...
//   }
//
// A when_due branch made for each select arms a timer of its own and
// cancels it when the select ends, which costs a timer and a cancelled
// completion per wait. Here the timer is armed once, at the deadline of the
// select that first waits, and left armed when selects end. While the
// deadline moves later the timer keeps its time; when it ends early it
// wakes whatever select waits, which finds the deadline not passed and
// waits again, arming the timer for where the deadline then is. A deadline
// that moves earlier than the timer arms it anew. SteadyTime::max() never
// comes and arms nothing.
//
// `due` runs on the selecting task (never on the timer's), must not wait,
// and may read what that task owns. The branches made here must not outlive
// the MovingDeadline; destroying it cancels the timer.

#include <functional>
#include <memory>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/clock.hpp"

namespace vpntolvek::async {

class MovingDeadline {
 public:
  MovingDeadline(const Clock& clock, std::function<SteadyTime()> due);
  ~MovingDeadline();
  MovingDeadline(const MovingDeadline&) = delete;
  MovingDeadline& operator=(const MovingDeadline&) = delete;

  // Ready once the clock has reached due(), asked at every look.
  Branch branch();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vpntolvek::async
