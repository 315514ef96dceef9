#pragma once
// The essential task that keeps the agent's one tunnel session alive: ask the
// authorizer for access, wait for the backoff and the attempt budget, open a
// session through the connector, run it, and turn its end into the next step
// (reconnect paced, reconnect at once with a forced refresh, go idle until a
// new sign-in, park as update-required, or stop). Every wait gives way to the
// shutdown signal; every step is published in TransportStatus.
//
//   auto supervisor = TransportSupervisor::create(TransportSupervisorOptions::built_in(), authorizer,
//                                                 connector, status, clock, std::nullopt);
//   auto end = co_await TransportSupervisor::run(std::move(*supervisor), shutdown_rx);

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "auth/transport_authorization.hpp"
#include "tunnel/essential_transport_error.hpp"
#include "tunnel/reconnect_backoff.hpp"
#include "tunnel/transport_status.hpp"
#include "tunnel/tunnel_connector.hpp"
#include "vpntolvek/async/clock.hpp"

namespace vpntolvek::tunnel {

class TransportSupervisor {
 public:
  // Refuses invalid options with Protocol(ProtocolInvariant). `log_dir`: the
  // data directory of the client log for the failure line; nullopt uses the
  // product's own paths.
  static std::expected<TransportSupervisor, EssentialTransportError> create(
      TransportSupervisorOptions options, auth::StandardTransportAuthorization authorizer,
      std::shared_ptr<const TunnelConnector> connector, TransportStatus status, const async::Clock& clock,
      std::optional<std::filesystem::path> log_dir = std::nullopt);

  // The task body: success on an orderly end. An error also leaves the line
  // "transport supervisor failed: {}" in the client log.
  static boost::asio::awaitable<std::expected<void, EssentialTransportError>> run(TransportSupervisor self,
                                                                                  ShutdownReceiver shutdown);

 private:
  TransportSupervisor(TransportSupervisorOptions options, auth::StandardTransportAuthorization authorizer,
                      std::shared_ptr<const TunnelConnector> connector, TransportStatus status,
                      const async::Clock& clock, std::optional<std::filesystem::path> log_dir)
      : options_(options),
        authorizer_(std::move(authorizer)),
        connector_(std::move(connector)),
        status_(std::move(status)),
        clock_(&clock),
        log_dir_(std::move(log_dir)) {}

  friend class SupervisorLoop;
  TransportSupervisorOptions options_;
  auth::StandardTransportAuthorization authorizer_;
  std::shared_ptr<const TunnelConnector> connector_;
  TransportStatus status_;
  const async::Clock* clock_;
  std::optional<std::filesystem::path> log_dir_;
};

}  // namespace vpntolvek::tunnel
