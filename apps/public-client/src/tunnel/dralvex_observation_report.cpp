/*
 * Turns one slot value into a single message to the server and maps the result of the send to a
 * report, which tells the caller whether to await a confirmation or end the session.
 */
#include "tunnel/dralvex_observation_report.hpp"

#include "tunnel/message_sender.hpp"

namespace vpntolvek::tunnel {

boost::asio::awaitable<ObservationReport> send_dralvex_observation(DralvexSlotValue observation,
                                                                   MessageSender& sender) {
  if (!observation) co_return ObservationReport(report::NothingToSend{});
  tunnel_protocol::TunnelMessage message{tunnel_protocol::TunnelMessage::DralvexObservation{
      .protocol_version = 1, .sequence = observation->sequence, .status = observation->status}};
  auto deadline = saturating_deadline(sender.clock().steady_now(), kObservationDeadline);
  auto sent = co_await sender.send_until(message, deadline);
  if (sent) co_return ObservationReport(report::Sent{observation->sequence});
  // A passed deadline is blamed on the server; every other send failure falls through to the
  // network category.
  if (sent.error() == SendFailure::TimedOut) {
    co_return ObservationReport(TunnelSessionOutcome(outcome::Transient{TransportErrorCategory::ServerUnavailable}));
  }
  co_return ObservationReport(TunnelSessionOutcome(outcome::Transient{TransportErrorCategory::Network}));
}

}  // namespace vpntolvek::tunnel
