/*
 * Checks the connector's fixed settings once, when the connector is built, and later turns an
 * access grant into a connection attempt. The factory is the way to get a connector, so the
 * attempt code can count on a non-null clock. The attempt itself and the URL check live in the
 * handshake code, which runs the settings check again on its own copy.
 */
#include "tunnel/tunnel_connector.hpp"

#include "tunnel/tunnel_handshake.hpp"

namespace vpntolvek::tunnel {

std::expected<void, TunnelSessionOutcome> check_connector_settings(const StandardTunnelConfig& config,
                                                                  const std::optional<base::Uuid>& endpoint_id) {
  auto refused = std::unexpected(TunnelSessionOutcome(outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}));
  if (!endpoint_id || endpoint_id->is_nil()) return refused;
  if (!check_tunnel_url(config.tunnel_url)) return refused;
  if (config.client_version.empty()) return refused;
  if (config.ws_connect_timeout.count() <= 0 || config.ws_handshake_timeout.count() <= 0) return refused;
  // Both ends are allowed: a limit of exactly kMaxTunnelMessageBytes passes, one byte more is
  // refused.
  if (config.max_tunnel_message_bytes < 1 || config.max_tunnel_message_bytes > kMaxTunnelMessageBytes) return refused;
  if (config.max_tunnel_streams == 0 || config.initial_stream_window_bytes == 0) return refused;
  if (config.local_connect_timeout.count() <= 0) return refused;
  return {};
}

std::expected<std::unique_ptr<StandardTunnelConnector>, TunnelSessionOutcome> build_standard_tunnel_connector(
    ConnectorInputs inputs) {
  if (auto ok = check_connector_settings(inputs.config, inputs.endpoint_id); !ok) return std::unexpected(ok.error());
  // The settings check never sees the clock, and open_tunnel_session dereferences it straight
  // away, so null has to be refused here.
  if (inputs.clock == nullptr) {
    return std::unexpected(TunnelSessionOutcome(outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}));
  }
  return std::unique_ptr<StandardTunnelConnector>(new StandardTunnelConnector(std::move(inputs)));
}

boost::asio::awaitable<ConnectResult> StandardTunnelConnector::connect(AccessGrant grant,
                                                                      ShutdownReceiver shutdown) const {
  // A whole copy, so the attempt and its session never touch the connector
  // again and no input (the runtime for the stream pumps above all) is left behind.
  ConnectorInputs copy = inputs_;
  return open_tunnel_session(std::move(copy), std::move(grant), std::move(shutdown));
}

}  // namespace vpntolvek::tunnel
