/*
 * Turns the stored kind into text, a sentence or a compact tag; the detail is printed only for
 * Protocol and ignored for a closed channel.
 */
#include "tunnel/essential_transport_error.hpp"

#include <fmt/format.h>

namespace vpntolvek::tunnel {

std::string EssentialTransportError::message() const {
  if (kind_ == Kind::Protocol) return fmt::format("fatal tunnel protocol error: {}", diagnostic_name(detail_));
  return "an essential transport channel closed unexpectedly";
}

std::string EssentialTransportError::diagnostic() const {
  if (kind_ == Kind::Protocol) return fmt::format("Protocol({})", diagnostic_name(detail_));
  return "EssentialChannelClosed";
}

}  // namespace vpntolvek::tunnel
