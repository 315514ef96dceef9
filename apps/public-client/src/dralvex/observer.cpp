/*
 * Runs one coroutine that observes the local Dralvex installation, publishes what it finds as
 * status, lifecycle and tunnel watch values, and carries the enrolment through its API calls.
 * Spawning validates the input, loads the stored intent, creates the channels and hands a Core to
 * the runtime; its main loop then takes one event at a time, so Core's state is changed in a
 * single place. A cycle reloads the intent, polls the installation, applies the identity and retry
 * rules, publishes, and then moves the enrolment on. API calls run as separate tasks that return
 * an outcome, which the loop applies to the intent and the override. A handler that returns an
 * error ends the loop, while ordinary failures become a shown state and often a timed retry.
 */
#include "dralvex/observer.hpp"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dralvex/workflow.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/text.hpp"

namespace vpntolvek::dralvex {

namespace {

using namespace std::chrono_literals;
using async::SteadyTime;
using L = DralvexLifecycleState;
using Obs = tunnel_protocol::DralvexObservationStatus;
using ObserverResult = std::expected<void, DralvexObserverError>;

std::unexpected<DralvexObserverError> fail(DralvexObserverErrorKind kind) {
  return std::unexpected(DralvexObserverError(kind));
}

// Both numbers must match: the same contract with another installation code is a different
// identity, and goes through the change confirmation in identity_rule.
struct Identity {
  std::uint64_t contract_id = 0;
  std::int64_t installation_code = 0;
  bool operator==(const Identity&) const = default;
};

struct TunnelReport {
  Identity identity;
  SteadyTime at;
};

// For a desktop Confirm, SourceConflict is answered as Rejected, Stale and IntentConflict as
// Stale, and Persistence and Clock as Unavailable. The automatic path in cycle looks only at
// success or failure.
enum class ConfirmFailure { SourceConflict, Persistence, Stale, IntentConflict, Clock };

ActivationState activation_of(auto value) {
  ActivationState a;
  a.value = std::move(value);
  return a;
}

// Turns a failed poll into the state shown to the user. Cycle handles NotActivated before it calls
// this, and may replace the result with the last good activation while the hold time lasts.
ActivationState state_for(const LocalActivationError& e) {
  switch (e.kind()) {
    case LocalActivationErrorKind::InstallationMissing: return activation_of(ActivationState::InstallationMissing{});
    case LocalActivationErrorKind::EndpointUnreachable:
    case LocalActivationErrorKind::UnexpectedStatus: return activation_of(ActivationState::Unreachable{});
    case LocalActivationErrorKind::EndpointMissing: return activation_of(ActivationState::ActivationEndpointMissing{});
    case LocalActivationErrorKind::NotActivated: return activation_of(ActivationState::NotActivated{});
    // Kinds without a case of their own are shown as an invalid response, so a new error kind
    // lands here until it is listed.
    default: return activation_of(ActivationState::InvalidResponse{});
  }
}

class Core {
 public:
  Core(async::Runtime& runtime, const async::Clock& clock, DralvexObserverOptions options, base::Uuid endpoint_id,
       std::string display_name, DralvexObserverLinks links, std::optional<credentials::DralvexIntent> intent, bool store_ok,
       async::ChannelReceiver<DralvexCommand> commands, async::WatchSender<DralvexSnapshot> status,
       async::WatchSender<DralvexLifecycleSnapshot> lifecycle, async::WatchSender<DralvexTunnelObservation> tunnel)
      : runtime_(&runtime),
        clock_(&clock),
        options_(options),
        jitter_(period_jitter(endpoint_id, options.max_period_jitter)),
        endpoint_id_(endpoint_id),
        display_name_(std::move(display_name)),
        links_(std::move(links)),
        intent_(std::move(intent)),
        store_ok_(store_ok),
        commands_(std::move(commands)),
        status_(std::move(status)),
        lifecycle_(std::move(lifecycle)),
        tunnel_(std::move(tunnel)) {
    // Marks the present policy as seen, so the loop's policy branch wakes only for a later change
    // and the first derive already has a value.
    if (links_.policy) policy_now_ = links_.policy->borrow_and_update();
  }

  // Static with the pointer taken by value, so the coroutine frame itself keeps Core alive across
  // every suspension.
  static asio::awaitable<ObserverResult> run(std::shared_ptr<Core> self) {
    auto result = co_await self->main_loop();
    // However the observer ends, no enrolment call outlives it.
    co_await self->abort_workflow();
    co_return result;
  }

 private:
  // The jitter is fixed per endpoint, so the interval is constant for one machine: a period of 60
  // s with a jitter of 7 s gives 67 s each time.
  std::chrono::nanoseconds period() const { return options_.observation_period + jitter_; }
  SteadyTime now() const { return clock_->steady_now(); }

  // What the main loop waits on. When several are ready the first listed
  // wins, so this order is the loop's priority: the agent stopping before
  // anything else, the cycle timer after everything.
  enum class Wait {
    Shutdown,
    CredentialStatus,
    AuthState,
    Policy,
    Command,
    WorkflowOutcome,
    WorkflowRetry,
    Cycle,
  };

  // Built anew for each pass, because the set depends on the current state: a task, a retry
  // deadline or a cycle time adds a branch only while it exists, and a closed sign-in or policy
  // source is left out, as no further change can come from it.
  async::NamedBranches<Wait> waits() {
    async::NamedBranches<Wait> b;
    b.add(Wait::Shutdown, when_changed(links_.shutdown));
    b.add(Wait::CredentialStatus, when_changed(links_.credential_status));
    if (!auth_closed_) b.add(Wait::AuthState, when_changed(links_.standard_state));
    if (links_.policy && !policy_closed_) b.add(Wait::Policy, when_changed(*links_.policy));
    b.add(Wait::Command, when_readable(commands_));
    if (workflow_task_) b.add(Wait::WorkflowOutcome, when_ready(*workflow_task_));
    if (workflow_retry_deadline_) b.add(Wait::WorkflowRetry, async::when_due(*clock_, *workflow_retry_deadline_));
    if (next_cycle_) b.add(Wait::Cycle, async::when_due(*clock_, *next_cycle_));
    return b;
  }

  asio::awaitable<ObserverResult> main_loop() {
    // Due at once, so the first observation does not wait for a whole period.
    next_cycle_ = now();
    {
      // Comes before any wait: a revocation cleanup still pending from earlier removes the intent
      // before the first cycle could carry its enrolment on.
      const auto first = co_await credential_phase_step();
      CO_RETURN_IF_ERROR(first);
    }
    for (;;) {
      // Covers a stop that was already set before the loop began waiting, or that arrived while a
      // handler was running.
      if (links_.shutdown.borrow()) {
        co_return ObserverResult();
      }
      // The select only names the source that is ready. The chosen case then takes the change,
      // message or result itself, so the branches that were not chosen keep theirs for the next
      // pass.
      auto chosen = async::select_biased(waits());
      switch (co_await std::move(chosen)) {
        case Wait::Shutdown: {
          const bool alive = co_await links_.shutdown.changed();
          // A vanished shutdown sender counts as a stop as well; nobody would be left to ask for
          // one.
          if (!alive || links_.shutdown.borrow()) {
            co_return ObserverResult();
          }
          break;
        }
        case Wait::CredentialStatus: {
          const bool alive = co_await links_.credential_status.changed();
          if (alive) {
            const auto stepped = co_await credential_phase_step();
            CO_RETURN_IF_ERROR(stepped);
          }
          break;
        }
        case Wait::AuthState: {
          const bool alive = co_await links_.standard_state.changed();
          if (!alive) {
            auth_closed_ = true;
          } else {
            const auto derived = derive();
            CO_RETURN_IF_ERROR(derived);
          }
          break;
        }
        case Wait::Policy: {
          const bool alive = co_await links_.policy->changed();
          if (!alive) {
            // policy_now_ keeps the last value received, so the closing of the source does not
            // withdraw the policy.
            policy_closed_ = true;
          } else {
            policy_now_ = links_.policy->borrow_and_update();
          }
          const auto derived = derive();
          CO_RETURN_IF_ERROR(derived);
          break;
        }
        case Wait::Command: {
          auto message = commands_.try_recv();
          if (!message) {
            co_return ObserverResult();  // the queue closed
          }
          const auto handled = co_await handle(std::move(*message));
          CO_RETURN_IF_ERROR(handled);
          break;
        }
        case Wait::WorkflowOutcome: {
          auto finished = co_await workflow_task_->join();
          // Must be cleared before the outcome is handled: the handler may start the next call,
          // and guarded_request refuses while a task is set.
          workflow_task_.reset();
          const auto handled = co_await workflow_ended(std::move(finished));
          CO_RETURN_IF_ERROR(handled);
          break;
        }
        case Wait::WorkflowRetry: {
          // Cleared first, or the same past deadline would be due again on the next pass and
          // advance_workflow would go on treating the enrolment as waiting.
          workflow_retry_deadline_.reset();
          const auto started = start_status();
          CO_RETURN_IF_ERROR(started);
          break;
        }
        case Wait::Cycle: {
          auto cycled = co_await cycle();
          CO_RETURN_IF_ERROR(cycled);
          // The delay counts from the end of the cycle, so a slow poll shifts the following ones
          // instead of letting them pile up. No delay means the poll was given up for a stop; the
          // timer stays off and the next pass leaves the loop.
          next_cycle_ = *cycled ? std::optional<SteadyTime>(now() + **cycled) : std::nullopt;
          break;
        }
      }
    }
  }

  // ---------------------------------------------------------------- commands

  asio::awaitable<ObserverResult> handle(DralvexCommand message) {
    if (auto* refresh = std::get_if<command::Refresh>(&message)) {
      auto cycled = co_await cycle();
      if (!cycled) {
        // A failed Refresh does not end the task and leaves the timer as it was.
        refresh->reply.send(RefreshReply(std::unexpected(cycled.error())));
      } else {
        // The refresh was a complete cycle, enrolment steps included, so the timer restarts from
        // here instead of observing again shortly afterwards.
        if (*cycled) next_cycle_ = now() + **cycled;
        refresh->reply.send(RefreshReply(status_.borrow()));
      }
      co_return ObserverResult();
    }
    if (auto* confirm = std::get_if<command::Confirm>(&message)) {
      const auto current = lifecycle_.borrow();
      // The revision ties the command to the state the user was looking at; if the lifecycle has
      // moved on since, the consent does not apply to what is there now.
      if (confirm->expected_revision != current.revision) {
        confirm->reply.send(ConfirmReply(std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Stale))));
        co_return ObserverResult();
      }
      if (!std::holds_alternative<L::ReadyToConfirm>(current.state.value)) {
        confirm->reply.send(ConfirmReply(std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Rejected))));
        co_return ObserverResult();
      }
      auto confirmed = confirmation(credentials::IntentConsentOrigin::DesktopConfirmation);
      if (!confirmed) {
        const auto kind = confirmed.error() == ConfirmFailure::SourceConflict ? DralvexCommandErrorKind::Rejected
                          : (confirmed.error() == ConfirmFailure::Stale ||
                             confirmed.error() == ConfirmFailure::IntentConflict)
                              ? DralvexCommandErrorKind::Stale
                              : DralvexCommandErrorKind::Unavailable;
        confirm->reply.send(ConfirmReply(std::unexpected(DralvexCommandError(kind))));
        co_return ObserverResult();
      }
      {
        // Publishes the state with the new intent before the enrolment starts, so a failure to
        // publish ends the observer without any API call.
        const auto derived = derive();
        CO_RETURN_IF_ERROR(derived);
      }
      // The reply follows the start but does not depend on it: the intent is already on disk, so
      // its id is returned even if the start fails and its error then ends the loop.
      const auto started = start_create();
      confirm->reply.send(ConfirmReply(*confirmed));
      co_return started;
    }
    if (auto* cancel = std::get_if<command::Cancel>(&message)) {
      auto answer = request_cancel(cancel->expected_revision);
      if (!answer) {
        cancel->reply.send(CommandReply(std::unexpected(answer.error())));
        co_return ObserverResult();
      }
      if (!*answer) {
        co_return std::unexpected(answer->error());
      }
      cancel->reply.send(CommandReply());
      co_return ObserverResult();
    }
    auto& disconnect = std::get<command::Disconnect>(message);
    // A request with a revision comes from a shown state and is checked against it. One without a
    // revision skips these checks and stops the enrolment at once.
    if (disconnect.expected_revision) {
      const auto current = lifecycle_.borrow();
      // Under automatic enrolment the desktop cannot take the enrolment back.
      if (options_.automatic_enrollment) {
        disconnect.reply.send(CommandReply(std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Rejected))));
        co_return ObserverResult();
      }
      if (*disconnect.expected_revision != current.revision) {
        disconnect.reply.send(CommandReply(std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Stale))));
        co_return ObserverResult();
      }
      if (!(std::holds_alternative<L::Connected>(current.state.value) ||
            std::holds_alternative<L::Restricted>(current.state.value))) {
        disconnect.reply.send(CommandReply(std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Rejected))));
        co_return ObserverResult();
      }
    } else {
      // The uninstall path: no enrolment may go on behind the revocation.
      automatic_enrollment_suppressed_ = true;
      // The flag set above stays set for the life of this Core, so advance_workflow and the
      // automatic confirmation do nothing from now on. Dropping the timer, operation and task
      // takes away what the loop could still resume from.
      workflow_retry_deadline_.reset();
      operation_.reset();
      if (workflow_task_) {
        workflow_task_->abort();
        workflow_task_.reset();
      }
    }
    auto [tx, rx] = async::Oneshot<auth::RevocationReply>::create();
    auth::CoordinatorRequest request{auth::request::DisconnectDralvex{std::move(tx)}};
    // The loop waits here for the coordinator, so no other event is handled until it answers or
    // drops the reply channel.
    const bool sent = co_await links_.coordinator.send(std::move(request));
    std::optional<auth::RevocationReply> answer;
    if (sent) {
      answer = co_await rx.recv();
    }
    // A request that was not delivered, a dropped reply and a negative answer all end the same
    // way, and the lifecycle is left as it was.
    if (!answer || !*answer) {
      disconnect.reply.send(CommandReply(std::unexpected(DralvexCommandError(DralvexCommandErrorKind::Unavailable))));
      co_return ObserverResult();
    }
    // Shown until the coordinator reports the cleanup as pending; credential_phase_step clears it
    // once that cleanup is complete.
    override_ = L{L::Disconnecting{}};
    const auto derived = derive();
    CO_RETURN_IF_ERROR(derived);
    disconnect.reply.send(CommandReply());
    co_return ObserverResult();
  }

  // A Cancel: the command's own refusal, or whether the observer can go on.
  std::expected<ObserverResult, DralvexCommandError> request_cancel(std::uint64_t expected_revision) {
    using K = DralvexCommandErrorKind;
    const auto current = lifecycle_.borrow();
    if (expected_revision != current.revision) return std::unexpected(DralvexCommandError(K::Stale));
    const auto* pending = std::get_if<L::EnrollmentPending>(&current.state.value);
    if (pending == nullptr || !pending->cancellable) return std::unexpected(DralvexCommandError(K::Rejected));
    const auto unix_now = clock_->unix_seconds();
    // A negative time would become a huge value in the unsigned comparison below and pass the
    // check against the intent's last update.
    if (unix_now < 0) return std::unexpected(DralvexCommandError(K::Unavailable));
    const bool confirmed_by_user =
        intent_ && intent_->consent_origin == credentials::IntentConsentOrigin::DesktopConfirmation;
    // The stored poll credential is needed because start_cancel sends its token. An intent updated
    // later than the present clock is refused, so a clock that was set back cannot give the change
    // an earlier time than the previous one.
    if (!confirmed_by_user || !intent_->poll || intent_->updated_at_unix_seconds > static_cast<std::uint64_t>(unix_now)) {
      return std::unexpected(DralvexCommandError(K::Rejected));
    }
    auto marked = marked_for_cancellation(*intent_, unix_now);
    if (!marked) return std::unexpected(DralvexCommandError(K::Rejected));
    // Written first: a cancellation the disk does not hold is not started.
    if (!links_.store->update(*marked)) return std::unexpected(DralvexCommandError(K::Unavailable));
    intent_ = std::move(*marked);
    workflow_retry_deadline_.reset();
    // Starts nothing while another call is still running. The mark written above is then picked up
    // later, by the Authorized reply, by start_status when a retry is due, or by advance_workflow
    // after a cycle.
    auto started = start_cancel();
    if (!started) return started;
    return derive();
  }

  // ------------------------------------------------------------- workflow

  // The request a workflow task may be started with, when the intent allows one.
  std::optional<EnrollmentRequest> guarded_request() const {
    // All four start functions go through here, which keeps it to one workflow task at a time.
    if (workflow_task_ || !intent_) return std::nullopt;
    // Consent that came from the installation is valid only for the identity seen in the last
    // cycle. An empty observed identity compares as different, so an unreachable installation
    // blocks the start too.
    if (intent_->consent_origin == credentials::IntentConsentOrigin::DralvexDistribution &&
        observed_identity_ != Identity{intent_->contract_id, intent_->installation_code}) {
      return std::nullopt;
    }
    auto request = enrollment_request(*intent_, display_name_);
    if (!request) return std::nullopt;
    return std::move(*request);
  }

  // The bodies passed in own their arguments and do not touch Core; their effect comes back solely
  // through the joined outcome, which the main loop applies.
  void spawn_workflow(asio::awaitable<DralvexWorkflowOutcome> body) {
    workflow_task_.emplace(runtime_->spawn(std::move(body)));
  }

  // Each call gets a fresh id, so workflow_ended can tell the outcome it is waiting for from one
  // that has been given up.
  base::Uuid new_operation() {
    operation_ = base::Uuid::random_v4();
    return *operation_;
  }

  ObserverResult start_create() {
    if (workflow_task_) return {};
    auto request = guarded_request();
    if (!request) {
      override_ = L{L::ActionRequired{desktop_protocol::DralvexActionCode::persistence_failed}};
      return derive();
    }
    const auto operation = new_operation();
    // An error left from an earlier attempt is taken away and the new state published before the
    // call starts, so the old error is not shown while the new attempt runs.
    override_.reset();
    auto derived = derive();
    if (!derived) return derived;
    auto api = links_.enrollment;
    spawn_workflow(run_create_task(std::move(api), operation, std::move(*request)));
    return {};
  }

  ObserverResult start_status() {
    // Retries also come through here, so a cancellation recorded in the meantime, or one whose
    // call failed, goes ahead of a status request.
    if (intent_ && intent_->pending_action == credentials::IntentPendingAction::CancelEnrollment) {
      return start_cancel();
    }
    auto request = guarded_request();
    if (!request) return {};
    const auto operation = new_operation();
    std::optional<credentials::WirePollMetadata> poll;
    // There is no poll credential after a NotEligible answer had it taken out; the status call is
    // then made without one.
    if (intent_->poll) poll = intent_->poll->clone();
    auto api = links_.enrollment;
    spawn_workflow(run_status_task(std::move(api), operation, std::move(*request), std::move(poll),
                                   clock_->unix_seconds()));
    return {};
  }

  ObserverResult start_cancel() {
    auto request = guarded_request();
    if (!request) return {};
    // The server call is made with the token, so without it the cancellation cannot be sent, and
    // the user is told that the credential is lost.
    if (!intent_->poll) {
      override_ = L{L::ActionRequired{desktop_protocol::DralvexActionCode::poll_credential_lost}};
      return derive();
    }
    const auto operation = new_operation();
    override_ = L{L::Cancelling{}};
    auto derived = derive();
    if (!derived) return derived;
    auto api = links_.enrollment;
    // A copy: the intent keeps the token, so a cancellation that fails can be sent again after the
    // retry delay.
    auto token = intent_->poll->token.clone();
    spawn_workflow(run_cancel_task(std::move(api), operation, std::move(*request), std::move(token)));
    return {};
  }

  // Callers take the token out of the stored intent first, so it is handed over here for one
  // exchange and is not found again after a restart.
  void start_exchange(base::SecretString poll_token) {
    auto request = guarded_request();
    // Without a request the token copy goes (wiped) with this frame.
    if (!request) return;
    const auto operation = new_operation();
    auto api = links_.enrollment;
    spawn_workflow(run_exchange_task(std::move(api), operation, std::move(*request), std::move(poll_token)));
  }

  ObserverResult advance_workflow() {
    // A running task and a retry deadline each have their own branch in the main loop, so a cycle
    // that ends meanwhile must not start a second call beside them.
    if (automatic_enrollment_suppressed_ || !store_ok_ || workflow_task_ || workflow_retry_deadline_ || !intent_) {
      return {};
    }
    // Comes before the credential check below, so a cancellation goes on whatever phase the
    // coordinator reports.
    if (intent_->pending_action == credentials::IntentPendingAction::CancelEnrollment) return start_cancel();
    // An enrolment the installation consented to goes on only while it is
    // seen activated as it was; a dead app or a changing identity waits for
    // the next cycle instead of ending in a failure the user cannot clear.
    if (intent_->consent_origin == credentials::IntentConsentOrigin::DralvexDistribution &&
        observed_identity_ != Identity{intent_->contract_id, intent_->installation_code}) {
      return {};
    }
    if (options_.automatic_enrollment) {
      // Without this stop the next cycle would start over an enrolment that has just asked for
      // action, and start_create would wipe the message.
      if (override_ && std::holds_alternative<L::ActionRequired>(override_->value)) return {};
      if (!enrollment_request(*intent_, display_name_)) return {};
    }
    // Enrolment goes on only when no Dralvex credential exists in any form; one that is active,
    // being revoked, awaiting cleanup or not persisted stops it here.
    if (credential_phase(links_.credential_status.borrow()).phase != DralvexCredentialPhase::none) return {};
    // A poll credential shows that the server already knows this enrolment, so it is asked about;
    // otherwise the enrolment is created.
    if (!intent_->poll) return start_create();
    return start_status();
  }

  // Replaces an earlier deadline. When it is due, start_status runs, which either asks for the
  // status or continues a cancellation.
  void retry_after(std::chrono::nanoseconds delay) { workflow_retry_deadline_ = now() + delay; }
  void action_required(desktop_protocol::DralvexActionCode code) { override_ = L{L::ActionRequired{code}}; }

  enum class Taken { none, persistence_failed };
  // Takes the poll credential out of the intent and writes the change; the
  // intent in memory keeps the change even when the write fails.
  std::expected<base::SecretString, Taken> take_out_poll_credential() {
    if (!intent_ || !intent_->poll) return std::unexpected(Taken::none);
    auto taken = take_poll_credential(*intent_, clock_->unix_seconds());
    if (!taken) return std::unexpected(Taken::persistence_failed);
    intent_ = std::move(taken->intent);
    const bool valid = check_dralvex_intent(*intent_, endpoint_id_).has_value();
    // The token is released only after an intent without it has been checked and written, so that
    // it cannot be taken a second time from disk after a restart.
    if (!valid || !links_.store->update(*intent_)) return std::unexpected(Taken::persistence_failed);
    return std::move(taken->poll.token);
  }

  // Keeps the poll credential of an Authorized or Pending reply: false when
  // it could not be recorded.
  bool store_poll_credential(const base::Uuid& enrollment_id, const PollCredential& poll) {
    if (!intent_) return false;
    auto next = with_poll_credential(*intent_, enrollment_id, poll, clock_->unix_seconds());
    // Here the intent in memory changes only after the write has succeeded, so a failure leaves
    // both as they were.
    if (!next || !links_.store->update(*next)) return false;
    intent_ = std::move(*next);
    return true;
  }

  asio::awaitable<ObserverResult> workflow_ended(async::TaskResult<DralvexWorkflowOutcome> finished) {
    // There is no outcome to read an operation id from, so it is enough that some operation is
    // still expected; if none is, the failure belongs to work already given up.
    if (!finished.is_value()) {
      // A task that failed outside the API's answers: treated as a transport
      // failure of that call.
      if (!operation_) co_return ObserverResult();
      operation_.reset();
      override_ = L{L::Unavailable{}};
      retry_after(kWorkflowRetryDelay);
      co_return derive();
    }
    auto outcome = std::move(finished).value();
    // An outcome with another id, or one that arrives when none is expected, changes nothing.
    if (!operation_ || *operation_ != outcome.operation_id) co_return ObserverResult();
    operation_.reset();
    // The handler mostly just sets the override, the intent and the retry deadline; the derive
    // below publishes the result, which is why its branches do not call it themselves.
    const auto handled = co_await handle_workflow_outcome(std::move(outcome.reply));
    CO_RETURN_IF_ERROR(handled);
    co_return derive();
  }

  // The answer of an API call that failed: false when it ends the observer.
  bool enrollment_failed(const DralvexEnrollmentError& error) {
    using K = DralvexEnrollmentErrorKind;
    switch (error.kind()) {
      case K::RateLimited:
        override_ = L{L::Unavailable{}};
        // The server's own delay is used here, while the other temporary failures below wait for
        // the fixed one.
        retry_after(error.retry_after());
        return true;
      case K::Rejected:
        action_required(desktop_protocol::DralvexActionCode::enrollment_rejected);
        // No timer is left behind, so a rejected enrolment is not sent again by a retry.
        workflow_retry_deadline_.reset();
        return true;
      case K::EndpointConflict: return false;
      default:
        override_ = L{L::Unavailable{}};
        retry_after(kWorkflowRetryDelay);
        return true;
    }
  }

  asio::awaitable<ObserverResult> handle_workflow_outcome(
      std::variant<workflow_reply::Enrollment, workflow_reply::Cancel, workflow_reply::Exchange> reply) {
    using desktop_protocol::DralvexActionCode;
    if (auto* enrolled = std::get_if<workflow_reply::Enrollment>(&reply)) {
      if (!enrolled->result) {
        if (!enrollment_failed(enrolled->result.error())) co_return fail(DralvexObserverErrorKind::EndpointConflict);
        co_return ObserverResult();
      }
      auto& result = *enrolled->result;
      if (auto* authorized = std::get_if<outcome::Authorized>(&result)) {
        // The credential is recorded before it is used. If the process stops before the exchange,
        // the stored copy lets the enrolment go on with a status request, and a pending
        // cancellation needs its token from there.
        if (!store_poll_credential(authorized->enrollment_id, authorized->poll)) {
          action_required(DralvexActionCode::persistence_failed);
          retry_after(kWorkflowRetryDelay);
          co_return ObserverResult();
        }
        // A cancellation asked for meanwhile wins over finishing the enrolment.
        if (intent_->pending_action == credentials::IntentPendingAction::CancelEnrollment) {
          co_return start_cancel();
        }
        auto token = take_out_poll_credential();
        if (!token) {
          if (token.error() == Taken::none) {
            action_required(DralvexActionCode::poll_credential_lost);
          } else {
            action_required(DralvexActionCode::persistence_failed);
            // Only the failed write gets a timer, because another try may succeed; a credential
            // that is not there will not come back by waiting.
            retry_after(kWorkflowRetryDelay);
          }
          co_return ObserverResult();
        }
        start_exchange(std::move(*token));
        co_return ObserverResult();
      }
      if (auto* pending = std::get_if<outcome::Pending>(&result)) {
        if (!store_poll_credential(pending->enrollment_id, pending->poll)) {
          // Without the recorded credential the enrolment could not be asked about again, so here
          // a failed write ends the observer, while the Authorized branch retries.
          co_return fail(DralvexObserverErrorKind::IntentStore);
        }
        // With no override the shown state follows from the intent again, which now holds the poll
        // credential.
        override_.reset();
        retry_after(pending->retry_after);
        co_return ObserverResult();
      }
      if (std::holds_alternative<outcome::NotEligible>(result)) {
        // Without a credential to give up, the refusal is final. With one, it is taken out and the
        // status asked once more; a second NotEligible then finds no credential and ends here.
        if (!intent_ || !intent_->poll) {
          action_required(DralvexActionCode::enrollment_rejected);
          co_return ObserverResult();
        }
        auto token = take_out_poll_credential();
        if (!token) {
          if (token.error() == Taken::none) {
            action_required(DralvexActionCode::enrollment_rejected);
          } else {
            action_required(DralvexActionCode::persistence_failed);
            retry_after(kWorkflowRetryDelay);
          }
          co_return ObserverResult();
        }
        // One more attempt without the credential.
        override_ = L{L::Unavailable{}};
        retry_after(kWorkflowRetryDelay);
        co_return ObserverResult();
      }
      if (std::holds_alternative<outcome::EndpointConflict>(result)) {
        co_return fail(DralvexObserverErrorKind::EndpointConflict);
      }
      override_ = L{L::Unavailable{}};
      // Unavailable is the one alternative left at this point. A new one needs its own branch
      // above, or std::get throws.
      retry_after(std::get<outcome::Unavailable>(result).retry_after);
      co_return ObserverResult();
    }
    if (auto* exchanged = std::get_if<workflow_reply::Exchange>(&reply)) {
      if (!exchanged->result) {
        if (!enrollment_failed(exchanged->result.error())) co_return fail(DralvexObserverErrorKind::EndpointConflict);
        co_return ObserverResult();
      }
      auto [tx, rx] = async::Oneshot<auth::CoordinatorResult>::create();
      // The credential moves straight on to the coordinator and is not kept here, so a failed
      // installation cannot be repeated with the same object; the retry goes through start_status.
      auth::CoordinatorRequest request{
          auth::request::InstallDralvexCredential{std::move(*exchanged->result), std::move(tx)}};
      const bool sent = co_await links_.coordinator.send(std::move(request));
      std::optional<auth::CoordinatorResult> answer;
      if (sent) {
        answer = co_await rx.recv();
      }
      if (!answer || !*answer) {
        action_required(DralvexActionCode::persistence_failed);
        retry_after(kWorkflowRetryDelay);
        co_return ObserverResult();
      }
      override_.reset();
      co_return ObserverResult();
    }
    auto& cancelled = std::get<workflow_reply::Cancel>(reply);
    if (!cancelled.result) {
      // The cancellation stays recorded in the intent and stays visible. The timer leads to
      // start_status, which sees the mark and sends the cancellation again.
      override_ = L{L::Cancelling{}};
      const auto& error = cancelled.result.error();
      const bool rate_limited = error.kind() == DralvexEnrollmentErrorKind::RateLimited;
      retry_after(rate_limited ? std::chrono::nanoseconds(error.retry_after())
                               : std::chrono::nanoseconds(kWorkflowRetryDelay));
      co_return ObserverResult();
    }
    // The file goes before the copy in memory. If the removal fails, the stored intent still
    // carries its cancellation mark, and the next start can continue from it.
    if (!remove_intent()) co_return fail(DralvexObserverErrorKind::IntentStore);
    intent_.reset();
    override_.reset();
    workflow_retry_deadline_.reset();
    co_return ObserverResult();
  }

  // Removes the intent file; an uncertain removal is settled by reading back.
  bool remove_intent() {
    auto removed = links_.store->remove();
    if (removed) return true;
    if (removed.error().kind() != DralvexIntentStoreErrorKind::DurabilityUncertain) return false;
    auto reloaded = links_.store->load(endpoint_id_);
    // Both conditions count: the load itself must work and must find no intent. A failed load
    // proves nothing and is taken as not removed.
    return reloaded && !*reloaded;
  }

  asio::awaitable<void> abort_workflow() {
    operation_.reset();
    if (!workflow_task_) co_return;
    workflow_task_->abort();
    // Aborting only asks the task to stop; the join makes sure it has ended before run returns.
    auto ended = co_await workflow_task_->join();
    (void)ended;
    workflow_task_.reset();
  }

  // ------------------------------------------------------ credential phase

  asio::awaitable<ObserverResult> credential_phase_step() {
    // Marks the value as seen, so the same status does not wake the loop again; derive reads it
    // later without marking it.
    const auto phase = credential_phase(links_.credential_status.borrow_and_update());
    if (phase.phase == DralvexCredentialPhase::cleanup_pending) {
      // The coordinator is told last. If the revocation were completed first and the process
      // stopped, the intent would stay on disk and could start an enrolment again.
      if (!remove_intent()) {
        co_return fail(DralvexObserverErrorKind::IntentStore);
      }
      intent_.reset();
      auto [tx, rx] = async::Oneshot<auth::CoordinatorResult>::create();
      auth::CoordinatorRequest request{auth::request::CompleteDralvexRevocation{std::move(tx)}};
      const bool sent = co_await links_.coordinator.send(std::move(request));
      std::optional<auth::CoordinatorResult> answer;
      if (sent) {
        answer = co_await rx.recv();
      }
      if (!answer || !*answer) {
        co_return fail(DralvexObserverErrorKind::IntentStore);
      }
      // Ends the Disconnecting state that a Disconnect command has set.
      override_.reset();
    }
    co_return derive();
  }

  // ---------------------------------------------------------- derivation

  ObserverResult derive() {
    LifecycleInputs in;
    in.credential = credential_phase(links_.credential_status.borrow());
    in.policy = policy_now_;
    in.intent_store_available = store_ok_;
    in.intent = intent_ ? &*intent_ : nullptr;
    // A local copy, because the inputs hold only a pointer to it and it must last until the state
    // is derived.
    const auto standard = links_.standard_state.borrow();
    in.standard_state = &standard;
    in.override_state = override_;
    in.activation = status_.borrow().activation;
    in.observed = observed_;
    const auto state = derive_dralvex_lifecycle(in);
    // The slot is emptied before the new state goes out, so a reader who sees the tunnel state end
    // does not find an old observation there.
    if (!keeps_tunnel_observation(state) && links_.observation_slot) links_.observation_slot->clear();
    auto published = publish_dralvex_lifecycle(lifecycle_, state);
    if (!published) return std::unexpected(published.error());
    return {};
  }

  // --------------------------------------------------------- confirmation

  std::expected<base::Uuid, ConfirmFailure> confirmation(credentials::IntentConsentOrigin origin) {
    const auto standard = links_.standard_state.borrow();
    // A standard sign-in that is under way or complete rules out a second enrolment beside it.
    if (std::holds_alternative<auth::ServiceAuthState::Preparing>(standard.value) ||
        std::holds_alternative<auth::ServiceAuthState::Waiting>(standard.value) ||
        std::holds_alternative<auth::ServiceAuthState::Finalizing>(standard.value) ||
        std::holds_alternative<auth::ServiceAuthState::Authorized>(standard.value)) {
      return std::unexpected(ConfirmFailure::SourceConflict);
    }
    if (!store_ok_) return std::unexpected(ConfirmFailure::Persistence);
    const auto status = status_.borrow();
    const auto* shown = std::get_if<ActivationState::Activated>(&status.activation.value);
    // The shown state alone is not enough: during the hold time it still says Activated although
    // the last poll failed. The observed identity is empty then, so consent is refused as stale.
    if (!observed_identity_ || shown == nullptr || shown->contract_id != observed_identity_->contract_id) {
      return std::unexpected(ConfirmFailure::Stale);
    }
    if (intent_) {
      // Repeating a confirmation for the same identity returns the existing id and writes nothing,
      // and the stored consent origin stays as it is.
      if (intent_->contract_id == observed_identity_->contract_id &&
          intent_->installation_code == observed_identity_->installation_code) {
        return intent_->intent_id;
      }
      // An intent for another identity is not overwritten by a confirmation; it has to be removed
      // first.
      return std::unexpected(ConfirmFailure::IntentConflict);
    }
    const auto unix_now = clock_->unix_seconds();
    if (unix_now < 0) return std::unexpected(ConfirmFailure::Clock);
    credentials::DralvexIntent fresh;
    fresh.intent_id = base::Uuid::random_v4();
    fresh.endpoint_id = endpoint_id_;
    fresh.contract_id = observed_identity_->contract_id;
    fresh.installation_code = observed_identity_->installation_code;
    fresh.consent_origin = origin;
    fresh.revision = 1;
    fresh.created_at_unix_seconds = static_cast<std::uint64_t>(unix_now);
    fresh.updated_at_unix_seconds = static_cast<std::uint64_t>(unix_now);
    // Written before it is taken into memory, so no enrolment starts from consent that a restart
    // would forget.
    if (!links_.store->update(fresh)) return std::unexpected(ConfirmFailure::Persistence);
    const auto id = fresh.intent_id;
    intent_ = std::move(fresh);
    // Shows the new intent at once instead of at the next cycle, and the raised revision lets
    // readers tell the two values apart.
    auto next = status;
    next.has_intent = true;
    next.retry_scheduled = false;
    if (next.revision == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(ConfirmFailure::Persistence);
    next.revision += 1;
    status_.send(next);
    return id;
  }

  // ---------------------------------------------------------------- cycle

  using CycleResult = std::expected<std::optional<std::chrono::nanoseconds>, DralvexObserverError>;

  // Makes one observation and returns the delay until the next, nothing if the agent is stopping,
  // or an error that ends the loop unless a Refresh asked for the cycle.
  asio::awaitable<CycleResult> cycle() {
    // 1. The stored intent, unless it is older than the one in memory.
    {
      auto loaded = links_.store->load(endpoint_id_);
      if (!loaded) {
        // The intent in memory stays; only the store is marked unavailable, and the next cycle
        // tries the load again.
        store_ok_ = false;
      } else {
        store_ok_ = true;
        // With revision 5 in memory and 4 on disk, memory wins, which happens when a change could
        // not be written. An equal or newer file replaces it, and a file that is gone clears the
        // intent.
        if (!(intent_ && *loaded && (*loaded)->revision < intent_->revision)) intent_ = std::move(*loaded);
      }
    }
    // 2. One observation, given up when the agent stops.
    auto shutdown = links_.shutdown;
    std::optional<DralvexObservation> observed;
    {
      auto source = links_.source;
      // Takes the source by value instead of capturing it, so the coroutine frame holds its own
      // reference while the poll runs.
      auto poll = [](std::shared_ptr<const DralvexLocalSource> s,
                     std::optional<DralvexObservation>* out) -> asio::awaitable<void> {
        auto o = co_await s->poll_activation_and_probe();
        out->emplace(std::move(o));
      };
      auto stop_wait = [](async::WatchReceiver<bool>* rx) -> asio::awaitable<void> {
        while (!rx->borrow()) {
          const bool alive = co_await rx->changed();
          if (!alive) co_return;
        }
      };
      using namespace boost::asio::experimental::awaitable_operators;
      // Whichever side ends first cancels the other, so a stop does not wait for a slow poll and a
      // finished poll leaves no waiter behind. Whether the poll produced a value is read from
      // observed, not from the result of the operator.
      co_await (stop_wait(&shutdown) || poll(source, &observed));
    }
    if (!observed) {
      co_return std::optional<std::chrono::nanoseconds>{};
    }
    // One time for the whole cycle, so the hold, confirmation and failure limits are all measured
    // against the same moment.
    const auto t = now();
    std::optional<Identity> seen;
    ActivationState state;
    std::chrono::nanoseconds delay = period();
    bool retry_scheduled = false;
    bool failed = false;
    bool real_activation = false;
    if (observed->activation) {
      seen = Identity{observed->activation->contract_id, observed->activation->installation_code};
      auto rule = identity_rule(*seen, t);
      CO_RETURN_IF_ERROR(rule);
      state = rule->first;
      if (std::holds_alternative<ActivationState::Activated>(state.value)) {
        real_activation = true;
        // An activated installation whose resource cannot be reached still shows as Activated, but
        // counts as a failure for the retry timing and does not renew the last good report.
        if (observed->health == ResourceHealth::reachable) {
          retry_count_ = 0;
          failing_since_.reset();
          last_good_ = TunnelReport{*seen, t};
          delay = rule->second;
        } else {
          failed = true;
        }
      } else {
        // A changed identity is a clear answer and no failure, so the retry count ends; a pending
        // change brings its own shorter or longer delay from the rule.
        retry_count_ = 0;
        failing_since_.reset();
        delay = rule->second;
      }
    } else if (observed->activation.error().kind() == LocalActivationErrorKind::NotActivated) {
      // Also a clear answer: the run of failures ends and the normal period applies.
      failing_since_.reset();
      state = activation_of(ActivationState::NotActivated{});
    } else {
      failed = true;
      state = state_for(observed->activation.error());
    }
    if (failed) {
      // Set at the first failure of a run and not moved by later ones, so the hold time covers the
      // whole run.
      if (!failing_since_) failing_since_ = t;
      if (intent_) {
        // With an intent the first failure waits first_retry_delay, the second second_retry_delay,
        // and from the third on the normal period applies, as the count stops at 2. Without an
        // intent there is nothing urgent to recover and the period is kept.
        delay = retry_count_ == 0 ? options_.first_retry_delay
                : retry_count_ == 1 ? options_.second_retry_delay
                                    : period();
        if (retry_count_ < 2) ++retry_count_;
      } else {
        delay = period();
      }
      if (!real_activation) {
        // A short failure does not change the shown state. With a failure first seen at 100 s and
        // a hold of 30 s, the last good contract is still shown at 130 s, and at 131 s the error
        // appears.
        if (last_good_ && t - *failing_since_ <= options_.activation_hold) {
          state = activation_of(ActivationState::Activated{last_good_->identity.contract_id});
        }
      }
      retry_scheduled = true;
    }
    // 7. What the tunnel reports.
    auto report = tunnel_status(state, seen, observed->health, t);
    CO_RETURN_IF_ERROR(report);
    // 8. The status, with the next revision.
    auto status = status_.borrow();
    if (status.revision == std::numeric_limits<std::uint64_t>::max()) {
      co_return fail(DralvexObserverErrorKind::RevisionOverflow);
    }
    status.activation = state;
    status.resource_health = observed->health;
    status.retry_scheduled = retry_scheduled;
    status.has_intent = intent_.has_value();
    status.intent_store_available = store_ok_;
    status.revision += 1;
    // Sent before derive is called, because derive takes the activation from this status.
    status_.send(status);
    observed_ = true;
    if (links_.observation_slot) {
      // Recorded before derive, which empties the slot again if the resulting state does not keep
      // a tunnel observation.
      links_.observation_slot->record(status);
    }
    // Carries the revision of the status it was made with, so a reader can match the two.
    tunnel_.send(DralvexTunnelObservation{*report, status.revision});
    // Holds only what was really seen in this cycle; a held activation leaves it empty, which
    // stops confirmation and distribution-consented enrolment.
    observed_identity_ = real_activation ? seen : std::nullopt;
    {
      const auto derived = derive();
      CO_RETURN_IF_ERROR(derived);
    }
    // 12. Automatic enrolment.
    if (options_.automatic_enrollment) {
      // Under automatic enrolment a confirmed change to another contract ends the observer. A new
      // installation code within the same contract does not.
      if (std::holds_alternative<ActivationState::IdentityChanged>(state.value) && intent_ && seen &&
          seen->contract_id != intent_->contract_id) {
        co_return fail(DralvexObserverErrorKind::EndpointConflict);
      }
      if (!automatic_enrollment_suppressed_ &&
          std::holds_alternative<L::ReadyToConfirm>(lifecycle_.borrow().state.value)) {
        // A refusal is not reported; the state stays ready to confirm, and the next cycle tries
        // again.
        if (confirmation(credentials::IntentConsentOrigin::DralvexDistribution)) {
          const auto derived = derive();
          CO_RETURN_IF_ERROR(derived);
          const auto started = start_create();
          CO_RETURN_IF_ERROR(started);
        }
      }
    }
    // 13. The enrolment moves on.
    {
      // If automatic enrolment has just started a call, the running task makes this return without
      // doing anything.
      const auto advanced = advance_workflow();
      CO_RETURN_IF_ERROR(advanced);
    }
    co_return std::optional<std::chrono::nanoseconds>(delay);
  }

  // Decides whether the seen identity is the one consented to. With an intent for contract 1,
  // contract 2 seen at 100 s and a confirmation delay of 30 s gives a pending change and a poll 30
  // s later; seeing contract 2 again at 130 s confirms it.
  std::expected<std::pair<ActivationState, std::chrono::nanoseconds>, DralvexObserverError> identity_rule(
      const Identity& seen, SteadyTime t) {
    // Without an intent there is nothing to compare with, so whatever is activated is accepted and
    // an earlier suspicion is forgotten.
    if (!intent_) {
      pending_.reset();
      accepted_.reset();
      return std::pair{activation_of(ActivationState::Activated{seen.contract_id}), period()};
    }
    if (intent_->contract_id == seen.contract_id && intent_->installation_code == seen.installation_code) {
      return std::pair{activation_of(ActivationState::Activated{seen.contract_id}), period()};
    }
    // This change has already been confirmed and written, so it is only reported again, with no
    // further write.
    if (accepted_ == seen) {
      return std::pair{activation_of(ActivationState::IdentityChanged{seen.contract_id}), period()};
    }
    // A sighting at or after the deadline confirms the change.
    if (pending_ && pending_->first == seen && t >= pending_->second) {
      // Checked before the increment, since a revision that wrapped to 0 would look older than the
      // file and lose against it in cycle.
      if (intent_->revision == std::numeric_limits<std::uint64_t>::max()) {
        return fail(DralvexObserverErrorKind::IntentStore);
      }
      auto changed = intent_->clone();
      // The poll credential and the pending action belong to the enrolment of the old identity.
      // Contract and installation code stay as they were, so later sightings still differ and go
      // on being reported as a change.
      changed.poll.reset();
      changed.pending_action.reset();
      changed.revision += 1;
      if (links_.store->update(changed)) {
        intent_ = std::move(changed);
      } else {
        // The change could not be recorded, so the intent is not used any further. The next cycle
        // loads the file again.
        store_ok_ = false;
        intent_.reset();
      }
      pending_.reset();
      accepted_ = seen;
      return std::pair{activation_of(ActivationState::IdentityChanged{seen.contract_id}), period()};
    }
    // The first sighting, or one of a different identity than the pending one, starts the delay
    // from now, so two identities that alternate do not confirm each other.
    pending_ = std::pair{seen, t + options_.confirmation_delay};
    accepted_.reset();
    return std::pair{activation_of(ActivationState::IdentityChangePending{seen.contract_id}),
                     options_.confirmation_delay};
  }

  // Works out what the tunnel is told, more slowly than the status shown to the user: a lost or
  // changed activation is reported only after it has lasted, so a short disturbance does not reach
  // the tunnel.
  std::expected<std::optional<Obs>, DralvexObserverError> tunnel_status(const ActivationState& state,
                                                                         const std::optional<Identity>& seen,
                                                                         ResourceHealth health, SteadyTime t) {
    // Repeats the last activated report while no failure run is open or the run is shorter than
    // the hold time. With nothing reported before, the answer is Unavailable.
    auto hold = [&]() -> std::optional<Obs> {
      if (last_tunnel_report_ && (!failing_since_ || t - *failing_since_ < options_.activation_hold)) {
        return Obs{Obs::Activated{last_tunnel_report_->identity.contract_id,
                                  last_tunnel_report_->identity.installation_code}};
      }
      return Obs{Obs::Unavailable{}};
    };
    if (std::holds_alternative<ActivationState::NotActivated>(state.value)) {
      // The first sighting starts a countdown. With one at 100 s and a confirmation delay of 30 s,
      // a sighting at 110 s still repeats the old report, and one at 130 s reports NotActivated.
      if (not_activated_deadline_ && t >= *not_activated_deadline_) {
        not_activated_deadline_.reset();
        // The old activated report must not come back on the next cycle.
        last_tunnel_report_.reset();
        return Obs{Obs::NotActivated{}};
      }
      if (!not_activated_deadline_) not_activated_deadline_ = t + options_.confirmation_delay;
      return hold();
    }
    const auto* active = std::get_if<ActivationState::Activated>(&state.value);
    if (active && health == ResourceHealth::reachable) {
      // A working activation cancels the countdown, so two separate short losses do not add up.
      not_activated_deadline_.reset();
      failing_since_.reset();
      if (seen && seen->contract_id == active->contract_id) {
        last_tunnel_report_ = TunnelReport{*seen, t};
        return Obs{Obs::Activated{seen->contract_id, seen->installation_code}};
      }
      return Obs{Obs::Unavailable{}};
    }
    if (const auto* changed = std::get_if<ActivationState::IdentityChanged>(&state.value)) {
      // Reported without further delay, because identity_rule has already waited for a second
      // sighting.
      not_activated_deadline_.reset();
      if (seen && seen->contract_id == changed->observed_contract_id) {
        return Obs{Obs::IdentityChanged{seen->contract_id, seen->installation_code}};
      }
      return Obs{Obs::Unavailable{}};
    }
    // Reached by failed polls, an unreachable resource and an identity change not yet confirmed;
    // the tunnel goes on with the old identity meanwhile.
    return hold();
  }

  async::Runtime* runtime_;
  const async::Clock* clock_;
  DralvexObserverOptions options_;
  std::chrono::nanoseconds jitter_;
  base::Uuid endpoint_id_;
  std::string display_name_;
  DralvexObserverLinks links_;
  // Can be newer than the file after a failed write; the revision decides between them in cycle.
  std::optional<credentials::DralvexIntent> intent_;
  bool store_ok_ = false;
  // Set once an observation cycle has written the status.
  bool observed_ = false;
  async::ChannelReceiver<DralvexCommand> commands_;
  async::WatchSender<DralvexSnapshot> status_;
  async::WatchSender<DralvexLifecycleSnapshot> lifecycle_;
  async::WatchSender<DralvexTunnelObservation> tunnel_;

  DralvexPolicyView policy_now_;
  bool auth_closed_ = false;
  bool policy_closed_ = false;
  std::optional<Identity> observed_identity_;
  // The last activation seen with a reachable resource, used for the state shown during the hold
  // time. The tunnel has its own record below, which is dropped once NotActivated is reported.
  std::optional<TunnelReport> last_good_;
  std::optional<TunnelReport> last_tunnel_report_;
  std::optional<SteadyTime> failing_since_;
  int retry_count_ = 0;
  std::optional<SteadyTime> not_activated_deadline_;
  // The identity waiting for confirmation, with the earliest time at which another sighting
  // confirms it.
  std::optional<std::pair<Identity, SteadyTime>> pending_;
  std::optional<Identity> accepted_;
  // A state set by the workflow or a command, passed to derive as one of its inputs; it remains
  // until a later step replaces or clears it.
  std::optional<L> override_;
  bool automatic_enrollment_suppressed_ = false;
  std::optional<SteadyTime> next_cycle_;
  std::optional<async::JoinHandle<DralvexWorkflowOutcome>> workflow_task_;
  // The call whose outcome is still wanted. Empty means that any outcome arriving now is dropped.
  std::optional<base::Uuid> operation_;
  std::optional<SteadyTime> workflow_retry_deadline_;
};

bool options_valid(const DralvexObserverOptions& o, const base::Uuid& endpoint_id) {
  using N = std::chrono::nanoseconds;
  if (endpoint_id.is_nil()) return false;
  for (auto d : {o.first_retry_delay, o.second_retry_delay, o.observation_period, o.confirmation_delay,
                 o.activation_hold}) {
    if (d <= N::zero()) return false;
  }
  // Zero is allowed and turns the jitter off, while the durations above must be positive.
  if (o.max_period_jitter < N::zero()) return false;
  // Written as a subtraction because the sum itself could overflow. The jitter is at most its
  // maximum, so this also covers the addition in period().
  return o.observation_period <= N::max() - o.max_period_jitter;
}

bool display_name_valid(std::string_view name) {
  // The limit counts bytes, not characters: 255 bytes pass, while 128 letters of two bytes each
  // make 256 and are refused.
  if (base::trim_white_space(name).empty() || name.size() >= 256) return false;
  const auto decoded = base::decode_utf8(name);
  if (!decoded) return false;
  for (char32_t c : *decoded) {
    // Refuses the control characters below 0x20, DEL and the range 0x80 to 0x9F, which is why the
    // name is decoded first and not checked byte by byte.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

// Derives the jitter from the endpoint id, so a machine gets the same value after each restart
// while different machines spread their polls.
std::chrono::nanoseconds period_jitter(const base::Uuid& endpoint_id, std::chrono::nanoseconds max_period_jitter) {
  if (max_period_jitter <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (int i = 0; i < 8; ++i) high = (high << 8) | endpoint_id.bytes[static_cast<std::size_t>(i)];
  for (int i = 8; i < 16; ++i) low = (low << 8) | endpoint_id.bytes[static_cast<std::size_t>(i)];
  // The added 1 makes the maximum itself possible, and the unsigned type leaves room for it. With
  // a maximum of 4 ns the modulus is 5, so a mixed value of 13 gives 3 ns.
  const auto modulus = static_cast<std::uint64_t>(max_period_jitter.count()) + 1;
  return std::chrono::nanoseconds(static_cast<std::int64_t>((high ^ low) % modulus));
}

// Checks the display name and leaves the rest to start, which does not look at the name itself.
std::expected<StartedDralvexObserver, DralvexObserverError> DralvexObserver::spawn(
    async::Runtime& runtime, const async::Clock& clock, DralvexObserverOptions options, base::Uuid endpoint_id,
    std::string display_name, DralvexObserverLinks links) {
  if (!display_name_valid(display_name)) return fail(DralvexObserverErrorKind::InvalidOptions);
  return start(runtime, clock, options, endpoint_id, std::move(display_name), std::move(links));
}

std::expected<StartedDralvexObserver, DralvexObserverError> DralvexObserver::start(
    async::Runtime& runtime, const async::Clock& clock, DralvexObserverOptions options, base::Uuid endpoint_id,
    std::string display_name, DralvexObserverLinks links) {
  // Checked before anything is created, so a refusal leaves no channel and no task behind.
  if (!options_valid(options, endpoint_id) || !links.source || !links.store || !links.enrollment) {
    return fail(DralvexObserverErrorKind::InvalidOptions);
  }
  std::optional<credentials::DralvexIntent> intent;
  bool store_ok = false;
  // A failed load does not stop the start: the observer begins without an intent and with the
  // store marked unavailable, and each cycle tries again.
  if (auto loaded = links.store->load(endpoint_id)) {
    store_ok = true;
    intent = std::move(*loaded);
  }
  auto [status_tx, status_rx] = async::Watch<DralvexSnapshot>::create(DralvexSnapshot{
      .activation = activation_of(ActivationState::Unreachable{}),
      .resource_health = ResourceHealth::unknown,
      .has_intent = intent.has_value(),
      .intent_store_available = store_ok,
      .retry_scheduled = false,
      .revision = 1});
  auto [lifecycle_tx, lifecycle_rx] =
      async::Watch<DralvexLifecycleSnapshot>::create(DralvexLifecycleSnapshot{1, L{L::Inspecting{}}});
  auto [tunnel_tx, tunnel_rx] = async::Watch<DralvexTunnelObservation>::create(DralvexTunnelObservation{});
  auto [commands_tx, commands_rx] = async::Channel<DralvexCommand>::create(kDralvexCommandQueueCapacity);
  auto core = std::make_shared<Core>(runtime, clock, options, endpoint_id, std::move(display_name), std::move(links),
                                     std::move(intent), store_ok, std::move(commands_rx), std::move(status_tx),
                                     std::move(lifecycle_tx), std::move(tunnel_tx));
  // Spawned last, when the channels exist and Core is complete, because the coroutine may begin to
  // run straight away.
  auto task = runtime.spawn(Core::run(std::move(core)));
  return StartedDralvexObserver{DralvexObserverHandle(std::move(commands_tx), std::move(status_rx), std::move(lifecycle_rx)),
                                std::move(tunnel_rx), std::move(task)};
}

}  // namespace vpntolvek::dralvex
