#pragma once
// The failure of the transport supervisor.

#include <string>

#include "tunnel/session_outcome.hpp"

namespace vpntolvek::tunnel {

class EssentialTransportError {
 public:
  enum class Kind { Protocol, EssentialChannelClosed };

  static EssentialTransportError protocol(FatalProtocolDetail detail) { return {Kind::Protocol, detail}; }
  static EssentialTransportError essential_channel_closed() {
    return {Kind::EssentialChannelClosed, FatalProtocolDetail::ProtocolInvariant};
  }

  Kind kind() const { return kind_; }
  // Meaningful for Protocol only.
  FatalProtocolDetail detail() const { return detail_; }

  // "fatal tunnel protocol error: ProtocolInvariant", or
  // "an essential transport channel closed unexpectedly".
  std::string message() const;
  // "Protocol(ProtocolInvariant)" or "EssentialChannelClosed".
  std::string diagnostic() const;
  bool operator==(const EssentialTransportError&) const = default;

 private:
  EssentialTransportError(Kind kind, FatalProtocolDetail detail) : kind_(kind), detail_(detail) {}
  Kind kind_;
  FatalProtocolDetail detail_;
};

}  // namespace vpntolvek::tunnel
