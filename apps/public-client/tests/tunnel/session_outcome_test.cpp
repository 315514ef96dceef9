/*
 * Pins the exact text that session outcomes and transport error categories turn into, so a renamed
 * or reworded string fails here.
 */
#include "tunnel/session_outcome.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vpntolvek::tunnel;

TEST(TunnelSessionOutcome, DiagnosticNames) {
  // An outcome that carries a category or detail prints it in parentheses, so Transient with
  // Network gives "Transient(Network)"; the others print the bare name.
  const std::pair<TunnelSessionOutcome, const char*> cases[] = {
      {outcome::Shutdown{}, "Shutdown"},
      {outcome::Transient{TransportErrorCategory::Network}, "Transient(Network)"},
      {outcome::Transient{TransportErrorCategory::ServerUnavailable}, "Transient(ServerUnavailable)"},
      {outcome::Transient{TransportErrorCategory::HeartbeatTimeout}, "Transient(HeartbeatTimeout)"},
      {outcome::RefreshAccess{}, "RefreshAccess"},
      {outcome::ReauthRequired{}, "ReauthRequired"},
      {outcome::UpdateRequired{}, "UpdateRequired"},
      {outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}, "FatalProtocol(InvalidLocalPayload)"},
      {outcome::FatalProtocol{FatalProtocolDetail::ProtocolInvariant}, "FatalProtocol(ProtocolInvariant)"},
  };
  // EXPECT_EQ continues after a mismatch, so one run reports every wrong row.
  for (const auto& [value, name] : cases) EXPECT_EQ(diagnostic(value), name);
}

TEST(TransportErrorCategory, WireNames) {
  // Wire names are lower snake case, unlike the diagnostic spelling: ServerUnavailable becomes
  // "server_unavailable".
  EXPECT_EQ(wire_name(TransportErrorCategory::Network), "network");
  EXPECT_EQ(wire_name(TransportErrorCategory::ServerUnavailable), "server_unavailable");
  EXPECT_EQ(wire_name(TransportErrorCategory::HeartbeatTimeout), "heartbeat_timeout");
}

}  // namespace
