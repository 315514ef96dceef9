#pragma once
// What a Dralvex session adds to the session loop: the observation report
// (one outstanding dralvex_observation, confirmed within 15 s, the newest
// sent after each confirmation), the server's policy (checked, recorded,
// published) and overviews (recorded in the operational snapshot). The loop
// owns one DralvexSession and calls these handlers from its branches.

#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tunnel/dralvex_observation_report.hpp"
#include "tunnel/message_sender.hpp"
#include "tunnel/session_outcome.hpp"
#include "tunnel/transport_status.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel {

inline constexpr std::chrono::seconds kObservationAckLimit{15};

// The policy state a policy message stands for.
DralvexPolicyState policy_state_of(const tunnel_protocol::TunnelMessage::DralvexPolicyStatus& policy);

// Whether `next` may follow `last` in one session (generation order, an
// unchanged repeat, a reason exactly when restricting).
bool policy_follows(const std::optional<tunnel_protocol::TunnelMessage::DralvexPolicyStatus>& last,
                    const tunnel_protocol::TunnelMessage::DralvexPolicyStatus& next);

// The observation moved into or out of "activated": the session closes
// (1001 "service shutdown") and ends Transient(network).
struct ActivationFlipped {};

class DralvexSession {
 public:
  DralvexSession(DralvexObservationReceiver observations, DralvexSlotValue initial, bool overview_enabled,
                 base::Uuid connection_id, TransportStatus status, const async::Clock& clock);

  // Publishes the policy state none and reports the initial observation.
  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> start(MessageSender& sender);

  bool ack_pending() const { return ack_pending_; }
  // The session carries plain streams only when it started "activated".
  bool started_activated() const { return started_activated_; }
  async::SteadyTime ack_deadline() const { return ack_deadline_; }
  DralvexObservationReceiver& observations() { return observations_; }

  boost::asio::awaitable<std::variant<std::monostate, TunnelSessionOutcome, ActivationFlipped>> on_observation_change(
      MessageSender& sender);
  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> on_ack(
      const tunnel_protocol::TunnelMessage::DralvexObservationAck& ack, MessageSender& sender);
  std::optional<TunnelSessionOutcome> on_policy(const tunnel_protocol::TunnelMessage::DralvexPolicyStatus& policy);
  void on_overview(const tunnel_protocol::TunnelMessage::DralvexOverviewStatus& overview);

  // Releases the session's registration (its overview then shows stale).
  void finish();

 private:
  boost::asio::awaitable<std::optional<TunnelSessionOutcome>> report(DralvexSlotValue value, MessageSender& sender);

  DralvexObservationReceiver observations_;
  DralvexSlotValue initial_;
  bool started_activated_;
  bool overview_enabled_;
  base::Uuid connection_id_;
  TransportStatus status_;
  const async::Clock* clock_;
  bool ack_pending_ = false;
  std::uint64_t sent_sequence_ = 0;
  async::SteadyTime ack_deadline_{};
  std::optional<tunnel_protocol::TunnelMessage::DralvexPolicyStatus> last_policy_;
};

}  // namespace vpntolvek::tunnel
