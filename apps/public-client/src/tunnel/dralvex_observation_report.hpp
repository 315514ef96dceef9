#pragma once
// The Dralvex observation slot as the tunnel sees it, and the report of one
// slot value to the server: one dralvex_observation sent within 15 s.

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tunnel/session_outcome.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel {

class MessageSender;

// One observation of the local installation with the observer's sequence.
struct SlotObservation {
  tunnel_protocol::DralvexObservationStatus status;
  std::uint64_t sequence = 0;
  bool operator==(const SlotObservation&) const = default;
  bool activated() const { return std::holds_alternative<tunnel_protocol::DralvexObservationStatus::Activated>(status.value); }
};

using DralvexSlotValue = std::optional<SlotObservation>;
using DralvexObservationReceiver = async::WatchReceiver<DralvexSlotValue>;
using DralvexObservationPublisher = async::WatchSender<DralvexSlotValue>;

inline constexpr std::chrono::seconds kObservationDeadline{15};

namespace report {
struct NothingToSend {
  bool operator==(const NothingToSend&) const = default;
};
struct Sent {
  std::uint64_t sequence = 0;
  bool operator==(const Sent&) const = default;
};
}  // namespace report

// Nothing sent, sent (with its sequence), or how the session must end:
// Transient(server_unavailable) after 15 s, Transient(network) when encoding
// or sending failed.
using ObservationReport = std::variant<report::NothingToSend, report::Sent, TunnelSessionOutcome>;

boost::asio::awaitable<ObservationReport> send_dralvex_observation(DralvexSlotValue observation,
                                                                   MessageSender& sender);

}  // namespace vpntolvek::tunnel
