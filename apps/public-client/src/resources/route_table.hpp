#pragma once
// The accepted routes of the bound tunnel session and the admission of its
// resource streams. Only the manager's task touches a RouteTable; the one
// thing shared with other tasks is each admitted stream's revocation signal.
// Nothing here waits or performs input or output.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "resources/store_records.hpp"
#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::resources {

using tunnel_protocol::ResourceDesiredStateItem;
using tunnel_protocol::ResourceOriginHostKind;
using tunnel_protocol::ResourceOriginScheme;
using tunnel_protocol::TunnelMessage;

// The identity under which a tunnel session is bound to the manager.
struct SessionBinding {
  base::Uuid session_id;                // the connection id of the server's welcome
  std::optional<StoreSubject> subject;  // absent: the session publishes no resources
  base::Uuid agent_id;
  base::Uuid endpoint_id;
  AuthSource auth_source = AuthSource::Standard;
  bool restriction_capability = false;  // the server takes restriction batches

  // Whether the session belongs to `identity` (a binding without subject to none).
  bool belongs_to(const ResourceManagementIdentity& identity) const;
  std::optional<ResourceManagementIdentity> identity() const;
};

// One accepted deployment. Ids are kept as the server wrote them.
struct AcceptedRoute {
  std::string resource_id;
  std::string deployment_id;
  std::string resource_revision_id;
  std::string origin_host;
  std::uint64_t resource_generation = 0;
  std::uint64_t deployment_generation = 0;
  std::uint64_t resource_revision_number = 0;
  std::uint16_t origin_port = 0;
  ResourceOriginHostKind origin_host_kind = ResourceOriginHostKind::ipv4_loopback;
  ResourceOriginScheme origin_scheme = ResourceOriginScheme::http;

  static AcceptedRoute from_item(const ResourceDesiredStateItem& item);
  ResourceDesiredStateItem to_item() const;
  bool operator==(const AcceptedRoute&) const = default;
};

// The route a `resource_stream_open` names, with the session that received it.
struct ResourceStreamRoute {
  std::string resource_id;
  std::string deployment_id;
  std::string resource_revision_id;
  std::uint64_t deployment_generation = 0;
  std::uint64_t resource_revision_number = 0;
  base::Uuid session_id;
  bool operator==(const ResourceStreamRoute&) const = default;
};

// Ids byte-equal, deployment generation and revision number equal.
bool route_matches(const AcceptedRoute& accepted, const ResourceStreamRoute& route);
bool route_matches(const ResourceStreamRoute& a, const ResourceStreamRoute& b);

struct OriginAddress {
  std::array<std::uint8_t, 4> octets{};
  std::uint16_t port = 0;
  ResourceOriginScheme scheme = ResourceOriginScheme::http;
  std::string ip_text() const;  // dotted quad
  bool operator==(const OriginAddress&) const = default;
};

// The canonical dotted quad of an address in the range of its host kind, and a port not 0.
std::optional<OriginAddress> resolve_origin_address(const AcceptedRoute& route);

// A watched value without content: every revocation bumps the counter.
using RevocationSender = async::WatchSender<std::uint64_t>;
using RevocationReceiver = async::WatchReceiver<std::uint64_t>;

struct StreamRegistration {
  ResourceStreamRoute route;
  RevocationSender revocation;
  // Dead when no stream task holds a receiver any more.
  bool dead() const { return revocation.receiver_count() == 0; }
};

using OutgoingSender = async::ChannelSender<TunnelMessage>;

struct RouteTable {
  RouteTable(SessionBinding b, OutgoingSender out) : binding(std::move(b)), outgoing(std::move(out)) {}

  SessionBinding binding;
  OutgoingSender outgoing;  // the session's queue of messages to the server
  std::map<std::string, AcceptedRoute> routes;  // by deployment id text
  std::map<std::uint64_t, StreamRegistration> streams;
  std::uint64_t generation = 1;  // desired-state fetches of this table
  std::uint64_t epoch = 1;       // revocation passes
  bool frozen = true;            // admits nothing until a desired state is applied

  // Desired-state fetch in progress.
  std::optional<std::string> token;
  std::vector<ResourceDesiredStateItem> pending;
  bool page_request_outstanding = true;
  std::uint64_t page_request_serial = 0;  // names the latest request for its deadline
  std::uint32_t unanswered_requests = 0;  // requests sent whose page has not come
  bool violation_wait = false;            // a restart after a rule violation waits for its timer
  std::uint8_t violation_restarts = 0;    // consecutive restarts after a server rule violation

  // Restriction batch exchange.
  std::optional<std::vector<base::Uuid>> in_flight;
  std::uint8_t batch_attempt = 0;

  // Where the next incremental sweep of dead registrations starts.
  std::uint64_t sweep_cursor = 0;

  const base::Uuid& session_id() const { return binding.session_id; }
};

struct AdmissionRequest {
  std::uint64_t stream_id = 0;
  ResourceStreamRoute route;
  std::uint64_t generation = 0;  // as resolve_stream_origin reported them
  std::uint64_t epoch = 0;
  std::uint32_t initial_window = 0;
  std::uint32_t initial_send_credit = 0;
};

struct AdmittedStream {
  TunnelMessage::StreamOpenResult result;
  RevocationReceiver revocation;
  std::uint32_t initial_send_credit = 0;
};

struct ResolvedOrigin {
  AcceptedRoute route;
  base::Uuid session_id;
  OriginAddress address;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
};

// Refused (nothing) unless the table is the route's session's, unchanged
// since the resolve, not frozen, and holds a matching route; a stream id
// still registered with a live receiver is refused too.
std::optional<AdmittedStream> admit_resource_stream(std::optional<RouteTable>& table, const AdmissionRequest& request);

// Stale (nothing) unless the table is the session's, not frozen, and holds a
// matching route with a usable origin address.
std::optional<ResolvedOrigin> resolve_stream_origin(const std::optional<RouteTable>& table,
                                                    const base::Uuid& session_id, const ResourceStreamRoute& route);

// The revocation pass: a new epoch, and every registration without a
// matching route revoked. False when there is no table or the epoch
// counter is exhausted (nothing then changes).
bool revoke_stale_streams(std::optional<RouteTable>& table);

// Takes the table away, revoking every live registration.
void discard_route_table(std::optional<RouteTable>& table);

}  // namespace vpntolvek::resources
