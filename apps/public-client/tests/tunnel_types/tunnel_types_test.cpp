/*
 * Pins the texts that the tunnel types produce: the transition line, the snake_case wire codes,
 * and the message and diagnostic forms of errors and session outcomes. The last two tests walk
 * tables that pair a value built by a factory function with its exact expected text. The same enum
 * value appears in different spellings depending on the form, so the forms are checked separately.
 */
#include <gtest/gtest.h>

#include "tunnel_types/transport.hpp"
#include "tunnel_types/tunnel_errors.hpp"
#include "vpntolvek/base/error.hpp"

namespace vpntolvek::tunnel_types {
namespace {

TEST(TransportTransition, FormatAndEquality) {
  const auto id = *base::parse_uuid("6f1c2b8e-2f7d-4a53-9a0e-0c7d8f9b1a2c");
  // The two cases cover both sides of each optional field: cap and category present here, both
  // absent in the next one.
  const TransportTransition full{1500, id, "network", TransportState::Reconnecting};
  EXPECT_EQ(format_transport_transition(full),
            "transport_transition component=public_client agent_id=6f1c2b8e-2f7d-4a53-9a0e-0c7d8f9b1a2c "
            "transport_status=reconnecting error_category=network cap_ms=1500");
  const TransportTransition bare{std::nullopt, id, std::nullopt, TransportState::UpdateRequired};
  EXPECT_EQ(format_transport_transition(bare),
            "transport_transition component=public_client agent_id=6f1c2b8e-2f7d-4a53-9a0e-0c7d8f9b1a2c "
            "transport_status=update_required error_category=none cap_ms=none");
  EXPECT_NE(full, bare);
  TransportTransition zero_cap = bare;
  zero_cap.cap_ms = 0;
  EXPECT_NE(zero_cap, bare);  // an absent cap equals only an absent one
  // A category that is present but empty must stay distinct from a missing one, just as a cap of 0
  // differs from no cap.
  TransportTransition empty_category = bare;
  empty_category.error_category = "";
  EXPECT_NE(empty_category, bare);
}

TEST(TransportCodes, WireNames) {
  EXPECT_EQ(base::code_wire(TransportState::Idle), "idle");
  EXPECT_EQ(base::code_wire(TransportState::Connecting), "connecting");
  EXPECT_EQ(base::code_wire(TransportState::Connected), "connected");
  // HeartbeatTimeout is heartbeat_timeout on the wire but keeps its enum spelling inside
  // Transient(HeartbeatTimeout), so the two forms can't be swapped.
  EXPECT_EQ(base::code_wire(TransportErrorCategory::ServerUnavailable), "server_unavailable");
  EXPECT_EQ(base::code_wire(TransportErrorCategory::HeartbeatTimeout), "heartbeat_timeout");
}

TEST(TunnelErrors, MessageAndDiagnosticForms) {
  struct Case {
    EssentialTransportError error;
    std::string message;
    std::string diagnostic;
  };
  // The protocol errors carry their detail's name into both texts; the closed channel has no
  // detail, so its diagnostic has no parentheses.
  const Case cases[] = {
      {EssentialTransportError::protocol(FatalProtocolDetail::InvalidLocalPayload),
       "fatal tunnel protocol error: InvalidLocalPayload", "Protocol(InvalidLocalPayload)"},
      {EssentialTransportError::protocol(FatalProtocolDetail::ProtocolInvariant),
       "fatal tunnel protocol error: ProtocolInvariant", "Protocol(ProtocolInvariant)"},
      {EssentialTransportError::essential_channel_closed(), "an essential transport channel closed unexpectedly",
       "EssentialChannelClosed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    // Wrapped in the general error type, the value gives a chain of exactly one entry: its
    // message, with no cause added and the diagnostic left out.
    EXPECT_EQ(base::Error(c.error).chain(), std::vector<std::string>{c.message});
  }
}

TEST(TunnelSessionOutcome, DiagnosticNames) {
  struct Case {
    TunnelSessionOutcome outcome;
    std::string diagnostic;
  };
  // Outcomes with a payload print it in parentheses, the others only their name. A protocol detail
  // reads FatalProtocol(...) here but Protocol(...) in the error type above.
  const Case cases[] = {
      {TunnelSessionOutcome::shutdown(), "Shutdown"},
      {TunnelSessionOutcome::transient(TransportErrorCategory::Network), "Transient(Network)"},
      {TunnelSessionOutcome::transient(TransportErrorCategory::ServerUnavailable), "Transient(ServerUnavailable)"},
      {TunnelSessionOutcome::transient(TransportErrorCategory::HeartbeatTimeout), "Transient(HeartbeatTimeout)"},
      {TunnelSessionOutcome::refresh_access(), "RefreshAccess"},
      {TunnelSessionOutcome::reauth_required(), "ReauthRequired"},
      {TunnelSessionOutcome::update_required(), "UpdateRequired"},
      {TunnelSessionOutcome::fatal_protocol(FatalProtocolDetail::ProtocolInvariant), "FatalProtocol(ProtocolInvariant)"},
      {TunnelSessionOutcome::fatal_protocol(FatalProtocolDetail::InvalidLocalPayload),
       "FatalProtocol(InvalidLocalPayload)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome.diagnostic(), c.diagnostic);
}

}  // namespace
}  // namespace vpntolvek::tunnel_types
