/*
 * Runs the real HTTP prober against scripted peers on private addresses inside a network
 * namespace. The outer test starts this same program again under unshare with an environment flag;
 * the inner tests look for the flag, set up the addresses once and skip without it. They check
 * verdicts, the request as the origin sees it, the time limits and the number of connections.
 * Sockets and peers run in real time while the limits follow a manual clock, so the tests wait for
 * a request or a timer before they move the clock.
 */
#include "resources/http_origin_prober.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../../libs/net/tests/net_support.hpp"
#include "manager_harness.hpp"
#include "resources/health_probes.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

// The probes talk to private origins (10.1.2.3, 172.31.255.1, 192.168.1.10)
// and a black hole (10.9.9.0/24 routed to lo: SYNs vanish). These exist
// only in a network namespace the outer test creates; the inner tests skip
// anywhere else, so nothing is ever sent to a real private address.

namespace vpntolvek::resources {
namespace {

using namespace testing;
using net::testing::HttpPeer;
using tunnel_protocol::ResourceOriginHostKind;
using vpntolvek::testing::TestCa;
using S = ResourceOriginScheme;

// The outer test sets this variable for its child process, and its mere presence counts, whatever
// the value.
constexpr const char* kInNamespace = "VT_RESOURCES_IN_NAMESPACE";

bool in_namespace() { return std::getenv(kInNamespace) != nullptr; }

// Once per namespace process: lo up, the private origins on it, the black
// hole. Empty when done; otherwise why not, given to every test: none may
// run against the host's tables.
std::string set_up_namespace() {
  // The static makes the steps run once per process and keeps the outcome for later callers.
  // Running them again would fail, since ip refuses to add an address that is already there.
  static const std::string failure = [] {
    // This is checked before the first ip command, so a flag set by hand outside a private
    // namespace changes nothing on the host.
    const auto own_namespace = platform::testing::require_private_network_namespace();
    if (!own_namespace) return own_namespace.reason;
    // The link comes up first because the kernel refuses a route over a link that is down.
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"addr", "add", "10.1.2.3/32", "dev", "lo"},
        {"addr", "add", "172.31.255.1/32", "dev", "lo"},
        {"addr", "add", "192.168.1.10/32", "dev", "lo"},
        {"route", "add", "10.9.9.0/24", "dev", "lo"},
    };
    for (const auto& args : steps) {
      auto r = platform::testing::run_program("/usr/sbin/ip", args);
      // The first failing step ends the setup, and its error text becomes the failure message of
      // the tests.
      if (r.exit_code != 0) return "ip " + args.front() + " failed: " + r.err;
    }
    return std::string();
  }();
  return failure;
}

AcceptedRoute prober_route(S scheme, std::string host, std::uint16_t port) {
  auto item = desired(1, 2, scheme, std::move(host), port);
  // The kind has to agree with the address: a mismatch is rejected as an invalid origin before any
  // request, and the test would not reach the network.
  item.origin_host_kind = item.origin_host.starts_with("127.") ? ResourceOriginHostKind::ipv4_loopback
                                                               : ResourceOriginHostKind::ipv4_private;
  return AcceptedRoute::from_item(item);
}

// A route answering with a header block of exactly `block` bytes (name +
// value + 4 over the fields, Content-Length included).
std::string header_block_route(std::size_t block, int status = 200) {
  // The fixed part is 14 + 1 + 4 for Content-Length with its value 0, and 5 + 4 for X-Pad, 28
  // bytes in all. A block of 100 gets 72 bytes of padding. The block must be at least 28, since
  // the subtraction is unsigned.
  const std::size_t fixed = std::string("Content-Length").size() + 1 + 4 + std::string("X-Pad").size() + 4;
  return R"({"status": )" + std::to_string(status) + R"(, "reason": "R", "headers": [["Content-Length", "0"], ["X-Pad", ")" +
         std::string(block - fixed, 'p') + R"("]]})";
}

// Gives the members of a JSON object without the outer braces. The route goes in as it is, so it
// must already be valid JSON.
std::string peer_script(const std::string& ip, std::uint16_t port, const std::string& route) {
  return R"("bind": ")" + ip + R"(", "port": )" + std::to_string(port) + R"(, "default": )" + route;
}

class HttpOriginProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the setup, so a plain run of the test program does not touch the
    // network configuration. Either a skip or a failed assertion here keeps the test body from
    // running.
    if (!in_namespace()) GTEST_SKIP() << "runs inside the namespace of HttpOriginProberNamespace.All";
    const auto failure = set_up_namespace();
    ASSERT_TRUE(failure.empty()) << failure;
  }

  ProbeResult probe(const AcceptedRoute& item, const async::Clock& clock = async::real_clock()) {
    HttpOriginProber prober;
    auto r = runtime.block_on(probe_origin(prober, clock, item));
    // An ASSERT would not compile here, because it returns without a value and this function has a
    // result.
    EXPECT_TRUE(r.is_value());
    return std::move(r).value();
  }

  // The order of these members matters: the authority is opened in the directory and the trust
  // refers to the authority. Destruction runs the other way, so the runtime ends first.
  platform::testing::TempDir dir{"vt-origin-probe"};
  TestCa ca = TestCa::open(dir.path()).value();
  net::testing::TrustTestCa trust{ca};
  async::Runtime runtime;
};

TEST_F(HttpOriginProberTest, VerdictsOfRealOrigins) {
  const auto ip_cert = ca.issue("ip", {{}, {"192.168.1.10"}}).value();
  // This certificate names a host and no address, while the probe knows its origin by address, so
  // the check of the name has to fail.
  const auto dns_cert = ca.issue("dns", {{"origin.example"}, {}}).value();
  // The address is the right one here, so the expected refusal cannot come from the name and must
  // come from the trust check.
  const auto untrusted = ca.issue("untrusted", {{}, {"192.168.1.10"}, false, true}).value();
  struct Case {
    const char* what;
    AcceptedRoute item;
    std::string script;  // empty: nothing listens
    // Null makes the peer speak plain HTTP. One case pairs that with an https route to see the
    // handshake fail.
    const vpntolvek::testing::IssuedCertificate* tls;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"status 500", prober_route(S::http, "10.1.2.3", 8080), peer_script("10.1.2.3", 8080, header_block_route(100, 500)),
       nullptr, "accepted"},
      {"block of 65,536", prober_route(S::http, "172.31.255.1", 8081),
       peer_script("172.31.255.1", 8081, header_block_route(65'536)), nullptr, "accepted"},
      {"block of 65,537", prober_route(S::http, "172.31.255.1", 8082),
       peer_script("172.31.255.1", 8082, header_block_route(65'537)), nullptr, "deferred http_unavailable"},
      {"block of 1 MiB", prober_route(S::https, "192.168.1.10", 8443),
       peer_script("192.168.1.10", 8443, header_block_route(1 << 20)), &ip_cert, "deferred http_unavailable"},
      {"IP-SAN certificate", prober_route(S::https, "192.168.1.10", 8444),
       peer_script("192.168.1.10", 8444, header_block_route(100)), &ip_cert, "accepted"},
      {"DNS-only certificate", prober_route(S::https, "192.168.1.10", 8445),
       peer_script("192.168.1.10", 8445, header_block_route(100)), &dns_cert, "deferred tls_unavailable"},
      {"untrusted certificate", prober_route(S::https, "192.168.1.10", 8446),
       peer_script("192.168.1.10", 8446, header_block_route(100)), &untrusted, "deferred tls_unavailable"},
      {"closed http port", prober_route(S::http, "10.1.2.3", 9), "", nullptr, "deferred origin_unreachable"},
      {"closed https port", prober_route(S::https, "10.1.2.3", 9), "", nullptr, "deferred tls_unavailable"},
      {"https to plain http", prober_route(S::https, "172.31.255.1", 8083),
       peer_script("172.31.255.1", 8083, header_block_route(100)), nullptr, "deferred tls_unavailable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer lives until the end of the iteration, so it still listens during the probe and is
    // gone before the next case.
    std::optional<HttpPeer> peer;
    if (!c.script.empty()) {
      // The peers share one directory, so each gets a name of its own.
      peer.emplace(dir.path(), c.script, "peer" + std::to_string(n++), c.tls);
      ASSERT_NE(peer->port(), 0);
    }
    EXPECT_EQ(describe(probe(c.item).disposition), c.verdict);
  }
}

TEST_F(HttpOriginProberTest, TheOriginSeesOneGetOfTheRootWithItsAddressAsHost) {
  HttpPeer peer(dir.path(), peer_script("10.1.2.3", 8080, header_block_route(100, 500)));
  EXPECT_EQ(describe(probe(prober_route(S::http, "10.1.2.3", 8080)).disposition), "accepted");
  // The peer writes its log independently of the probe, so the verdict can be there before the
  // line is.
  ASSERT_TRUE(peer.wait_for("\"request\""));
  const auto log = peer.log();
  ASSERT_EQ(log.size(), 1u);
  // The closing brackets are part of the match: Host is the whole header list, with the port in
  // it, and nothing else is sent.
  EXPECT_NE(log[0].find(R"("method": "GET", "target": "/", "headers": [["Host", "10.1.2.3:8080"]])"), std::string::npos)
      << log[0];
}

// The server name extension carries host names and not literal addresses, and these origins are
// addresses, so the peer must see none.
TEST_F(HttpOriginProberTest, HttpsSendsNoServerName) {
  const auto cert = ca.issue("ip", {{}, {"192.168.1.10"}}).value();
  HttpPeer peer(dir.path(), peer_script("192.168.1.10", 8443, header_block_route(100)), "peer", &cert);
  EXPECT_EQ(describe(probe(prober_route(S::https, "192.168.1.10", 8443)).disposition), "accepted");
  ASSERT_TRUE(peer.wait_for("\"request\""));
  EXPECT_NE(peer.log()[0].find(R"("sni": null)"), std::string::npos) << peer.log()[0];
}

// Waits (real time, bounded) until the clock's earliest timer is `from_now` away.
bool next_deadline_is(const async::ManualClock& clock, async::Duration from_now) {
  // The target is fixed once, which works because the manual clock does not move while this loop
  // sleeps in real time.
  const auto wanted = clock.steady_now() + from_now;
  for (int i = 0; i < 5000; ++i) {
    if (clock.next_deadline() == wanted) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The probe still waits a millisecond before `limit` and ends with the
// origin unreachable at it.
template <class Probing>
void expect_unreachable_at(async::ManualClock& clock, Probing& probing, async::Duration limit) {
  // The timer has to be armed before the clock moves. A timer set afterwards would count from the
  // later time and expire too late.
  ASSERT_TRUE(next_deadline_is(clock, limit));
  clock.advance(limit - 1ms);
  // A short real pause lets the runtime's threads finish a probe that ended too early, so the next
  // check would catch it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(probing.is_finished());
  clock.advance(1ms);
  auto r = probing.join_blocking();
  ASSERT_TRUE(r.is_value());
  EXPECT_EQ(describe(r.value().disposition), "deferred origin_unreachable");
}

TEST_F(HttpOriginProberTest, ABlackHoleIsUnreachableAtTheConnectLimit) {
  async::ManualClock clock;
  HttpOriginProber prober;
  auto item = prober_route(S::http, "10.9.9.9", 80);
  auto probing = runtime.spawn(probe_origin(prober, clock, item));
  // No connection comes about, so the 3 s connect limit ends the probe, before the 5 s allowed for
  // a whole request.
  expect_unreachable_at(clock, probing, 3s);
}

TEST_F(HttpOriginProberTest, ASilentOriginIsUnreachableAtTheRequestLimit) {
  HttpPeer peer(dir.path(), peer_script("10.1.2.3", 8090, R"({"silent": true})"));
  async::ManualClock clock;
  HttpOriginProber prober;
  auto item = prober_route(S::http, "10.1.2.3", 8090);
  auto probing = runtime.spawn(probe_origin(prober, clock, item));
  ASSERT_TRUE(peer.wait_for("\"request\""));  // connected and sent: only the head is awaited
  expect_unreachable_at(clock, probing, 5s);
}

// Counts log lines that hold a request and leaves out whatever else the peer logs.
std::size_t requests_seen(const HttpPeer& peer) {
  std::size_t n = 0;
  for (const auto& line : peer.log()) n += line.find("\"request\"") != std::string::npos ? 1 : 0;
  return n;
}

bool requests_become(const HttpPeer& peer, std::size_t count) {
  for (int i = 0; i < 5000 && requests_seen(peer) < count; ++i) std::this_thread::sleep_for(1ms);
  // The loop ends at the count or above it, and the equality then turns one request too many into
  // a failure.
  return requests_seen(peer) == count;
}

// Ten silent origins in one batch of the probe task: the origin sees eight
// requests, and the last two only once the first eight have timed out.
TEST_F(HttpOriginProberTest, ABatchHoldsAtMostEightConnections) {
  HttpPeer peer(dir.path(), peer_script("10.1.2.3", 8091, R"({"silent": true})"));
  async::ManualClock clock;
  // The test takes the manager's place: it builds the state by hand and reads the report of the
  // probe task from this queue.
  auto [tx, rx] = async::Channel<ResourceManagerCommand>::create(kManagerQueueCapacity);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  ManagerState state(tx, stop_rx);
  state.runtime = &runtime;
  state.clock = &clock;
  // The permits of this semaphore are the limit under test, and the peer's log shows the effect as
  // eight requests.
  state.health = std::make_shared<async::Semaphore>(kHealthPermits);
  state.prober = make_http_origin_prober();
  std::vector<AcceptedRoute> items;
  // All ten items name the same origin, so the log of one peer counts every connection of the
  // batch.
  for (int i = 0; i < 10; ++i) items.push_back(prober_route(S::http, "10.1.2.3", 8091));
  spawn_health_probe(state, ProbeBatchContext{}, items);

  ASSERT_TRUE(requests_become(peer, 8));
  // Reaching eight is not enough. The pause gives a ninth request time to show up before the count
  // is read again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests_seen(peer), 8u);
  ASSERT_TRUE(next_deadline_is(clock, 5s));
  clock.advance(5s);
  // The first eight end together at 5 s and free their places. The last two start then, so their
  // deadline is again 5 s away, at 10 s in all.
  ASSERT_TRUE(requests_become(peer, 10));
  ASSERT_TRUE(next_deadline_is(clock, 5s));
  clock.advance(5s);
  // The ten verdicts arrive as one message after the last probe, and not one by one.
  auto report = runtime.block_on(rx.recv());
  ASSERT_TRUE(report.is_value() && report.value().has_value());
  auto* results = std::get_if<command::ProbeResults>(&*report.value());
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->results.size(), 10u);
  for (const auto& r : results->results) EXPECT_EQ(describe(r.disposition), "deferred origin_unreachable");
}

// The outer test: every test above, inside a network namespace of its own.
TEST(HttpOriginProberNamespace, All) {
  // The child has the flag set, so even without the filter it would not start another child.
  if (in_namespace()) GTEST_SKIP() << "already inside";
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  // The flag is set before the child starts, because the child takes over the environment as it is
  // at that moment.
  net::testing::EnvOverride flag(kInNamespace, "1");
  // unshare needs the right to create a network namespace. Where that is missing it exits with an
  // error, and this test fails instead of skipping. The filter keeps the child to the inner tests.
  auto outcome = platform::testing::run_program(
      "/usr/bin/unshare", {"-n", self->string(), "--gtest_filter=HttpOriginProberTest.*"}, std::nullopt, {}, 120s);
  // The inner results exist only in the child's output, so each check prints it when it fails.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ]"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("[  FAILED  ]"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace vpntolvek::resources
