/*
 * Opens the connection to a resource's origin for one stream. It asks the manager for the route's
 * address, connects over TCP or TLS, then asks the manager to admit the stream with the generation
 * and epoch it was given at first. Connecting happens outside the manager's loop, so a slow origin
 * does not hold up its commands, but the route can change meanwhile, which is why admission comes
 * last.
 */
#include "resources/resource_origin.hpp"

#include "resources/resource_manager.hpp"

// g++ 12 takes inlined coroutine frames for a mismatched new/delete: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::resources {

namespace {

using tunnel_protocol::StreamErrorCode;

// The same answer serves an unknown route, a refused admission and a manager that is gone, so the
// receiver cannot tell them apart.
OriginConnectError stale() { return OriginConnectError{StreamErrorCode::forbidden, "stale_route"}; }
OriginConnectError connect_failed() { return OriginConnectError{StreamErrorCode::internal_error, "origin_connect_failed"}; }

// Owns a handle, so the manager does not end for lack of handles while the port lives.
class HandlePort final : public OriginManagerPort {
 public:
  explicit HandlePort(ResourceManagerHandle handle) : handle_(std::move(handle)) {}
  asio::awaitable<std::optional<ResolveReply>> resolve(base::Uuid session_id, ResourceStreamRoute route) const override {
    return handle_.resolve_stream_origin(session_id, std::move(route));
  }
  asio::awaitable<std::optional<AdmitReply>> admit(AdmissionRequest request) const override {
    return handle_.admit_stream(std::move(request));
  }

 private:
  ResourceManagerHandle handle_;
};

void close(OriginConnection& connection) {
  if (auto* tcp = std::get_if<net::TcpStream>(&connection)) {
    tcp->close();
  } else {
    std::get<net::TlsStream>(connection).close();
  }
}

// The TCP connection, and for https the TLS session over it, on the
// caller's strand: the task that opens the stream runs where its data will
// be handled, so the stream's pumps and that caller share one strand.
asio::awaitable<std::optional<OriginConnection>> connect_origin(OriginAddress address, const async::Clock* clock) {
  const std::string ip = address.ip_text();
  const net::TcpOptions options{.no_delay = true, .user_timeout = std::nullopt, .on_caller_strand = true};
  auto tcp = co_await net::connect_tcp(ip, address.port, options, *clock,
                                       async::deadline_after(*clock, kOriginConnectLimit));
  if (!tcp) co_return std::nullopt;
  if (address.scheme != ResourceOriginScheme::https) co_return OriginConnection(std::move(*tcp));
  // The roots are read anew for every origin, so a changed store counts at once.
  auto context = net::TlsClientContext::create();
  if (!context) co_return std::nullopt;
  // The handshake gets its own limit, counted from here: a connect that took 2.5 s still leaves
  // the full 3 s. The address text is passed as the name to verify.
  auto tls = co_await net::tls_handshake(std::move(*tcp), *context, ip, *clock,
                                         async::deadline_after(*clock, kOriginHandshakeLimit));
  if (!tls) co_return std::nullopt;
  co_return OriginConnection(std::move(*tls));
}

}  // namespace

std::shared_ptr<const OriginManagerPort> manager_origin_port(ResourceManagerHandle handle) {
  return std::make_shared<HandlePort>(std::move(handle));
}

asio::awaitable<std::expected<OpenedOrigin, OriginConnectError>> run_resource_origin_stream(
    OriginRequest request, std::shared_ptr<const OriginManagerPort> manager, const async::Clock* clock) {
  auto resolved = co_await manager->resolve(request.route.session_id, request.route);
  // The outer optional is empty when the manager gave no answer, the inner result when it refused
  // the route.
  if (!resolved || !*resolved) co_return std::unexpected(stale());
  const ResolvedOrigin origin = std::move(**resolved);

  auto connection = co_await connect_origin(origin.address, clock);
  if (!connection) co_return std::unexpected(connect_failed());

  // Generation and epoch come from the resolve answer, not the request. If the route was resolved
  // at generation 4 and is at 5 once connected, the manager can see the mismatch.
  AdmissionRequest admission{.stream_id = request.stream_id,
                             .route = request.route,
                             .generation = origin.generation,
                             .epoch = origin.epoch,
                             .initial_window = request.initial_window,
                             .initial_send_credit = request.initial_send_credit};
  auto admitted = co_await manager->admit(std::move(admission));
  if (!admitted || !*admitted) {
    // The connection is already open here, so a refusal has to close it.
    close(*connection);
    co_return std::unexpected(stale());
  }
  AdmittedStream stream = std::move(**admitted);
  // The send credit is the one the manager admitted, not the one in the request.
  co_return OpenedOrigin{std::move(*connection), std::move(stream.result), std::move(stream.revocation),
                         stream.initial_send_credit};
}

}  // namespace vpntolvek::resources
