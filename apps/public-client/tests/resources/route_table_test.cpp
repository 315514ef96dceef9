/*
 * Covers the path of a resource stream from its route to admission and revocation. Resolving
 * yields the origin address with the table's generation and epoch, and admission has to present
 * both unchanged. An admitted stream is registered in the table, while the caller holds the
 * receiving side that keeps the registration live. A revocation pass moves the epoch on, signals
 * streams whose route is gone and drops them. The table sits in an optional, and the calls have to
 * cope with an empty one.
 */
#include "resources/route_table.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using HostKind = ResourceOriginHostKind;

// Each id has its own prefix, so routes with different n share none of them. Host and kind are not
// matched here, which lets the address cases pair them wrongly on purpose.
AcceptedRoute route(std::uint8_t n, std::string host = "127.0.0.1", HostKind kind = HostKind::ipv4_loopback,
                    std::uint16_t port = 80) {
  AcceptedRoute r;
  r.resource_id = id(0x11, n).canonical();
  r.deployment_id = id(0x12, n).canonical();
  r.resource_revision_id = id(0x13, n).canonical();
  r.origin_host = std::move(host);
  r.resource_generation = 2;
  r.deployment_generation = 3;
  r.resource_revision_number = 4;
  r.origin_port = port;
  r.origin_host_kind = kind;
  return r;
}

const base::Uuid kSession = id(0x5e);

// Origin host and port are not part of a stream route, so a stream cannot notice that its origin
// has moved.
ResourceStreamRoute stream_route(const AcceptedRoute& r, base::Uuid session = kSession) {
  return {r.resource_id, r.deployment_id, r.resource_revision_id, r.deployment_generation, r.resource_revision_number,
          session};
}

std::optional<RouteTable> table_with(std::vector<AcceptedRoute> routes) {
  auto [tx, rx] = async::Channel<TunnelMessage>::create(4);
  std::optional<RouteTable> t;
  t.emplace(SessionBinding{kSession, standard_subject(kAccount), kAgent, kEndpoint, AuthSource::Standard, true},
            std::move(tx));
  // The deployment id is the key; tests use it to overwrite or erase a route.
  for (auto& r : routes) t->routes.emplace(r.deployment_id, r);
  // A frozen table refuses both resolving and admission, so it has to be opened before use.
  t->frozen = false;
  return t;
}

// Takes generation and epoch from the table as it is now. Build the request after the last
// revocation pass, or it is already stale.
AdmissionRequest admission(const RouteTable& t, const AcceptedRoute& r, std::uint64_t stream_id) {
  return {stream_id, stream_route(r), t.generation, t.epoch, 65536, 1024};
}

TEST(OriginAddress, Rule) {
  struct Case {
    std::string host;
    HostKind kind;
    std::uint16_t port;
    bool resolves;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", HostKind::ipv4_loopback, 80, true},     {"127.000.0.1", HostKind::ipv4_loopback, 80, false},
      {"127.0.0.1 ", HostKind::ipv4_loopback, 80, false},   {"0x7f.0.0.1", HostKind::ipv4_loopback, 80, false},
      {"127.0.0.1", HostKind::ipv4_loopback, 0, false},     {"172.31.255.1", HostKind::ipv4_private, 443, true},
      {"172.32.0.1", HostKind::ipv4_private, 443, false},   {"127.0.0.1", HostKind::ipv4_private, 443, false},
      {"10.1.2.3", HostKind::ipv4_loopback, 8080, false},   {"10.1.2.3", HostKind::ipv4_private, 8080, true},
      {"192.168.1.10", HostKind::ipv4_private, 1, true},    {"192.169.1.10", HostKind::ipv4_private, 1, false},
      {"", HostKind::ipv4_loopback, 80, false},             {"127.0.0", HostKind::ipv4_loopback, 80, false},
  };
  for (const auto& c : cases) {
    auto address = resolve_origin_address(route(1, c.host, c.kind, c.port));
    EXPECT_EQ(address.has_value(), c.resolves) << "'" << c.host << "' port " << c.port;
    if (address) {
      EXPECT_EQ(address->ip_text(), c.host);
      EXPECT_EQ(address->port, c.port);
    }
  }
}

TEST(RouteTable, AdmissionChecks) {
  const auto r = route(1);
  auto t = table_with({r});
  auto resolved = resolve_stream_origin(t, kSession, stream_route(r));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->address.ip_text(), "127.0.0.1");

  // Deployment generation differs: refused; origin host differs with the same route fields: admitted.
  auto other_generation = admission(*t, r, 1);
  // The route in the table has deployment generation 3.
  other_generation.route.deployment_generation = 9;
  EXPECT_FALSE(admit_resource_stream(t, other_generation));
  auto other_session = admission(*t, r, 1);
  other_session.route.session_id = id(0x5f);
  EXPECT_FALSE(admit_resource_stream(t, other_session));
  auto moved = r;
  moved.origin_host = "127.0.0.9";
  t->routes[r.deployment_id] = moved;
  auto admitted = admit_resource_stream(t, admission(*t, r, 1));
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->result.accepted);
  EXPECT_EQ(admitted->result.stream_id, 1u);
  EXPECT_EQ(admitted->result.initial_window_bytes, 65536u);
  EXPECT_EQ(admitted->initial_send_credit, 1024u);

  // A stream id still registered with a live receiver is refused; once its tasks are gone it is admitted again.
  EXPECT_FALSE(admit_resource_stream(t, admission(*t, r, 1)));
  // Destroys the receiver held by the admitted stream, which frees stream id 1.
  admitted.reset();
  EXPECT_TRUE(admit_resource_stream(t, admission(*t, r, 1)));

  // Frozen, empty and missing routes refuse.
  t->frozen = true;
  // Stream id 3 has not been used yet, so the refusal can come only from the frozen table.
  EXPECT_FALSE(admit_resource_stream(t, admission(*t, r, 3)));
  EXPECT_FALSE(resolve_stream_origin(t, kSession, stream_route(r)));
  std::optional<RouteTable> none;
  EXPECT_FALSE(admit_resource_stream(none, AdmissionRequest{}));
}

TEST(RouteTable, AResolveBeforeAPassDoesNotAdmitAfterIt) {
  const auto r = route(1);
  auto t = table_with({r});
  auto resolved = resolve_stream_origin(t, kSession, stream_route(r));
  ASSERT_TRUE(resolved);
  ASSERT_TRUE(revoke_stale_streams(t));  // route unchanged, epoch moves on
  EXPECT_FALSE(admit_resource_stream(t, {1, stream_route(r), resolved->generation, resolved->epoch, 1, 1}));
  // The request below takes the current epoch, so the old generation alone has to cause the
  // refusal.
  ++t->generation;
  EXPECT_FALSE(admit_resource_stream(t, {1, stream_route(r), resolved->generation, t->epoch, 1, 1}));
}

TEST(RouteTable, RevocationPassAndDiscard) {
  const auto a = route(1), b = route(2);
  auto t = table_with({a, b});
  auto sa = admit_resource_stream(t, admission(*t, a, 1));
  auto sb = admit_resource_stream(t, admission(*t, b, 3));
  ASSERT_TRUE(sa && sb);
  t->routes.erase(b.deployment_id);
  ASSERT_TRUE(revoke_stale_streams(t));
  // The route of a is unchanged, so its stream survives the pass without a signal.
  EXPECT_FALSE(sa->revocation.has_changed());
  EXPECT_TRUE(sb->revocation.has_changed());
  EXPECT_EQ(t->streams.size(), 1u);

  // An empty route map revokes everything.
  t->routes.clear();
  ASSERT_TRUE(revoke_stale_streams(t));
  EXPECT_TRUE(sa->revocation.has_changed());
  EXPECT_TRUE(t->streams.empty());

  auto t2 = table_with({a});
  auto s = admit_resource_stream(t2, admission(*t2, a, 5));
  // Discarding empties the optional and still signals the stream; a later pass then reports false.
  discard_route_table(t2);
  EXPECT_FALSE(t2);
  EXPECT_TRUE(s->revocation.has_changed());
  EXPECT_FALSE(revoke_stale_streams(t2));
}

TEST(RouteTable, DeadRegistrationsAreSweptAsStreamsAreAdmitted) {
  const auto r = route(1);
  auto t = table_with({r});
  std::vector<AdmittedStream> live;
  for (std::uint64_t id = 1; id <= 200; id += 2) {
    auto s = admit_resource_stream(t, admission(*t, r, id));
    ASSERT_TRUE(s);
    // Keeps ids 1, 5, 9 up to 197, 50 of the 100 admitted. The others lose their receiver at the
    // end of the iteration.
    if (id % 4 == 1) live.push_back(std::move(*s));
  }
  // The returned stream dies within the statement, so these 200 registrations are dead at once.
  // Ids from 1001 cannot collide with the live ones.
  for (std::uint64_t id = 1001; id <= 1400; id += 2) ASSERT_TRUE(admit_resource_stream(t, admission(*t, r, id)));
  // Only live ones and the most recent few remain.
  EXPECT_LE(t->streams.size(), live.size() + 16);
}

}  // namespace
}  // namespace vpntolvek::resources
