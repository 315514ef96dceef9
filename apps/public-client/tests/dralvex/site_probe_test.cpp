/*
 * Checks the probe that asks a local Dralvex app for its activation and separately asks whether
 * its site answers. The fixture makes a temporary installation folder, and the tests run a
 * scripted peer over loopback HTTP, then compare the returned health with the requests in the
 * peer's log. One observation carries two independent halves, an activation result and a health
 * value, so a failed half still arrives inside a successful call. Tests of time limits swap in a
 * manual clock and must see requests and sleepers before moving it.
 */
#include "dralvex/site_probe.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "dralvex_peer.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::dralvex {
namespace {

using namespace std::chrono_literals;
using Kind = LocalActivationErrorKind;
using H = ResourceHealth;

class SiteProbeTest : public ::testing::Test {
 protected:
  // Declared before `install`, whose initializer reads its path; members are built in declaration
  // order.
  platform::testing::TempDir dir{"vt-dralvex-probe"};
  std::filesystem::path install = dir.path() / "Dralvex";
  async::Runtime runtime;

  void SetUp() override { std::filesystem::create_directory(install); }

  std::shared_ptr<DralvexSiteProbe> probe_for(const test::DralvexApp& app, const async::Clock& clock = async::real_clock(),
                                              std::chrono::milliseconds limit = 5s) {
    // Unwraps at once, so this helper suits valid arguments; the refusal test calls `create`
    // itself.
    return DralvexSiteProbe::create(install, app.url("/api/consulta_sis.asp"), limit, clock).value();
  }
  H health(const DralvexSiteProbe& probe) { return runtime.block_on(probe.probe()).value(); }

  // A port nobody listens on now.
  std::uint16_t free_port() {
    // The listener is a local, so the port is held just until this function returns. The number is
    // therefore a hint that another process can take.
    auto listener = runtime.block_on(net::TcpListener::bind("127.0.0.1")).value();
    return listener.value().port();
  }

  // A script that names its own address, served on a port found free. Another
  // process's connection may take that port before the app binds it, which
  // then exits at once: it is started again on another.
  std::unique_ptr<test::DralvexApp> app_on_a_free_port(const std::string& script) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // A port of 0 marks an app that did not start; it is destroyed and the next attempt picks a
      // fresh port. After five failures the caller gets null and must check before dereferencing.
      auto app = std::make_unique<test::DralvexApp>(dir.path(), script, free_port());
      if (app->port() != 0) return app;
    }
    return nullptr;
  }
};

TEST_F(SiteProbeTest, FollowsOnlyTheOneRedirectToTheSiteFolder) {
  struct Case {
    std::string script;
    H expected;
  };
  // Reachable needs a redirect from /sis to its own folder, as in the first and last rows. A
  // redirect with a query, another target, another port or control bytes is an unexpected
  // response, not an unreachable site.
  const std::vector<Case> cases = {
      {"site_login", H::reachable},
      {"site_login_query", H::unexpected_response},
      {"site_direct_302", H::unexpected_response},
      {"site_elsewhere", H::unexpected_response},
      {"site_other_port", H::unexpected_response},
      {"site_control_bytes", H::unexpected_response},
      {"site_308_absolute", H::reachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto started = app_on_a_free_port(c.script);
    ASSERT_TRUE(started);
    const test::DralvexApp& app = *started;
    auto probe = probe_for(app);
    EXPECT_EQ(probe->site_url().href(), app.url("/sis"));
    EXPECT_EQ(health(*probe), c.expected);
    // The closing quote makes this match the exact target /sis, requested once in every row.
    EXPECT_EQ(app.hits("\"target\": \"/sis\""), 1u);
    // Left without a closing quote, this counts any target below /sis/, so it also catches a
    // second hop to a deeper path.
    EXPECT_LE(app.hits("\"target\": \"/sis/"), 1u);
  }
}

TEST_F(SiteProbeTest, AnObservationRunsTheQueryAndTheProbe) {
  test::DralvexApp app(dir.path(), "site_login");
  auto probe = DralvexSiteProbe::create(install, app.url("/api/consulta_sis.asp?keep=1"), 5s, async::real_clock()).value();
  // The site address drops the activation query's own query.
  EXPECT_EQ(probe->site_url().href(), app.url("/sis"));
  auto observed = runtime.block_on(probe->poll_activation_and_probe()).value();
  ASSERT_TRUE(observed.activation.has_value());
  EXPECT_EQ(observed.activation->contract_id, 9u);
  EXPECT_EQ(observed.health, H::reachable);
  // The activation request keeps its query string although the site address built from the same
  // URL lost it.
  EXPECT_EQ(app.hits("\"target\": \"/api/consulta_sis.asp?keep=1\""), 1u);
}

TEST_F(SiteProbeTest, NothingListeningIsUnreachableTwice) {
  auto probe = DralvexSiteProbe::create(install, "http://127.0.0.1:" + std::to_string(free_port()) + "/a", 5s,
                                        async::real_clock())
                   .value();
  // The outer result still holds a value when both requests fail; each half reports the refused
  // connection in its own terms.
  auto observed = runtime.block_on(probe->poll_activation_and_probe()).value();
  EXPECT_EQ(observed.activation.error().kind(), Kind::EndpointUnreachable);
  EXPECT_EQ(observed.health, H::unreachable);
}

TEST_F(SiteProbeTest, AMissingOrLinkedInstallationMakesNoRequest) {
  test::DralvexApp app(dir.path(), "site_login");
  const auto real = dir.path() / "real";
  std::filesystem::create_directory(real);
  // SetUp already made a real folder here, and creating a symlink fails on an existing name.
  std::filesystem::remove(install);
  std::filesystem::create_directory_symlink(real, install);
  // The temporary stream closes at the end of this statement, so the file exists before the loop
  // starts.
  std::ofstream(dir.path() / "plain") << "x";
  // Three ways not to be a real folder: a link to one, a plain file and a missing path. Creation
  // accepts them all; the refusal comes when the observation runs, and health stays unknown
  // because nothing was asked.
  for (const auto& path : {install, dir.path() / "plain", dir.path() / "absent"}) {
    auto probe = DralvexSiteProbe::create(path, app.url("/api/consulta_sis.asp"), 5s, async::real_clock()).value();
    auto observed = runtime.block_on(probe->poll_activation_and_probe()).value();
    EXPECT_EQ(observed.activation.error().kind(), Kind::InstallationMissing) << path;
    EXPECT_EQ(observed.health, H::unknown);
  }
  EXPECT_TRUE(app.log().empty());
}

TEST_F(SiteProbeTest, ConstructionRefusesAZeroLimitAndNamedHosts) {
  // Each row has one fault: a zero limit, a host name in place of the literal address, or https.
  // All three give the same error kind, at creation and before any request.
  for (const auto& [url, limit] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
           {"http://127.0.0.1:2080/api/consulta_sis.asp", 0ms},
           {"http://localhost:2080/api/consulta_sis.asp", 5s},
           {"https://127.0.0.1:2080/api/consulta_sis.asp", 5s}}) {
    auto probe = DralvexSiteProbe::create(install, url, limit, async::real_clock());
    ASSERT_FALSE(probe.has_value()) << url;
    EXPECT_EQ(probe.error().kind(), Kind::InvalidEndpoint);
  }
}

// Both requests of a silent app end at the one limit.
TEST_F(SiteProbeTest, ASilentAppEndsAtTheLimit) {
  test::DralvexApp app(dir.path(), "site_silent");
  async::ManualClock clock;
  auto probe = probe_for(app, clock);
  auto h = runtime.spawn(probe->poll_activation_and_probe());
  ASSERT_TRUE(app.wait_for("\"target\": \"/sis\""));
  ASSERT_TRUE(app.wait_for("\"target\": \"/api/consulta_sis.asp\""));
  // Time may move only once the timers are registered. A sleeper added after the advance would
  // count from the later time, and the join below could wait forever.
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  // 4999 ms is one short of the 5 s limit, so the task must still be pending; the next millisecond
  // ends both requests together.
  clock.advance(4999ms);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1ms);
  auto observed = h.join_blocking().value();
  EXPECT_EQ(observed.activation.error().kind(), Kind::EndpointUnreachable);
  EXPECT_EQ(observed.health, H::unreachable);
}

// Each hop has the whole limit: a probe of two slow hops passes the single
// limit and still gives its answer within twice the limit.
TEST_F(SiteProbeTest, TwoSlowHopsFitInTwiceTheLimit) {
  test::DralvexApp app(dir.path(), "site_slow_two_hops");
  async::ManualClock clock;
  auto probe = probe_for(app, clock);
  auto h = runtime.spawn(probe->poll_activation_and_probe());
  ASSERT_TRUE(app.wait_for("\"target\": \"/sis\""));
  clock.advance(4900ms);
  // The second hop must have reached the app before time moves again. Its own limit then starts
  // near 4900 ms, and the total of 9800 ms passes 5 s but stays under 10 s.
  ASSERT_TRUE(app.wait_for("\"target\": \"/sis/\""));
  clock.advance(4900ms);
  auto observed = h.join_blocking().value();
  ASSERT_TRUE(observed.activation.has_value());
  EXPECT_EQ(observed.health, H::reachable);
}

}  // namespace
}  // namespace vpntolvek::dralvex
