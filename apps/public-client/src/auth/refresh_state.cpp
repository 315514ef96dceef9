#include "auth/refresh_state.hpp"

#include <type_traits>

namespace vpntolvek::auth {
namespace {

namespace phase = refresh_phase;
namespace ev = refresh_event;

RefreshStep ignored(const RefreshState& state) { return RefreshStep{state, true}; }

bool running(const RefreshState& s) { return std::holds_alternative<phase::Running>(s.phase); }

template <class Phase>
bool in(const RefreshState& s, const base::Uuid& attempt) {
  const auto* p = std::get_if<Phase>(&s.phase);
  return p && p->attempt == attempt;
}

// The token cannot be given now: the waiter is owed one, and a refresh must
// come. One already out or waiting to retry serves; a timer to the next check
// gives way to a refresh now.
RefreshStep owe_token(RefreshState s) {
  s.waiter_owed = true;
  RefreshStep step{s};
  step.answer = TokenAnswer::Pending;
  if (std::holds_alternative<phase::Scheduled>(s.phase)) {
    step.next.phase = phase::Idle{};
    step.task = RefreshTask::Abort;
    step.follow_up = RefreshFollowUp::Refresh;
  } else if (s.idle()) {
    step.follow_up = RefreshFollowUp::Refresh;
  }
  return step;
}

RefreshStep token_requested(RefreshState s, const ev::TokenRequested& e) {
  if (!e.force) {
    // A burst of forced requests ends with the first ordinary one.
    s.forced_since.reset();
    if (!e.valid) return owe_token(s);
    // A token held while a refresh is out, or owed to an earlier waiter, is
    // about to be replaced: this caller waits for the new one too.
    RefreshStep step{s};
    step.answer = running(s) || s.waiter_owed ? TokenAnswer::Pending : TokenAnswer::Token;
    return step;
  }
  // Forced: one refresh serves the whole burst. A later forced request gets
  // the token once a refresh has completed after the first one.
  if (s.forced_since && s.completed > *s.forced_since && e.valid && !running(s)) {
    s.forced_since.reset();
    s.waiter_owed = false;
    RefreshStep step{s};
    step.answer = TokenAnswer::Token;
    return step;
  }
  if (!s.forced_since || s.completed > *s.forced_since) s.forced_since = s.completed;
  return owe_token(s);
}

}  // namespace

RefreshStep transition(const RefreshState& state, const RefreshEvent& event) {
  return std::visit(
      [&state](const auto& e) -> RefreshStep {
        using E = std::decay_t<decltype(e)>;
        RefreshState s = state;
        if constexpr (std::is_same_v<E, ev::TimerStarted>) {
          if (!s.idle()) return ignored(state);
          if (e.retry) {
            s.phase = phase::WaitingToRetry{e.attempt};
          } else {
            s.phase = phase::Scheduled{e.attempt};
          }
          return RefreshStep{s};
        } else if constexpr (std::is_same_v<E, ev::RequestSent>) {
          if (!s.idle()) return ignored(state);
          s.phase = phase::Running{e.attempt};
          return RefreshStep{s};
        } else if constexpr (std::is_same_v<E, ev::TimerFired>) {
          RefreshFollowUp follow_up = RefreshFollowUp::None;
          if (in<phase::Scheduled>(s, e.attempt)) {
            follow_up = RefreshFollowUp::Schedule;
          } else if (in<phase::WaitingToRetry>(s, e.attempt)) {
            follow_up = RefreshFollowUp::Refresh;
          } else {
            return ignored(state);
          }
          s.phase = phase::Idle{};
          return RefreshStep{s, false, RefreshTask::Release, follow_up};
        } else if constexpr (std::is_same_v<E, ev::RequestEnded>) {
          if (!in<phase::Running>(s, e.attempt)) return ignored(state);
          s.phase = phase::Idle{};
          return RefreshStep{s, false, RefreshTask::Release};
        } else if constexpr (std::is_same_v<E, ev::Refreshed>) {
          s.waiter_owed = false;
          ++s.completed;
          return RefreshStep{s};
        } else if constexpr (std::is_same_v<E, ev::TokenRequested>) {
          return token_requested(s, e);
        } else if constexpr (std::is_same_v<E, ev::CredentialChanged>) {
          s.waiter_owed = false;
          s.forced_since.reset();
          return RefreshStep{s};
        } else {
          static_assert(std::is_same_v<E, ev::Stopped>);
          const auto task = s.idle() ? RefreshTask::Keep : RefreshTask::Abort;
          s.phase = phase::Idle{};
          s.waiter_owed = false;
          return RefreshStep{s, false, task};
        }
      },
      event);
}

}  // namespace vpntolvek::auth
