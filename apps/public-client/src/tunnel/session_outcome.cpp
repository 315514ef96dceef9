/*
 * Turns the ways a session can end into text. diagnostic() visits the outcome variant and, for the
 * two alternatives that carry an enum, puts that enum's diagnostic_name() in parentheses;
 * wire_name() gives a separate spelling that diagnostic() does not use.
 */
#include "tunnel/session_outcome.hpp"

#include <fmt/format.h>

namespace vpntolvek::tunnel {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one; the last return serves a value outside the enum, such as a cast integer.
std::string_view diagnostic_name(FatalProtocolDetail detail) {
  switch (detail) {
    case FatalProtocolDetail::InvalidLocalPayload: return "InvalidLocalPayload";
    case FatalProtocolDetail::ProtocolInvariant: return "ProtocolInvariant";
  }
  return "Unknown";
}

std::string_view diagnostic_name(TransportErrorCategory category) {
  switch (category) {
    case TransportErrorCategory::Network: return "Network";
    case TransportErrorCategory::ServerUnavailable: return "ServerUnavailable";
    case TransportErrorCategory::HeartbeatTimeout: return "HeartbeatTimeout";
  }
  return "Unknown";
}

std::string_view wire_name(TransportErrorCategory category) {
  switch (category) {
    case TransportErrorCategory::Network: return "network";
    case TransportErrorCategory::ServerUnavailable: return "server_unavailable";
    case TransportErrorCategory::HeartbeatTimeout: return "heartbeat_timeout";
  }
  return "unknown";
}

std::string diagnostic(const TunnelSessionOutcome& outcome) {
  // std::visit needs an overload for every alternative, so a new outcome without one here does not
  // compile.
  struct Visitor {
    std::string operator()(const outcome::Shutdown&) const { return "Shutdown"; }
    std::string operator()(const outcome::Transient& t) const {
      return fmt::format("Transient({})", diagnostic_name(t.category));
    }
    std::string operator()(const outcome::RefreshAccess&) const { return "RefreshAccess"; }
    std::string operator()(const outcome::ReauthRequired&) const { return "ReauthRequired"; }
    std::string operator()(const outcome::UpdateRequired&) const { return "UpdateRequired"; }
    std::string operator()(const outcome::FatalProtocol& f) const {
      return fmt::format("FatalProtocol({})", diagnostic_name(f.detail));
    }
  };
  return std::visit(Visitor{}, outcome);
}

}  // namespace vpntolvek::tunnel
