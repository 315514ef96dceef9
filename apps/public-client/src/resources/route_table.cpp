/*
 * Decides which resource streams may open on the bound session, and signals them when their route
 * goes away. A caller first resolves a stream's origin, which hands back the table's generation
 * and epoch, and then asks for admission with that same pair. A revocation pass in between bumps
 * the epoch, so the admission fails and the caller must resolve again. Admission leaves a
 * registration holding the sending half of a watch and gives the caller the receiving half.
 * Dropping that receiver is how a stream signs off; later admissions sweep such dead registrations
 * a few at a time.
 */
#include "resources/route_table.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "vpntolvek/tunnel_protocol/validation.hpp"

namespace vpntolvek::resources {
namespace {

// Registrations looked at per admission besides the stream's own id, so
// that dead ones go away without a full pass over a large map.
constexpr int kSweepPerAdmission = 8;

// Raises the watched counter, for instance from 0 to 1 on the first revocation, so that a receiver
// sees a change. Without a receiver there is nobody to tell.
void revoke(StreamRegistration& registration) {
  if (!registration.dead()) registration.revocation.send(registration.revocation.borrow() + 1);
}

// Goes round the map from the saved cursor. The cursor is an id and not an iterator, so it stays
// usable when that entry has been erased. With live ids 3, 7 and 12 and cursor 7, the eight steps
// visit 7, 12, 3, 7, 12, 3, 7, 12 and leave the cursor at 0, the start of the map.
void sweep_some(RouteTable& table) {
  auto it = table.streams.lower_bound(table.sweep_cursor);
  for (int i = 0; i < kSweepPerAdmission && !table.streams.empty(); ++i) {
    if (it == table.streams.end()) it = table.streams.begin();
    if (it->second.dead()) {
      it = table.streams.erase(it);
    } else {
      ++it;
    }
  }
  table.sweep_cursor = it == table.streams.end() ? 0 : it->first;
}

}  // namespace

bool SessionBinding::belongs_to(const ResourceManagementIdentity& identity) const {
  return subject && *subject == identity.subject && endpoint_id == identity.endpoint_id &&
         agent_id == identity.agent_id && auth_source == identity.auth_source;
}

// A returned identity satisfies belongs_to; nothing comes back where belongs_to would refuse every
// identity.
std::optional<ResourceManagementIdentity> SessionBinding::identity() const {
  if (!subject) return std::nullopt;
  return ResourceManagementIdentity{*subject, endpoint_id, agent_id, auth_source};
}

AcceptedRoute AcceptedRoute::from_item(const ResourceDesiredStateItem& item) {
  // Filled by position in the member order of AcceptedRoute. Strings and 64-bit numbers stand side
  // by side, so swapping two of a type would still compile.
  return AcceptedRoute{item.resource_id,         item.deployment_id,         item.resource_revision_id,
                       item.origin_host,         item.resource_generation,   item.deployment_generation,
                       item.resource_revision_number, item.origin_port,      item.origin_host_kind,
                       item.origin_scheme};
}

ResourceDesiredStateItem AcceptedRoute::to_item() const {
  // A route stores neither intent nor access mode, so both are fixed here as active and open; an
  // item that had other values does not survive the round trip.
  return ResourceDesiredStateItem{resource_id,
                                  resource_generation,
                                  deployment_id,
                                  deployment_generation,
                                  resource_revision_id,
                                  resource_revision_number,
                                  tunnel_protocol::ResourceIntent::active,
                                  origin_scheme,
                                  origin_host_kind,
                                  origin_host,
                                  origin_port,
                                  tunnel_protocol::ResourceAccessMode::open};
}

// The origin and the resource generation take no part, because a stream's route does not carry
// them. A changed origin port alone therefore leaves the route matching.
bool route_matches(const AcceptedRoute& a, const ResourceStreamRoute& r) {
  return a.resource_id == r.resource_id && a.deployment_id == r.deployment_id &&
         a.resource_revision_id == r.resource_revision_id && a.deployment_generation == r.deployment_generation &&
         a.resource_revision_number == r.resource_revision_number;
}

// Differs from operator== in leaving out session_id, which admission clears in the registered
// copy.
bool route_matches(const ResourceStreamRoute& a, const ResourceStreamRoute& r) {
  return a.resource_id == r.resource_id && a.deployment_id == r.deployment_id &&
         a.resource_revision_id == r.resource_revision_id && a.deployment_generation == r.deployment_generation &&
         a.resource_revision_number == r.resource_revision_number;
}

std::string OriginAddress::ip_text() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::optional<OriginAddress> resolve_origin_address(const AcceptedRoute& route) {
  // Only the canonical dotted quad in the kind's range: "127.000.0.1",
  // "127.0.0.1 " and "0x7f.0.0.1" have no address.
  if (!tunnel_protocol::is_allowed_origin_host(route.origin_host, route.origin_host_kind)) return std::nullopt;
  if (route.origin_port == 0) return std::nullopt;
  OriginAddress address;
  unsigned value = 0;
  std::size_t part = 0;
  for (const char c : route.origin_host) {
    if (c == '.') {
      address.octets[part++] = static_cast<std::uint8_t>(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
  }
  address.octets[part] = static_cast<std::uint8_t>(value);
  // Printing the octets back catches what the parse would hide: 256 is cut to 0 by the cast, and a
  // leading zero is lost, so both texts differ from the input.
  if (address.ip_text() != route.origin_host) return std::nullopt;
  address.port = route.origin_port;
  address.scheme = route.origin_scheme;
  return address;
}

std::optional<AdmittedStream> admit_resource_stream(std::optional<RouteTable>& table,
                                                    const AdmissionRequest& request) {
  if (!table) return std::nullopt;
  if (request.route.session_id != table->session_id()) return std::nullopt;
  // Refuses even a route that still matches if the table moved on, say resolved at epoch 4 and now
  // at 5.
  if (request.generation != table->generation || request.epoch != table->epoch) return std::nullopt;
  if (table->frozen || table->routes.empty()) return std::nullopt;
  const auto route = table->routes.find(request.route.deployment_id);
  if (route == table->routes.end() || !route_matches(route->second, request.route)) return std::nullopt;

  if (auto same = table->streams.find(request.stream_id); same != table->streams.end()) {
    if (!same->second.dead()) return std::nullopt;
    // Must go before the emplace below, which would keep an old entry under the same id and drop
    // the new one.
    table->streams.erase(same);
  }
  // Reached only by requests that passed every check, so refused ones cost no sweep.
  sweep_some(*table);

  auto [tx, rx] = async::Watch<std::uint64_t>::create(0);
  StreamRegistration registration{request.route, std::move(tx)};
  registration.route.session_id = base::Uuid{};  // the route part only
  table->streams.emplace(request.stream_id, std::move(registration));

  AdmittedStream admitted{{}, std::move(rx), request.initial_send_credit};
  admitted.result.protocol_version = 1;
  admitted.result.stream_id = request.stream_id;
  admitted.result.accepted = true;
  admitted.result.initial_window_bytes = request.initial_window;
  return admitted;
}

// Reserves nothing in the table. The result holds copies, and its generation and epoch belong in
// the admission request that follows.
std::optional<ResolvedOrigin> resolve_stream_origin(const std::optional<RouteTable>& table,
                                                    const base::Uuid& session_id, const ResourceStreamRoute& route) {
  if (!table || table->session_id() != session_id || table->frozen) return std::nullopt;
  const auto accepted = table->routes.find(route.deployment_id);
  if (accepted == table->routes.end() || !route_matches(accepted->second, route)) return std::nullopt;
  auto address = resolve_origin_address(accepted->second);
  if (!address) return std::nullopt;
  return ResolvedOrigin{accepted->second, session_id, *address, table->generation, table->epoch};
}

bool revoke_stale_streams(std::optional<RouteTable>& table) {
  // Stopping at the maximum keeps the epoch from wrapping to values already handed out, which
  // would let an outdated resolve pass admission.
  if (!table || table->epoch == UINT64_MAX) return false;
  ++table->epoch;
  for (auto it = table->streams.begin(); it != table->streams.end();) {
    bool keep = false;
    if (!table->routes.empty()) {
      const auto route = table->routes.find(it->second.route.deployment_id);
      keep = route != table->routes.end() && route_matches(route->second, it->second.route);
    }
    if (keep) {
      ++it;
    } else {
      // Signal first: erasing the entry destroys the sender.
      revoke(it->second);
      it = table->streams.erase(it);
    }
  }
  return true;
}

void discard_route_table(std::optional<RouteTable>& table) {
  if (!table) return;
  // A moved-from optional still holds a value, hence the reset; the caller's table is already gone
  // when the first stream is signalled.
  auto gone = std::move(*table);
  table.reset();
  for (auto& [id, registration] : gone.streams) revoke(registration);
}

}  // namespace vpntolvek::resources
