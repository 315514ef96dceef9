/*
 * Tables of cases for the pure function that decides what a token refresh does next. Each case
 * feeds one state and one event to transition and compares the whole resulting step: the next
 * state, whether the event was ignored, what happens to the running task, the follow-up and the
 * answer to the caller. No timer or request really runs, so ids alone link an event to the attempt
 * it belongs to. The small builders keep the expected steps short, and a mismatch in any compared
 * part fails the case by name.
 */
#include "auth/refresh_state.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vpntolvek::auth {

// Readable failures: the step as its parts.
void PrintTo(const RefreshStep& s, std::ostream* os) {
  // Indexed by the phase variant, so the order here must follow the order of its alternatives. The
  // function stays outside the unnamed namespace because gtest finds it by argument-dependent
  // lookup.
  static constexpr const char* kPhases[] = {"idle", "scheduled", "waiting to retry", "running"};
  *os << "{" << kPhases[s.next.phase.index()] << ", waiter " << s.next.waiter_owed << ", completed "
      << s.next.completed << ", forced since "
      << (s.next.forced_since ? std::to_string(*s.next.forced_since) : std::string("-")) << ", ignored "
      << s.ignored << ", task " << int(s.task) << ", follow-up " << int(s.follow_up) << ", answer "
      << int(s.answer) << "}";
}

namespace {

namespace phase = refresh_phase;
namespace ev = refresh_event;
using Task = RefreshTask;
using Follow = RefreshFollowUp;
using Answer = TokenAnswer;

base::Uuid id(std::uint8_t n) {
  base::Uuid u;
  u.bytes.fill(n);
  return u;
}
// By convention kA is the attempt the starting state holds, and kB is a new attempt or a stray
// one.
const base::Uuid kA = id(0xa1);
const base::Uuid kB = id(0xb2);

// The defaults describe a state with nobody waiting, no refresh counted and no burst open. An
// empty forced_since differs from 0: a burst that begins before any refresh completes is recorded
// as 0.
RefreshState at(RefreshPhase p, bool waiter = false, std::uint64_t completed = 0,
                std::optional<std::uint64_t> forced_since = std::nullopt) {
  return RefreshState{p, waiter, completed, forced_since};
}
const RefreshState kIdle = at(phase::Idle{});
const RefreshState kScheduled = at(phase::Scheduled{kA});
const RefreshState kRetrying = at(phase::WaitingToRetry{kA});
const RefreshState kRunning = at(phase::Running{kA});

// The false is the ignored flag: the event was acted on, even where the state comes out the same.
RefreshStep step(RefreshState next, Task task = Task::Keep, Follow follow = Follow::None,
                 Answer answer = Answer::None) {
  return RefreshStep{next, false, task, follow, answer};
}
// A dropped event keeps the state and sets the ignored flag. This is what tells it apart from
// token(kScheduled), where the state is equally unchanged but the event got an answer.
RefreshStep unchanged(const RefreshState& s) { return RefreshStep{s, true}; }
RefreshStep pending(RefreshState next, Task task = Task::Keep, Follow follow = Follow::None) {
  return step(next, task, follow, Answer::Pending);
}
RefreshStep token(RefreshState next) { return step(next, Task::Keep, Follow::None, Answer::Token); }

struct TransitionCase {
  std::string name;
  RefreshState before;
  RefreshEvent event;
  RefreshStep expected;
};

void run(const std::vector<TransitionCase>& cases) {
  for (const auto& c : cases) {
    // Adds the case name to a failure, since all cases share the single expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transition(c.before, c.event), c.expected);
  }
}

// A start event takes effect only from Idle, so two attempts can't overlap. A second start leaves
// the holder's id in place; replacing kA with kB would make the end of the first attempt look like
// a stray.
TEST(RefreshStateTest, TimersAndRequestsStartOnlyWhenIdle) {
  run({
      {"check timer from idle", kIdle, ev::TimerStarted{kB, false}, step(at(phase::Scheduled{kB}))},
      {"retry timer from idle", kIdle, ev::TimerStarted{kB, true}, step(at(phase::WaitingToRetry{kB}))},
      {"request from idle", kIdle, ev::RequestSent{kB}, step(at(phase::Running{kB}))},
      {"waiter stays owed into a request", at(phase::Idle{}, true), ev::RequestSent{kB},
       step(at(phase::Running{kB}, true))},
      {"timer while scheduled", kScheduled, ev::TimerStarted{kB, false}, unchanged(kScheduled)},
      {"timer while running", kRunning, ev::TimerStarted{kB, true}, unchanged(kRunning)},
      {"request while retrying", kRetrying, ev::RequestSent{kB}, unchanged(kRetrying)},
      {"request while running", kRunning, ev::RequestSent{kB}, unchanged(kRunning)},
  });
}

// An event must match both the phase and the id it holds. A finished attempt gives Release, as its
// task ended by itself, and returns to Idle. What follows depends on the timer: the check timer
// schedules again, the retry timer refreshes at once. The end of a request neither counts as a
// refresh nor settles the waiter; the Refreshed event does both.
TEST(RefreshStateTest, OnlyTheCurrentAttemptsTimerOrRequestCounts) {
  run({
      {"check timer fires", kScheduled, ev::TimerFired{kA}, step(kIdle, Task::Release, Follow::Schedule)},
      {"retry timer fires", at(phase::WaitingToRetry{kA}, true), ev::TimerFired{kA},
       step(at(phase::Idle{}, true), Task::Release, Follow::Refresh)},
      {"request ends", at(phase::Running{kA}, true, 3, 2), ev::RequestEnded{kA},
       step(at(phase::Idle{}, true, 3, 2), Task::Release)},
      {"earlier timer", kScheduled, ev::TimerFired{kB}, unchanged(kScheduled)},
      {"earlier retry timer", kRetrying, ev::TimerFired{kB}, unchanged(kRetrying)},
      {"earlier request", kRunning, ev::RequestEnded{kB}, unchanged(kRunning)},
      {"timer after stop", kIdle, ev::TimerFired{kA}, unchanged(kIdle)},
      {"request after stop", kIdle, ev::RequestEnded{kA}, unchanged(kIdle)},
      // Ids are never shared between a timer and a request; one for the
      // other is a stray.
      {"request id as timer", kRunning, ev::TimerFired{kA}, unchanged(kRunning)},
      {"timer id as request", kScheduled, ev::RequestEnded{kA}, unchanged(kScheduled)},
  });
}

// Stop drops the waiter but keeps completed and forced_since, here 4 and 4, so a forced request
// after the stop still knows that no refresh has served its burst. A live task is aborted; from
// Idle there is none to abort, yet the event isn't ignored.
TEST(RefreshStateTest, StopEndsEveryPhaseAndTheDebtButNotTheBurst) {
  run({
      {"idle", at(phase::Idle{}, true, 1, 0), ev::Stopped{}, step(at(phase::Idle{}, false, 1, 0))},
      {"scheduled", kScheduled, ev::Stopped{}, step(kIdle, Task::Abort)},
      {"retrying", at(phase::WaitingToRetry{kA}, true), ev::Stopped{}, step(kIdle, Task::Abort)},
      {"running", at(phase::Running{kA}, true, 4, 4), ev::Stopped{}, step(at(phase::Idle{}, false, 4, 4), Task::Abort)},
  });
}

// Refreshed raises completed from 2 to 3 and leaves forced_since at 1, so later forced requests
// can see that a refresh finished. CredentialChanged leaves the count at 2 and clears forced_since
// instead, since the burst concerned the previous credential. Neither touches the phase or the
// task.
TEST(RefreshStateTest, CredentialsInstalledSettleTheWaiter) {
  run({
      {"refreshed counts", at(phase::Idle{}, true, 2, 1), ev::Refreshed{}, step(at(phase::Idle{}, false, 3, 1))},
      {"new credential ends the burst", at(phase::Idle{}, true, 2, 1), ev::CredentialChanged{},
       step(at(phase::Idle{}, false, 2))},
      {"new credential keeps the phase", at(phase::Scheduled{kA}, false, 0, 0), ev::CredentialChanged{},
       step(kScheduled)},
  });
}

TEST(RefreshStateTest, OrdinaryTokenRequests) {
  // The first flag says the held token is still usable, the second that the caller insists on a
  // new one.
  const ev::TokenRequested valid{true, false};
  const ev::TokenRequested invalid{false, false};
  // A usable token is held back while a request is out or a waiter is owed. An unusable one starts
  // a refresh only from Idle or Scheduled; while running or retrying the caller just becomes a
  // waiter, so a retry delay is never cut short.
  run({
      {"valid token is given", kScheduled, valid, token(kScheduled)},
      {"valid token ends a burst", at(phase::Idle{}, false, 1, 0), valid, token(at(phase::Idle{}, false, 1))},
      {"valid while a request is out", kRunning, valid, pending(kRunning)},
      {"valid while a waiter is owed", at(phase::WaitingToRetry{kA}, true), valid,
       pending(at(phase::WaitingToRetry{kA}, true))},
      {"invalid when idle refreshes", kIdle, invalid, pending(at(phase::Idle{}, true), Task::Keep, Follow::Refresh)},
      {"invalid cuts the check timer short", kScheduled, invalid,
       pending(at(phase::Idle{}, true), Task::Abort, Follow::Refresh)},
      {"invalid while running waits", kRunning, invalid, pending(at(phase::Running{kA}, true))},
      {"invalid while retrying waits for the retry", kRetrying, invalid,
       pending(at(phase::WaitingToRetry{kA}, true))},
  });
}

// forced_since stores the completed count at which the burst began, and a refresh has served it
// once completed is larger. With 6 against 5 the token is handed out and the burst closed; with 5
// against 5 a refresh is still needed. If another request is already out, or the new token is
// unusable, the burst starts again at 6.
TEST(RefreshStateTest, OneRefreshServesABurstOfForcedRequests) {
  const ev::TokenRequested forced_valid{true, true};
  const ev::TokenRequested forced_invalid{false, true};
  run({
      {"first forced request starts the burst", at(phase::Scheduled{kA}, false, 5), forced_valid,
       pending(at(phase::Idle{}, true, 5, 5), Task::Abort, Follow::Refresh)},
      {"later forced request joins the refresh out", at(phase::Running{kA}, true, 5, 5), forced_valid,
       pending(at(phase::Running{kA}, true, 5, 5))},
      {"after the burst's refresh the token is given", at(phase::Scheduled{kA}, false, 6, 5), forced_valid,
       token(at(phase::Scheduled{kA}, false, 6))},
      {"after the refresh, with a waiter owed again", at(phase::Scheduled{kA}, true, 6, 5), forced_valid,
       token(at(phase::Scheduled{kA}, false, 6))},
      {"after the refresh, a new one out", at(phase::Running{kB}, true, 6, 5), forced_valid,
       pending(at(phase::Running{kB}, true, 6, 6))},
      {"after the refresh, token too short", at(phase::Scheduled{kA}, false, 6, 5), forced_invalid,
       pending(at(phase::Idle{}, true, 6, 6), Task::Abort, Follow::Refresh)},
      {"no refresh since the burst began", at(phase::Scheduled{kA}, false, 5, 5), forced_valid,
       pending(at(phase::Idle{}, true, 5, 5), Task::Abort, Follow::Refresh)},
      {"forced while retrying waits for the retry", at(phase::WaitingToRetry{kA}, false, 0), forced_invalid,
       pending(at(phase::WaitingToRetry{kA}, true, 0, 0))},
  });
}

}  // namespace
}  // namespace vpntolvek::auth
