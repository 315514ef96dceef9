#pragma once
// The settings one tunnel connection needs, taken from the client
// configuration.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "tunnel/session_outcome.hpp"

namespace vpntolvek::runtime {
struct ClientConfig;
}

namespace vpntolvek::tunnel {

struct StandardTunnelConfig {
  std::string tunnel_url;
  std::string client_version;
  std::chrono::milliseconds ws_connect_timeout{};
  std::chrono::milliseconds ws_handshake_timeout{};
  std::chrono::milliseconds local_connect_timeout{};
  std::uint64_t max_tunnel_message_bytes = 0;
  std::uint64_t max_tunnel_streams = 0;
  std::uint32_t initial_stream_window_bytes = 0;

  bool operator==(const StandardTunnelConfig&) const = default;

  // Copies the tunnel settings and checks that a connection can use them;
  // FatalProtocol(InvalidLocalPayload) when one cannot. Defined beside
  // ClientConfig (runtime/client_config.cpp), so this module needs nothing
  // of the runtime's.
  static std::expected<StandardTunnelConfig, TunnelSessionOutcome> from_client_config(
      const runtime::ClientConfig& config);
};

// The largest tunnel message the protocol allows, in bytes.
inline constexpr std::uint64_t kMaxTunnelMessageBytes = 1'048'576;

}  // namespace vpntolvek::tunnel
