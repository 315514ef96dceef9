#pragma once
// How a tunnel session ends and how the transport supervisor fails.

#include <string>
#include <string_view>

#include "tunnel_types/transport.hpp"

namespace vpntolvek::tunnel_types {

// Why a protocol failure is fatal; its message form is its name.
enum class FatalProtocolDetail : std::uint8_t { InvalidLocalPayload, ProtocolInvariant };

std::string_view diagnostic_name(FatalProtocolDetail detail);

// The failure of the transport supervisor.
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

  std::string message() const;
  std::string diagnostic() const;
  bool operator==(const EssentialTransportError&) const = default;

 private:
  EssentialTransportError(Kind kind, FatalProtocolDetail detail) : kind_(kind), detail_(detail) {}
  Kind kind_;
  FatalProtocolDetail detail_;
};

// How one tunnel session ended.
class TunnelSessionOutcome {
 public:
  enum class Kind { Shutdown, Transient, RefreshAccess, ReauthRequired, UpdateRequired, FatalProtocol };

  static TunnelSessionOutcome shutdown() { return {Kind::Shutdown}; }
  static TunnelSessionOutcome transient(TransportErrorCategory category) {
    TunnelSessionOutcome o{Kind::Transient};
    o.category_ = category;
    return o;
  }
  static TunnelSessionOutcome refresh_access() { return {Kind::RefreshAccess}; }
  static TunnelSessionOutcome reauth_required() { return {Kind::ReauthRequired}; }
  static TunnelSessionOutcome update_required() { return {Kind::UpdateRequired}; }
  static TunnelSessionOutcome fatal_protocol(FatalProtocolDetail detail) {
    TunnelSessionOutcome o{Kind::FatalProtocol};
    o.detail_ = detail;
    return o;
  }

  Kind kind() const { return kind_; }
  // Meaningful for Transient only.
  TransportErrorCategory category() const { return category_; }
  // Meaningful for FatalProtocol only.
  FatalProtocolDetail detail() const { return detail_; }

  // "Transient(Network)", "FatalProtocol(ProtocolInvariant)", "Shutdown", ...
  std::string diagnostic() const;
  bool operator==(const TunnelSessionOutcome&) const = default;

 private:
  TunnelSessionOutcome(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  Kind kind_;
  TransportErrorCategory category_ = TransportErrorCategory::Network;
  FatalProtocolDetail detail_ = FatalProtocolDetail::InvalidLocalPayload;
};

}  // namespace vpntolvek::tunnel_types
