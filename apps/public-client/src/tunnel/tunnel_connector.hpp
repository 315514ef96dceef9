#pragma once
// The connector: everything a tunnel session needs that does not change
// between connection attempts. `connect` packs a copy of it with one access
// grant into a connection attempt that does nothing until awaited; the
// attempt (the handshake) completes with a running session or the outcome
// that stopped it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "auth/coordinator_messages.hpp"
#include "tunnel/session_outcome.hpp"
#include "tunnel/standard_tunnel_config.hpp"
#include "tunnel/transport_status.hpp"
#include "tunnel/tunnel_bindings.hpp"
#include "tunnel/dralvex_observation_report.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::tunnel {

// One access grant: the token (wiped on release), the principal, the agent
// id and the auth source.
using AccessGrant = auth::access_token_reply::Token;

// The agent's stop signal: true, or every sender gone, means stop.
using ShutdownReceiver = async::WatchReceiver<bool>;

// The end of one established session.
struct SessionEnd {
  TunnelSessionOutcome outcome;
  std::uint64_t heartbeats = 0;
};

// An established session, run once by the supervisor.
class RunningSession {
 public:
  virtual ~RunningSession() = default;
  virtual boost::asio::awaitable<SessionEnd> run() = 0;
};

using ConnectResult = std::expected<std::unique_ptr<RunningSession>, TunnelSessionOutcome>;

class TunnelConnector {
 public:
  virtual ~TunnelConnector() = default;
  // Lazy: nothing is opened before the returned operation is awaited.
  virtual boost::asio::awaitable<ConnectResult> connect(AccessGrant grant, ShutdownReceiver shutdown) const = 0;
};

// The connector's fixed inputs.
struct ConnectorInputs {
  StandardTunnelConfig config;
  DralvexObservationReceiver observations;
  TransportStatus status;
  std::optional<resources::ResourceManagerHandle> manager;
  std::optional<resources::ResourceManagementCoordinator> coordinator;
  std::optional<base::Uuid> endpoint_id;
  const async::Clock* clock = nullptr;
  // Handed to every session for the pumps of its streams.
  async::Runtime* runtime = nullptr;
};

// Checks 1-9 of a connector (endpoint id, then the tunnel settings);
// FatalProtocol(InvalidLocalPayload) on the first that fails.
std::expected<void, TunnelSessionOutcome> check_connector_settings(const StandardTunnelConfig& config,
                                                                  const std::optional<base::Uuid>& endpoint_id);

class StandardTunnelConnector final : public TunnelConnector {
 public:
  boost::asio::awaitable<ConnectResult> connect(AccessGrant grant, ShutdownReceiver shutdown) const override;
  const ConnectorInputs& inputs() const { return inputs_; }

 private:
  friend std::expected<std::unique_ptr<StandardTunnelConnector>, TunnelSessionOutcome>
  build_standard_tunnel_connector(ConnectorInputs inputs);
  explicit StandardTunnelConnector(ConnectorInputs inputs) : inputs_(std::move(inputs)) {}
  ConnectorInputs inputs_;
};

// FatalProtocol(InvalidLocalPayload) when a check fails; the inputs are then released.
std::expected<std::unique_ptr<StandardTunnelConnector>, TunnelSessionOutcome> build_standard_tunnel_connector(
    ConnectorInputs inputs);

}  // namespace vpntolvek::tunnel
