#pragma once
// One connection attempt: open the WebSocket to the tunnel URL, say hello
// with the access token and the capability list, read the server's first
// message, and either hand the connection to a new session or report why no
// session came about. A refused capability list is reduced and retried at
// once (at most eight times). Every wait is bounded and gives way to the
// shutdown signal.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tunnel/tunnel_connector.hpp"
#include "vpntolvek/net/websocket_client.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::tunnel {

// The full list offered at level 0 for the auth source and the slot value.
std::vector<std::string_view> build_capability_list(credentials::AuthSource source, const DralvexSlotValue& slot);
bool capability_allowed_at_level(std::uint8_t level, std::string_view capability);
std::optional<std::uint8_t> next_capability_level(std::uint8_t level, std::span<const std::string_view> offered);

TunnelSessionOutcome classify_connect_error(const net::WebSocketError& error);
TunnelSessionOutcome reject_outcome(tunnel_protocol::ServerRejectCode code);

// A tunnel URL the agent may use: wss only. Anything else, plain ws to
// loopback included, is the agent's own fault: FatalProtocol(InvalidLocalPayload).
std::expected<url::Url, TunnelSessionOutcome> check_tunnel_url(std::string_view text);

boost::asio::awaitable<ConnectResult> open_tunnel_session(ConnectorInputs inputs, AccessGrant grant,
                                                          ShutdownReceiver shutdown);

}  // namespace vpntolvek::tunnel
