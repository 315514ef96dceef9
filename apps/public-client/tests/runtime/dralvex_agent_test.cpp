// The assembled agent beside a local Dralvex installation: the Dralvex part of
// the operational snapshot the desktop reads, and the new endpoint identity
// after the service finds the old one on another contract. The local Dralvex
// application and the service's enrolment API are peers of their own
// (tests/peers), the tunnel server is played by the test, everything is on
// loopback and the agent's clock is manual.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../dralvex/dralvex_peer.hpp"
#include "assembly_root.hpp"
#include "net_support.hpp"
#include "test_ca.hpp"
#include "tunnel_server.hpp"

namespace vpntolvek::runtime {
namespace {

namespace fs = std::filesystem;
namespace dp = desktop_protocol;
namespace msg = tunnel_protocol::messages;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using tunnel_protocol::TunnelMessage;
using vpntolvek::testing::PeerRead;
using vpntolvek::testing::TunnelPeerConnection;
using vpntolvek::testing::TunnelTestServer;

constexpr std::string_view kConnectionId = "c0ffee00-0000-4000-8000-000000000001";

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

std::string activation_reply(std::uint64_t contract) {
  return "<consulta><Cod_Contrato>" + std::to_string(contract) + "</Cod_Contrato><HD>-45</HD></consulta>";
}

TunnelMessage overview(std::uint64_t sequence, std::uint64_t contract) {
  msg::DralvexOverviewStatus o;
  o.sequence = sequence;
  o.overview.contract_id = contract;
  o.overview.policy_generation = 1;
  o.overview.reason = tunnel_protocol::DralvexOverviewReason::tolvek_unavailable;
  o.route_ready = false;
  return TunnelMessage{std::move(o)};
}

// Reads until the agent's next observation, acknowledges it, then sends `then`.
awaitable<bool> acknowledge_then_send(TunnelPeerConnection* conn, TunnelMessage then) {
  for (;;) {
    auto next = co_await conn->read_message(10000ms);
    if (!next) co_return false;
    if (const auto* seen = std::get_if<msg::DralvexObservation>(&next->value)) {
      const bool acked = co_await conn->send(TunnelMessage{msg::DralvexObservationAck{1, seen->sequence}});
      if (!acked) co_return false;
      break;
    }
  }
  co_return co_await conn->send(then);
}

awaitable<bool> send(TunnelPeerConnection* conn, TunnelMessage message) { co_return co_await conn->send(message); }

// The server's end of a stopping agent: its close is answered.
awaitable<void> answer_close(TunnelPeerConnection* conn) {
  for (;;) {
    PeerRead r = co_await conn->read(10000ms);
    if (r.kind == PeerRead::End) break;
    if (r.kind == PeerRead::Close) {
      (void)co_await conn->close(r.close_code, "");
      break;
    }
  }
  co_await conn->finish();
}

// The agent's surroundings; `service_script` is the enrolment API's script
// in tests/peers/dralvex_service.
class DralvexAgentTest : public testing::AssemblyRootTest {
 public:
  explicit DralvexAgentTest(const std::string& service_script = "workflow")
      : service_{temp_.path(),
                 "dralvex_service",
                 service_script,
                 {{"{cert}", cert_.cert.string()}, {"{key}", cert_.key.string()}},
                 "service_peer.py"} {}

  void SetUp() override {
    AssemblyRootTest::SetUp();
    ASSERT_TRUE(platform::create_directory_tree(installation_).has_value());
    set_installation(123);
    server_ = runtime_.block_on(TunnelTestServer::bind(log_)).value();
    ASSERT_TRUE(server_);
  }

  void set_installation(std::uint64_t contract) {
    const auto next = activation_file_.string() + ".next";
    std::ofstream(next) << activation_reply(contract);
    fs::rename(next, activation_file_);
  }

  ClientConfig config() const {
    const std::string service = "https://localhost:" + std::to_string(service_.port());
    const std::map<std::string, std::string> settings{
        {"CLIENT_TUNNEL_URL", server_->url()},
        {"CLIENT_STANDARD_AUTHORIZE_URL", service + "/authorize"},
        {"CLIENT_STANDARD_TOKEN_URL", service + "/oauth/token"},
        {"CLIENT_ACTIVATION_URL", "http://127.0.0.1:" + std::to_string(app_.port()) + "/api/consulta_sis.asp"},
        {"CLIENT_DRALVEX_INSTALLATION_DIR", installation_.string()},
        {"CLIENT_UPDATE_ENABLED", "false"}};
    return ClientConfig::from_lookup([&](std::string_view name) {
             const auto found = settings.find(std::string(name));
             return std::expected<std::optional<std::string>, platform::EnvNotUnicode>(
                 found == settings.end() ? std::nullopt : std::optional<std::string>(found->second));
           })
        .value();
  }

  dp::OperationalSnapshot snapshot() const { return status_->snapshot(); }

  // Lets the enrolment's one-second pause pass until the service has seen
  // `exchanges` exchanges. The pause may start after an advance (other tasks
  // sleep too): a second at a time until it has passed.
  bool complete_enrolment(std::size_t exchanges) {
    const std::string exchanged = "\"reason\": \"exchange\"";
    for (int i = 0; i < 5 && service_.hits(exchanged) < exchanges; ++i) {
      clock_.advance(1s);
      for (int j = 0; j < 100 && service_.hits(exchanged) < exchanges; ++j) std::this_thread::sleep_for(5ms);
    }
    return service_.wait_for(exchanged, exchanges);
  }

  // The tunnel session the agent opens with its Dralvex credential, welcomed
  // with the Dralvex capabilities; nullopt when none came or the handshake
  // failed. The supervisor looks for a credential every quarter of a second.
  std::optional<TunnelPeerConnection> welcome_dralvex_session() {
    std::optional<TunnelPeerConnection> conn;
    for (int i = 0; i < 40 && !conn; ++i) {
      clock_.advance(250ms);
      conn = runtime_.block_on(server_->accept(250ms)).value();
    }
    if (!conn || !runtime_.block_on(conn->upgrade()).value() || !runtime_.block_on(conn->read_hello()).value() ||
        !runtime_.block_on(send(&*conn, vpntolvek::testing::welcome(std::string(kConnectionId), 10000,
                                                                     {"dralvex_base", "dralvex_overview_v1"})))
             .value()) {
      return std::nullopt;
    }
    return conn;
  }

  // The ids each enrolment call named `call` carried, in order.
  struct EnrolmentCall {
    std::string endpoint_id;
    std::string intent_id;
  };
  std::vector<EnrolmentCall> enrolment_calls(const std::string& call) const {
    const auto field = [](const std::string& line, const std::string& name) {
      const std::string key = "\"" + name + "\": \"";
      const auto at = line.find(key);
      if (at == std::string::npos) return std::string();
      const auto from = at + key.size();
      return line.substr(from, line.find('"', from) - from);
    };
    std::vector<EnrolmentCall> calls;
    for (const auto& line : service_.log()) {
      if (!line.starts_with("{\"event\": \"enrollment\", \"call\": \"" + call + "\"")) continue;
      calls.push_back({field(line, "endpoint_id"), field(line, "intent_id")});
    }
    return calls;
  }

  std::string client_log() const {
    std::ifstream in(data_ / "logs/client.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const fs::path installation_ = temp_.path() / "dralvex";
  const fs::path activation_file_ = temp_.path() / "activation.xml";
  // The service presents the tunnel server's certificate: binding that server
  // makes its test CA the one the agent trusts.
  vpntolvek::testing::IssuedCertificate cert_ = TunnelTestServer::certificate().value();
  dralvex::test::DralvexApp service_;
  // The local application: its site answers as an installed one does, its
  // activation is whatever the file holds when asked.
  vpntolvek::testing::HttpPeer app_{temp_.path(), "dralvex_app",
                                    R"("routes": {"/sis": {"status": 301, "headers": [["Location", "/sis/"]]},)"
                                    R"( "/sis/": {"status": 302, "headers": [["Location", "/sis/DRALVEX_Login.asp"]]},)"
                                    R"( "/api/consulta_sis.asp": {"status": 200, "file": ")" +
                                        activation_file_.string() + R"("}}, "default": {"status": 404})"};
  std::shared_ptr<vpntolvek::testing::TunnelEventLog> log_ = std::make_shared<vpntolvek::testing::TunnelEventLog>();
  std::optional<TunnelTestServer> server_;
  std::optional<tunnel::TransportStatus> status_;
};

class DralvexOperationalViewTest : public DralvexAgentTest {};

// The service refuses the first enrolment: this endpoint id is already on
// another contract.
class EndpointConflictTest : public DralvexAgentTest {
 public:
  EndpointConflictTest() : DralvexAgentTest("rotation") {}
};

TEST_F(DralvexOperationalViewTest, TheSnapshotFollowsTheInstallationAndTheSessionContext) {
  using Activation = dp::ActivationState;
  auto assembled = runtime_.block_on(initialize_standard_client(runtime_, config(), shutdown_.second, env_)).value();
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message();
  status_.emplace(assembled->transport_status);
  const dralvex::DralvexObserverHandle observer = assembled->dralvex_observer;
  auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*assembled), shutdown_.second, env_));

  // The first cycle: the desktop sees the installation as the observer does.
  ASSERT_TRUE(eventually([&] { return snapshot().local.has_value(); })) << "no local observation reached the snapshot";
  EXPECT_EQ(snapshot().local->activation, (Activation{Activation::Activated{123}}));
  EXPECT_EQ(snapshot().local->resource_health, dp::ResourceHealth::reachable);

  // The enrolment completes after its one-second pause; the Dralvex
  // credential then opens a tunnel session whose server confirms an overview.
  ASSERT_TRUE(service_.wait_for("\"reason\": \"create\""));
  ASSERT_TRUE(complete_enrolment(1));
  auto conn = welcome_dralvex_session();
  ASSERT_TRUE(conn) << "the agent did not connect with its Dralvex credential";
  ASSERT_TRUE(runtime_.block_on(acknowledge_then_send(&*conn, overview(1, 123))).value());
  ASSERT_TRUE(eventually([&] { return snapshot().remote.has_value(); })) << "the overview was not recorded";
  EXPECT_EQ(snapshot().remote->overview.contract_id, 123u);
  EXPECT_EQ(snapshot().remote->freshness, dp::OperationalFreshness::current);

  // Another contract on this machine: the confirmation no longer matches it.
  set_installation(456);
  ASSERT_TRUE(runtime_.block_on(observer.refresh_status()).value().has_value());
  ASSERT_TRUE(eventually([&] {
    const auto s = snapshot();
    return s.local && s.local->activation == Activation{Activation::IdentityChangePending{456}};
  })) << "the changed installation did not reach the snapshot";
  EXPECT_FALSE(snapshot().remote.has_value());

  // An overview without a route is still shown for the session's contract.
  ASSERT_TRUE(runtime_.block_on(send(&*conn, overview(2, 123))).value());
  ASSERT_TRUE(eventually([&] { return snapshot().remote.has_value(); }));
  EXPECT_EQ(snapshot().remote->sequence, 2u);

  // The enrolment taken back ends the Dralvex session context: the overview
  // goes, the local observation stays.
  auto bye = runtime_.spawn(answer_close(&*conn));
  ASSERT_TRUE(runtime_.block_on(observer.disconnect(std::nullopt)).value().has_value());
  ASSERT_TRUE(eventually([&] { return !snapshot().remote.has_value(); })) << "the session context was not cleared";
  EXPECT_EQ(snapshot().local->activation, (Activation{Activation::IdentityChangePending{456}}));

  shutdown_.first.send(true);
  const auto ended = running.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_TRUE(ended.value().has_value()) << ended.value().error().message();
  (void)runtime_.block_on(bye.join());
}

// A machine cloned from another: the agent takes a new endpoint id, leaves
// the old id's state behind, assembles itself anew, and enrols and connects
// under the new id.
TEST_F(EndpointConflictTest, TheAgentRunsAgainUnderARotatedIdentity) {
  const auto registry = credentials::system_registry();
  const auto key = config().registry_key;
  const auto old_id = credentials::load_or_create_endpoint_id(registry, key).value();
  auto assembled = runtime_.block_on(initialize_standard_client(runtime_, config(), shutdown_.second, env_)).value();
  ASSERT_TRUE(assembled.has_value()) << assembled.error().message();
  auto running = runtime_.spawn(run_standard_client(runtime_, std::move(*assembled), shutdown_.second, env_));

  // The refused create ends the first run; the second create comes from the
  // client assembled after the rotation.
  ASSERT_TRUE(service_.wait_for("\"reason\": \"create\"", 2)) << client_log();
  const auto stored = credentials::read_endpoint_id(registry, key);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const base::Uuid new_id = **stored;
  EXPECT_NE(new_id, old_id);
  const auto creates = enrolment_calls("create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].endpoint_id, old_id.canonical());
  EXPECT_EQ(creates[1].endpoint_id, new_id.canonical());
  // The old id's Dralvex intent went with the rotation: the new id enrols afresh.
  EXPECT_NE(creates[1].intent_id, creates[0].intent_id);
  const auto log = client_log();
  const std::string rotated = "rotated cloned endpoint identity to " + new_id.canonical();
  EXPECT_NE(log.find(rotated), std::string::npos) << log;
  EXPECT_EQ(log.find("rotated cloned endpoint identity"), log.rfind("rotated cloned endpoint identity")) << log;

  // The new run: its enrolment completes, and its credential opens a session.
  ASSERT_TRUE(complete_enrolment(1));
  const auto exchanges = enrolment_calls("exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].endpoint_id, new_id.canonical());
  auto conn = welcome_dralvex_session();
  ASSERT_TRUE(conn) << "the re-assembled agent did not connect with its Dralvex credential";
  EXPECT_FALSE(running.is_finished());

  auto bye = runtime_.spawn(answer_close(&*conn));
  shutdown_.first.send(true);
  const auto ended = running.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_TRUE(ended.value().has_value()) << ended.value().error().message();
  (void)runtime_.block_on(bye.join());
}

}  // namespace
}  // namespace vpntolvek::runtime
