#pragma once
// The token refresh as one value changed by one function: where it stands,
// whether a token request waits on it, and the burst of forced token requests
// one refresh serves. Where it stands is one of four phases: idle, a timer to
// the next check, a timer before the next try, a request out.
//
//   const auto step = transition(state, refresh_event::TimerFired{attempt});
//   if (step.ignored) return;  // a late event of an attempt given up on
//   state = step.next;         // then do what step.task and step.follow_up say
//
// The state holds no task: the caller keeps the one task of the current phase
// (a timer or a request, none when idle), and `step.task` says what becomes
// of it. Every attempt has an id of its own, so an event of an earlier attempt
// is told apart from the current one.

#include <cstdint>
#include <optional>
#include <variant>

#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::auth {

namespace refresh_phase {
struct Idle {
  bool operator==(const Idle&) const = default;
};
// A timer runs to the next look at the access token's remaining validity.
struct Scheduled {
  base::Uuid attempt;
  bool operator==(const Scheduled&) const = default;
};
// A timer runs to the next try after one that failed.
struct WaitingToRetry {
  base::Uuid attempt;
  bool operator==(const WaitingToRetry&) const = default;
};
// A refresh request is out.
struct Running {
  base::Uuid attempt;
  bool operator==(const Running&) const = default;
};
}  // namespace refresh_phase

using RefreshPhase =
    std::variant<refresh_phase::Idle, refresh_phase::Scheduled, refresh_phase::WaitingToRetry, refresh_phase::Running>;

struct RefreshState {
  RefreshPhase phase;
  // A token request was answered "pending" and is owed the token the refresh
  // under way brings. It outlives the phase: it stays owed across a retry.
  bool waiter_owed = false;
  // Refreshes that installed a credential so far, and their count when the
  // current burst of forced token requests began.
  std::uint64_t completed = 0;
  std::optional<std::uint64_t> forced_since;

  bool idle() const { return std::holds_alternative<refresh_phase::Idle>(phase); }
  bool operator==(const RefreshState&) const = default;
};

namespace refresh_event {
// A timer was started: to the next check, or (`retry`) to the next try.
// Applies when idle only.
struct TimerStarted {
  base::Uuid attempt;
  bool retry = false;
};
// A refresh request was sent. Applies when idle only.
struct RequestSent {
  base::Uuid attempt;
};
// The timer of `attempt` has run out.
struct TimerFired {
  base::Uuid attempt;
};
// The request of `attempt` has an outcome.
struct RequestEnded {
  base::Uuid attempt;
};
// The credential a refresh brought is installed.
struct Refreshed {};
// A token request: whether the token held has the minimum validity asked
// for, and whether the caller forces a refresh.
struct TokenRequested {
  bool valid = false;
  bool force = false;
};
// The credential was replaced other than by a refresh (a sign-in, an
// enrolment), or dropped.
struct CredentialChanged {};
// The refresh work ends, whatever its phase: the credential goes, is
// replaced, or the coordinator stops.
struct Stopped {};
}  // namespace refresh_event

using RefreshEvent =
    std::variant<refresh_event::TimerStarted, refresh_event::RequestSent, refresh_event::TimerFired,
                 refresh_event::RequestEnded, refresh_event::Refreshed, refresh_event::TokenRequested,
                 refresh_event::CredentialChanged, refresh_event::Stopped>;

// What becomes of the task the caller holds for the phase that was left.
enum class RefreshTask : std::uint8_t {
  Keep,     // the phase goes on, or there is no task
  Release,  // it has ended, or ends by itself: let go of its handle
  Abort,    // abort it and wait for its end
};

// What the caller does once the step is applied.
enum class RefreshFollowUp : std::uint8_t {
  None,
  Schedule,  // look at the token's validity again: a timer, or a refresh now
  Refresh,   // start a refresh request
};

// The answer to a TokenRequested; None for every other event.
enum class TokenAnswer : std::uint8_t { None, Token, Pending };

struct RefreshStep {
  RefreshState next;
  // The event does not apply to the state (another attempt's, or a start
  // while not idle): `next` is the state unchanged and nothing is to be done.
  bool ignored = false;
  RefreshTask task = RefreshTask::Keep;
  RefreshFollowUp follow_up = RefreshFollowUp::None;
  TokenAnswer answer = TokenAnswer::None;

  bool operator==(const RefreshStep&) const = default;
};

RefreshStep transition(const RefreshState& state, const RefreshEvent& event);

}  // namespace vpntolvek::auth
