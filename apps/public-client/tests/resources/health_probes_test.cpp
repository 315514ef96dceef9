/*
 * Checks how an origin probe becomes a verdict and how probes are timed and limited. The first
 * tests call the probe directly with a fake prober and a manual clock, and compare the described
 * disposition with a text. The batch test goes through the whole manager instead, from the served
 * pages to the acknowledgements. The manual clock makes the 5 s limit and the 160 s batch exact
 * without real waiting, but each step must wait until the expected timers are asleep.
 */
#include "resources/health_probes.hpp"

#include <gtest/gtest.h>

#include "manager_harness.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
using tunnel_protocol::ResourceAckDeferCode;
using tunnel_protocol::ResourceAckRejectCode;
using B = FakeProber::Behaviour;

// The kind is not derived from the host, so a case can pair a loopback address with the private
// kind and see it refused.
AcceptedRoute origin(ResourceOriginScheme scheme, std::string host, std::uint16_t port,
                     ResourceOriginHostKind kind = ResourceOriginHostKind::ipv4_loopback) {
  auto item = desired(1, 2, scheme, std::move(host), port);
  item.origin_host_kind = kind;
  return AcceptedRoute::from_item(item);
}

TEST(HealthProbes, Verdicts) {
  struct Case {
    const char* what;
    AcceptedRoute item;
    std::optional<B> behaviour;  // none: no request may be made
    std::string verdict;
  };
  using S = ResourceOriginScheme;
  // The header limit is tried on both sides: a block of 65,536 bytes is accepted and one byte more
  // is deferred. A failed request reads differently by scheme, as unreachable for http and as a
  // TLS problem for https.
  const std::vector<Case> cases = {
      {"status 500 answers", origin(S::http, "127.0.0.1", 8080), B{B::Respond, 120}, "accepted"},
      {"header block 65,536", origin(S::http, "127.0.0.1", 8080), B{B::Respond, 65'536}, "accepted"},
      {"header block 65,537", origin(S::http, "127.0.0.1", 8080), B{B::Respond, 65'537}, "deferred http_unavailable"},
      {"header block 1 MiB", origin(S::https, "127.0.0.1", 8443), B{B::Respond, 1 << 20}, "deferred http_unavailable"},
      {"http request fails", origin(S::http, "127.0.0.1", 8080), B{B::Fail}, "deferred origin_unreachable"},
      {"https request fails", origin(S::https, "127.0.0.1", 8443), B{B::Fail}, "deferred tls_unavailable"},
      {"no client", origin(S::https, "127.0.0.1", 8443), B{B::NoClient}, "deferred local_state_unavailable"},
      {"tcp on a closed port", origin(S::tcp, "127.0.0.1", 1), std::nullopt, "accepted"},
      {"loopback as private", origin(S::http, "127.0.0.1", 80, ResourceOriginHostKind::ipv4_private), std::nullopt,
       "rejected invalid_origin"},
      {"port 0", origin(S::http, "127.0.0.1", 0), std::nullopt, "rejected invalid_origin"},
      {"leading zero", origin(S::tcp, "127.000.0.1", 80), std::nullopt, "rejected invalid_origin"},
      {"private origin", origin(S::http, "10.1.2.3", 8080, ResourceOriginHostKind::ipv4_private), B{B::Respond, 10},
       "accepted"},
  };
  async::ManualClock clock;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProber prober;
    // The same host:port text selects the fake's behaviour and appears in its request log, so the
    // later comparison also proves which origin was asked.
    const std::string key = c.item.origin_host + ":" + std::to_string(c.item.origin_port);
    if (c.behaviour) prober.set(key, *c.behaviour);
    auto result = runtime.block_on(probe_origin(prober, clock, c.item));
    ASSERT_TRUE(result.is_value());
    EXPECT_EQ(describe(result.value().disposition), c.verdict);
    // Without a behaviour the verdict must come without a request. This holds for the invalid
    // origins, and for tcp, which is accepted even on a closed port.
    EXPECT_EQ(prober.requests().size(), c.behaviour ? 1u : 0u);
    if (c.behaviour) {
      EXPECT_EQ(prober.requests()[0], key);
    }
  }
}

TEST(HealthProbes, ASilentOriginIsDeferredAtFiveSeconds) {
  async::ManualClock clock;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  FakeProber prober;
  prober.set("10.1.2.3:8080", {B::Silent});
  auto item = origin(ResourceOriginScheme::http, "10.1.2.3", 8080, ResourceOriginHostKind::ipv4_private);
  // The probe is spawned and not blocked on, because this thread has to move the clock while the
  // probe waits.
  auto probe = runtime.spawn(probe_origin(prober, clock, item));
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the request deadline and the silent origin
  clock.advance(4999ms);
  EXPECT_FALSE(probe.is_finished());
  clock.advance(1ms);
  auto result = probe.join_blocking();
  ASSERT_TRUE(result.is_value());
  EXPECT_EQ(describe(result.value().disposition), "deferred origin_unreachable");
  // The request that timed out must be given up as well and not left running behind the verdict.
  EXPECT_EQ(prober.in_flight(), 0);
}

TEST(HealthProbes, ReprobeDelays) {
  const auto key = base::byte_span("abc");
  // The hash is the base-31 sum over the bytes: 97 * 961 + 98 * 31 + 99 = 96354. The delays below
  // contain 104 ms of jitter, which is also the remainder of 96354 divided by 250.
  EXPECT_EQ(jitter_hash(key), 96354u);
  // Attempts 0 and 1 give the same delay. The base then doubles, so attempt 5 has 16 s plus 104
  // ms; attempt 6 would have 32 s and is cut to 30 s without jitter.
  EXPECT_EQ(retry_delay(0, key), 1104ms);
  EXPECT_EQ(retry_delay(1, key), 1104ms);
  EXPECT_EQ(retry_delay(5, key), 16104ms);
  EXPECT_EQ(retry_delay(6, key), 30s);
  EXPECT_EQ(retry_delay(200, key), 30s);
}

class ProbeBatchTest : public ::testing::Test {
 protected:
  ManagerRig rig;
};

// A pass of 256 silent origins: 8 at a time, 5 s each, 160 s in all.
TEST_F(ProbeBatchTest, APassOfSilentOriginsRunsEightAtATime) {
  rig.start();
  std::vector<ResourceDesiredStateItem> items;
  for (std::uint16_t i = 1; i <= 256; ++i) {
    // Each item has a port of its own, 1001 to 1256, so the fake sees 256 separate origins.
    items.push_back(desired(i, 2, ResourceOriginScheme::http, "127.0.0.2", static_cast<std::uint16_t>(1000 + i)));
    rig.prober->set("127.0.0.2:" + std::to_string(1000 + i), {B::Silent});
  }
  auto s = rig.session();
  s->pages = pages_of(items);
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  // Eight request deadlines, then per round eight probe deadlines and eight silent origins.
  for (int round = 0; round < 32; ++round) {
    // Six rounds of 5 s reach 30 s, where the deadlines of the eight page requests expire. Until
    // then they sleep beside the 16 timers of the round, so 24 are expected, and 16 after that.
    const std::size_t deadlines = round < 6 ? 8 : 0;  // the request deadlines end at 30 s
    ASSERT_TRUE(rig.clock.wait_for_sleepers(deadlines + 16)) << "round " << round << ": " << rig.clock.sleepers();
    EXPECT_EQ(rig.prober->in_flight(), 8);
    rig.clock.advance(5s);
  }
  ASSERT_TRUE(s->wait_for_count(is_ack, 256));
  EXPECT_EQ(rig.prober->peak_in_flight(), 8);
  // 256 / 8 = 32 rounds of 5 s end at 160,000 ms. A later time would mean that freed places were
  // not filled at once.
  EXPECT_EQ(s->log().back().at_ms, 160'000);
  EXPECT_EQ(s->count([](const Sent& x) {
    return x.ack() && describe(x.ack()->disposition) == "deferred origin_unreachable";
  }), 256u);
}

}  // namespace
}  // namespace vpntolvek::resources
