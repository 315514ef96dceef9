// The handshake and the session loop against the tunnel server peer: real
// sockets on loopback, the agent's timers on a manual clock.
#include "tunnel/tunnel_session.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tunnel/dralvex_session.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "test_ca.hpp"
#include "tunnel_server.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::PeerRead;
using testing::RawFrame;
using testing::TunnelEventLog;
using testing::TunnelPeerConnection;
using testing::TunnelTestServer;
using tunnel_protocol::ServerRejectCode;
using tunnel_protocol::StreamErrorCode;
namespace msg = tunnel_protocol::messages;

// A well-formed id that is not all zeros. ABadConnectionIdIsAProtocolFailure shows that the
// handshake refuses a welcome whose id is not like this.
constexpr const char* kConnectionId = "c0ffee00-0000-4000-8000-000000000001";

// Short names for the two outcomes that most comparisons here need: a server that broke the
// protocol, and a connection that was lost or could not be made.
TunnelSessionOutcome invariant() { return outcome::FatalProtocol{FatalProtocolDetail::ProtocolInvariant}; }
TunnelSessionOutcome network() { return outcome::Transient{TransportErrorCategory::Network}; }

// ------------------------------------------------------------ peer steps

awaitable<std::optional<TunnelPeerConnection>> peer_accept(TunnelTestServer* server, int status,
                                                           std::optional<TunnelMessage> first,
                                                           std::vector<std::string>* caps) {
  // Each failing step gives an empty result, so a test sees from the joined value whether the
  // server side came through.
  auto conn = co_await server->accept();
  if (!conn) co_return std::nullopt;
  const bool upgraded = co_await conn->upgrade(status);
  if (!upgraded) co_return std::nullopt;
  // A refused upgrade has no hello to read. The connection is still handed back, so it stays open
  // until the test lets go of it.
  if (status != 101) co_return std::move(conn);
  auto hello = co_await conn->read_hello();
  if (!hello) co_return std::nullopt;
  if (caps) *caps = hello->capabilities;
  // The first message is optional and is sent unchecked; whether it arrived shows in the outcome
  // of the agent's attempt.
  if (first) {
    const bool sent = co_await conn->send(*first);
    (void)sent;
  }
  co_return std::move(conn);
}

// Rejects every hello with unsupported_capability, answering the agent's close.
awaitable<std::vector<std::vector<std::string>>> peer_reject_all(TunnelTestServer* server, int connections) {
  // One entry for each connection, in order, so the test can see what each new hello left out.
  std::vector<std::vector<std::string>> offered;
  for (int i = 0; i < connections; ++i) {
    auto conn = co_await server->accept();
    if (!conn) break;
    const bool upgraded = co_await conn->upgrade();
    if (!upgraded) break;
    auto hello = co_await conn->read_hello();
    if (!hello) break;
    offered.push_back(hello->capabilities);
    co_await conn->send(testing::reject(ServerRejectCode::unsupported_capability));
    // Waits for the agent to close after the reject, which ends this connection in an orderly way
    // before the next one is accepted.
    PeerRead r = co_await conn->read(2000ms);
    if (r.kind == PeerRead::Close) {
      const bool answered = co_await conn->close(1000, "");
      (void)answered;
    }
    co_await conn->finish();
  }
  co_return offered;
}

// These small coroutines let a test start one peer step as a task on the runtime while the session
// runs beside it. They keep a pointer, so the connection has to outlive the task.
awaitable<PeerRead> peer_read(TunnelPeerConnection* conn, std::chrono::milliseconds limit) {
  co_return co_await conn->read(limit);
}
awaitable<bool> peer_send(TunnelPeerConnection* conn, TunnelMessage m) { co_return co_await conn->send(m); }
awaitable<bool> peer_ping(TunnelPeerConnection* conn, std::string payload) { co_return co_await conn->ping(payload); }
// The server's close: the close frame, the agent's answer, then the end of the stream.
awaitable<bool> peer_close(TunnelPeerConnection* conn, std::uint16_t code) {
  const bool sent = co_await conn->close(code, "bye");
  if (!sent) co_return false;
  // True in the end only if the agent answered the close with one of its own; any other item, or
  // none within 2 s, gives false.
  PeerRead r = co_await conn->read(2000ms);
  co_await conn->finish();
  co_return r.kind == PeerRead::Close;
}
// Answers the agent's close and ends the stream.
awaitable<PeerRead> peer_answer_close(TunnelPeerConnection* conn) {
  // The frame that was read is returned as it came, so a test can check its code and reason after
  // the connection has ended.
  PeerRead r = co_await conn->read(2000ms);
  if (r.kind == PeerRead::Close) {
    const bool answered = co_await conn->close(r.close_code, "");
    (void)answered;
  }
  co_await conn->finish();
  co_return r;
}

// Sends a frame, then answers the agent's close (if it sends one) and ends
// the stream, as a server would.
awaitable<bool> peer_frame_then_end(TunnelPeerConnection* conn, RawFrame f) {
  const bool sent = co_await conn->send_frame(f);
  if (!sent) co_return false;
  // The result says whether the frame was sent. What the agent did in answer is judged by the test
  // through the session's outcome.
  PeerRead r = co_await conn->read(2000ms);
  if (r.kind == PeerRead::Close) {
    const bool answered = co_await conn->close(r.close_code, "");
    (void)answered;
  }
  co_await conn->finish();
  co_return true;
}

// Takes the session over, so it lives in this coroutine until run() has ended, and the spawned
// task depends on no variable of the test.
awaitable<SessionEnd> run_session(std::unique_ptr<RunningSession> session) { co_return co_await session->run(); }

// The agent's side of a connection for tests that build a TunnelSession from its parameters,
// without hello and welcome. The deadline is an hour ahead on the given clock; on a manual clock
// it passes only if a test moves the time that far.
awaitable<std::expected<net::WebSocketConnection, net::WebSocketError>> dial(std::string url, const async::Clock* clock) {
  auto parsed = url::Url::parse(url).value();
  auto tls = net::TlsClientContext::create().value();
  co_return co_await net::connect_websocket(parsed, &tls, {}, *clock, clock->steady_now() + 1h);
}

// The counterpart of dial: the server's side up to the WebSocket upgrade and no further.
awaitable<std::optional<TunnelPeerConnection>> peer_upgrade_only(TunnelTestServer* server) {
  auto conn = co_await server->accept();
  if (!conn) co_return std::nullopt;
  const bool upgraded = co_await conn->upgrade();
  if (!upgraded) co_return std::nullopt;
  co_return std::move(conn);
}

// ---------------------------------------------------------------- fixture

struct TunnelSessionTest : ::testing::Test {
  // Declared first, so it is created before the other members and destroyed after them.
  async::Runtime runtime;
  // The agent's timers stand still until a test advances this clock. The limits of the peer's
  // steps and the short sleeps run in real time.
  async::ManualClock clock;
  std::shared_ptr<TunnelEventLog> log = std::make_shared<TunnelEventLog>();
  std::optional<TunnelTestServer> server;
  platform::testing::TempDir dir;
  // Built from `dir` and `clock`, which must therefore stand above it: members are initialised in
  // the order of their declaration.
  TransportStatus status = TransportStatus::create(dir.path(), clock, "h");
  // The ends of both watches come in pairs from a create call, so they are held as optionals and
  // filled in SetUp.
  std::optional<async::WatchSender<bool>> stop_tx;
  std::optional<ShutdownReceiver> stop_rx;
  std::optional<DralvexObservationPublisher> slot_tx;
  std::optional<DralvexObservationReceiver> slot_rx;

  void SetUp() override {
    server = runtime.block_on(TunnelTestServer::bind(log)).value();
    auto [tx, rx] = async::Watch<bool>::create(false);
    stop_tx.emplace(std::move(tx));
    stop_rx.emplace(std::move(rx));
    // The observation slot starts empty. A Dralvex test publishes its observation before it opens
    // the session, because the state at that moment decides what the hello offers.
    auto [stx, srx] = async::Watch<DralvexSlotValue>::create(std::nullopt);
    slot_tx.emplace(std::move(stx));
    slot_rx.emplace(std::move(srx));
  }

  std::string url() const { return server->url(); }

  // A session over `ws` with the settings the tests here share; each adds
  // the bindings it needs.
  SessionParams session_params(net::WebSocketConnection ws, std::uint64_t heartbeat_interval_ms = 10000) {
    // With no Dralvex parameters and no runtime this is a standard session without plain streams,
    // which refuses data messages as not authorized.
    return SessionParams{.connection = std::move(ws),
                         .max_message_bytes = 1048576,
                         .heartbeat_interval_ms = heartbeat_interval_ms,
                         .stream_limit = 16,
                         .initial_stream_window = 65536,
                         .local_connect_timeout = 3000ms,
                         .shutdown = *stop_rx,
                         .status = status,
                         .bindings = {},
                         .dralvex = std::nullopt,
                         .clock = &clock};
  }

  // An empty URL stands for the fixture's own server; tests about URLs and foreign servers pass
  // theirs.
  ConnectorInputs inputs(std::string tunnel_url = {}) {
    StandardTunnelConfig config{.tunnel_url = tunnel_url.empty() ? url() : tunnel_url,
                                .client_version = "1.2.3",
                                .ws_connect_timeout = 5000ms,
                                .ws_handshake_timeout = 5000ms,
                                .local_connect_timeout = 3000ms,
                                .max_tunnel_message_bytes = 1048576,
                                .max_tunnel_streams = 16,
                                .initial_stream_window_bytes = 65536};
    // The runtime is left out, so a session opened with these inputs has no table of plain streams
    // unless a test sets the field.
    return ConnectorInputs{.config = config,
                           .observations = *slot_rx,
                           .status = status,
                           .manager = std::nullopt,
                           .coordinator = std::nullopt,
                           .endpoint_id = base::Uuid{{7}},
                           .clock = &clock};
  }

  static AccessGrant grant(credentials::AuthSource source = credentials::AuthSource::Standard) {
    AccessGrant g;
    // Twelve characters; the independent server reports this as "token_length": 12.
    g.access_token = base::SecretString("secret-token");
    g.agent_id = base::Uuid{{0xa}};
    g.auth_source = source;
    // The subject has to fit the source: a Dralvex grant carries the number 42 next to its id, the
    // same number that activated() puts into the slot.
    if (source == credentials::AuthSource::Dralvex) {
      g.subject = credentials::DralvexSubject{base::Uuid{{0xb}}, 42};
    } else {
      g.subject = credentials::StandardSubject{base::Uuid{{0xc}}};
    }
    return g;
  }

  // Runs one whole attempt and blocks the test's thread until it is decided. The outer value()
  // unwraps block_on; the result of the attempt, good or bad, is left for the test to check.
  ConnectResult attempt(ConnectorInputs in, AccessGrant g) {
    return runtime.block_on(open_tunnel_session(std::move(in), std::move(g), *stop_rx)).value();
  }

  template <class T>
  T join(async::JoinHandle<T>& h) {
    // Two layers are unwrapped, that of block_on and that of the joined task. The call blocks, so
    // a task that waits for the manual clock must have its time advanced before it is joined.
    return runtime.block_on(h.join()).value().value();
  }

  // A welcomed standard or Dralvex session, and its peer connection.
  struct Live {
    std::unique_ptr<RunningSession> session;
    std::optional<TunnelPeerConnection> peer;
    std::vector<std::string> caps;
  };
  // The shortest way to a running session: the fixture's inputs, a heartbeat interval and a
  // welcome that accepts the given capabilities.
  Live establish(std::uint64_t heartbeat_ms = 10000, credentials::AuthSource source = credentials::AuthSource::Standard,
                 std::vector<std::string> accepted = {}) {
    return establish_with(inputs(), heartbeat_ms, source, std::move(accepted));
  }
  Live establish_with(ConnectorInputs in, std::uint64_t heartbeat_ms, credentials::AuthSource source,
                      std::vector<std::string> accepted = {}) {
    Live live;
    // The peer's task writes the offered capabilities straight into `live`; it is joined below
    // before `live` is returned, so the pointer stays good for as long as it is used.
    auto peer = runtime.spawn(peer_accept(&*server, 101, testing::welcome(kConnectionId, heartbeat_ms, accepted), &live.caps));
    auto r = attempt(std::move(in), grant(source));
    live.peer = join(peer);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one. After a failure `session` is null, which the tests check where they need it.
    EXPECT_TRUE(r.has_value()) << (r ? "" : diagnostic(r.error()));
    if (r) live.session = std::move(*r);
    return live;
  }

  // Runs the session in a task; the test then plays the peer and the clock.
  async::JoinHandle<SessionEnd> start(Live& live) { return runtime.spawn(run_session(std::move(live.session))); }

  std::string client_log() const {
    // Reads the file anew on each call. A file that does not exist yet gives an empty string, so
    // tests can poll for a line.
    std::ifstream in(dir.path() / "logs" / "client.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// ------------------------------------------------------------- handshake

TEST_F(TunnelSessionTest, AStandardHelloOffersTheSevenCapabilitiesAndNoNonce) {
  // The peer's view of the hello is compared with the protocol's own list, including its order, so
  // a capability that is missing, added or moved is noticed.
  Live live = establish();
  ASSERT_TRUE(live.session);
  std::vector<std::string> expected(tunnel_protocol::standard_capabilities.begin(),
                                    tunnel_protocol::standard_capabilities.end());
  EXPECT_EQ(live.caps, expected);
  EXPECT_TRUE(log->contains("hello caps=custom_http_resources.v1,") && log->contains("upgrade GET /tunnel HTTP/1.1"));
  auto lines = log->lines();
  bool nonce_none = false;
  // One matching line is enough: the flag collects the result over all lines of the peer's log.
  for (const auto& l : lines) nonce_none |= l.find("version=1.2.3 nonce=none") != std::string::npos;
  EXPECT_TRUE(nonce_none);
  // The agent's frames are masked and binary.
  EXPECT_FALSE(log->contains("recv client_hello unmasked"));
}

TEST_F(TunnelSessionTest, ADralvexGrantWithoutActivationOffersAnEmptyList) {
  // Published before the session is opened, so the hello is built while the slot says "not
  // activated".
  slot_tx->send(SlotObservation{{tunnel_protocol::DralvexObservationStatus::NotActivated{}}, 1});
  Live live = establish(10000, credentials::AuthSource::Dralvex);
  // An empty list is also the starting value of `caps`; that a hello was really read follows from
  // the expectation in establish_with that the attempt succeeded.
  EXPECT_TRUE(live.caps.empty());
}

TEST_F(TunnelSessionTest, RejectsReduceTheListUntilNothingIsLeftToDrop) {
  // Seven capabilities dropped one by one give eight hellos, the last with an empty list, so the
  // peer serves eight connections.
  auto peer = runtime.spawn(peer_reject_all(&*server, 8));
  // A single attempt makes all eight connections; the shrinking of the list happens inside it and
  // not through repeated calls.
  auto r = attempt(inputs(), grant());
  auto offered = join(peer);
  ASSERT_FALSE(r.has_value());
  // When the empty list is rejected too, there is nothing left to try and the attempt ends as a
  // fatal failure of the local payload.
  EXPECT_EQ(r.error(), TunnelSessionOutcome(outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}));
  std::vector<std::size_t> sizes;
  for (const auto& list : offered) sizes.push_back(list.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 6, 5, 4, 3, 2, 1, 0}));
  // Guards the two index accesses below. They pin the order of the drops: first
  // state_invalidation.v1, then the descriptions.
  ASSERT_GE(offered.size(), 3u);
  EXPECT_EQ(std::count(offered[1].begin(), offered[1].end(), "state_invalidation.v1"), 0);
  EXPECT_EQ(std::count(offered[2].begin(), offered[2].end(), "custom_http_resources.descriptions_v1"), 0);
}

TEST_F(TunnelSessionTest, UpgradeStatusesAndRejectCodesMapToTheirOutcomes) {
  struct Case {
    // An HTTP status other than 101 ends the matter before any hello. With 101 the upgrade
    // succeeds and the reject code decides.
    int status;
    std::optional<ServerRejectCode> code;
    TunnelSessionOutcome expected;
  };
  // Refused credentials lead to a refresh with 401 or auth_failed, but to a new login with 403 or
  // reauth_required. 429 and 503 count as a server that is unavailable for now, and a status with
  // no meaning here, such as 404, is a protocol failure.
  const Case cases[] = {
      {401, {}, outcome::RefreshAccess{}},
      {403, {}, outcome::ReauthRequired{}},
      {426, {}, outcome::UpdateRequired{}},
      {429, {}, outcome::Transient{TransportErrorCategory::ServerUnavailable}},
      {503, {}, outcome::Transient{TransportErrorCategory::ServerUnavailable}},
      {404, {}, invariant()},
      {101, ServerRejectCode::auth_failed, outcome::RefreshAccess{}},
      {101, ServerRejectCode::unsupported_version, outcome::UpdateRequired{}},
      {101, ServerRejectCode::reauth_required, outcome::ReauthRequired{}},
      {101, ServerRejectCode::internal_error, outcome::Transient{TransportErrorCategory::ServerUnavailable}},
  };
  for (const auto& c : cases) {
    std::optional<TunnelMessage> first;
    if (c.code) first = testing::reject(*c.code);
    // No list of capabilities is wanted, so null is passed; peer_accept checks for it.
    auto peer = runtime.spawn(peer_accept(&*server, c.status, std::move(first), nullptr));
    auto r = attempt(inputs(), grant());
    auto conn = join(peer);
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error(), c.expected) << c.status << " " << diagnostic(r.error());
  }
}

TEST_F(TunnelSessionTest, AStreamOpenBeforeTheWelcomeIsAProtocolFailure) {
  // The message itself is well formed. What makes it a failure is its place: the first message
  // after the hello must settle the handshake.
  TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = 1, .target_port = 2080, .initial_window_bytes = 1}};
  auto peer = runtime.spawn(peer_accept(&*server, 101, std::move(open), nullptr));
  auto r = attempt(inputs(), grant());
  auto conn = join(peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), invariant());
}

TEST_F(TunnelSessionTest, ABadConnectionIdIsAProtocolFailure) {
  // An empty text, the nil UUID and a text that is no UUID. The middle one parses as a UUID, so
  // the handshake has to look at its value as well as its form.
  for (std::string id : {"", "00000000-0000-0000-0000-000000000000", "not-a-uuid"}) {
    auto peer = runtime.spawn(peer_accept(&*server, 101, testing::welcome(id, 10000), nullptr));
    auto r = attempt(inputs(), grant());
    auto conn = join(peer);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), invariant()) << id;
  }
}

// Plain ws is refused even on loopback: any local user may bind the port
// first and would read the access token.
TEST_F(TunnelSessionTest, OnlySecureUrlsAreUsed) {
  // Plain ws to private, public and loopback hosts, another scheme, and a text without the colon
  // after wss. check_tunnel_url judges the text alone, so none of these hosts needs to exist.
  for (std::string bad : {"ws://10.200.0.1:9/", "ws://foo.localhost/", "http://127.0.0.1/", "ws://example.com/", "wss//",
                          "ws://127.0.0.1:1/", "ws://127.9.9.9/", "ws://[::1]/", "ws://localhost/"}) {
    auto checked = check_tunnel_url(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error(), TunnelSessionOutcome(outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}));
  }
  // With wss the host does not matter: loopback by number or name and a public name are accepted
  // alike.
  for (std::string good : {"wss://127.0.0.1:1/", "wss://[::1]/", "wss://localhost/", "wss://example.com/"}) {
    EXPECT_TRUE(check_tunnel_url(good).has_value()) << good;
  }
}

// What the attacker did: bound the loopback port first and waited for the
// agent. A ws URL ends the attempt before any connection is made.
TEST_F(TunnelSessionTest, APlainUrlToAListenerOnLoopbackSendsItNothing) {
  // Bound without a port, so the system picks a free one, which port() then reports for the URL.
  auto squatter = runtime.block_on(net::TcpListener::bind("127.0.0.1")).value();
  ASSERT_TRUE(squatter);
  const auto plain = "ws://127.0.0.1:" + std::to_string(squatter->port()) + "/tunnel";
  auto r = attempt(inputs(plain), grant());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TunnelSessionOutcome(outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}));
  // Waits on the real clock, because the fixture's manual clock stands still and a deadline on it
  // would not come. 200 ms without a connection is the expected result.
  auto nobody =
      runtime.block_on(squatter->accept(async::real_clock(), async::deadline_after(async::real_clock(), 200ms))).value();
  EXPECT_FALSE(nobody.has_value());  // the listener saw no connection
}

// ------------------------------------------------------------ the loop

TEST(ReceiveDeadline, TwiceTheIntervalPlusAtMostFiveSecondsSaturating) {
  // The extra part is the interval itself, capped at 5 s: 10000 ms gives 20 s + 5 s = 25 s, 3000
  // ms gives 6 s + 3 s = 9 s, and 5000 ms is the point where the cap begins to hold.
  EXPECT_EQ(receive_deadline(10000), 25s);
  EXPECT_EQ(receive_deadline(3000), 9s);
  EXPECT_EQ(receive_deadline(5000), 15s);
  EXPECT_EQ(receive_deadline(2500), 7500ms);
  // Doubling this value would overflow; the result stays at the largest duration instead of
  // wrapping round to a short deadline.
  EXPECT_EQ(receive_deadline(UINT64_MAX), async::Duration::max());
}

// A received message may carry a token or a credential until it is known
// to be a stream's payload: only a binary item that decodes as a stream_data
// is released unwiped; anything else read stays wiped, whatever became of it.
TEST(ReadItems, OnlyAStreamDataLeavesItsBytesUnwiped) {
  // Gives the bytes of a message as they would come off the wire. They are copied into a plain
  // vector because the encoder's buffer ends with this lambda.
  auto encoded = [](TunnelMessage m) {
    auto bytes = tunnel_protocol::encode_tunnel_message(m, kMaxTunnelMessageBytes).value();
    return std::vector<std::uint8_t>(bytes.bytes().begin(), bytes.bytes().end());
  };
  const auto data = encoded(TunnelMessage{msg::StreamData{.stream_id = 7, .data = {1, 2, 3}}});
  // `decoded` says whether the item becomes a message, `wiped` whether its bytes are still erased
  // on release. The two are separate: a welcome is decoded and wiped all the same.
  struct Case {
    const char* name;
    net::WebSocketEventKind kind;
    std::vector<std::uint8_t> bytes;
    bool decoded;
    bool wiped;
  };
  // The last three cases are the ones that might slip through: a stream_data short of its final
  // byte, the bytes of a whole stream_data in a text frame, and a ping, which has no message in
  // it.
  const Case cases[] = {
      {"stream_data", net::WebSocketEventKind::Binary, data, true, false},
      {"window update", net::WebSocketEventKind::Binary,
       encoded(TunnelMessage{msg::StreamWindowUpdate{.stream_id = 7, .bytes = 10}}), true, true},
      {"welcome", net::WebSocketEventKind::Binary,
       encoded(TunnelMessage{msg::ServerWelcome{.protocol_version = 1,
                                                .connection_id = kConnectionId,
                                                .traffic_allowed = true,
                                                .traffic_blocked_reason = std::nullopt,
                                                .heartbeat_interval_ms = 1000,
                                                .accepted_capabilities = {}}}), true,
       true},
      {"tunnel error", net::WebSocketEventKind::Binary,
       encoded(TunnelMessage{msg::TunnelError{
           .protocol_version = 1, .stream_id = std::nullopt, .code = StreamErrorCode::forbidden, .message = "no"}}), true, true},
      {"stream_data cut short", net::WebSocketEventKind::Binary,
       std::vector<std::uint8_t>(data.begin(), data.end() - 1), false, true},
      {"stream_data as text", net::WebSocketEventKind::Text, data, false, true},
      {"ping", net::WebSocketEventKind::Ping, {1, 2, 3, 4, 5, 6, 7, 8}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::WebSocketEvent event;
    event.kind = c.kind;
    event.data = base::InboundBytes(std::span<const std::uint8_t>(c.bytes));
    // Classifying works on the event in place: it returns the item and leaves in event.data the
    // mark that is read two lines below.
    const ReadItem item = classify_read_item(event, kMaxTunnelMessageBytes);
    EXPECT_EQ(std::holds_alternative<TunnelMessage>(item), c.decoded);
    EXPECT_EQ(event.data.wiped_on_release(), c.wiped);
  }
}

TEST_F(TunnelSessionTest, ASilentServerEndsTheSessionSixSecondsAfterTheLastItem) {
  // An interval of 2000 ms gives a receive deadline of 2 x 2 s + 2 s = 6 s.
  Live live = establish(2000);
  auto task = start(live);
  // Pings of other lengths are answered but not counted; 8 bytes count.
  for (std::string payload : {std::string(), std::string(4, 'p'), std::string(9, 'p'), std::string(8, 'h')}) {
    auto sent = runtime.spawn(peer_ping(&*live.peer, payload));
    ASSERT_TRUE(join(sent));
    // The pong carries the ping's payload back, whatever its length, so the answer to each ping
    // can be told from that to the one before.
    auto pong = runtime.spawn(peer_read(&*live.peer, 2000ms));
    PeerRead r = join(pong);
    EXPECT_EQ(r.kind, PeerRead::Pong);
    EXPECT_EQ(r.payload, payload);
    // The reader reports a ping only when the loop has taken the item before.
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(20ms);  // the loop takes the last ping
  // The receive timer must be set before the time is moved; an advance with nobody asleep would be
  // lost on a timer that is set afterwards.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // One millisecond short of the deadline. The clock stood still during the pings, so the six
  // seconds count from the same instant for each of them.
  clock.advance(5999ms);
  std::this_thread::sleep_for(20ms);
  // Checked after a short real pause, in which a session that had given up too early would have
  // had time to end.
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  SessionEnd end = join(task);
  EXPECT_EQ(end.outcome, TunnelSessionOutcome(outcome::Transient{TransportErrorCategory::HeartbeatTimeout}));
  // Four pings were answered, but just the one with eight bytes counts as a heartbeat.
  EXPECT_EQ(end.heartbeats, 1u);
}

TEST_F(TunnelSessionTest, AStopClosesWithServiceShutdownAndAMutePeerStillEndsInShutdown) {
  Live live = establish();
  auto task = start(live);
  stop_tx->send(true);
  // Reads the close frame and deliberately sends nothing back, so the session is left waiting for
  // the answer.
  auto closing = runtime.spawn(peer_read(&*live.peer, 2000ms));
  PeerRead r = join(closing);
  EXPECT_EQ(r.kind, PeerRead::Close);
  EXPECT_EQ(r.close_code, 1001);
  EXPECT_EQ(r.close_reason, "service shutdown");
  // The peer never answers: the close wait ends after 2 s.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Ends the session's wait for the answer. The outcome is still Shutdown: the stop decided it,
  // and a silent peer does not turn it into a network failure.
  clock.advance(2s);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
}

TEST_F(TunnelSessionTest, FramesNoServerMaySendEndTheSessionAsProtocolFailures) {
  TunnelMessage late_welcome = testing::welcome(kConnectionId, 1000);
  // No stream id makes this an error of the whole session. The code matters: with internal_error
  // the message is taken without a reply, as a later test shows, while stream_not_found ends a
  // standard session.
  TunnelMessage session_error{msg::TunnelError{.protocol_version = 1, .stream_id = std::nullopt,
                                               .code = StreamErrorCode::stream_not_found, .message = "x"}};
  // A kind that belongs to Dralvex sessions; the session under test is a standard one.
  TunnelMessage policy{msg::DralvexPolicyStatus{}};
  struct Case {
    const char* name;
    RawFrame frame;
  };
  // "masked" and "late welcome" carry the same bytes and differ in the mask alone. A server may
  // not mask its frames, so the first fails as a frame; the second is a proper frame whose message
  // comes at the wrong time.
  const Case cases[] = {
      {"masked", {.fin = true, .opcode = 0x2, .payload = testing::encode(late_welcome), .masked = true}},
      {"text", {.fin = true, .opcode = 0x1, .payload = "hello", .masked = false}},
      {"undecodable", {.fin = true, .opcode = 0x2, .payload = "\xc1\x00", .masked = false}},
      {"late welcome", {.fin = true, .opcode = 0x2, .payload = testing::encode(late_welcome), .masked = false}},
      {"session error", {.fin = true, .opcode = 0x2, .payload = testing::encode(session_error), .masked = false}},
      {"policy in a standard session", {.fin = true, .opcode = 0x2, .payload = testing::encode(policy), .masked = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its session, so each needs a fresh one.
    Live live = establish();
    ASSERT_TRUE(live.session) << c.name;
    auto task = start(live);
    // The peer goes on to answer the agent's close, so the session can finish without the manual
    // clock being advanced.
    auto sent = runtime.spawn(peer_frame_then_end(&*live.peer, c.frame));
    EXPECT_EQ(join(task).outcome, invariant()) << c.name;
    ASSERT_TRUE(join(sent));
  }
}

TEST_F(TunnelSessionTest, AServerCloseAndAResetEndTheSessionAsNetworkFailures) {
  {
    Live live = establish();
    auto task = start(live);
    // Even a normal close with code 1000 counts as a network failure for the agent, since the
    // session ended without its own stop.
    auto sent = runtime.spawn(peer_close(&*live.peer, 1000));
    EXPECT_EQ(join(task).outcome, network());
    EXPECT_TRUE(join(sent));  // the peer had the agent's answer
  }
  {
    Live live = establish();
    auto task = start(live);
    // Here no close frame is exchanged; the connection simply breaks, and the outcome is the same.
    live.peer->reset();
    EXPECT_EQ(join(task).outcome, network());
  }
}

TEST_F(TunnelSessionTest, DataPlaneMessagesOfAStandardSessionAreRefusedAndItGoesOn) {
  Live live = establish();
  auto task = start(live);
  // A session without a stream table has to refuse this, and the refusal must be a proper answer
  // to the open: the same stream id, and the server's window sent back.
  auto open = runtime.spawn(peer_send(&*live.peer, TunnelMessage{msg::StreamOpen{
                                                       .protocol_version = 1, .stream_id = 7, .target_port = 2080,
                                                       .initial_window_bytes = 65536}}));
  ASSERT_TRUE(join(open));
  auto reply = runtime.spawn(peer_read(&*live.peer, 2000ms));
  PeerRead r = join(reply);
  ASSERT_EQ(r.kind, PeerRead::Message);
  EXPECT_EQ(r.message->value, TunnelMessage::Value(msg::StreamOpenResult{.protocol_version = 1,
                                                                         .stream_id = 7,
                                                                         .accepted = false,
                                                                         .error_code = StreamErrorCode::forbidden,
                                                                         .message = "resource is not authorized",
                                                                         .initial_window_bytes = 65536}));
  // Data has no result message of its own, so its refusal comes as a tunnel_error that names the
  // stream.
  auto data = runtime.spawn(peer_send(&*live.peer, TunnelMessage{msg::StreamData{.protocol_version = 1, .stream_id = 9, .data = {1, 2}}}));
  ASSERT_TRUE(join(data));
  auto reply2 = runtime.spawn(peer_read(&*live.peer, 2000ms));
  PeerRead r2 = join(reply2);
  ASSERT_EQ(r2.kind, PeerRead::Message);
  EXPECT_EQ(r2.message->value, TunnelMessage::Value(msg::TunnelError{.protocol_version = 1, .stream_id = 9,
                                                                     .code = StreamErrorCode::forbidden,
                                                                     .message = "resource is not authorized"}));
  // Management kinds without a coordinator binding are dropped, not fatal.
  auto page = runtime.spawn(peer_send(&*live.peer, TunnelMessage{msg::ResourceManagementRequestError{
                                                       .protocol_version = 1, .request_id = "2b1f0d52-7a0e-4d3c-9a55-0f3e1c2b4a77", .code = "snapshot_unavailable"}}));
  ASSERT_TRUE(join(page));
  // The ping shows that the reader is still serving the connection after the dropped page.
  auto ping = runtime.spawn(peer_ping(&*live.peer, "12345678"));
  ASSERT_TRUE(join(ping));
  auto pong = runtime.spawn(peer_read(&*live.peer, 2000ms));
  EXPECT_EQ(join(pong).kind, PeerRead::Pong);
  // The reader answers the ping while the page may still wait for the loop,
  // and a stop wins over a waiting read: wait until the page was handled.
  const std::string dropped = "resource_message_dropped kind=resource_management_request_error reason=no_binding";
  // Polls the log for up to 5 s of real time. The stop is sent after this, since it could
  // otherwise win over the page and the line would not be written.
  for (int i = 0; i < 500 && client_log().find(dropped) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(client_log().find(dropped), std::string::npos);
  EXPECT_FALSE(task.is_finished());
  stop_tx->send(true);
  auto bye = runtime.spawn(peer_answer_close(&*live.peer));
  EXPECT_EQ(join(bye).close_code, 1001);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
}

// The next tunnel message within 2 s, or nothing; for tests that do not care about pongs and close
// frames.
awaitable<std::optional<TunnelMessage>> peer_message(TunnelPeerConnection* conn) {
  co_return co_await conn->read_message(2000ms);
}

// The routing rule in a standard session without resource streams or plain
// streams: each kind the server may send during a session is refused, taken
// without a reply, or ends the session. A data message for a stream no one
// holds, sent after each case, shows by its refusal that the session goes on
// and that the case was answered (or not) in its place.
TEST_F(TunnelSessionTest, EachKindInAStandardSessionWithoutStreamsIsRefusedTakenOrFatal) {
  const std::string not_authorized = "resource is not authorized";
  // The standard refusal for a stream, used both as the expected reply of a case and as the
  // expected answer to the probe behind it.
  auto refused_error = [&](std::uint64_t id) {
    return TunnelMessage{msg::TunnelError{
        .protocol_version = 1, .stream_id = id, .code = StreamErrorCode::forbidden, .message = not_authorized}};
  };
  struct Case {
    const char* name;
    TunnelMessage sent;
    // Empty means that the message is taken silently; the answer to the probe must then be the
    // very next message.
    std::optional<TunnelMessage> reply;
  };
  // Messages about a stream are refused under their own id, and an open of either kind gets a
  // stream_open_result instead of an error. The last three concern parts this session does not
  // have and bring no reply.
  Case cases[] = {
      {"stream_open_result",
       TunnelMessage{msg::StreamOpenResult{.protocol_version = 1, .stream_id = 3, .accepted = false,
                                           .error_code = StreamErrorCode::forbidden, .message = "no",
                                           .initial_window_bytes = 1}},
       refused_error(3)},
      {"stream_window_update", TunnelMessage{msg::StreamWindowUpdate{.protocol_version = 1, .stream_id = 5, .bytes = 9}},
       refused_error(5)},
      {"stream_flush", TunnelMessage{msg::StreamFlush{.protocol_version = 1, .stream_id = 7}}, refused_error(7)},
      {"stream_close", TunnelMessage{msg::StreamClose{.protocol_version = 1, .stream_id = 9, .reason = std::nullopt}}, refused_error(9)},
      {"stream_reset", TunnelMessage{msg::StreamReset{.protocol_version = 1, .stream_id = 11, .reason = "x"}},
       refused_error(11)},
      {"resource_stream_open",
       TunnelMessage{msg::ResourceStreamOpen{.protocol_version = 1,
                                             .stream_id = 13,
                                             .resource_id = "3f2b8c1e-5d4a-4e6f-9b7c-1a2d3e4f5a6b",
                                             .deployment_id = "4a3b2c1d-6e5f-4a7b-8c9d-0e1f2a3b4c5d",
                                             .deployment_generation = 1,
                                             .resource_revision_id = "5b4c3d2e-7f6a-4b8c-9d0e-1f2a3b4c5d6e",
                                             .resource_revision_number = 1,
                                             .initial_window_bytes = 4096}},
       TunnelMessage{msg::StreamOpenResult{.protocol_version = 1, .stream_id = 13, .accepted = false,
                                           .error_code = StreamErrorCode::forbidden, .message = not_authorized,
                                           .initial_window_bytes = 4096}}},
      // No resource stream holds it: dropped.
      {"tunnel_error of a stream",
       TunnelMessage{msg::TunnelError{.protocol_version = 1, .stream_id = 15,
                                      .code = StreamErrorCode::stream_not_found, .message = "x"}},
       std::nullopt},
      // For the resource manager, which this session is not bound to.
      {"session-level tunnel_error",
       TunnelMessage{msg::TunnelError{.protocol_version = 1, .stream_id = std::nullopt,
                                      .code = StreamErrorCode::internal_error, .message = "x"}},
       std::nullopt},
      {"state_invalidated",
       TunnelMessage{msg::StateInvalidated{.protocol_version = 1,
                                           .scope = tunnel_protocol::StateInvalidationScope::all}},
       std::nullopt},
  };
  // A Dralvex kind has no refusal: it ends a standard session.
  Live other = establish();
  // Played first and in a session of its own, because this case ends the session and the table
  // below needs one that stays up.
  ASSERT_TRUE(other.session);
  auto ended = start(other);
  auto ack = RawFrame{.fin = true,
                      .opcode = 0x2,
                      .payload = testing::encode(TunnelMessage{msg::DralvexObservationAck{.protocol_version = 1,
                                                                                          .sequence = 1}}),
                      .masked = false};
  auto fatal = runtime.spawn(peer_frame_then_end(&*other.peer, ack));
  EXPECT_EQ(join(ended).outcome, invariant());
  ASSERT_TRUE(join(fatal));

  Live live = establish();
  ASSERT_TRUE(live.session);
  auto task = start(live);
  // The ids of the probes start at 101 and go up by two, clear of the ids 3 to 15 used in the
  // table, so an answer can be matched to exactly one message.
  std::uint64_t probe = 101;
  // Not const: the message of each case is moved into the task that sends it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = runtime.spawn(peer_send(&*live.peer, std::move(c.sent)));
    ASSERT_TRUE(join(sent));
    auto data = runtime.spawn(
        peer_send(&*live.peer, TunnelMessage{msg::StreamData{.protocol_version = 1, .stream_id = probe, .data = {1}}}));
    ASSERT_TRUE(join(data));
    // The expected reply is read before the probe's refusal. An unexpected reply of a silent case
    // would be read in place of that refusal and fail the comparison.
    if (c.reply) {
      auto read = runtime.spawn(peer_message(&*live.peer));
      auto reply = join(read);
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, *c.reply);
    }
    auto read = runtime.spawn(peer_message(&*live.peer));
    auto refusal = join(read);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, refused_error(probe));
    EXPECT_FALSE(task.is_finished());
    probe += 2;
  }
  stop_tx->send(true);
  auto bye = runtime.spawn(peer_answer_close(&*live.peer));
  EXPECT_EQ(join(bye).close_code, 1001);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
}

// --------------------------------------------------------------- Dralvex

SlotObservation activated(std::uint64_t sequence) {
  // The observation that lets plain streams run, with a sequence of the test's choosing; the
  // session sends that number to the server and waits for it to come back.
  return SlotObservation{{tunnel_protocol::DralvexObservationStatus::Activated{42, 7}}, sequence};
}

TEST_F(TunnelSessionTest, AnUnconfirmedObservationEndsTheSessionAfterFifteenSeconds) {
  // In the slot before the session is opened, so the session starts as an activated one and
  // reports this observation first.
  slot_tx->send(activated(1));
  Live live = establish(10000, credentials::AuthSource::Dralvex, {"dralvex_base", "dralvex_overview_v1"});
  ASSERT_TRUE(live.session);
  EXPECT_EQ(live.caps.size(), tunnel_protocol::dralvex_capabilities.size());
  auto task = start(live);
  auto first = runtime.spawn(peer_message(&*live.peer));
  auto sent = join(first);
  ASSERT_TRUE(sent);
  // The peer has the observation but does not acknowledge it, which starts the case under test.
  EXPECT_EQ(std::get<msg::DralvexObservation>(sent->value).sequence, 1u);
  // The peer may read the observation while the agent's send still waits on
  // its own deadline (a sleeper too): the loop's turn has the acknowledgement
  // timer and the receive timer, 15 s and 25 s away.
  const auto sent_at = clock.steady_now();
  // Waiting for both timers keeps the test from moving the time while the session is still
  // sending. The next line then makes sure that the earlier one is the 15 s timer and not a
  // leftover of the send.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  ASSERT_EQ(clock.next_deadline(), sent_at + 15s);
  // 14999 ms and then 1 ms: the session must outlive the first step and end with the second. The
  // receive timer for an interval of 10000 ms is 25 s and cannot be the cause.
  clock.advance(14999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.is_finished());
  clock.advance(1ms);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Transient{TransportErrorCategory::ServerUnavailable}));
}

TEST_F(TunnelSessionTest, ChangesDuringAnOutstandingObservationSendOnlyTheNewest) {
  slot_tx->send(activated(1));
  Live live = establish(10000, credentials::AuthSource::Dralvex);
  auto task = start(live);
  auto first = runtime.spawn(peer_message(&*live.peer));
  // Observation 1 has been sent and is not acknowledged yet, so the session may not send another
  // one.
  ASSERT_TRUE(join(first));
  // Three changes while the first is outstanding. The slot keeps its latest value, so 2 and 3 are
  // replaced and not queued.
  for (std::uint64_t seq : {2u, 3u, 4u}) slot_tx->send(activated(seq));
  std::this_thread::sleep_for(20ms);
  // The acknowledgement of 1 makes room for the next observation, which must be 4 directly.
  auto ack = runtime.spawn(peer_send(&*live.peer, TunnelMessage{msg::DralvexObservationAck{.protocol_version = 1, .sequence = 1}}));
  ASSERT_TRUE(join(ack));
  auto next = runtime.spawn(peer_message(&*live.peer));
  auto newest = join(next);
  ASSERT_TRUE(newest);
  EXPECT_EQ(std::get<msg::DralvexObservation>(newest->value).sequence, 4u);
  // A policy that goes back a generation is a protocol failure.
  auto p5 = runtime.spawn(peer_send(&*live.peer, TunnelMessage{msg::DralvexPolicyStatus{
                                                     .protocol_version = 1, .policy_generation = 5,
                                                     .disposition = tunnel_protocol::DralvexPolicyDisposition::allow,
                                                     .reason = std::nullopt}}));
  ASSERT_TRUE(join(p5));
  // Generation 4 after 5: the session accepts the first status and ends over this one, although
  // both say the same thing.
  auto p4 = runtime.spawn(peer_send(&*live.peer, TunnelMessage{msg::DralvexPolicyStatus{
                                                     .protocol_version = 1, .policy_generation = 4,
                                                     .disposition = tunnel_protocol::DralvexPolicyDisposition::allow,
                                                     .reason = std::nullopt}}));
  ASSERT_TRUE(join(p4));
  EXPECT_EQ(join(task).outcome, invariant());
  // The refused status left no trace: the published policy is still that of generation 5.
  EXPECT_EQ(status.policy_watch().borrow(), DralvexPolicyState(policy_state::Allow{5}));
}

TEST_F(TunnelSessionTest, LeavingActivationClosesWithServiceShutdown) {
  slot_tx->send(activated(1));
  Live live = establish(10000, credentials::AuthSource::Dralvex);
  auto task = start(live);
  auto first = runtime.spawn(peer_message(&*live.peer));
  ASSERT_TRUE(join(first));
  // Leaving "activated" ends the session even though observation 1 is still without its
  // acknowledgement.
  slot_tx->send(SlotObservation{{tunnel_protocol::DralvexObservationStatus::NotActivated{}}, 2});
  auto closing = runtime.spawn(peer_answer_close(&*live.peer));
  PeerRead r = join(closing);
  EXPECT_EQ(r.kind, PeerRead::Close);
  EXPECT_EQ(r.close_code, 1001);
  EXPECT_EQ(r.close_reason, "service shutdown");
  // The close frame reads like that of a stop, but nobody asked for a stop, so the outcome is a
  // network failure and not Shutdown.
  EXPECT_EQ(join(task).outcome, network());
}

// A session-level error the resource components do not own goes, in a
// session with plain streams, to the stream table, which changes nothing:
// the session answers the next message as before.
TEST_F(TunnelSessionTest, ASessionLevelErrorOfAnotherCodeLeavesASessionWithPlainStreamsRunning) {
  slot_tx->send(activated(1));
  ConnectorInputs in = inputs();
  // This one field makes the difference to the other tests: data for an unknown stream is now
  // answered by the stream table with "stream not found", where a session without a table says
  // "forbidden".
  in.runtime = &runtime;  // the pumps' runtime: the session gets a stream table
  Live live = establish_with(std::move(in), 10000, credentials::AuthSource::Dralvex);
  ASSERT_TRUE(live.session);
  auto task = start(live);
  // The session's own first message has to be read away, or it would be taken for the answer to
  // the first probe. It stays unacknowledged; the manual clock does not move, so the 15 s do not
  // run out.
  auto first = runtime.spawn(peer_message(&*live.peer));
  auto observation = join(first);
  ASSERT_TRUE(observation);
  EXPECT_TRUE(std::holds_alternative<msg::DralvexObservation>(observation->value));
  struct Case {
    std::optional<std::uint64_t> stream_id;
    StreamErrorCode code;
  };
  // Five errors of the whole session and one for a stream that does not exist. The code
  // internal_error is missing on purpose: it is a notice for the resource components.
  const Case cases[] = {{std::nullopt, StreamErrorCode::stream_not_found},
                        {std::nullopt, StreamErrorCode::invalid_payload},
                        {std::nullopt, StreamErrorCode::stream_limit_reached},
                        {std::nullopt, StreamErrorCode::flow_control_exceeded},
                        {std::nullopt, StreamErrorCode::unsupported},
                        {5, StreamErrorCode::stream_not_found}};
  // A new id for each round, so an answer that belongs to an earlier probe is recognised as wrong.
  std::uint64_t probe = 101;
  for (const auto& c : cases) {
    // The trace carries the code and whether a stream id was given, since stream_not_found occurs
    // in both forms.
    SCOPED_TRACE(std::string(base::code_wire(c.code)) + (c.stream_id ? " with a stream id" : ""));
    auto error = runtime.spawn(peer_send(&*live.peer, TunnelMessage{msg::TunnelError{
                                                          .protocol_version = 1, .stream_id = c.stream_id,
                                                          .code = c.code, .message = "x"}}));
    ASSERT_TRUE(join(error));
    // Data for a stream that is not open: the table's answer, read next,
    // shows that the error was taken without a reply and the session goes on.
    auto data = runtime.spawn(peer_send(&*live.peer, TunnelMessage{msg::StreamData{
                                                         .protocol_version = 1, .stream_id = probe, .data = {1}}}));
    ASSERT_TRUE(join(data));
    auto reply = runtime.spawn(peer_message(&*live.peer));
    auto answered = join(reply);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->value, TunnelMessage::Value(msg::TunnelError{.protocol_version = 1, .stream_id = probe,
                                                                     .code = StreamErrorCode::stream_not_found,
                                                                     .message = "stream not found"}));
    // The answer came and the session still runs, so neither the error nor the probe has ended it.
    EXPECT_FALSE(task.is_finished());
    probe += 2;
  }
  stop_tx->send(true);
  auto bye = runtime.spawn(peer_answer_close(&*live.peer));
  EXPECT_EQ(join(bye).close_code, 1001);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
}

// Lets a test call a single step of the loop. The result is one of three: nothing to do, an
// outcome that ends the session, or the news that the activation has changed.
awaitable<std::variant<std::monostate, TunnelSessionOutcome, ActivationFlipped>> observation_changed(
    DralvexSession* d, MessageSender* sender) {
  co_return co_await d->on_observation_change(*sender);
}
// Hands in the acknowledgement for a given sequence, as the loop does after reading one; an empty
// result means the session goes on.
awaitable<std::optional<TunnelSessionOutcome>> acknowledged(DralvexSession* d, MessageSender* sender,
                                                            std::uint64_t sequence) {
  co_return co_await d->on_ack(msg::DralvexObservationAck{.protocol_version = 1, .sequence = sequence}, *sender);
}
// The first step of a Dralvex session, which sends the observation it was created with.
awaitable<std::optional<TunnelSessionOutcome>> started(DralvexSession* d, MessageSender* sender) {
  co_return co_await d->start(*sender);
}

// The loop's turns played one by one: the observer leaves "activated" after
// the turn chose the read of the acknowledgement and before it is handled.
// The change must still be there for the next turn.
TEST_F(TunnelSessionTest, AnActivationChangePublishedBeforeAnAckIsHandledStillEndsTheSession) {
  // No session loop runs in this test. The connection is real, but the test calls the steps of
  // DralvexSession itself, so it can place a change exactly between two of them.
  auto peer_task = runtime.spawn(peer_upgrade_only(&*server));
  auto ws = runtime.block_on(dial(url(), &clock)).value();
  ASSERT_TRUE(ws.has_value());
  auto peer = join(peer_task);
  ASSERT_TRUE(peer);
  slot_tx->send(activated(1));
  DralvexSession d(*slot_rx, activated(1), false, base::Uuid{{3}}, status, clock);
  MessageSender sender(*ws, 1048576, clock, 15s);
  // An empty result from start means that the observation was sent and the session goes on; from
  // here it waits for the acknowledgement of 1.
  ASSERT_EQ(runtime.block_on(started(&d, &sender)).value(), std::nullopt);
  EXPECT_TRUE(d.ack_pending());
  // The first turn sees the observation that was sent: nothing more while unconfirmed.
  auto first = runtime.block_on(observation_changed(&d, &sender)).value();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(first));
  // The step above has taken the slot's value as seen, so a change reported later can only come
  // from the next publication.
  ASSERT_FALSE(d.observations().has_changed());

  slot_tx->send(SlotObservation{{tunnel_protocol::DralvexObservationStatus::NotActivated{}}, 2});
  // The acknowledgement of 1 is handled when the slot already holds 2, which says "not activated".
  // on_ack sends that newer observation to the server but does not end the session itself.
  ASSERT_EQ(runtime.block_on(acknowledged(&d, &sender, 1)).value(), std::nullopt);
  EXPECT_TRUE(d.ack_pending());  // the newer observation went out at once
  // The point of the test: sending the newest value must not mark it as seen. Otherwise the next
  // turn would find no change and the session would run on without an activation.
  EXPECT_TRUE(d.observations().has_changed());
  auto next = runtime.block_on(observation_changed(&d, &sender)).value();
  // The following turn still notices that the activation has gone, which is what ends the session
  // in the loop.
  EXPECT_TRUE(std::holds_alternative<ActivationFlipped>(next));

  // On the wire both observations appear once and in order, which confirms that on_ack really sent
  // the second one.
  auto sent1 = runtime.spawn(peer_message(&*peer));
  auto m1 = join(sent1);
  ASSERT_TRUE(m1);
  EXPECT_EQ(std::get<msg::DralvexObservation>(m1->value).sequence, 1u);
  auto sent2 = runtime.spawn(peer_message(&*peer));
  auto m2 = join(sent2);
  ASSERT_TRUE(m2);
  EXPECT_EQ(std::get<msg::DralvexObservation>(m2->value).sequence, 2u);
}

TEST(DralvexPolicy, GenerationsMoveForwardAndReasonsMatchTheDisposition) {
  using tunnel_protocol::DralvexPolicyDisposition;
  // Builds a status from the three things the rule looks at; the content of the reason does not
  // matter here, just whether there is one.
  auto policy = [](std::uint64_t g, DralvexPolicyDisposition d, bool reason) {
    return msg::DralvexPolicyStatus{.protocol_version = 1,
                                    .policy_generation = g,
                                    .disposition = d,
                                    .reason = reason ? std::optional(tunnel_protocol::DralvexPolicyReason{})
                                                     : std::nullopt};
  };
  auto allow5 = policy(5, DralvexPolicyDisposition::allow, false);
  EXPECT_TRUE(policy_follows(std::nullopt, allow5));
  // The same status again is allowed, so a server may repeat itself.
  EXPECT_TRUE(policy_follows(allow5, allow5));
  // The same generation with another content is refused: a generation stands for exactly one
  // policy.
  EXPECT_FALSE(policy_follows(allow5, policy(5, DralvexPolicyDisposition::restrict, true)));
  EXPECT_FALSE(policy_follows(allow5, policy(4, DralvexPolicyDisposition::allow, false)));
  // A higher generation may change the disposition freely.
  EXPECT_TRUE(policy_follows(allow5, policy(6, DralvexPolicyDisposition::restrict, true)));
  // Without a predecessor the status is still checked for itself: "allow" may not carry a reason,
  // and "restrict" in the next line must carry one.
  EXPECT_FALSE(policy_follows(std::nullopt, policy(1, DralvexPolicyDisposition::allow, true)));
  EXPECT_FALSE(policy_follows(std::nullopt, policy(1, DralvexPolicyDisposition::restrict, false)));
}

// ------------------------------------------------- URLs outside loopback

// Runs only inside a network namespace of its own (the next test makes one):
// private addresses exist there and nothing leaves it.
TEST_F(TunnelSessionTest, InsideItsOwnNamespacePrivatePlainUrlsNeverConnect) {
  // The test below sets this variable for its child. A direct run skips here, before any address
  // is added to an interface.
  if (std::getenv("VT_TUNNEL_NETNS") == nullptr) GTEST_SKIP() << "runs inside its own network namespace";
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  auto up = platform::testing::run_program("/usr/sbin/ip", {"link", "set", "lo", "up"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  // Makes the private address a local one, so a server can listen on it and a connection to it
  // would succeed if the agent tried one.
  auto add = platform::testing::run_program("/usr/sbin/ip", {"addr", "add", "10.200.0.1/32", "dev", "lo"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  auto private_server = runtime.block_on(TunnelTestServer::bind(log, "10.200.0.1")).value();
  ASSERT_TRUE(private_server);
  // The first URL leads to a live listener. The refusal must therefore come from the check of the
  // URL and not from a failed connect.
  for (std::string bad : {"ws://10.200.0.1:" + std::to_string(private_server->port()) + "/", std::string("ws://foo.localhost/")}) {
    auto r = attempt(inputs(bad), grant());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), TunnelSessionOutcome(outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload})) << bad;
  }
  auto nobody = runtime.block_on(private_server->accept(200ms)).value();
  EXPECT_FALSE(nobody.has_value());  // the listener saw no connection
  // The namespace itself does not stand in the way: the usual session with the fixture's own
  // server still opens.
  Live live = establish();
  EXPECT_TRUE(live.session);
}

TEST(TunnelUrls, PrivateAddressesAreRefusedInANamespaceOfTheirOwn) {
  // The variable marks the child; there this test steps aside, so that no further child is
  // started.
  if (std::getenv("VT_TUNNEL_NETNS") != nullptr) GTEST_SKIP();
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  // Passed to the child alone, so this process's own environment is left as it is and needs no
  // cleaning up.
  auto env = platform::testing::Environment{{"VT_TUNNEL_NETNS", "1"}, {"PATH", "/usr/sbin:/usr/bin:/bin"}};
  auto r = platform::testing::run_program(
      "/usr/bin/unshare",
      {"-n", "--", self.string(), "--gtest_filter=TunnelSessionTest.InsideItsOwnNamespacePrivatePlainUrlsNeverConnect"},
      env, {}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // A skipped test also leaves the exit code at 0, so the output has to show one that passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// ------------------------------------------------ components that lag

// Refuses every forwarded message as the coordinator does with a reply it
// cannot use; counts the other notices.
awaitable<int> refusing_coordinator(async::ChannelReceiver<resources::ResourceManagementMessage> rx) {
  int notices = 0;
  for (;;) {
    auto m = co_await rx.recv();
    // The queue is closed once its last sender is gone; this is how the tests end the task.
    if (!m) break;
    if (auto* f = std::get_if<resources::management_message::Forwarded>(&*m)) {
      // The reply has to be sent even for a refusal, because the session waits for it.
      f->reply.send(std::unexpected(resources::ResourceManagementError(resources::ResourceManagementErrorKind::InvalidResponse)));
    } else {
      ++notices;
    }
  }
  co_return notices;
}

// A coordinator's handle over a queue the test serves itself.
struct CoordinatorFake {
  async::ChannelSender<resources::ResourceManagementMessage> requests_tx;
  async::ChannelReceiver<resources::ResourceManagementMessage> requests_rx;
  async::WatchSender<std::optional<base::Uuid>> closed_tx;
  async::WatchReceiver<std::optional<base::Uuid>> closed_rx;
  async::WatchSender<resources::ManagementProjection> projection_tx;
  async::WatchReceiver<resources::ManagementProjection> projection_rx;

  // The capacity can be made small to let a test fill the queue; by default it is the one the real
  // queue uses.
  static CoordinatorFake create(std::size_t capacity = resources::kManagementQueueCapacity) {
    auto [rtx, rrx] = async::Channel<resources::ResourceManagementMessage>::create(capacity);
    auto [ctx, crx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
    auto [ptx, prx] = async::Watch<resources::ManagementProjection>::create(resources::ManagementProjection{});
    return CoordinatorFake{std::move(rtx), std::move(rrx), std::move(ctx), std::move(crx), std::move(ptx), std::move(prx)};
  }
  // The handle gets copies of the senders and the fake keeps its own. The queue therefore stays
  // open when the session has gone, until the test drops `requests_tx`.
  resources::ResourceManagementCoordinator handle() const {
    return resources::ResourceManagementCoordinator(requests_tx, closed_tx, projection_rx);
  }
};

TEST_F(TunnelSessionTest, ARefusedPageAndAFullManagerQueueLeaveTheSessionRunning) {
  auto peer_task = runtime.spawn(peer_upgrade_only(&*server));
  auto ws = runtime.block_on(dial(url(), &clock)).value();
  ASSERT_TRUE(ws.has_value());
  auto peer = join(peer_task);
  ASSERT_TRUE(peer);

  // A manager whose command queue is full and stays full.
  auto [commands_tx, commands_rx] = async::Channel<resources::ResourceManagerCommand>::create(1);
  // Takes the single place. Nothing reads `commands_rx` in this test, so the queue stays full to
  // the end.
  ASSERT_EQ(commands_tx.try_send(resources::command::SessionResourceError{}), async::TrySend::Sent);
  auto [manager_tx, manager_rx] = async::Channel<TunnelMessage>::create(kManagerQueueCapacity);
  auto [pump_tx, pump_rx] = async::Channel<TunnelMessage>::create(kPumpQueueCapacity);
  auto [ended_tx, ended_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
  auto [outbound_tx, outbound_rx] = async::Channel<TunnelMessage>::create(kCoordinatorQueueCapacity);
  CoordinatorFake fake = CoordinatorFake::create();
  // The receiving end moves into the task; the test keeps the other ends of the fake.
  auto coordinator = runtime.spawn(refusing_coordinator(std::move(fake.requests_rx)));

  SessionParams params = session_params(std::move(*ws));
  // The registry has the id {1} and the coordinator below {2}, so the notices at the end of the
  // session can be told apart.
  params.bindings.registry = RegistryBinding{base::Uuid{{1}}, resources::ResourceManagerHandle(commands_tx, ended_tx),
                                             std::move(manager_rx), std::move(pump_rx)};
  params.bindings.coordinator = CoordinatorBinding{base::Uuid{{2}}, fake.handle(), std::move(outbound_rx)};
  auto task = runtime.spawn(run_session(std::make_unique<TunnelSession>(std::move(params))));

  // The coordinator refuses a page: one dropped line, the session goes on.
  for (int i = 0; i < 2; ++i) {
    // Sent twice, to see that a repeated refusal does not write a second line into the log.
    auto sent = runtime.spawn(peer_send(&*peer, TunnelMessage{msg::ResourceManagementRequestError{
                                                    .protocol_version = 1,
                                                    .request_id = "2b1f0d52-7a0e-4d3c-9a55-0f3e1c2b4a77",
                                                    .code = "snapshot_unavailable"}}));
    ASSERT_TRUE(join(sent));
  }
  auto ping = runtime.spawn(peer_ping(&*peer, "12345678"));
  ASSERT_TRUE(join(ping));
  auto pong = runtime.spawn(peer_read(&*peer, 2000ms));
  EXPECT_EQ(join(pong).kind, PeerRead::Pong);
  // The reader answers pings by itself: wait for the loop to have handled both.
  std::string line = "resource_message_dropped kind=resource_management_request_error reason=InvalidResponse";
  for (int i = 0; i < 200 && client_log().find(line) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  // Gives the second page time to be handled too. Without the pause, a second line that comes a
  // little later would go unnoticed.
  std::this_thread::sleep_for(50ms);
  std::string log_text = client_log();
  auto first = log_text.find(line);
  EXPECT_NE(first, std::string::npos) << log_text;
  EXPECT_EQ(log_text.find(line, first + 1), std::string::npos);  // folded

  // A session-level error waits for room in the full manager queue; the
  // coordinator's messages still go out meanwhile.
  auto notice = runtime.spawn(peer_send(&*peer, TunnelMessage{msg::TunnelError{
                                                    .protocol_version = 1, .stream_id = std::nullopt,
                                                    .code = StreamErrorCode::internal_error, .message = "x"}}));
  ASSERT_TRUE(join(notice));
  // Lets the session take the error and run into the full queue before the coordinator's message
  // is offered.
  std::this_thread::sleep_for(20ms);
  TunnelMessage receipt{msg::ResourceManagementReceiptRequest{.protocol_version = 1,
                                                               .request_id = "2b1f0d52-7a0e-4d3c-9a55-0f3e1c2b4a77",
                                                               .operation_id = "5d2c7d3e-1b9a-4f8e-8c6d-2a1b3c4d5e6f"}};
  // Put in on the coordinator's side for the server. That it reaches the peer shows that the error
  // waiting for the manager does not block the loop.
  ASSERT_EQ(outbound_tx.try_send(std::move(receipt)), async::TrySend::Sent);
  auto relayed = runtime.spawn(peer_message(&*peer));
  auto got = join(relayed);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<msg::ResourceManagementReceiptRequest>(got->value));
  EXPECT_FALSE(task.is_finished());

  // And the stop still ends it.
  stop_tx->send(true);
  // The error still has no room in the queue at this point, so a stop must not wait for it to be
  // delivered.
  auto bye = runtime.spawn(peer_answer_close(&*peer));
  EXPECT_EQ(join(bye).close_code, 1001);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
  EXPECT_EQ(fake.closed_rx.borrow(), base::Uuid{{2}});  // the coordinator learns that the session is gone
  // The manager gets the same news under its own id, although its command queue is full: the end
  // of a session travels through a watch and needs no place in the queue.
  EXPECT_EQ(ended_rx.borrow(), base::Uuid{{1}});
  { auto drop = std::move(fake.requests_tx); }
}


// ------------------------------------- notices to a coordinator that lags

// What the coordinator is handed next, within 500 ms: "unavailable <first
// byte of the session id>", "refresh", "forwarded" (answered with success),
// or "none".
awaitable<std::string> next_request(async::ChannelReceiver<resources::ResourceManagementMessage>* rx) {
  // Limited on the real clock. An answer of "none" therefore costs half a second, in which a late
  // notice would still be seen.
  auto got = co_await async::timeout(async::real_clock(), 500ms, rx->recv());
  // Two layers: the wait may have run out, or the queue may have been closed without a message.
  if (!got || !*got) co_return "none";
  auto& m = **got;
  if (auto* u = std::get_if<resources::management_message::ControlPlaneUnavailable>(&m)) {
    co_return "unavailable " + std::to_string(u->session_id.bytes[0]);
  }
  if (std::holds_alternative<resources::management_message::RefreshRequested>(m)) co_return "refresh";
  if (auto* f = std::get_if<resources::management_message::Forwarded>(&m)) {
    // Without this answer the session would stay in its wait for the coordinator and handle
    // nothing further.
    f->reply.send(resources::Reply<void>{});
    co_return "forwarded";
  }
  co_return "other";
}

TEST_F(TunnelSessionTest, NoticesThatFindTheCoordinatorQueueFullArriveOnceThereIsRoomInOrder) {
  auto peer_task = runtime.spawn(peer_upgrade_only(&*server));
  auto ws = runtime.block_on(dial(url(), &clock)).value();
  ASSERT_TRUE(ws.has_value());
  auto peer = join(peer_task);
  ASSERT_TRUE(peer);
  // A queue of one place, taken by another session's notice.
  CoordinatorFake fake = CoordinatorFake::create(1);
  // Uses the id {9}, while the session under test has {2}; the number in the text of next_request
  // tells whose notice it was.
  auto fill = [&] {
    return fake.requests_tx.try_send(resources::management_message::ControlPlaneUnavailable{base::Uuid{{9}}});
  };
  ASSERT_EQ(fill(), async::TrySend::Sent);
  auto [outbound_tx, outbound_rx] = async::Channel<TunnelMessage>::create(kCoordinatorQueueCapacity);
  SessionParams params = session_params(std::move(*ws));
  params.bindings.coordinator = CoordinatorBinding{base::Uuid{{2}}, fake.handle(), std::move(outbound_rx)};
  auto task = runtime.spawn(run_session(std::make_unique<TunnelSession>(std::move(params))));

  auto send = [&](TunnelMessage m) {
    auto sent = runtime.spawn(peer_send(&*peer, std::move(m)));
    return join(sent);
  };
  // With the code internal_error the session tells its coordinator that the control plane is
  // unavailable.
  auto session_error = [] {
    return TunnelMessage{msg::TunnelError{.protocol_version = 1, .stream_id = std::nullopt,
                                          .code = StreamErrorCode::internal_error, .message = "x"}};
  };
  // Becomes a request to refresh, the second kind of notice that can be kept back.
  auto invalidated = [] {
    return TunnelMessage{msg::StateInvalidated{.protocol_version = 1,
                                               .scope = tunnel_protocol::StateInvalidationScope::resources}};
  };
  // Stray data, refused in order after what came before: the loop has
  // handled everything sent ahead of it.
  auto handled_so_far = [&](std::uint64_t stray) {
    // The refusal is the proof of order: messages are handled one after the other, so once it
    // arrives the notices sent before it have been dealt with or kept.
    if (!send(TunnelMessage{msg::StreamData{.protocol_version = 1, .stream_id = stray, .data = {1}}})) return false;
    auto reply = runtime.spawn(peer_message(&*peer));
    auto refused = join(reply);
    return refused && std::holds_alternative<msg::TunnelError>(refused->value);
  };
  auto next = [&] { return runtime.block_on(next_request(&fake.requests_rx)).value(); };

  // Unavailable, refresh, unavailable again, all while the queue is full:
  // the latest of each kind, in the order of the latest.
  ASSERT_TRUE(send(session_error()));
  ASSERT_TRUE(send(invalidated()));
  ASSERT_TRUE(send(session_error()));
  ASSERT_TRUE(handled_so_far(9));
  // Taking out the filler makes the first room in the queue; the kept notices follow as the places
  // become free.
  EXPECT_EQ(next(), "unavailable 9");
  EXPECT_EQ(next(), "refresh");
  EXPECT_EQ(next(), "unavailable 2");
  EXPECT_EQ(next(), "none");

  // A forwarded message goes behind the notice kept before it.
  ASSERT_EQ(fill(), async::TrySend::Sent);
  // The refresh is kept back again by the full queue, and handled_so_far makes sure of that before
  // the page is sent.
  ASSERT_TRUE(send(invalidated()));
  ASSERT_TRUE(handled_so_far(11));
  ASSERT_TRUE(send(TunnelMessage{msg::ResourceManagementRequestError{
      .protocol_version = 1, .request_id = "2b1f0d52-7a0e-4d3c-9a55-0f3e1c2b4a77", .code = "snapshot_unavailable"}}));
  // The page may not overtake the refresh although both wait. No probe is sent after the page,
  // because the session answers nothing until next() has replied to the forwarded message.
  EXPECT_EQ(next(), "unavailable 9");
  EXPECT_EQ(next(), "refresh");
  EXPECT_EQ(next(), "forwarded");
  EXPECT_EQ(next(), "none");
  EXPECT_FALSE(task.is_finished());

  stop_tx->send(true);
  auto bye = runtime.spawn(peer_answer_close(&*peer));
  EXPECT_EQ(join(bye).close_code, 1001);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
  { auto drop = std::move(fake.requests_tx); }
}

// ------------------------- control messages inside a run of stream_data

awaitable<bool> peer_send_raw(TunnelPeerConnection* conn, std::string bytes) {
  co_return co_await conn->send_raw(std::move(bytes));
}

// A mebibyte of stream_data in one write of the server's (for streams no
// one opened: each is refused, in order), with a ping, a state_invalidated
// and a desired-state page among them. Each control message is handled in
// its place, before the message behind it: by the time the refusal of that
// message arrives, the coordinator already holds the refresh and the manager
// the page, whatever is still queued behind them. The pong comes within a
// few messages of its ping, not after the run.
TEST_F(TunnelSessionTest, ControlMessagesInsideARunOfStreamDataAreHandledInTheirPlace) {
  // The connection is made without a handshake, so the test can bind a registry and a coordinator
  // whose queues it reads itself.
  auto peer_task = runtime.spawn(peer_upgrade_only(&*server));
  auto ws = runtime.block_on(dial(url(), &clock)).value();
  ASSERT_TRUE(ws.has_value());
  auto peer = join(peer_task);
  ASSERT_TRUE(peer);
  // Has room for the page, and the test looks into it directly instead of running a manager.
  auto [commands_tx, commands_rx] = async::Channel<resources::ResourceManagerCommand>::create(16);
  auto [manager_tx, manager_rx] = async::Channel<TunnelMessage>::create(kManagerQueueCapacity);
  auto [pump_tx, pump_rx] = async::Channel<TunnelMessage>::create(kPumpQueueCapacity);
  auto [ended_tx, ended_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
  auto [outbound_tx, outbound_rx] = async::Channel<TunnelMessage>::create(kCoordinatorQueueCapacity);
  CoordinatorFake fake = CoordinatorFake::create();
  SessionParams params = session_params(std::move(*ws));
  params.bindings.registry = RegistryBinding{base::Uuid{{1}}, resources::ResourceManagerHandle(commands_tx, ended_tx),
                                             std::move(manager_rx), std::move(pump_rx)};
  params.bindings.coordinator = CoordinatorBinding{base::Uuid{{2}}, fake.handle(), std::move(outbound_rx)};
  auto task = runtime.spawn(run_session(std::make_unique<TunnelSession>(std::move(params))));

  // 64 messages of 16384 bytes each are the mebibyte. The ids run from 1000 to 1063, so each
  // refusal names the message it answers.
  constexpr std::uint64_t kMessages = 64;
  constexpr std::uint64_t kFirstId = 1000;
  // Each control message follows the stream_data of this index.
  constexpr std::uint64_t kPingAfter = 8;
  constexpr std::uint64_t kInvalidatedAfter = 24;
  constexpr std::uint64_t kPageAfter = 40;
  auto frame_of = [](const TunnelMessage& m) {
    return testing::encode_frame({.opcode = 0x2, .payload = testing::encode(m)});
  };
  std::string frames;
  for (std::uint64_t i = 0; i < kMessages; ++i) {
    frames += frame_of(TunnelMessage{msg::StreamData{
        .protocol_version = 1,
        .stream_id = kFirstId + i,
        .data = tunnel_protocol::StreamBytes(16384, static_cast<std::uint8_t>(i))}});
    // Stands behind the data with index 8, the ninth message; a WebSocket ping has the opcode 0x9.
    if (i == kPingAfter) frames += testing::encode_frame({.opcode = 0x9, .payload = "12345678"});
    if (i == kInvalidatedAfter) {
      frames += frame_of(TunnelMessage{
          msg::StateInvalidated{.protocol_version = 1, .scope = tunnel_protocol::StateInvalidationScope::resources}});
    }
    if (i == kPageAfter) {
      frames += frame_of(TunnelMessage{msg::ResourceDesiredStatePage{
          .protocol_version = 1, .desired_state_token = std::string(64, 'd'), .items = {}, .next_cursor = std::nullopt}});
    }
  }
  // Sent from a task, because the refusals are read here meanwhile. A write of this size may have
  // to wait until both sides keep reading.
  auto sent = runtime.spawn(peer_send_raw(&*peer, std::move(frames)));

  std::optional<std::uint64_t> refused_before_pong;
  bool refresh_in_place = false;
  bool page_in_place = false;
  // Counts the refusals and is at the same time the index of the one expected next.
  std::uint64_t refused = 0;
  while (refused < kMessages) {
    auto read = runtime.spawn(peer_read(&*peer, 5000ms));
    PeerRead r = join(read);
    if (r.kind == PeerRead::Pong) {
      // Notes how far the refusals had come when the pong arrived; a pong is no refusal and does
      // not count as one.
      refused_before_pong = refused;
      continue;
    }
    ASSERT_EQ(r.kind, PeerRead::Message) << "after " << refused << " refusals";
    const auto* e = std::get_if<msg::TunnelError>(&r.message->value);
    ASSERT_NE(e, nullptr);
    // The id must be 1000 plus the count so far; a lost or swapped refusal breaks this from that
    // point on.
    EXPECT_EQ(e->stream_id, std::optional(kFirstId + refused)) << "refusals in the order of their messages";
    // The notice follows message 24, so the refusal of message 25 is the first sign that the
    // session has gone past it. try_recv does not wait: the refresh has to be in the queue
    // already.
    if (refused == kInvalidatedAfter + 1) {
      auto notice = fake.requests_rx.try_recv();
      refresh_in_place = notice && std::holds_alternative<resources::management_message::RefreshRequested>(*notice);
    }
    // The same for the page behind message 40, checked at the refusal of message 41 in the
    // manager's command queue.
    if (refused == kPageAfter + 1) {
      auto command = commands_rx.try_recv();
      page_in_place = command && std::holds_alternative<resources::command::DesiredStatePage>(*command);
    }
    ++refused;
  }
  EXPECT_TRUE(join(sent));
  EXPECT_TRUE(refresh_in_place) << "the refresh was asked for before the next message was handled";
  EXPECT_TRUE(page_in_place) << "the page reached the manager before the next message was handled";
  ASSERT_TRUE(refused_before_pong.has_value()) << "the ping was answered";
  // The reader answers the ping as it reads it, one message ahead of the
  // loop at most, between two of the loop's sends.
  EXPECT_LE(*refused_before_pong, kPingAfter + 4);
  EXPECT_FALSE(task.is_finished());

  stop_tx->send(true);
  auto bye = runtime.spawn(peer_answer_close(&*peer));
  EXPECT_EQ(join(bye).close_code, 1001);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
  { auto drop = std::move(fake.requests_tx); }
}

// --------------------------------------- the socket's user timeout

awaitable<std::optional<std::chrono::milliseconds>> user_timeout_of(const TunnelSession* session) {
  // Wraps the member call in a coroutine that block_on can run; the session must stay alive until
  // it returns.
  auto r = co_await session->socket_user_timeout();
  co_return r;
}

TEST_F(TunnelSessionTest, AfterTheWelcomeTheSocketGivesUpOnUnacknowledgedDataAfterTheReceiveDeadline) {
  struct Case {
    std::uint64_t heartbeat_ms;
    std::chrono::milliseconds expected;
  };
  // D = 2 x interval + min(interval, 5 s), clamped to what the option takes.
  const Case cases[] = {{2000, 6000ms}, {10000, 25000ms}, {UINT64_MAX, std::chrono::milliseconds(2147483647)}};
  for (const auto& c : cases) {
    // Opened through the real handshake, since the interval comes from the server's welcome. The
    // session is not started; the option is already set by then.
    Live live = establish(c.heartbeat_ms);
    ASSERT_TRUE(live.session) << c.heartbeat_ms;
    // establish returns the general interface, and the question about the socket belongs to the
    // concrete class.
    const auto* session = dynamic_cast<const TunnelSession*>(live.session.get());
    ASSERT_NE(session, nullptr);
    // Read back from the kernel with getsockopt on the agent's own socket.
    EXPECT_EQ(runtime.block_on(user_timeout_of(session)).value(), std::optional(c.expected)) << c.heartbeat_ms;
  }
}

// ------------------------------------------ a coordinator that lags

// Answers each forwarded message with success after `delay` on the test's clock.
awaitable<void> slow_coordinator(async::ChannelReceiver<resources::ResourceManagementMessage> rx,
                                 const async::Clock* clock, async::Duration delay, std::atomic<int>* answered) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) break;
    if (auto* f = std::get_if<resources::management_message::Forwarded>(&*m)) {
      // Sleeps on the test's clock, so the reply comes when the test has advanced the time by
      // `delay` and no sooner.
      co_await async::sleep(*clock, delay);
      f->reply.send(resources::Reply<void>{});
      // Counted after the reply was sent; a test that sees the count knows that the session has
      // its answer.
      answered->fetch_add(1);
    }
  }
}

TEST_F(TunnelSessionTest, PingsReadWhileTheCoordinatorTakesLongerThanTheDeadlineKeepTheSessionAlive) {
  auto peer_task = runtime.spawn(peer_upgrade_only(&*server));
  auto ws = runtime.block_on(dial(url(), &clock)).value();
  ASSERT_TRUE(ws.has_value());
  auto peer = join(peer_task);
  ASSERT_TRUE(peer);
  CoordinatorFake fake = CoordinatorFake::create();
  std::atomic<int> answered{0};
  // The reply takes 5 s, longer than the receive deadline of 3 s that the next settings give.
  auto coordinator = runtime.spawn(slow_coordinator(std::move(fake.requests_rx), &clock, 5s, &answered));
  auto [outbound_tx, outbound_rx] = async::Channel<TunnelMessage>::create(kCoordinatorQueueCapacity);
  // An interval of 1000 ms gives 2 x 1 s + 1 s.
  SessionParams params = session_params(std::move(*ws), 1000);  // D = 3 s
  params.bindings.coordinator = CoordinatorBinding{base::Uuid{{2}}, fake.handle(), std::move(outbound_rx)};
  auto task = runtime.spawn(run_session(std::make_unique<TunnelSession>(std::move(params))));

  auto page = runtime.spawn(peer_send(&*peer, TunnelMessage{msg::ResourceManagementRequestError{
                                                  .protocol_version = 1,
                                                  .request_id = "2b1f0d52-7a0e-4d3c-9a55-0f3e1c2b4a77",
                                                  .code = "snapshot_unavailable"}}));
  ASSERT_TRUE(join(page));
  // The session waits on the coordinator (its receive timer and the
  // coordinator's 5 s) while the server pings every second.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // Five steps of one second add up to the coordinator's delay and pass the 3 s deadline on the
  // way. Each ping renews that deadline though the loop itself is stuck, so the session must be
  // alive after each step.
  for (int second = 1; second <= 5; ++second) {
    auto ping = runtime.spawn(peer_ping(&*peer, "12345678"));
    ASSERT_TRUE(join(ping));
    auto pong = runtime.spawn(peer_read(&*peer, 2000ms));
    ASSERT_EQ(join(pong).kind, PeerRead::Pong) << second;  // the reader has taken the ping
    clock.advance(1s);
    EXPECT_FALSE(task.is_finished()) << second;
  }
  // The time has been advanced, but the coordinator's task still has to run; the test waits for it
  // in real time, up to about a second.
  for (int i = 0; i < 500 && answered.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(answered.load(), 1);
  // After the held-up reply the session serves the connection as before.
  auto after = runtime.spawn(peer_ping(&*peer, "12345678"));
  ASSERT_TRUE(join(after));
  auto pong = runtime.spawn(peer_read(&*peer, 2000ms));
  EXPECT_EQ(join(pong).kind, PeerRead::Pong);
  EXPECT_FALSE(task.is_finished());
  stop_tx->send(true);
  auto bye = runtime.spawn(peer_answer_close(&*peer));
  EXPECT_EQ(join(bye).close_code, 1001);
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
  { auto drop = std::move(fake.requests_tx); }
}

// Heartbeats read while the loop is held up count, though the reader's
// channel has room for only the first one's item.
TEST_F(TunnelSessionTest, HeartbeatsReadWhileTheLoopIsHeldUpAreCounted) {
  auto peer_task = runtime.spawn(peer_upgrade_only(&*server));
  auto ws = runtime.block_on(dial(url(), &clock)).value();
  ASSERT_TRUE(ws.has_value());
  auto peer = join(peer_task);
  ASSERT_TRUE(peer);
  CoordinatorFake fake = CoordinatorFake::create();
  std::atomic<int> answered{0};
  auto coordinator = runtime.spawn(slow_coordinator(std::move(fake.requests_rx), &clock, 5s, &answered));
  auto [outbound_tx, outbound_rx] = async::Channel<TunnelMessage>::create(kCoordinatorQueueCapacity);
  // The default interval of 10000 ms gives a deadline of 25 s, so the 5 s advanced below cannot
  // end this session.
  SessionParams params = session_params(std::move(*ws));
  params.bindings.coordinator = CoordinatorBinding{base::Uuid{{2}}, fake.handle(), std::move(outbound_rx)};
  auto task = runtime.spawn(run_session(std::make_unique<TunnelSession>(std::move(params))));

  auto page = runtime.spawn(peer_send(&*peer, TunnelMessage{msg::ResourceManagementRequestError{
                                                  .protocol_version = 1,
                                                  .request_id = "2b1f0d52-7a0e-4d3c-9a55-0f3e1c2b4a77",
                                                  .code = "snapshot_unavailable"}}));
  ASSERT_TRUE(join(page));
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the receive timer and the coordinator's 5 s
  // Four of the seven payloads have eight bytes. The others, with four, nine and no bytes, are
  // answered but must not be counted.
  const std::string payloads[] = {"12345678", "1234", "12345678", "123456789", "12345678", "12345678", ""};
  for (const auto& payload : payloads) {
    auto ping = runtime.spawn(peer_ping(&*peer, payload));
    ASSERT_TRUE(join(ping));
    auto pong = runtime.spawn(peer_read(&*peer, 2000ms));
    // The pong proves that the reader has taken this ping, even though the loop cannot have seen
    // it yet.
    ASSERT_EQ(join(pong).kind, PeerRead::Pong);  // read by the reader
  }
  // Confirms the setting: no reply has been given, so the loop was waiting during all seven pings.
  EXPECT_EQ(answered.load(), 0);  // all of them while the loop waited
  clock.advance(5s);
  for (int i = 0; i < 500 && answered.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(answered.load(), 1);
  stop_tx->send(true);
  auto bye = runtime.spawn(peer_answer_close(&*peer));
  EXPECT_EQ(join(bye).close_code, 1001);
  SessionEnd end = join(task);
  EXPECT_EQ(end.outcome, TunnelSessionOutcome(outcome::Shutdown{}));
  // All four heartbeats are in the count, so those read during the wait were not lost for want of
  // room in the channel.
  EXPECT_EQ(end.heartbeats, 4u);
  { auto drop = std::move(fake.requests_tx); }
}

// ------------------------------------------- an independent server (smoke)

// Sets an environment variable for one scope (the TLS roots of a test CA).
class ScopedEnv {
 public:
  // Keeps the former value as a copy of its own, because the call to setenv may invalidate the
  // pointer that getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again and not left behind empty; the two are
  // different for a program that reads it.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after someone else had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Just the pointer is kept, so the name has to outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Returns fewer lines when one takes longer than 5 s or the program ends. The callers check the
// count before they use an index.
std::vector<std::string> peer_lines(platform::testing::BackgroundProgram& peer, std::size_t count) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    auto line = peer.read_line(5s);
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

TEST_F(TunnelSessionTest, AnIndependentServerReadsTheHelloAndSeesTheServiceShutdownClose) {
  const auto cert = TunnelTestServer::certificate();
  ASSERT_TRUE(cert);
  // A server in Python with its own WebSocket and msgpack code, so an error shared by the agent
  // and the test server in C++ would show up here.
  platform::testing::BackgroundProgram peer(
      VT_PYTHON, {VT_PEERS_DIR + "/ws_check.py", "--tunnel", "--cert", cert->cert.string(), "--key", cert->key.string()});
  ASSERT_TRUE(peer.running());
  // The program's first line is the port it listens on; until that has been read the agent has no
  // address to go to.
  auto port = peer.read_line();
  ASSERT_TRUE(port.has_value());
  auto r = attempt(inputs("wss://127.0.0.1:" + *port + "/tunnel"), grant());
  ASSERT_TRUE(r.has_value()) << diagnostic(r.error());
  auto task = runtime.spawn(run_session(std::move(*r)));
  // Two lines are expected: one on the upgrade request, in which no User-Agent may appear, and one
  // on the hello.
  auto lines = peer_lines(peer, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("User-Agent"), std::string::npos) << lines[0];
  // python3-msgpack's reading of the hello; the server refuses unmasked frames.
  EXPECT_EQ(lines[1],
            R"({"event": "hello", "type": "client_hello", "protocol_version": 1, "client_version": "1.2.3", )"
            R"("capabilities": ["custom_http_resources.v1", "custom_http_resources.cutover_v1", )"
            R"("custom_http_resources.restriction_v1", "custom_http_resources.management_v1", )"
            R"("custom_http_resources.management_restrictions_v1", "custom_http_resources.descriptions_v1", )"
            R"("state_invalidation.v1"], "nonce": null, "token_length": 12})");
  stop_tx->send(true);
  // The server answers the close, so the session ends without the manual clock being advanced.
  EXPECT_EQ(join(task).outcome, TunnelSessionOutcome(outcome::Shutdown{}));
  auto closed = peer_lines(peer, 1);
  ASSERT_EQ(closed.size(), 1u);
  // The server's view of the stop: code and reason arrive as the agent sent them.
  EXPECT_EQ(closed[0], R"({"event": "closed", "code": 1001, "reason": "service shutdown"})");
}

TEST_F(TunnelSessionTest, AWssServerWithAnUntrustedOrWrongHostCertificateIsANetworkFailure) {
  platform::testing::TempDir ca_dir("vt-tunnel-ca");
  auto ca = vpntolvek::testing::TestCa::open(ca_dir.path()).value();
  // OpenSSL reads its default roots from the file named here. It is set before the first attempt
  // and put back at the end of the test, so other tests keep the usual roots.
  ScopedEnv roots("SSL_CERT_FILE", ca.root_file().string());
  struct Case {
    const char* name;
    vpntolvek::testing::CertificateRequest request;
    bool connects;
  };
  // The three servers differ in their certificates alone, so a different result must come from the
  // certificate check.
  const Case cases[] = {{"trusted", vpntolvek::testing::TestCa::loopback(), true},
                        {"untrusted", vpntolvek::testing::TestCa::untrusted(), false},
                        {"wrong host", vpntolvek::testing::TestCa::wrong_host(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is chosen per case, so the three certificates do not share their files in the
    // directory.
    auto cert = ca.issue(std::string("tunnel-") + (c.connects ? "ok" : c.request.untrusted ? "untrusted" : "wrong"),
                         c.request)
                    .value();
    platform::testing::BackgroundProgram peer(
        VT_PYTHON, {VT_PEERS_DIR + "/ws_check.py", "--tunnel", "--cert", cert.cert.string(), "--key", cert.key.string()});
    ASSERT_TRUE(peer.running());
    auto port = peer.read_line();
    ASSERT_TRUE(port.has_value());
    // Connects by the name "localhost", which the certificate has to cover as well as being issued
    // by the trusted CA.
    auto r = attempt(inputs("wss://localhost:" + *port + "/tunnel"), grant());
    if (c.connects) {
      EXPECT_TRUE(r.has_value()) << diagnostic(r.error());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), network());  // paced by the supervisor like any network failure
    }
  }
}
}  // namespace
}  // namespace vpntolvek::tunnel
