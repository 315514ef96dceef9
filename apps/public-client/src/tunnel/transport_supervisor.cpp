/*
 * Keeps one tunnel session going for the signed-in agent until shutdown or a fatal error. Each
 * round asks for an access token, waits for the backoff and the attempt budget, connects, runs the
 * session and turns its outcome into another round or a stop. A few flags carry a token refresh
 * from one round to the next, and the backoff object lives on across rounds for the same agent.
 * Each long wait is raced with the shutdown signal or is handed it, so that a stop can cut it
 * short.
 */
#include "tunnel/transport_supervisor.hpp"

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "vpntolvek/async/race.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/async/timeout.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::tunnel {
namespace {

using Ended = std::expected<void, EssentialTransportError>;
using AccessReply = std::expected<auth::AccessTokenReply, auth::BrowserAuthorizationError>;
namespace reply = auth::access_token_reply;

// What the main loop does after one step.
enum class Next { Again, Stop };

}  // namespace

// Holds references to the supervisor and the receiver, so both must outlive the loop;
// TransportSupervisor::run keeps all three in one coroutine frame.
class SupervisorLoop {
 public:
  SupervisorLoop(TransportSupervisor& s, ShutdownReceiver& shutdown) : s_(s), shutdown_(shutdown) {}

  // Checks for shutdown before each round, so a stop that arrives between rounds starts no new
  // token request. A stop ends in success; only an error from a round is passed on as failure.
  boost::asio::awaitable<Ended> run() {
    for (;;) {
      if (stopped()) co_return idle_success();
      auto step = co_await once();
      CO_RETURN_IF_ERROR(step);
      if (*step == Next::Stop) co_return Ended();
    }
  }

 private:
  // The fallback of true makes a signal that has no value to give count as a stop, so the loop
  // does not go on without anyone able to end it.
  bool stopped() const { return shutdown_.borrow_or(true); }
  Ended idle_success() {
    s_.status_.set_state(TransportState::Idle);
    return {};
  }
  // Ends a refresh round. The three belong together: leaving skip_wait_ set would let later
  // attempts pass the backoff, and a leftover refresh_requested_ would force a new token each
  // time.
  void clear_flags() {
    refresh_requested_ = false;
    refresh_agent_id_.reset();
    skip_wait_ = false;
  }

  // Waits until `deadline` or a change of the shutdown signal, the two drawn
  // at random when both are ready.
  boost::asio::awaitable<void> pause_until(async::SteadyTime deadline) {
    std::size_t which = co_await async::select(when_changed(shutdown_), async::when_due(*s_.clock_, deadline));
    // Marks the change as seen; otherwise the next wait would return at once for the same change.
    // Callers must check stopped() or start another round, since a change need not be a stop.
    if (which == 0) shutdown_.borrow_and_update();
  }

  // Static, with the authorizer passed by value, so the request owns what it uses. A reply that
  // takes longer than the wait is treated as Pending, which makes the caller pause and ask again.
  static boost::asio::awaitable<AccessReply> ask(auth::StandardTransportAuthorization authorizer,
                                                 const async::Clock* clock, std::chrono::nanoseconds wait,
                                                 std::chrono::nanoseconds lifetime, bool force) {
    auto r = co_await async::timeout(*clock, std::chrono::duration_cast<async::Duration>(wait),
                                     authorizer.access_token(lifetime, force));
    if (!r) co_return AccessReply(reply::Pending{});
    co_return std::move(*r);
  }

  // One full round from token to session end. Again means the caller should start over, Stop is a
  // clean shutdown with the idle state already set, and an error ends the supervisor.
  boost::asio::awaitable<std::expected<Next, EssentialTransportError>> once() {
    const auto& options = s_.options_;
    auto request = ask(s_.authorizer_, s_.clock_, options.token_wait, options.min_token_lifetime, refresh_requested_);
    auto stop_branches = async::just(when_changed(shutdown_));
    auto raced = co_await async::race(std::move(request), std::move(stop_branches), async::RaceTie::Random);
    // Index 1 is the shutdown branch. If the signal changed without becoming a stop, the token
    // request is dropped and the next round makes a new one with the same flags.
    if (raced.index() == 1) {
      shutdown_.borrow_and_update();
      if (stopped()) {
        idle_success();
        co_return Next::Stop;
      }
      co_return Next::Again;
    }
    AccessReply answer = std::move(std::get<0>(raced));
    if (!answer) co_return authorizer_stopped();
    if (std::holds_alternative<reply::ShuttingDown>(*answer)) co_return authorizer_stopped();
    // The flags are kept here, so a refresh that is still pending is asked for again with force,
    // and the shown state does not change.
    if (std::holds_alternative<reply::Pending>(*answer)) {
      co_await pause_until(s_.clock_->steady_now() + options.idle_pause);
      co_return Next::Again;
    }
    if (std::holds_alternative<reply::NotAuthenticated>(*answer)) {
      clear_flags();
      s_.status_.set_state(TransportState::Idle);
      co_await pause_until(s_.clock_->steady_now() + options.idle_pause);
      co_return Next::Again;
    }
    AccessGrant grant = std::move(std::get<reply::Token>(*answer));
    const base::Uuid agent_id = grant.agent_id;
    // A forced refresh has to return a token for the same agent whose access was refused. Another
    // agent at this point is a fatal error, not a switch of agents.
    if (refresh_agent_id_ && *refresh_agent_id_ != agent_id) {
      co_return std::unexpected(EssentialTransportError::protocol(FatalProtocolDetail::ProtocolInvariant));
    }
    // The same agent keeps its failure count and attempt budget across rounds, so reconnecting
    // does not reset the pacing. A different agent starts fresh.
    if (!backoff_ || backoff_->agent_id() != agent_id) backoff_.emplace(agent_id, options, s_.clock_->steady_now());

    // An attempt right after a forced refresh skips both the backoff wait and the budget, and
    // takes no permit from it.
    if (!skip_wait_) {
      for (;;) {
        auto now = s_.clock_->steady_now();
        auto budget_time = backoff_->budget().earliest_permit(now, options.attempt_refill_period);
        CO_RETURN_IF_ERROR(budget_time, EssentialTransportError::protocol(FatalProtocolDetail::ProtocolInvariant));
        // Both limits must have passed. With now at 100 s, a permit due at 103 s and the backoff
        // ending at 110 s, the wait runs to 110 s.
        auto deadline = std::max(*budget_time, backoff_->next_attempt_at());
        if (deadline > now) {
          co_await pause_until(deadline);
          if (stopped()) {
            idle_success();
            co_return Next::Stop;
          }
          // Times are worked out again after each pause, because a shutdown change can end it
          // early. The attempt starts only when try_take really gives a permit.
          continue;
        }
        auto taken = backoff_->budget().try_take(now, options.attempt_refill_period);
        CO_RETURN_IF_ERROR(taken, EssentialTransportError::protocol(FatalProtocolDetail::ProtocolInvariant));
        if (*taken) break;
      }
    }

    // Comes before the state change, so the snapshot and the log line of Connecting already hold
    // the new count and the agent.
    s_.status_.begin_attempt(agent_id);
    s_.status_.set_state(TransportState::Connecting);
    ConnectResult attempt = co_await s_.connector_->connect(std::move(grant), shutdown_);
    if (attempt) {
      s_.status_.set_state(TransportState::Connected);
      // The server has accepted the token, so a refusal later in this session may ask for one
      // refresh of its own.
      clear_flags();
      auto connected_at = s_.clock_->steady_now();
      SessionEnd end = co_await (*attempt)->run();
      // Destroys the session before the outcome is handled, so nothing of it is left during a
      // backoff wait or the next attempt.
      attempt->reset();
      // Needs both enough time and enough heartbeats. A session that drops sooner keeps the
      // earlier failure count, so a server that accepts and then drops connections is not retried
      // at the fastest pace. This must run before handle, which schedules the next delay from that
      // count.
      if (s_.clock_->steady_now() - connected_at >= options.stable_after && end.heartbeats >= options.stable_heartbeats) {
        backoff_->reset_attempts();
      }
      co_return co_await handle(end.outcome, agent_id);
    }
    co_return co_await handle(attempt.error(), agent_id);
  }

  // The authorizer going away is normal during shutdown and an error at any other time.
  std::expected<Next, EssentialTransportError> authorizer_stopped() {
    if (stopped()) {
      idle_success();
      return Next::Stop;
    }
    return std::unexpected(EssentialTransportError::essential_channel_closed());
  }

  // Schedules the retry but does not wait; the wait happens in the next round. The failure is
  // recorded before the state changes so that Reconnecting is published and logged with its
  // category and cap.
  std::expected<Next, EssentialTransportError> transient(TransportErrorCategory category, const base::Uuid& agent_id) {
    auto cap = backoff_->schedule(category, s_.options_, s_.clock_->steady_now());
    if (!cap) return std::unexpected(EssentialTransportError::protocol(FatalProtocolDetail::ProtocolInvariant));
    s_.status_.record_failure(agent_id, wire_name(category), static_cast<std::uint64_t>(cap->count()));
    s_.status_.set_state(TransportState::Reconnecting);
    clear_flags();
    return Next::Again;
  }

  // Maps how a connect or a session ended to the loop's next step. Failed connects and finished
  // sessions both come here, so one set of rules covers them.
  boost::asio::awaitable<std::expected<Next, EssentialTransportError>> handle(const TunnelSessionOutcome& outcome,
                                                                             const base::Uuid& agent_id) {
    // A session may report shutdown only while the signal says so; otherwise it is treated as a
    // lost channel and ends the supervisor.
    if (std::holds_alternative<outcome::Shutdown>(outcome)) {
      if (stopped()) {
        idle_success();
        co_return Next::Stop;
      }
      co_return std::unexpected(EssentialTransportError::essential_channel_closed());
    }
    if (const auto* t = std::get_if<outcome::Transient>(&outcome)) co_return transient(t->category, agent_id);
    if (std::holds_alternative<outcome::RefreshAccess>(outcome)) {
      // A refreshed token refused again: the server is not accepting us now;
      // retry paced instead of giving up.
      if (refresh_requested_) co_return transient(TransportErrorCategory::ServerUnavailable, agent_id);
      // These three make the next round force a new token, check that it is for the same agent,
      // and connect without waiting.
      refresh_requested_ = true;
      refresh_agent_id_ = agent_id;
      skip_wait_ = true;
      co_return Next::Again;
    }
    if (std::holds_alternative<outcome::ReauthRequired>(outcome)) {
      clear_flags();
      s_.status_.set_state(TransportState::Idle);
      if (stopped()) co_return Next::Stop;
      // The authorizer gives the credential up; asking for access then finds
      // the agent signed out and polls until a new sign-in.
      auto report = s_.authorizer_.report_reauth_required();
      auto stop_branches = async::just(when_changed(shutdown_));
      auto reported = co_await async::race(std::move(report), std::move(stop_branches), async::RaceTie::Branch);
      // Shutdown is checked before the report's result, so a report that fails because everything
      // is stopping still ends cleanly.
      if (stopped()) co_return Next::Stop;
      if (raced_failed_unavailable(reported)) {
        co_return std::unexpected(EssentialTransportError::essential_channel_closed());
      }
      co_return Next::Again;
    }
    // No retry can help here, so the state stays visible until shutdown. changed() returning false
    // means no further signal can come, and that ends the wait too.
    if (std::holds_alternative<outcome::UpdateRequired>(outcome)) {
      s_.status_.set_state(TransportState::UpdateRequired);
      while (!stopped()) {
        bool alive = co_await shutdown_.changed();
        if (!alive) break;
      }
      idle_success();
      co_return Next::Stop;
    }
    co_return std::unexpected(EssentialTransportError::protocol(std::get<outcome::FatalProtocol>(outcome).detail));
  }

  // Index 0 means the report finished before a shutdown change. Of its errors only Unavailable is
  // fatal; after any other the loop asks for access again.
  static bool raced_failed_unavailable(const std::variant<auth::CoordinatorResult, std::size_t>& r) {
    if (r.index() != 0) return false;
    const auto& result = std::get<0>(r);
    return !result && result.error().kind() == auth::BrowserAuthorizationError::Kind::Unavailable;
  }

  TransportSupervisor& s_;
  ShutdownReceiver& shutdown_;
  std::optional<ReconnectBackoff> backoff_;
  bool refresh_requested_ = false;
  std::optional<base::Uuid> refresh_agent_id_;
  bool skip_wait_ = false;
};

// Refuses invalid options or a null connector here, so the loop can use both without checking them
// again.
std::expected<TransportSupervisor, EssentialTransportError> TransportSupervisor::create(
    TransportSupervisorOptions options, auth::StandardTransportAuthorization authorizer,
    std::shared_ptr<const TunnelConnector> connector, TransportStatus status, const async::Clock& clock,
    std::optional<std::filesystem::path> log_dir) {
  if (!options.valid() || !connector) {
    return std::unexpected(EssentialTransportError::protocol(FatalProtocolDetail::ProtocolInvariant));
  }
  return TransportSupervisor(options, std::move(authorizer), std::move(connector), std::move(status), clock,
                             std::move(log_dir));
}

// Takes the supervisor and the receiver by value, which keeps them alive for as long as the
// coroutine runs. A failure is written to the client log when there is a directory for it, and
// otherwise passed to log_line; the result goes to the caller in either case.
boost::asio::awaitable<Ended> TransportSupervisor::run(TransportSupervisor self, ShutdownReceiver shutdown) {
  SupervisorLoop loop(self, shutdown);
  Ended ended = co_await loop.run();
  if (!ended) {
    std::string line = fmt::format("transport supervisor failed: {}", ended.error().message());
    if (self.log_dir_) {
      (void)client_log::append_line(*self.log_dir_, line, client_log::unix_millis(*self.clock_));
    } else {
      client_log::log_line(line, *self.clock_);
    }
  }
  co_return ended;
}

}  // namespace vpntolvek::tunnel
