#pragma once
// The origin of one admitted resource stream: ask the resource manager where
// the stream's route leads, connect to that IPv4 origin (TCP within 3 s, then
// for https a TLS handshake within 3 s that must verify the origin's IP
// address against the system roots, loaded anew), and have the manager admit
// the stream against the route, which holds only if nothing changed meanwhile.
//
//   auto opened = co_await run_resource_origin_stream(request, manager, clock);
//   if (!opened) reply(opened.error().code, opened.error().message);   // stale_route / origin_connect_failed
//
// Dropping the operation at any await closes whatever it connected; every
// failure closes the connection too.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "resources/manager_state.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_client.hpp"

namespace vpntolvek::resources {

inline constexpr std::chrono::seconds kOriginConnectLimit{3};
inline constexpr std::chrono::seconds kOriginHandshakeLimit{3};

struct OriginConnectError {
  tunnel_protocol::StreamErrorCode code = tunnel_protocol::StreamErrorCode::internal_error;
  std::string message;
  bool operator==(const OriginConnectError&) const = default;
};

// What the origin connection asks of the resource manager; the manager's own
// handle is the production one, tests give a fake.
class OriginManagerPort {
 public:
  virtual ~OriginManagerPort() = default;
  // Absent: the manager is gone or never answered.
  virtual asio::awaitable<std::optional<ResolveReply>> resolve(base::Uuid session_id,
                                                               ResourceStreamRoute route) const = 0;
  virtual asio::awaitable<std::optional<AdmitReply>> admit(AdmissionRequest request) const = 0;
};

class ResourceManagerHandle;

// The manager's handle as a port.
std::shared_ptr<const OriginManagerPort> manager_origin_port(ResourceManagerHandle handle);

struct OriginRequest {
  std::uint64_t stream_id = 0;
  ResourceStreamRoute route;             // with the session's id
  std::uint32_t initial_window = 0;      // advertised to the server
  std::uint32_t initial_send_credit = 0; // the request's initial_window_bytes
};

using OriginConnection = std::variant<net::TcpStream, net::TlsStream>;

struct OpenedOrigin {
  OriginConnection connection;
  TunnelMessage::StreamOpenResult result;  // the accepting result
  RevocationReceiver revocation;
  std::uint32_t initial_send_credit = 0;
};

asio::awaitable<std::expected<OpenedOrigin, OriginConnectError>> run_resource_origin_stream(
    OriginRequest request, std::shared_ptr<const OriginManagerPort> manager, const async::Clock* clock);

}  // namespace vpntolvek::resources
