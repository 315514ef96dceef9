#include "vpntolvek/net/websocket_client.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net_support.hpp"
#include "raw_ws_server.hpp"
#include "vpntolvek/net/tls_server.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using testing::run;
using vpntolvek::testing::RawFrame;
using vpntolvek::testing::RawWebSocketPeer;
using vpntolvek::testing::UpgradeRequest;

const async::Clock& real() { return async::real_clock(); }
async::SteadyTime soon() { return real().steady_now() + 5s; }

url::Url ws_url(std::uint16_t port, std::string host = "127.0.0.1") {
  return url::Url::parse("ws://" + host + ":" + std::to_string(port) + "/tunnel?x=1").value();
}

// What one raw server did, for the test's checks.
struct ServerLog {
  UpgradeRequest request;
  std::vector<RawFrame> frames;
  std::size_t bytes = 0;
};

using Script = asio::awaitable<void> (*)(RawWebSocketPeer&, ServerLog&);

RawFrame frame_of(std::uint8_t opcode, std::string payload) {
  RawFrame f;
  f.opcode = opcode;
  f.payload = std::move(payload);
  return f;
}

// Runs `script` against the peer and notes what it read.
asio::awaitable<ServerLog> run_script(RawWebSocketPeer& peer, Script script) {
  ServerLog log;
  co_await script(peer, log);
  log.bytes = peer.bytes_read();
  co_return log;
}

asio::awaitable<ServerLog> serve_one(TcpListener* listener, Script script) {
  auto stream = co_await listener->accept(real(), soon());
  if (!stream) co_return ServerLog{};
  RawWebSocketPeer peer(std::move(*stream));
  co_return co_await run_script(peer, std::move(script));
}

struct SecureServer {
  platform::testing::TempDir dir{"vt-ws-batch"};
  vpntolvek::testing::TestCa ca = vpntolvek::testing::TestCa::open(dir.path()).value();
  testing::TrustTestCa trust{ca};
  vpntolvek::testing::IssuedCertificate cert = ca.issue("server", vpntolvek::testing::TestCa::loopback()).value();
  TlsServerContext server = TlsServerContext::create(cert.cert, cert.key).value();
  TlsClientContext client = TlsClientContext::create().value();
};

asio::awaitable<ServerLog> serve_one_secure(TcpListener* listener, const TlsServerContext* context, Script script) {
  auto tcp = co_await listener->accept(real(), soon());
  if (!tcp) co_return ServerLog{};
  auto tls = co_await tls_accept(std::move(*tcp), *context, real(), soon());
  if (!tls) co_return ServerLog{};
  RawWebSocketPeer peer(std::move(*tls));
  co_return co_await run_script(peer, std::move(script));
}

// Starts `script` on a loopback listener and connects to it, over wss when
// `secure` is given.
struct Harness {
  async::Runtime runtime;
  const SecureServer* secure;
  std::optional<TcpListener> listener;
  async::JoinHandle<ServerLog> server;

  explicit Harness(Script script, const SecureServer* s = nullptr) : secure(s) {
    auto l = runtime.block_on(TcpListener::bind("127.0.0.1")).value();
    listener.emplace(std::move(l.value()));
    server = secure != nullptr ? runtime.spawn(serve_one_secure(&*listener, &secure->server, script))
                               : runtime.spawn(serve_one(&*listener, script));
  }
  std::expected<WebSocketConnection, WebSocketError> connect(WebSocketOptions options = {},
                                                             const async::Clock* clock = &real()) {
    auto url = ws_url(listener->port());
    if (secure != nullptr) url = url::Url::parse("wss" + url.href().substr(2)).value();
    return run(runtime, connect_websocket(url, secure != nullptr ? &secure->client : nullptr, options, *clock,
                                          clock->steady_now() + 5s));
  }
  ServerLog log() { return server.join_blocking().value(); }
};

asio::awaitable<void> accept_then(RawWebSocketPeer& peer, ServerLog& log) {
  auto request = co_await peer.read_upgrade(real(), soon());
  if (!request) co_return;
  log.request = *request;
  co_await peer.accept(*request, real(), soon());
}

asio::awaitable<void> read_frames_until_close(RawWebSocketPeer& peer, ServerLog& log) {
  for (;;) {
    auto frame = co_await peer.read_frame(real(), soon());
    if (!frame) break;
    log.frames.push_back(*frame);
    if (frame->opcode == 0x8) {
      co_await peer.send_frame(frame_of(0x8, frame->payload), real(), soon());
      break;
    }
  }
}

asio::awaitable<void> echo_script(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  co_await read_frames_until_close(peer, log);
}

asio::awaitable<std::optional<WebSocketEvent>> next_event(WebSocketConnection& ws, async::Duration limit = 5s) {
  auto r = co_await async::timeout(real(), limit, ws.events().recv());
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

asio::awaitable<bool> send_then_close(WebSocketConnection* ws) {
  auto bytes = std::string("abc");
  auto sent = co_await ws->send_binary({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, real(),
                                       soon());
  auto closed = co_await ws->close(1001, "service shutdown", real(), soon());
  co_return sent.has_value() && closed.has_value();
}

TEST(WebSocketClient, UpgradeCarriesOnlyTheFiveHeadersAndFramesAreMasked) {
  SecureServer secure;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(echo_script, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    EXPECT_TRUE(run(h.runtime, send_then_close(&*ws)));
    auto log = h.log();
    EXPECT_EQ(log.request.request_line, "GET /tunnel?x=1 HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& [k, v] : log.request.headers) names.push_back(k);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(log.request.header("Host"), "127.0.0.1:" + std::to_string(h.listener->port()));
    EXPECT_EQ(log.request.header("Sec-WebSocket-Version"), "13");
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_TRUE(log.frames[0].masked);
    EXPECT_EQ(log.frames[0].opcode, 0x2);
    EXPECT_EQ(log.frames[0].payload, "abc");
    EXPECT_TRUE(log.frames[1].masked);
    EXPECT_EQ(log.frames[1].opcode, 0x8);
    EXPECT_EQ(log.frames[1].payload, vpntolvek::testing::close_payload(1001, "service shutdown"));
  }
}

// Each ping is answered with its payload while the client reads; the client
// acknowledges each reported ping so that none finds the channel full.
asio::awaitable<void> ping_script(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  for (std::size_t n : {0, 4, 8, 9}) {
    co_await peer.send_frame(frame_of(0x9, std::string(n, 'p')), real(), soon());
    for (int i = 0; i < 2; ++i) {  // the pong and the client's acknowledgement
      auto frame = co_await peer.read_frame(real(), soon());
      if (!frame) co_return;
      log.frames.push_back(*frame);
    }
  }
  co_await peer.send_frame(frame_of(0x8, vpntolvek::testing::close_payload(1000, "bye")), real(), soon());
  co_await peer.read_frame(real(), soon());  // the client's answer
}

asio::awaitable<std::vector<std::string>> report_pings(WebSocketConnection* ws) {
  std::vector<std::string> seen;
  for (;;) {
    auto event = co_await next_event(*ws);
    if (!event) break;
    if (event->kind == WebSocketEventKind::Ping) {
      seen.push_back("ping " + std::to_string(event->data.size()));
      std::string ack = "ack";
      co_await ws->send_binary({reinterpret_cast<const std::uint8_t*>(ack.data()), ack.size()}, real(), soon());
    } else if (event->kind == WebSocketEventKind::Close) {
      seen.push_back("close " + std::to_string(event->close_code) + " " + event->close_reason);
    } else {
      seen.push_back("other");
    }
  }
  co_return seen;
}

TEST(WebSocketClient, PingsAreAnsweredWhileReadingAndReportedWithTheirLength) {
  SecureServer secure;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(ping_script, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value());
    auto seen = run(h.runtime, report_pings(&*ws));
    EXPECT_EQ(seen, (std::vector<std::string>{"ping 0", "ping 4", "ping 8", "ping 9", "close 1000 bye"}));
    auto log = h.log();
    ASSERT_EQ(log.frames.size(), 8u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(log.frames[2 * i].opcode, 0xA);
      EXPECT_EQ(log.frames[2 * i].payload.size(), std::vector<std::size_t>({0, 4, 8, 9})[i]);
      EXPECT_TRUE(log.frames[2 * i].masked);
    }
  }
}

// One script per bad or unusual frame; the client reports what it read.
asio::awaitable<void> send_script_frames(RawWebSocketPeer& peer, ServerLog& log, std::vector<RawFrame> frames) {
  co_await accept_then(peer, log);
  for (const auto& f : frames) co_await peer.send_frame(f, real(), soon());
  // A client that refuses a frame sends its close frame first; answer it.
  auto reply = co_await peer.read_frame(real(), soon());
  if (reply) log.frames.push_back(*reply);
  peer.close();
}
RawFrame frame(std::uint8_t opcode, std::string payload, bool fin = true, bool masked = false) {
  RawFrame f;
  f.fin = fin;
  f.opcode = opcode;
  f.payload = std::move(payload);
  f.masked = masked;
  return f;
}
std::vector<RawFrame> masked_frames() { return {frame(0x2, "hi", true, true)}; }
std::vector<RawFrame> text_frames() { return {frame(0x1, "hello")}; }
std::vector<RawFrame> over_limit_frames() { return {frame(0x2, std::string(1025, 'x'))}; }
std::vector<RawFrame> fragment_frames() { return {frame(0x2, "ab", false), frame(0x0, "cd", false), frame(0x0, "ef")}; }
std::vector<RawFrame> bad_close_frames() { return {frame(0x8, vpntolvek::testing::close_payload(999, "x"))}; }
asio::awaitable<void> masked_frame(RawWebSocketPeer& p, ServerLog& l) { co_await send_script_frames(p, l, masked_frames()); }
asio::awaitable<void> text_frame(RawWebSocketPeer& p, ServerLog& l) { co_await send_script_frames(p, l, text_frames()); }
asio::awaitable<void> over_limit(RawWebSocketPeer& p, ServerLog& l) { co_await send_script_frames(p, l, over_limit_frames()); }
asio::awaitable<void> fragments(RawWebSocketPeer& p, ServerLog& l) { co_await send_script_frames(p, l, fragment_frames()); }
asio::awaitable<void> bad_close_code(RawWebSocketPeer& p, ServerLog& l) { co_await send_script_frames(p, l, bad_close_frames()); }
// Bytes no encoder here would make: the wire as given.
std::string g_wire;  // set by each case before its server starts
asio::awaitable<void> raw_wire(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  co_await peer.send_raw(g_wire, real(), soon());
  auto reply = co_await peer.read_frame(real(), soon());
  if (reply) log.frames.push_back(*reply);
  peer.close();
}
// The upgrade's answer and a first frame in one write (over wss, one record).
asio::awaitable<void> frame_with_the_answer(RawWebSocketPeer& peer, ServerLog& log) {
  auto request = co_await peer.read_upgrade(real(), soon());
  if (!request) co_return;
  log.request = *request;
  co_await peer.send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + vpntolvek::testing::websocket_accept(request->header("Sec-WebSocket-Key")) +
                         "\r\n\r\n" + vpntolvek::testing::encode_frame(frame_of(0x2, "hi")),
                         real(), soon());
  co_await peer.wait_end(real(), soon());
}
asio::awaitable<void> reset_after_upgrade(RawWebSocketPeer& p, ServerLog& l) {
  co_await accept_then(p, l);
  p.close(true);
}
asio::awaitable<void> end_after_upgrade(RawWebSocketPeer& p, ServerLog& l) {
  co_await accept_then(p, l);
  p.close();
}

asio::awaitable<std::string> first_event(WebSocketConnection* ws) {
  auto event = co_await next_event(*ws);
  if (!event) co_return "nothing";
  switch (event->kind) {
    case WebSocketEventKind::Binary: co_return "binary " + std::string(event->data.view());
    case WebSocketEventKind::Text: co_return "text " + std::string(event->data.view());
    case WebSocketEventKind::Error: co_return "error " + event->error->diagnostic();
    case WebSocketEventKind::End: co_return "end";
    case WebSocketEventKind::Close: co_return "close";
    default: co_return "control";
  }
}

TEST(WebSocketClient, ReportsFramesAndRefusesWhatNoServerMaySend) {
  struct Case {
    const char* name;
    Script script;
    const char* expect;
    std::string wire = {};  // for raw_wire
  } cases[] = {
      {"masked server frame", masked_frame, "error Protocol"},
      {"text frame", text_frame, "text hello"},
      {"over the message limit", over_limit, "error Protocol"},
      {"three fragments", fragments, "binary abcdef"},
      {"bad close code", bad_close_code, "error Protocol"},
      {"reset", reset_after_upgrade, "error Network"},
      {"end without close", end_after_upgrade, "end"},
      {"a frame in the upgrade answer's write", frame_with_the_answer, "binary hi"},
      {"reserved bit", raw_wire, "error Protocol", "\xC2\x02hi"},
      {"unknown opcode", raw_wire, "error Protocol", std::string("\x83\x00", 2)},
      {"fragmented ping", raw_wire, "error Protocol", std::string("\x09\x00", 2)},
      {"ping of 126 bytes", raw_wire, "error Protocol", std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p')},
      {"length not in its shortest form", raw_wire, "error Protocol", std::string("\x82\x7E\x00\x05hello", 9)},
      {"continuation without a message", raw_wire, "error Protocol", "\x80\x02hi"},
      {"new message inside fragments", raw_wire, "error Protocol", "\x02\x02" "ab" "\x82\x02" "cd"},
      {"fragments over the limit together", raw_wire, "error Protocol",
       std::string("\x02\x7E\x02\x00", 4) + std::string(512, 'a') + std::string("\x80\x7E\x02\x01", 4) +
           std::string(513, 'b')},
      {"text that is not UTF-8", raw_wire, "error Protocol", "\x81\x02\xC3\x28"},
      {"close of one byte", raw_wire, "error Protocol", "\x88\x01\x03"},
      {"close without a code", raw_wire, "close", std::string("\x88\x00", 2)},
  };
  SecureServer secure;
  for (const auto& c : cases) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over wss" : " over ws"));
      g_wire = c.wire;
      Harness h(c.script, tls ? &secure : nullptr);
      WebSocketOptions options;
      options.max_message_bytes = 1024;
      auto ws = h.connect(options);
      ASSERT_TRUE(ws.has_value());
      EXPECT_EQ(run(h.runtime, first_event(&*ws)), c.expect);
      // The channel ends after an error or the end of the stream.
      if (std::string(c.expect).starts_with("error") || std::string(c.expect) == "end") {
        EXPECT_EQ(run(h.runtime, first_event(&*ws)), "nothing");
      }
      ws = std::unexpected(WebSocketError(WebSocketErrorKind::Closed));
      h.log();
    }
  }
}

asio::awaitable<void> mute_after_close(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  auto frame = co_await peer.read_frame(real(), soon());
  if (frame) log.frames.push_back(*frame);
  co_await peer.wait_end(real(), soon());
}

asio::awaitable<WebSocketErrorKind> close_kind(WebSocketConnection* ws, const async::Clock* clock) {
  auto r = co_await ws->close(1001, "service shutdown", *clock, clock->steady_now() + 3s);
  co_return r ? WebSocketErrorKind::Closed : r.error().kind();
}

TEST(WebSocketClient, CloseToAMuteServerEndsAtItsDeadline) {
  SecureServer secure;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    async::ManualClock clock;
    Harness h(mute_after_close, tls ? &secure : nullptr);
    auto ws = h.connect({}, &clock);
    ASSERT_TRUE(ws.has_value());
    auto closing = h.runtime.spawn(close_kind(&*ws, &clock));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(2s);
    EXPECT_FALSE(closing.is_finished());
    clock.advance(1s);
    EXPECT_EQ(closing.join_blocking().value(), WebSocketErrorKind::TimedOut);
    auto log = h.log();  // the server saw the close frame, then the end of the stream
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].payload, vpntolvek::testing::close_payload(1001, "service shutdown"));
  }
}

// Upgrade answers that are not a WebSocket.
std::string g_answer;  // set by each case before its server starts
asio::awaitable<void> answer_upgrade(RawWebSocketPeer& peer, ServerLog& log) {
  auto request = co_await peer.read_upgrade(real(), soon());
  if (!request) co_return;
  log.request = *request;
  if (g_answer == "RST") {
    peer.close(true);
    co_return;
  }
  co_await peer.send_raw(g_answer, real(), soon());
  co_await peer.wait_end(real(), soon());
}

TEST(WebSocketClient, RefusedUpgradesKeepTheirStatusAndOtherFailuresAreSplit) {
  auto status = [](int code) {
    return "HTTP/1.1 " + std::to_string(code) + " No\r\nContent-Length: 0\r\n\r\n";
  };
  struct Case {
    std::string answer;
    std::string expect;
  };
  std::vector<Case> cases;
  for (int code : {401, 403, 426, 429, 503, 404}) cases.push_back({status(code), "HttpStatus(" + std::to_string(code) + ")"});
  cases.push_back({"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                   "Protocol"});
  cases.push_back({"HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", "Protocol"});
  cases.push_back({"RST", "Network"});
  SecureServer secure;
  for (const auto& c : cases) {
    for (const bool tls : {false, true}) {
      SCOPED_TRACE(c.expect + (tls ? " over wss" : " over ws"));
      g_answer = c.answer;
      Harness h(answer_upgrade, tls ? &secure : nullptr);
      auto ws = h.connect();
      ASSERT_FALSE(ws.has_value());
      EXPECT_EQ(ws.error().diagnostic(), c.expect);
      h.listener.reset();
      h.log();
    }
  }
}

// Ten thousand pings with nobody taking items: every one is answered, and
// what waits for the reader is never more than the one item of the channel.
asio::awaitable<void> ping_flood(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  std::string burst;
  for (int i = 0; i < 10000; ++i) burst += vpntolvek::testing::encode_frame(frame_of(0x9, "12345678"));
  co_await peer.send_raw(burst, real(), soon());
  for (int i = 0; i < 10000; ++i) {
    auto frame = co_await peer.read_frame(real(), soon());
    if (!frame) co_return;
    log.frames.push_back(frame_of(frame->opcode, ""));
  }
  co_await peer.send_frame(frame_of(0x8, vpntolvek::testing::close_payload(1000, "")), real(), soon());
  co_await peer.read_frame(real(), soon());  // the client's answer; the server closes first
}

asio::awaitable<std::size_t> count_events(WebSocketConnection* ws) {
  std::size_t n = 0;
  for (;;) {
    auto event = co_await next_event(*ws);
    if (!event) break;
    ++n;
  }
  co_return n;
}

TEST(WebSocketClient, APingFloodIsAnsweredWithoutQueueing) {
  SecureServer secure;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(ping_flood, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value());
    auto log = h.log();
    EXPECT_EQ(log.frames.size(), 10000u);
    EXPECT_LE(ws->events().size(), 2u);  // the reader reads on to the end
    auto events = run(h.runtime, count_events(&*ws));
    EXPECT_LE(events, 2u);  // at most one ping report, then the close
  }
}

// Once the client's first message is in, pings of three lengths with nobody
// taking items: those of the counted length are counted as they are read,
// though nearly all of them find the item channel full.
asio::awaitable<void> mixed_ping_burst(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  auto go = co_await peer.read_frame(real(), soon());
  if (!go) co_return;
  std::string burst;
  std::size_t pings = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string payload = i % 3 == 0 ? "12345678" : i % 3 == 1 ? "1234" : "123456789";
    burst += vpntolvek::testing::encode_frame(frame_of(0x9, payload));
    ++pings;
  }
  co_await peer.send_raw(burst, real(), soon());
  for (std::size_t i = 0; i < pings; ++i) {
    auto frame = co_await peer.read_frame(real(), soon());
    if (!frame) co_return;
    log.frames.push_back(*frame);
  }
}

asio::awaitable<bool> send_go(WebSocketConnection* ws) {
  const std::uint8_t go[] = {1};
  auto sent = co_await ws->send_binary(go, real(), soon());
  co_return sent.has_value();
}

TEST(WebSocketClient, PingsOfTheCountedLengthAreCountedAsReadEvenWhenNotReported) {
  SecureServer secure;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(mixed_ping_burst, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value());
    ws->count_pings(8);
    ASSERT_TRUE(run(h.runtime, send_go(&*ws)));
    auto log = h.log();  // every pong is back: every ping was read
    ASSERT_EQ(log.frames.size(), 300u);
    for (const auto& f : log.frames) EXPECT_EQ(f.opcode, 0xA);
    // The reader reads on to the connection's end, which may wait behind
    // them: of the pings, one report at most.
    std::size_t reports = 0;
    while (auto event = ws->events().try_recv()) reports += event->kind == WebSocketEventKind::Ping ? 1 : 0;
    EXPECT_LE(reports, 1u);
    EXPECT_EQ(ws->counted_pings(), 100u);
  }
}

// Runs of binary messages sent as one batch, over ws and over wss (the raw
// server then speaks TLS with a certificate of the test CA).

std::string pattern_of(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every frame boundary of the wire format, empty messages among them, and
// messages larger than the connection's write buffer.
std::vector<std::string> mixed_messages() {
  const std::size_t sizes[] = {1,     0,     125,   126,   127,  65535, 65536, 70 * 1024, 0,   2,
                               16383, 16384, 16385, 40000, 0,    3,     70 * 1024 - 1,   4096, 1, 0};
  std::vector<std::string> out;
  std::uint32_t seed = 1;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : sizes) out.push_back(pattern_of(n, seed++));
  }
  return out;
}

// `pieces`: each message goes as a head and a body, cut at a place that
// moves from message to message (nothing, one byte, the middle, all of it).
asio::awaitable<WebSocketErrorKind> batch_then_close(WebSocketConnection* ws, std::vector<std::string> messages,
                                                     bool pieces = false) {
  std::vector<std::span<const std::uint8_t>> frames;
  for (const auto& m : messages) frames.push_back(as_bytes(m));
  std::vector<MessagePieces> cut;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t places[] = {0, std::min<std::size_t>(1, frames[i].size()), frames[i].size() / 2, frames[i].size()};
    const std::size_t at = places[i % 4];
    cut.push_back(MessagePieces{frames[i].first(at), frames[i].subspan(at)});
  }
  std::expected<void, WebSocketError> sent;
  if (pieces) {
    sent = co_await ws->send_binary_batch(std::span<const MessagePieces>(cut), real(), soon());
  } else {
    sent = co_await ws->send_binary_batch(frames, real(), soon());
  }
  // Whatever the batch did, the server ends with what followed it.
  const std::string after = "after";
  co_await ws->send_binary(as_bytes(after), real(), soon());
  co_await ws->close(1000, "", real(), soon());
  co_return sent ? WebSocketErrorKind::Closed : sent.error().kind();
}

TEST(WebSocketBatch, EachMessageArrivesAsOneMaskedBinaryFrameInOrder) {
  SecureServer secure;
  for (const auto& [tls, pieces] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(tls ? "wss" : "ws") + (pieces ? ", in pieces" : ""));
    Harness h(echo_script, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    const auto messages = mixed_messages();
    EXPECT_EQ(run(h.runtime, batch_then_close(&*ws, messages, pieces)), WebSocketErrorKind::Closed);
    auto log = h.log();
    ASSERT_EQ(log.frames.size(), messages.size() + 2);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(log.frames[i].fin);
      EXPECT_TRUE(log.frames[i].masked);
      EXPECT_EQ(log.frames[i].opcode, 0x2);
      EXPECT_EQ(log.frames[i].payload.size(), messages[i].size());
      EXPECT_TRUE(log.frames[i].payload == messages[i]);
    }
    EXPECT_EQ(log.frames[messages.size()].payload, "after");
    EXPECT_EQ(log.frames.back().opcode, 0x8);
  }
}

TEST(WebSocketBatch, AMessageOverTheWriteLimitFailsTheBatchAndSendsNoneOfIt) {
  SecureServer secure;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(echo_script, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    std::vector<std::string> messages{"first", pattern_of(1000, 1), pattern_of(kWebSocketMaxWriteBytes + 1, 2),
                                      "last"};
    EXPECT_EQ(run(h.runtime, batch_then_close(&*ws, messages)), WebSocketErrorKind::Protocol);
    // The connection is still good: what followed arrives, and only that.
    auto log = h.log();
    ASSERT_EQ(log.frames.size(), 2u);
    EXPECT_EQ(log.frames[0].payload, "after");
    EXPECT_EQ(log.frames[1].opcode, 0x8);
  }
}

// The server upgrades, then reads nothing until the test lets it go.
std::optional<async::OneshotReceiver<bool>> g_release;
asio::awaitable<void> upgrade_then_never_read(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  auto released = co_await async::timeout(real(), 30s, g_release->recv());
  (void)released;
}

asio::awaitable<WebSocketErrorKind> batch_with_deadline(WebSocketConnection* ws, const async::Clock* clock,
                                                        async::OneshotSender<bool> release) {
  // Far more than the kernel's buffers and the write-behind queue hold, in
  // messages of the largest size; all of them the same bytes.
  const auto message = pattern_of(kWebSocketMaxWriteBytes, 9);
  std::vector<std::span<const std::uint8_t>> frames(64, as_bytes(message));
  auto sent = co_await ws->send_binary_batch(frames, *clock, clock->steady_now() + 1s);
  release.send(true);
  co_return sent ? WebSocketErrorKind::Closed : sent.error().kind();
}

TEST(WebSocketBatch, ABatchToAServerThatNeverReadsEndsAtItsDeadline) {
  SecureServer secure;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    async::ManualClock clock;
    auto [release_tx, release_rx] = async::Oneshot<bool>::create();
    g_release.emplace(std::move(release_rx));
    Harness h(upgrade_then_never_read, tls ? &secure : nullptr);
    auto ws = h.connect({}, &clock);
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    auto sending = h.runtime.spawn(batch_with_deadline(&*ws, &clock, std::move(release_tx)));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(500ms);
    EXPECT_FALSE(sending.is_finished());
    clock.advance(1s);
    EXPECT_EQ(sending.join_blocking().value(), WebSocketErrorKind::TimedOut);
    h.log();
    g_release.reset();
  }
}

WebSocketOptions own_strand() {
  WebSocketOptions options;
  options.on_caller_strand = true;
  return options;
}

// A connection used by the task that made it (on its own strand): the
// batches it sends are written in the call as far as they fit, in rounds
// (a batch larger than the queue beneath included), and the messages that
// do not fit go the waiting way (one over the queue, and all behind it);
// every kind, alone and in batches, reaches the server as the same frames
// in order.
asio::awaitable<WebSocketErrorKind> connect_and_send_on_own_strand(url::Url url, const TlsClientContext* tls,
                                                                   std::vector<std::string> messages) {
  auto ws = co_await connect_websocket(url, tls, own_strand(), real(), soon());
  if (!ws) co_return ws.error().kind();
  std::vector<MessagePieces> cut;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto bytes = as_bytes(messages[i]);
    const std::size_t places[] = {0, std::min<std::size_t>(1, bytes.size()), bytes.size() / 2, bytes.size()};
    cut.push_back(MessagePieces{bytes.first(places[i % 4]), bytes.subspan(places[i % 4]), i % 2 == 0});
  }
  // Runs of one, a few and many messages.
  std::size_t at = 0;
  for (std::size_t run = 1; at < cut.size(); run = run * 3 % 17 + 1) {
    const std::size_t n = std::min(run, cut.size() - at);
    auto sent = co_await ws->send_binary_batch(std::span<const MessagePieces>(cut).subspan(at, n), real(), soon());
    if (!sent) co_return sent.error().kind();
    at += n;
  }
  for (const auto& m : messages) {
    auto sent = co_await ws->send_binary(as_bytes(m), real(), soon());
    if (!sent) co_return sent.error().kind();
  }
  co_await ws->close(1000, "", real(), soon());
  co_return WebSocketErrorKind::Closed;
}

TEST(WebSocketOwnStrand, SendsOfTheConnectingTaskArriveAsOneMaskedFrameEachInOrder) {
  SecureServer secure;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(echo_script, tls ? &secure : nullptr);
    const std::string scheme = tls ? "wss" : "ws";
    auto url = url::Url::parse(scheme + "://127.0.0.1:" + std::to_string(h.listener->port()) + "/tunnel").value();
    auto messages = mixed_messages();
    messages.push_back(pattern_of(kWebSocketMaxWriteBytes, 77));  // never fits the queue: the waiting way
    messages.push_back(pattern_of(300, 78));
    // Runs of these hold more than the queue: written in rounds.
    for (int i = 0; i < 40; ++i) messages.push_back(pattern_of(16384 - 8, static_cast<std::uint8_t>(80 + i)));
    EXPECT_EQ(run(h.runtime, connect_and_send_on_own_strand(url, tls ? &secure.client : nullptr, messages)),
              WebSocketErrorKind::Closed);
    auto log = h.log();
    ASSERT_EQ(log.frames.size(), 2 * messages.size() + 1);
    for (std::size_t i = 0; i < 2 * messages.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& want = messages[i % messages.size()];
      EXPECT_TRUE(log.frames[i].fin);
      EXPECT_TRUE(log.frames[i].masked);
      EXPECT_EQ(log.frames[i].opcode, 0x2);
      EXPECT_EQ(log.frames[i].payload.size(), want.size());
      EXPECT_TRUE(log.frames[i].payload == want);
    }
    EXPECT_EQ(log.frames.back().opcode, 0x8);
  }
}

// A server that stops reading: sends written in the call fill the kernel's
// buffers and the queue beneath; then a send waits, and ends at its
// deadline, with at most the queue's bytes held by the client.
asio::awaitable<std::pair<WebSocketErrorKind, std::size_t>> send_until_one_fails(url::Url url,
                                                                                 const TlsClientContext* tls,
                                                                                 const async::Clock* clock,
                                                                                 async::OneshotSender<bool> release) {
  auto ws = co_await connect_websocket(url, tls, own_strand(), real(), soon());
  if (!ws) co_return std::pair{ws.error().kind(), std::size_t{0}};
  const auto message = pattern_of(16 * 1024 - 64, 3);
  std::size_t sent_bytes = 0;
  for (;;) {
    const MessagePieces one[] = {MessagePieces{as_bytes(message), {}, false}};
    auto sent = co_await ws->send_binary_batch(std::span<const MessagePieces>(one), *clock, clock->steady_now() + 1s);
    if (!sent) {
      release.send(true);
      co_return std::pair{sent.error().kind(), sent_bytes};
    }
    sent_bytes += message.size();
  }
}

TEST(WebSocketOwnStrand, SendsToAServerThatNeverReadsEndAtTheirDeadline) {
  SecureServer secure;
  async::ManualClock clock;
  auto [release_tx, release_rx] = async::Oneshot<bool>::create();
  g_release.emplace(std::move(release_rx));
  Harness h(upgrade_then_never_read, &secure);
  auto url = url::Url::parse("wss://127.0.0.1:" + std::to_string(h.listener->port()) + "/tunnel").value();
  auto sending = h.runtime.spawn(send_until_one_fails(url, &secure.client, &clock, std::move(release_tx)));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(500ms);
  EXPECT_FALSE(sending.is_finished());
  clock.advance(1s);
  const auto [kind, sent_bytes] = sending.join_blocking().value();
  EXPECT_EQ(kind, WebSocketErrorKind::TimedOut);
  // What the kernel's buffers took, plus the queue beneath: bounded.
  EXPECT_GT(sent_bytes, 0u);
  EXPECT_LT(sent_bytes, 256u * 1024 * 1024);
  h.log();
  g_release.reset();
}

// A burst far larger than one read of the socket, with nobody taking
// items for a while: the reader holds for its owner at most what one read
// brought (a read takes at most 256 KiB), then hands over every message
// whole and in order once they are taken.
constexpr std::size_t kBurstMessages = 100;
asio::awaitable<void> send_burst(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  std::string burst;
  for (std::size_t i = 0; i < kBurstMessages; ++i) {
    burst += vpntolvek::testing::encode_frame(frame_of(0x2, pattern_of(16 * 1024 - 64, static_cast<std::uint32_t>(i))));
  }
  co_await peer.send_raw(burst, real(), real().steady_now() + 20s);
  co_await read_frames_until_close(peer, log);
}

struct BurstSeen {
  std::size_t most_waiting = 0;
  std::size_t in_order = 0;
};

asio::awaitable<BurstSeen> watch_burst(WebSocketConnection* ws) {
  BurstSeen seen;
  const auto until = real().steady_now() + 5s;
  while (ws->events().size() == 0 && real().steady_now() < until) co_await async::sleep(real(), 5ms);
  // Time for a reader that ran ahead further than it may to show it.
  for (int i = 0; i < 20; ++i) {
    seen.most_waiting = std::max(seen.most_waiting, ws->events().size());
    co_await async::sleep(real(), 10ms);
  }
  for (std::size_t i = 0; i < kBurstMessages; ++i) {
    auto event = co_await next_event(*ws);
    if (!event || event->kind != WebSocketEventKind::Binary) break;
    seen.most_waiting = std::max(seen.most_waiting, ws->events().size());
    const auto want = pattern_of(16 * 1024 - 64, static_cast<std::uint32_t>(i));
    if (event->data.size() != want.size() || std::memcmp(event->data.bytes().data(), want.data(), want.size()) != 0) break;
    ++seen.in_order;
  }
  co_await ws->close(1000, "", real(), soon());
  co_return seen;
}

TEST(WebSocketReadAhead, WhatWaitsForTheOwnerStaysWithinOneReadOfTheSocket) {
  SecureServer secure;
  Harness h(send_burst, &secure);
  auto ws = h.connect();
  ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
  const auto seen = run(h.runtime, watch_burst(&*ws));
  EXPECT_EQ(seen.in_order, kBurstMessages);
  EXPECT_GE(seen.most_waiting, 1u);
  EXPECT_LE(seen.most_waiting, 262144 / (16 * 1024 - 64) + 1);
  h.log();
}

// The server closes while a large batch is still leaving: the client's
// answer to the close and the batch both wait for the queued bytes to go.
asio::awaitable<void> close_during_batch(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  auto first = co_await peer.read_frame(real(), soon());
  if (!first) co_return;
  log.frames.push_back(*first);
  co_await peer.send_frame(frame_of(0x8, vpntolvek::testing::close_payload(1000, "bye")), real(), soon());
  for (;;) {
    auto frame = co_await peer.read_frame(real(), soon());
    if (!frame) break;
    log.frames.push_back(*frame);
    if (frame->opcode == 0x8) break;
  }
  co_await peer.finish(real(), soon());
}

struct BatchAndClose {
  std::optional<WebSocketErrorKind> batch;  // nullopt: it succeeded
  std::string event;
};

asio::awaitable<BatchAndClose> batch_while_closed(WebSocketConnection* ws) {
  const auto message = pattern_of(kWebSocketMaxWriteBytes, 5);
  std::vector<std::span<const std::uint8_t>> frames(12, as_bytes(message));
  BatchAndClose out;
  auto sent = co_await ws->send_binary_batch(frames, real(), soon());
  if (!sent) out.batch = sent.error().kind();
  auto event = co_await next_event(*ws);
  if (!event) {
    out.event = "nothing";
  } else if (event->kind == WebSocketEventKind::Close) {
    out.event = "close " + event->close_reason;
  } else if (event->kind == WebSocketEventKind::Error) {
    out.event = "error " + event->error->diagnostic() + ": " + event->error->cause().value_or(base::Error("")).chain().back();
  } else {
    out.event = "event " + std::to_string(static_cast<int>(event->kind));
  }
  co_return out;
}

TEST(WebSocketBatch, AServerCloseWhileABatchLeavesEndsBothTheBatchAndTheClose) {
  SecureServer secure;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(close_during_batch, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    auto r = h.runtime.block_on(batch_while_closed(&*ws));
    ASSERT_TRUE(r.is_value()) << (r.is_panicked() ? r.panic_message() : "cancelled");
    EXPECT_EQ(r.value().event, "close bye");
    auto log = h.log();
    ASSERT_FALSE(log.frames.empty());
    EXPECT_EQ(log.frames.back().opcode, 0x8);  // the client answered the close
    for (std::size_t i = 0; i + 1 < log.frames.size(); ++i) EXPECT_EQ(log.frames[i].payload.size(), kWebSocketMaxWriteBytes);
    if (!r.value().batch) {
      EXPECT_EQ(log.frames.size(), 13u);  // a batch that succeeded arrived whole
    }
  }
}

// Reads that end anywhere: inside a frame's header, its length, its payload,
// or (over wss) inside a TLS record. Whatever a read ends on, the client
// hands over whole messages, in order, and answers every ping.
std::vector<RawFrame> cut_frames() {
  std::vector<RawFrame> frames;
  std::uint32_t seed = 100;
  for (std::size_t n : {1, 0, 125, 126, 127, 300}) frames.push_back(frame_of(0x2, pattern_of(n, seed++)));
  frames.insert(frames.begin() + 3, frame_of(0x9, "12345678"));  // of the length the client counts
  return frames;
}

std::vector<std::string> binaries_of(const std::vector<RawFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.opcode == 0x2) out.push_back(f.payload);
  }
  return out;
}

std::string wire_of(const std::vector<RawFrame>& frames) {
  std::string wire;
  for (const auto& f : frames) wire += vpntolvek::testing::encode_frame(f);
  return wire;
}

// Reads until the client's close frame (pongs before it), without answering.
asio::awaitable<void> read_until_client_close(RawWebSocketPeer& peer, ServerLog& log) {
  for (;;) {
    auto frame = co_await peer.read_frame(real(), soon());
    if (!frame) co_return;
    log.frames.push_back(*frame);
    if (frame->opcode == 0x8) co_return;
  }
}

asio::awaitable<void> close_then_wait(RawWebSocketPeer& peer, ServerLog& log) {
  co_await peer.send_frame(frame_of(0x8, vpntolvek::testing::close_payload(1000, "")), real(), soon());
  co_await read_until_client_close(peer, log);
  co_await peer.finish(real(), soon());
}

// The whole run once for every place it can be cut, its two parts each a
// write of their own: over wss each part is a TLS record, so the client's
// reads end there whatever TCP does with the segments.
asio::awaitable<void> cut_at_every_byte(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  // Only once the client counts pings (its first message says so), so that
  // none is read before.
  auto go = co_await peer.read_frame(real(), soon());
  if (!go) co_return;
  const std::string wire = wire_of(cut_frames());
  for (std::size_t at = 0; at < wire.size(); ++at) {
    std::string head = wire.substr(0, at);
    std::string tail = wire.substr(at);
    if (!head.empty() && !co_await peer.send_raw(std::move(head), real(), soon())) co_return;
    if (!co_await peer.send_raw(std::move(tail), real(), soon())) co_return;
  }
  co_await close_then_wait(peer, log);
}

struct Received {
  std::vector<std::string> binaries;
  std::optional<std::uint16_t> close_code;
  std::string failure;
};

// `limit`: how long one event may take; a liveness bound only.
asio::awaitable<Received> receive_until_close(WebSocketConnection* ws, async::Duration limit = 5s) {
  Received r;
  for (;;) {
    auto event = co_await next_event(*ws, limit);
    if (!event) {
      r.failure = "no event within the limit";
      co_return r;
    }
    switch (event->kind) {
      case WebSocketEventKind::Binary:
        r.binaries.emplace_back(event->data.view());
        break;
      case WebSocketEventKind::Ping:
        break;  // answered and counted by the reader
      case WebSocketEventKind::Close:
        r.close_code = event->close_code;
        co_return r;
      default:
        r.failure = "event of kind " + std::to_string(static_cast<int>(event->kind)) + " after " +
                    std::to_string(r.binaries.size()) + " messages";
        co_return r;
    }
  }
}

std::size_t pongs_in(const ServerLog& log) {
  return static_cast<std::size_t>(
      std::count_if(log.frames.begin(), log.frames.end(), [](const RawFrame& f) { return f.opcode == 0xA; }));
}

std::vector<std::string> repeated(const std::vector<std::string>& one, std::size_t times) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

TEST(WebSocketCuts, AFrameCutAtEveryByteArrivesWholeAndInOrder) {
  SecureServer secure;
  const std::size_t cuts = wire_of(cut_frames()).size();
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(cut_at_every_byte, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    ws->count_pings(8);
    ASSERT_TRUE(run(h.runtime, send_go(&*ws)));
    auto got = run(h.runtime, receive_until_close(&*ws));
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(got.close_code, std::optional<std::uint16_t>(1000));
    EXPECT_TRUE(got.binaries == repeated(binaries_of(cut_frames()), cuts)) << got.binaries.size() << " messages";
    EXPECT_EQ(ws->counted_pings(), cuts);
    { auto dropped = std::move(*ws); }  // the server reads to the end
    EXPECT_EQ(pongs_in(h.log()), cuts);
  }
}

// What the server sends, beside the cut run: a message of two TLS records
// and one of several.
std::vector<RawFrame> dribbled_frames() {
  auto frames = cut_frames();
  frames.push_back(frame_of(0x2, pattern_of(16385, 7)));
  frames.push_back(frame_of(0x2, pattern_of(40000, 8)));
  frames.push_back(frame_of(0x2, pattern_of(3, 9)));
  return frames;
}

asio::awaitable<void> send_dribbled(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  // Only once the client counts pings, as in the run cut at every byte.
  auto go = co_await peer.read_frame(real(), soon());
  if (!go) co_return;
  std::string wire = wire_of(dribbled_frames());
  if (!co_await peer.send_raw(std::move(wire), real(), soon())) co_return;
  co_await close_then_wait(peer, log);
}

// A TCP relay between the client and the server that passes what the
// client sends as it comes and what the server sends in pieces of 1 to 31
// bytes, each its own write with a pause between, so that the client's
// reads end at any byte of a TLS record as well as of a frame.
struct Dribbler {
  std::optional<TcpListener> listener;
  std::optional<TcpStream> client;
  std::optional<TcpStream> server;
  std::size_t pieces = 0;
};

asio::awaitable<void> pass_up(Dribbler* d) {
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (;;) {
    auto n = co_await d->client->read_some(buffer, real(), soon());
    if (!n) break;
    if (!co_await d->server->write_all({buffer.data(), *n}, real(), soon())) break;
  }
  (void)d->server->shutdown_write();
}

asio::awaitable<void> dribble_down(Dribbler* d) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t next = 1;
  for (;;) {
    auto n = co_await d->server->read_some(buffer, real(), soon());
    if (!n) break;
    for (std::size_t at = 0; at < *n;) {
      const std::size_t piece = std::min(next, *n - at);
      if (!co_await d->client->write_all({buffer.data() + at, piece}, real(), soon())) co_return;
      at += piece;
      next = next % 31 + 1;
      ++d->pieces;
      co_await async::sleep(real(), 20us);
    }
  }
  (void)d->client->shutdown_write();
}

asio::awaitable<void> dribble(Dribbler* d, std::uint16_t server_port) {
  auto client = co_await d->listener->accept(real(), soon());
  if (!client) co_return;
  auto server = co_await connect_tcp("127.0.0.1", server_port, {}, real(), soon());
  if (!server) co_return;
  d->client.emplace(std::move(*client));
  d->server.emplace(std::move(*server));
  auto ex = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, pass_up(d), asio::deferred),
                                                   asio::co_spawn(ex, dribble_down(d), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

TEST(WebSocketCuts, RecordsAndFramesCutAnywhereByTheNetworkArriveWhole) {
  SecureServer secure;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(send_dribbled, tls ? &secure : nullptr);
    Dribbler d;
    d.listener.emplace(h.runtime.block_on(TcpListener::bind("127.0.0.1")).value().value());
    auto relayed = h.runtime.spawn(dribble(&d, h.listener->port()));
    const std::string scheme = tls ? "wss" : "ws";
    auto url = url::Url::parse(scheme + "://127.0.0.1:" + std::to_string(d.listener->port()) + "/tunnel").value();
    auto ws = run(h.runtime, connect_websocket(url, tls ? &secure.client : nullptr, {}, real(), soon()));
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    ws->count_pings(8);
    ASSERT_TRUE(run(h.runtime, send_go(&*ws)));
    // A message of 40,000 bytes comes in some 2,500 pieces with a pause
    // after each: under a sanitizer on a loaded machine that alone can take
    // longer than the usual 5 s.
    auto got = run(h.runtime, receive_until_close(&*ws, 60s));
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(got.close_code, std::optional<std::uint16_t>(1000));
    EXPECT_TRUE(got.binaries == binaries_of(dribbled_frames())) << got.binaries.size() << " messages";
    EXPECT_EQ(ws->counted_pings(), 1u);
    { auto dropped = std::move(*ws); }  // the server reads to the end
    EXPECT_EQ(pongs_in(h.log()), 1u);
    (void)relayed.join_blocking();
    EXPECT_GT(d.pieces, wire_of(dribbled_frames()).size() / 31);
  }
}

// Messages whose sizes rise and fall across what the reader's storage for
// the next message expects, one of them in fragments, all sent in one write
// so that the reads run into one another. Every message keeps its own
// bytes: the items are all held until the end and compared only then, so a
// reader that reused storage it had handed over would show.
std::vector<std::string> sized_messages() {
  std::vector<std::string> out;
  std::uint32_t seed = 500;
  for (std::size_t n : {0, 1, 1535, 1536, 1537, 16384, 3, 32768, 32769, 2, 1000000, 16400, 40000, 1, 40000, 30000, 5}) {
    out.push_back(pattern_of(n, seed++));
  }
  return out;
}

// The one before last goes in three fragments; a ping among the messages.
std::vector<RawFrame> sized_frames() {
  const auto messages = sized_messages();
  std::vector<RawFrame> frames;
  for (std::size_t i = 0; i + 2 < messages.size(); ++i) frames.push_back(frame_of(0x2, messages[i]));
  frames.insert(frames.begin() + 5, frame_of(0x9, "12345678"));
  const std::string& joined = messages[messages.size() - 2];
  frames.push_back(frame(0x2, joined.substr(0, 1000), false));
  frames.push_back(frame(0x0, joined.substr(1000, 20000), false));
  frames.push_back(frame(0x0, joined.substr(21000)));
  frames.push_back(frame_of(0x2, messages.back()));
  return frames;
}

asio::awaitable<void> send_sized(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  std::string wire = wire_of(sized_frames());
  const bool sent = co_await peer.send_raw(std::move(wire), real(), soon());
  if (!sent) co_return;
  co_await close_then_wait(peer, log);
}

asio::awaitable<std::vector<WebSocketEvent>> hold_binaries_until_close(WebSocketConnection* ws) {
  std::vector<WebSocketEvent> held;
  for (;;) {
    auto event = co_await next_event(*ws);
    if (!event || event->kind == WebSocketEventKind::Close) co_return held;
    if (event->kind == WebSocketEventKind::Binary) held.push_back(std::move(*event));
  }
}

TEST(WebSocketCuts, EachMessageKeepsItsOwnBytesWhateverTheSizesAroundIt) {
  SecureServer secure;
  const std::vector<std::string> expected = sized_messages();
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(send_sized, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    auto held = run(h.runtime, hold_binaries_until_close(&*ws));
    std::vector<std::string> got;
    for (const auto& event : held) got.emplace_back(event.data.view());
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i] == expected[i]) << "message " << i << " of " << expected[i].size() << " bytes, got "
                                         << got[i].size();
    }
    { auto dropped = std::move(*ws); }
    EXPECT_EQ(pongs_in(h.log()), 1u);
  }
}

// A megabyte of messages, most of them small, in one write of the server:
// the client's reads take many records at a time and end anywhere in a
// message, and every message still arrives whole, in order, with its own
// bytes.
std::vector<std::string> megabyte_of_messages() {
  std::vector<std::string> out;
  std::size_t total = 0;
  std::uint32_t seed = 900;
  const std::size_t sizes[] = {1, 40, 125, 126, 300, 16384, 65535, 65536, 7, 2000};
  for (std::size_t i = 0; total < (1u << 20); ++i) {
    const std::size_t n = sizes[i % std::size(sizes)] + i % 3;
    out.push_back(pattern_of(n, seed++));
    total += n;
  }
  return out;
}

asio::awaitable<void> send_megabyte(RawWebSocketPeer& peer, ServerLog& log) {
  co_await accept_then(peer, log);
  std::vector<RawFrame> frames;
  for (auto& m : megabyte_of_messages()) frames.push_back(frame_of(0x2, std::move(m)));
  if (!co_await peer.send_raw(wire_of(frames), real(), soon())) co_return;
  co_await close_then_wait(peer, log);
}

TEST(WebSocketCuts, AMegabyteOfMessagesInOneWriteArrivesWholeAndInOrder) {
  SecureServer secure;
  const std::vector<std::string> expected = megabyte_of_messages();
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(send_megabyte, tls ? &secure : nullptr);
    auto ws = h.connect();
    ASSERT_TRUE(ws.has_value()) << ws.error().diagnostic();
    auto held = run(h.runtime, hold_binaries_until_close(&*ws));
    ASSERT_EQ(held.size(), expected.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < held.size(); ++i) wrong += held[i].data.view() != expected[i] ? 1 : 0;
    EXPECT_EQ(wrong, 0u);
    { auto dropped = std::move(*ws); }
    h.log();
  }
}

}  // namespace
}  // namespace vpntolvek::net

namespace vpntolvek::net {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Runs inside a network namespace the outer test made: 10.200.0.1 exists
// only on its loopback device, so nothing can leave the machine.
asio::awaitable<std::size_t> loopback_only_connect(std::string* diagnostic) {
  const auto& clock = async::real_clock();
  auto listener = co_await TcpListener::bind("10.200.0.1");
  if (!listener) co_return 999;
  auto url = url::Url::parse("ws://10.200.0.1:" + std::to_string(listener->port()) + "/").value();
  WebSocketOptions options;
  options.require_loopback_peer = true;
  auto ws = co_await connect_websocket(url, nullptr, options, clock, clock.steady_now() + 5s);
  *diagnostic = ws ? "connected" : ws.error().diagnostic();
  auto accepted = co_await listener->accept(clock, clock.steady_now() + 5s);
  if (!accepted) co_return 998;
  vpntolvek::testing::RawWebSocketPeer peer(std::move(*accepted));
  co_await peer.wait_end(clock, clock.steady_now() + 5s);
  co_return peer.bytes_read();
}

TEST(WebSocketNamespace, LoopbackOnlyConnectToAPrivateAddressSendsNothingInner) {
  if (std::getenv("VT_NET_IN_NAMESPACE") == nullptr) GTEST_SKIP() << "runs inside the namespace of the outer test";
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  for (auto args : {std::vector<std::string>{"link", "set", "lo", "up"},
                    std::vector<std::string>{"addr", "add", "10.200.0.1/32", "dev", "lo"}}) {
    ASSERT_EQ(platform::testing::run_program("/usr/sbin/ip", args).exit_code, 0);
  }
  async::Runtime runtime;
  std::string diagnostic;
  EXPECT_EQ(run(runtime, loopback_only_connect(&diagnostic)), 0u);
  EXPECT_EQ(diagnostic, "InvalidRequest");
}

TEST(WebSocketNamespace, LoopbackOnlyConnectToAPrivateAddressSendsNothing) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  testing::EnvOverride flag("VT_NET_IN_NAMESPACE", "1");
  auto outcome = platform::testing::run_program(
      "/usr/bin/unshare",
      {"-n", self->string(), "--gtest_filter=WebSocketNamespace.LoopbackOnlyConnectToAPrivateAddressSendsNothingInner"},
      std::nullopt, {}, 60s);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

// The same client against an independent implementation.
asio::awaitable<std::vector<std::string>> smoke(std::string scheme, std::uint16_t port, const TlsClientContext* tls) {
  const auto& clock = async::real_clock();
  std::vector<std::string> seen;
  auto url = url::Url::parse(scheme + "://localhost:" + std::to_string(port) + "/check").value();
  auto ws = co_await connect_websocket(url, tls, {}, clock, clock.steady_now() + 5s);
  if (!ws) co_return std::vector<std::string>{ws.error().diagnostic()};
  std::string hello = "hello";
  for (;;) {
    auto event = co_await async::timeout(clock, 5s, ws->events().recv());
    if (!event || !*event) break;
    if ((*event)->kind == WebSocketEventKind::Ping) {
      seen.push_back("ping " + std::to_string((*event)->data.size()));
      co_await ws->send_binary({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}, clock,
                               clock.steady_now() + 5s);
    } else if ((*event)->kind == WebSocketEventKind::Binary) {
      seen.push_back("echo " + std::string((*event)->data.view()));
      auto closed = co_await ws->close(1001, "service shutdown", clock, clock.steady_now() + 5s);
      seen.push_back(closed ? "closed" : closed.error().diagnostic());
      break;
    }
  }
  co_return seen;
}

class WebSocketSmoke : public ::testing::TestWithParam<std::string> {};

TEST_P(WebSocketSmoke, AnIndependentServerSeesTheUpgradeMessagesAndTheClose) {
  platform::testing::TempDir dir("vt-ws");
  auto ca = vpntolvek::testing::TestCa::open(dir.path()).value();
  auto cert = ca.issue("server", vpntolvek::testing::TestCa::loopback()).value();
  testing::TrustTestCa trust(ca);
  auto context = TlsClientContext::create().value();
  std::vector<std::string> args{VT_PEERS_DIR + "/ws_check.py"};
  if (GetParam() == "wss") args.insert(args.end(), {"--cert", cert.cert.string(), "--key", cert.key.string()});
  platform::testing::BackgroundProgram peer(VT_PYTHON, args);
  ASSERT_TRUE(peer.running());
  auto port = peer.read_line();
  ASSERT_TRUE(port.has_value());
  async::Runtime runtime;
  auto seen = run(runtime, smoke(GetParam(), static_cast<std::uint16_t>(std::stoi(*port)), &context));
  EXPECT_EQ(seen, (std::vector<std::string>{"ping 8", "echo hello", "closed"}));
  std::vector<std::string> lines;
  while (lines.size() < 4) {
    auto line = peer.read_line(5s);
    if (!line) break;
    lines.push_back(*line);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"Sec-WebSocket-Version\", \"13\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("User-Agent"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], R"({"event": "pong", "length": 8})");
  EXPECT_EQ(lines[2], R"({"event": "message", "binary": true, "length": 5})");
  EXPECT_EQ(lines[3], R"({"event": "closed", "code": 1001, "reason": "service shutdown"})");
}

INSTANTIATE_TEST_SUITE_P(Schemes, WebSocketSmoke, ::testing::Values("ws", "wss"));

asio::awaitable<std::string> wss_failure(std::uint16_t port, const TlsClientContext* tls) {
  const auto& clock = async::real_clock();
  auto url = url::Url::parse("wss://localhost:" + std::to_string(port) + "/").value();
  auto ws = co_await connect_websocket(url, tls, {}, clock, clock.steady_now() + 5s);
  if (ws) co_return "connected";
  std::string out = ws.error().diagnostic();
  auto cause = ws.error().cause();
  for (const auto& c : cause->chain()) out += ": " + c;
  co_return out;
}

TEST(WebSocketClient, AnUntrustedCertificateIsANetworkFailureWithTheReason) {
  platform::testing::TempDir dir("vt-ws");
  auto ca = vpntolvek::testing::TestCa::open(dir.path()).value();
  auto cert = ca.issue("server", vpntolvek::testing::TestCa::untrusted()).value();
  testing::TrustTestCa trust(ca);
  auto context = TlsClientContext::create().value();
  testing::TlsTestServer server(cert);
  async::Runtime runtime;
  EXPECT_EQ(run(runtime, wss_failure(server.port(), &context)),
            "Network: the TLS handshake failed: self-signed certificate in certificate chain");
}

}  // namespace
}  // namespace vpntolvek::net
