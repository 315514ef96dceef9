/*
 * Turns session outcomes and supervisor failures into fixed texts, adding the detail or category
 * in parentheses only for the kinds that carry one. For the other kinds the stored detail is a
 * filler value and is left out.
 */
#include "tunnel_types/tunnel_errors.hpp"

#include <fmt/format.h>

namespace vpntolvek::tunnel_types {

std::string_view diagnostic_name(FatalProtocolDetail detail) {
  return detail == FatalProtocolDetail::InvalidLocalPayload ? "InvalidLocalPayload" : "ProtocolInvariant";
}

std::string EssentialTransportError::message() const {
  if (kind_ == Kind::Protocol) return fmt::format("fatal tunnel protocol error: {}", diagnostic_name(detail_));
  return "an essential transport channel closed unexpectedly";
}

std::string EssentialTransportError::diagnostic() const {
  if (kind_ == Kind::Protocol) return fmt::format("Protocol({})", diagnostic_name(detail_));
  return "EssentialChannelClosed";
}

std::string TunnelSessionOutcome::diagnostic() const {
  switch (kind_) {
    case Kind::Shutdown: return "Shutdown";
    case Kind::Transient: return fmt::format("Transient({})", diagnostic_name(category_));
    case Kind::RefreshAccess: return "RefreshAccess";
    case Kind::ReauthRequired: return "ReauthRequired";
    case Kind::UpdateRequired: return "UpdateRequired";
    case Kind::FatalProtocol: return fmt::format("FatalProtocol({})", diagnostic_name(detail_));
  }
  // Reached only if kind_ holds a value outside the enumerators; every listed kind has returned
  // above, and a new one needs its own case.
  return "Shutdown";
}

}  // namespace vpntolvek::tunnel_types
