/*
 * Answers the session's events: observation changes, acknowledgements, policies and overviews. The
 * call to start comes first, as it clears the published policy and sends the initial observation,
 * and finish comes last. At most one observation awaits its acknowledgement, tracked by
 * ack_pending_ and sent_sequence_; changes that arrive meanwhile wait for on_ack. A handler that
 * returns an outcome asks the loop to end the session.
 */
#include "tunnel/dralvex_session.hpp"

namespace vpntolvek::tunnel {
namespace {

using tunnel_protocol::DralvexPolicyDisposition;
using Policy = tunnel_protocol::TunnelMessage::DralvexPolicyStatus;

TunnelSessionOutcome protocol_failure() { return outcome::FatalProtocol{FatalProtocolDetail::ProtocolInvariant}; }

}  // namespace

DralvexPolicyState policy_state_of(const Policy& policy) {
  if (policy.disposition == DralvexPolicyDisposition::allow) return policy_state::Allow{policy.policy_generation};
  return policy_state::Restrict{policy.reason.value_or(tunnel_protocol::DralvexPolicyReason{}),
                                policy.policy_generation};
}

bool policy_follows(const std::optional<Policy>& last, const Policy& next) {
  if (last) {
    if (next.policy_generation < last->policy_generation) return false;
    // A repeated generation must be identical: after allow at 7, restrict at 7 is refused, while
    // restrict at 8 with a reason is accepted.
    if (next.policy_generation == last->policy_generation &&
        (next.disposition != last->disposition || next.reason != last->reason)) {
      return false;
    }
  }
  if (next.disposition == DralvexPolicyDisposition::allow) return !next.reason.has_value();
  return next.reason.has_value();
}

// started_activated_ reads the member initial_, since the parameter has been moved from by then;
// this needs initial_ to be declared before it.
DralvexSession::DralvexSession(DralvexObservationReceiver observations, DralvexSlotValue initial,
                               bool overview_enabled, base::Uuid connection_id, TransportStatus status,
                               const async::Clock& clock)
    : observations_(std::move(observations)),
      initial_(std::move(initial)),
      started_activated_(initial_ && initial_->activated()),
      overview_enabled_(overview_enabled),
      connection_id_(connection_id),
      status_(std::move(status)),
      clock_(&clock) {}

boost::asio::awaitable<std::optional<TunnelSessionOutcome>> DralvexSession::report(DralvexSlotValue value,
                                                                                  MessageSender& sender) {
  ObservationReport r = co_await send_dralvex_observation(std::move(value), sender);
  if (auto* sent = std::get_if<report::Sent>(&r)) {
    ack_pending_ = true;
    sent_sequence_ = sent->sequence;
    // The limit starts when the send has finished, so sending and confirmation each get their own
    // 15 s.
    ack_deadline_ = saturating_deadline(clock_->steady_now(), kObservationAckLimit);
    co_return std::nullopt;
  }
  if (std::holds_alternative<report::NothingToSend>(r)) {
    ack_pending_ = false;
    co_return std::nullopt;
  }
  co_return std::get<TunnelSessionOutcome>(r);
}

boost::asio::awaitable<std::optional<TunnelSessionOutcome>> DralvexSession::start(MessageSender& sender) {
  status_.record_dralvex_policy(policy_state::None{});
  status_.publish_policy(policy_state::None{});
  last_policy_.reset();
  ack_deadline_ = saturating_deadline(clock_->steady_now(), kObservationAckLimit);
  co_return co_await report(initial_, sender);
}

boost::asio::awaitable<std::variant<std::monostate, TunnelSessionOutcome, ActivationFlipped>>
DralvexSession::on_observation_change(MessageSender& sender) {
  using Step = std::variant<std::monostate, TunnelSessionOutcome, ActivationFlipped>;
  // When the publisher is gone, a last unseen value is still handled before the session ends.
  if (!observations_.has_changed() && observations_.sender_gone()) co_return Step(protocol_failure());
  DralvexSlotValue latest = observations_.borrow_and_update();
  bool activated = latest && latest->activated();
  // Compared with the state at the start, not with the previous value, because the start decides
  // what the session may carry.
  if (activated != started_activated_) co_return Step(ActivationFlipped{});
  // The value is now marked seen but not sent; on_ack reads the slot again, so it isn't lost. With
  // 4 outstanding and 5 and 6 published, the acknowledgement of 4 sends 6 and skips 5.
  if (ack_pending_) co_return Step();
  auto ended = co_await report(std::move(latest), sender);
  if (ended) co_return Step(*ended);
  co_return Step();
}

boost::asio::awaitable<std::optional<TunnelSessionOutcome>> DralvexSession::on_ack(
    const tunnel_protocol::TunnelMessage::DralvexObservationAck& ack, MessageSender& sender) {
  if (!ack_pending_ || ack.sequence != sent_sequence_) co_return protocol_failure();
  ack_pending_ = false;
  // Read, not marked seen: a change published since the loop last looked
  // (a move into or out of "activated" above all) must still reach the
  // change branch.
  DralvexSlotValue latest = observations_.borrow();
  if (latest && latest->sequence > ack.sequence) {
    std::optional<TunnelSessionOutcome> ended = co_await report(std::move(latest), sender);
    co_return ended;
  }
  co_return std::nullopt;
}

std::optional<TunnelSessionOutcome> DralvexSession::on_policy(const Policy& policy) {
  bool follows = policy_follows(last_policy_, policy);
  last_policy_ = policy;
  // Checked before anything is recorded, so a policy that breaks the order reaches neither the
  // snapshot nor the published state.
  if (!follows) return protocol_failure();
  DralvexPolicyState state = policy_state_of(policy);
  status_.record_dralvex_policy(state);
  status_.publish_policy(state);
  return std::nullopt;
}

void DralvexSession::on_overview(const tunnel_protocol::TunnelMessage::DralvexOverviewStatus& overview) {
  if (!overview_enabled_) return;
  auto since_epoch = clock_->system_now().time_since_epoch();
  // A clock set before 1970 would become a huge unsigned time, so the overview is dropped.
  if (since_epoch.count() < 0) return;
  auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  (void)status_.record_dralvex_overview(connection_id_, overview.sequence, overview.overview, overview.route_ready,
                                        seconds);
}

void DralvexSession::finish() {
  if (overview_enabled_) status_.end_dralvex_connection(connection_id_);
}

}  // namespace vpntolvek::tunnel
