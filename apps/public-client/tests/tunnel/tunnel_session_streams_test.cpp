// The session loop carrying plain streams: a Dralvex session that started
// "activated" connects the server's streams to 127.0.0.1:2080, relays both
// ways and removes a stream once its own stream_close went out. Runs in a
// network namespace of its own (the port is fixed). The same session is
// opened directly and through the standard connector, which must hand every
// input (the runtime that spawns the pumps above all) on to its sessions.
// A burst of the pumps, queued behind sends that wait, leaves in runs that
// keep its order, and a close inside a run still ends its stream. What the
// server sent is handled before what the pumps queued meanwhile, and a flood
// of the server's does not hold back its control messages.
#include <array>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "resources/management_coordinator.hpp"
#include "tunnel/transport_status.hpp"
#include "tunnel/tunnel_connector.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "tunnel/tunnel_session.hpp"
#include "session_test_support.hpp"
#include "tunnel_server.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::PeerRead;
using testing::TunnelPeerConnection;
using testing::TunnelTestServer;
namespace msg = tunnel_protocol::messages;
using namespace session_test;

// What one run of plain_stream_session observed. Each default is a value the test rejects, so a
// coroutine that returns early shows up as failed expectations and cannot pass by accident.
struct StreamsSeen {
  bool accepted = false;
  std::string local_got;
  std::string relayed;
  // Stays empty both when no stream_close arrived and when one arrived without a reason; either
  // way the comparison with "local_eof" fails.
  std::string close_reason;
  std::string after_close;
  bool shutdown = false;
};

// Which of the two ways in open_session builds the session; the rest of the scenario is the same
// for both, so a difference in the result points at the way it was opened.
enum class OpenedBy { Handshake, Connector };

// Gives both ways of opening one result type. A connector that cannot be built is returned as the
// error of the connect itself, so the caller has a single check for success. Inputs and grant are
// moved along because they are used up by one attempt.
awaitable<ConnectResult> open_session(OpenedBy by, ConnectorInputs inputs, AccessGrant grant, ShutdownReceiver stop) {
  if (by == OpenedBy::Handshake) co_return co_await open_tunnel_session(std::move(inputs), std::move(grant), stop);
  auto connector = build_standard_tunnel_connector(std::move(inputs));
  if (!connector) co_return std::unexpected(connector.error());
  co_return co_await (*connector)->connect(std::move(grant), stop);
}

// Plays both far ends of one session: the tunnel server through `peer` and the local target
// through `local_listener`, while the session runs as a task of its own. The steps are strictly
// ordered, since each read waits for what the step before it provoked.
awaitable<StreamsSeen> plain_stream_session(async::Runtime* runtime, platform::testing::TempDir* dir, OpenedBy by) {
  StreamsSeen seen;
  const auto& clock = async::real_clock();
  // Bound before the session exists: the stream_open further down names port 2080, and the session
  // connects there as soon as it handles that message.
  auto local_listener = (co_await net::TcpListener::bind("127.0.0.1", 2080)).value();
  auto log = std::make_shared<testing::TunnelEventLog>();
  auto server = (co_await TunnelTestServer::bind(log)).value();
  auto status = TransportStatus::create(dir->path(), clock, "h");
  // The stop signal starts at false; the send of true near the end is what asks the session to
  // shut down, and its outcome is then compared with Shutdown.
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  // The slot holds an activated observation with sequence 1 before the session is opened. The
  // session reports it to the server first, which is why the server side begins by reading an
  // observation and acknowledging it.
  auto [slot_tx, slot_rx] = async::Watch<DralvexSlotValue>::create(
      SlotObservation{{tunnel_protocol::DralvexObservationStatus::Activated{42, 7}}, 1});
  auto config = session_config(server.url());
  // Manager and coordinator are left unbound, so the traffic here is that of the Dralvex
  // observation and the plain stream. The runtime is the field that the pumps of a plain stream
  // depend on; both ways of opening must pass it on.
  ConnectorInputs inputs{.config = config,
                         .observations = slot_rx,
                         .status = status,
                         .manager = std::nullopt,
                         .coordinator = std::nullopt,
                         .endpoint_id = base::Uuid{{7}},
                         .clock = &clock,
                         .runtime = runtime};
  // The grant is made with the same 42 that the activated slot above carries.
  AccessGrant grant = dralvex_grant(42);

  // The server side has to be running before the session is opened: opening waits for the server's
  // answer to the hello, and accepting waits for the agent's connection, so doing one after the
  // other in this coroutine would leave both waiting.
  auto peer_task = runtime->spawn(accept_session(&server, "c0ffee00-0000-4000-8000-000000000001", {"dralvex_base"}));
  auto opened = co_await open_session(by, std::move(inputs), std::move(grant), stop_rx);
  auto peer_joined = co_await peer_task.join();
  auto peer = std::move(peer_joined.value());
  // Either side may have failed on its own. Returning `seen` with its defaults lets the
  // expectations of the test report it, without touching an empty session or peer.
  if (!opened || !peer) co_return seen;
  // From here the session loop runs beside this coroutine, which goes on playing the server and
  // the target. The handle is joined at the end to get the outcome.
  auto session = runtime->spawn(run_session(std::move(*opened)));

  auto observation = co_await next_of<msg::DralvexObservation>(*peer);
  // The acknowledgement repeats the sequence that was received, here 1. If no observation came, 0
  // is sent and the later expectations show the failure. An observation left without its
  // acknowledgement would end the session after fifteen seconds.
  TunnelMessage ack{msg::DralvexObservationAck{.protocol_version = 1, .sequence = observation ? observation->sequence : 0}};
  (void)co_await peer->send(ack);

  // The port is that of the listener bound above, and the id 1 is used for the rest of the
  // stream's life, including the data sent after its close.
  TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = 1, .target_port = 2080,
                                     .initial_window_bytes = 65536}};
  (void)co_await peer->send(open);
  auto result = co_await next_of<msg::StreamOpenResult>(*peer);
  // A missing result, a refusal and a wrong window all end up as false; the check order matters
  // because `result` may be empty.
  seen.accepted = result && result->accepted && result->initial_window_bytes == 65536;
  // The accepted connection is the session's own connection to the target, so from here `local`
  // plays the target program.
  auto local = (co_await local_listener.accept(clock, async::deadline_after(clock, 5s))).value();

  // First direction: the server's stream_data must come out of the target's socket as plain bytes.
  TunnelMessage hello{msg::StreamData{.protocol_version = 1, .stream_id = 1,
                                      .data = tunnel_protocol::StreamBytes{'h', 'e', 'l', 'l', 'o'}}};
  (void)co_await peer->send(hello);
  std::array<std::uint8_t, 64> buf{};
  auto n = co_await local.read_some(buf, clock, async::deadline_after(clock, 5s));
  // Copies just the bytes that were read, not the whole 64-byte buffer; a read that fails or runs
  // into its 5 s deadline leaves `local_got` empty.
  if (n) seen.local_got.assign(reinterpret_cast<const char*>(buf.data()), *n);
  std::string world = "world";
  (void)co_await local.write_all({reinterpret_cast<const std::uint8_t*>(world.data()), world.size()}, clock,
                                 async::deadline_after(clock, 5s));
  // Second direction: what the target wrote on its socket must reach the server wrapped in a
  // stream_data.
  auto data = co_await next_of<msg::StreamData>(*peer);
  if (data) seen.relayed.assign(data->data.begin(), data->data.end());

  (void)local.shutdown_write();
  // The target has just shut down its writing side. The session turns that end into a stream_close
  // with the reason "local_eof".
  auto closed = co_await next_of<msg::StreamClose>(*peer);
  if (closed) seen.close_reason = closed->reason.value_or("");
  // One byte for the stream that was just closed. The "stream not found" it provokes shows that
  // the session dropped the stream when its own close went out, although the server sent no close.
  TunnelMessage late{msg::StreamData{.protocol_version = 1, .stream_id = 1, .data = tunnel_protocol::StreamBytes(1, 1)}};
  (void)co_await peer->send(late);
  auto error = co_await next_of<msg::TunnelError>(*peer);
  if (error) seen.after_close = error->message;

  // The stop makes the session send a close frame. The peer answers it with the same code, so the
  // session's closing handshake completes and it need not wait out its limit for a silent server.
  stop_tx.send(true);
  PeerRead r = co_await peer->read(5000ms);
  if (r.kind == PeerRead::Close) (void)co_await peer->close(r.close_code, "");
  co_await peer->finish();
  auto ended = co_await session.join();
  // The first half guards the second: a task that ended without a value has no outcome to compare.
  seen.shutdown = ended.is_value() && ended.value().outcome == TunnelSessionOutcome(outcome::Shutdown{});
  co_return seen;
}

// The half that does the work. It needs the variable set by the test without "Inner" in its name;
// started any other way it skips, so an ordinary run of the binary does not claim port 2080 on the
// host.
TEST(TunnelSessionStreams, ADralvexSessionRelaysAPlainStreamInner) {
  if (std::getenv("VT_STREAMS_IN_NAMESPACE") == nullptr) GTEST_SKIP() << "runs inside the namespace of the outer test";
  // Checked before the `ip` call, which changes network interfaces: with the variable set by hand
  // outside a private namespace, the test stops here and leaves the host's interfaces alone.
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  // A new network namespace starts with its loopback interface down, and both the listener and the
  // tunnel server live on loopback.
  ASSERT_EQ(platform::testing::run_program("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_code, 0);
  // Each round gets a new directory and a new runtime, and the listener of the first round has
  // ended with its coroutine, so the second round can bind the same port again.
  for (const OpenedBy by : {OpenedBy::Handshake, OpenedBy::Connector}) {
    SCOPED_TRACE(by == OpenedBy::Handshake ? "opened by the handshake" : "opened by the connector");
    platform::testing::TempDir dir;
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    auto r = runtime.block_on(plain_stream_session(&runtime, &dir, by));
    ASSERT_TRUE(r.is_value());
    const StreamsSeen& seen = r.value();
    EXPECT_TRUE(seen.accepted);
    EXPECT_EQ(seen.local_got, "hello");
    EXPECT_EQ(seen.relayed, "world");
    EXPECT_EQ(seen.close_reason, "local_eof");
    EXPECT_EQ(seen.after_close, "stream not found");
    EXPECT_TRUE(seen.shutdown);
  }
}

// Runs this same binary again under `unshare -n`, which gives the child an empty network
// namespace, and filters it down to the Inner test. The variable is set for the length of that
// call, since the child takes it from this process's environment.
TEST(TunnelSessionStreams, ADralvexSessionRelaysAPlainStream) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  ::setenv("VT_STREAMS_IN_NAMESPACE", "1", 1);
  // The filter matches names that end in "Inner". This test's own name does not, so the child does
  // not start another child. A child that hangs is given 60 s.
  auto outcome = platform::testing::run_program(
      "/usr/bin/unshare", {"-n", self->string(), "--gtest_filter=TunnelSessionStreams.*Inner"}, std::nullopt, {}, 60s);
  ::unsetenv("VT_STREAMS_IN_NAMESPACE");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  // The exit code alone proves too little: a run whose test was skipped, or whose filter matched
  // nothing, also exits with 0. Such a run prints "0 tests" in this line, so the text demands one
  // test that really passed.
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

// A burst of the pumps: the server's many small writes answered with window
// updates, the target's reply in several chunks and its end at once. The
// session sends what its queue holds together; all of it arrives in order,
// the close last, and the close still ends the stream.
struct Burst {
  bool accepted = false;
  std::size_t local_got = 0;
  std::string relayed;
  // Sum of the bytes in the window updates the server received. It may not exceed the 40000 bytes
  // the server sent, because a larger sum would hand out window that was not used.
  std::uint64_t granted = 0;
  // Counts updates that grant nothing; the test wants none of them.
  std::size_t zero_updates = 0;
  // Data that arrives after the stream_close. Anything above zero means that a chunk was overtaken
  // by the close.
  std::size_t after_close_data = 0;
  std::string close_reason;
  std::string after_close;
  bool shutdown = false;
};

// What the target answers: no two neighbouring chunks alike.
constexpr std::size_t kReplyBytes = 6U << 20;
std::string target_reply() {
  std::string reply(kReplyBytes, '\0');
  // The term i * 7 alone repeats every 26 bytes; adding i / 251 shifts the letters by one step
  // after each 251 bytes, so a chunk that is lost or moved changes the text. For example i = 1
  // gives 7, an 'h', and i = 251 gives (1757 + 1) % 26 = 16, a 'q', where the plain term would
  // give 15.
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return reply;
}

// Sends the reply and the end of the stream back to back, so the session finds the end right
// behind the last chunk. It works on pointers: the caller joins the task before `local` and the
// reply go away.
awaitable<void> write_then_end(net::TcpStream* local, const std::string* bytes) {
  const auto& clock = async::real_clock();
  (void)co_await local->write_all({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, clock,
                                  async::deadline_after(clock, 10s));
  (void)local->shutdown_write();
}

// Opens one stream like the scenario above, then loads it in both directions. The peer
// deliberately reads nothing while the target writes, and afterwards takes the messages one at a
// time to check their order and where the close stands.
awaitable<Burst> burst_session(async::Runtime* runtime, platform::testing::TempDir* dir) {
  Burst seen;
  const auto& clock = async::real_clock();
  auto local_listener = (co_await net::TcpListener::bind("127.0.0.1", 2080)).value();
  auto log = std::make_shared<testing::TunnelEventLog>();
  auto server = (co_await TunnelTestServer::bind(log)).value();
  auto status = TransportStatus::create(dir->path(), clock, "h");
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto [slot_tx, slot_rx] = async::Watch<DralvexSlotValue>::create(
      SlotObservation{{tunnel_protocol::DralvexObservationStatus::Activated{42, 7}}, 1});
  ConnectorInputs inputs{.config = session_config(server.url()),
                         .observations = slot_rx,
                         .status = status,
                         .manager = std::nullopt,
                         .coordinator = std::nullopt,
                         .endpoint_id = base::Uuid{{7}},
                         .clock = &clock,
                         .runtime = runtime};
  auto peer_task = runtime->spawn(accept_session(&server, "c0ffee00-0000-4000-8000-000000000001", {"dralvex_base"}));
  auto opened = co_await open_tunnel_session(std::move(inputs), dralvex_grant(42), stop_rx);
  auto peer_joined = co_await peer_task.join();
  auto peer = std::move(peer_joined.value());
  // The default Burst fails the expectations, so a session that did not open needs no report of
  // its own.
  if (!opened || !peer) co_return seen;
  auto session = runtime->spawn(run_session(std::move(*opened)));
  auto observation = co_await next_of<msg::DralvexObservation>(*peer);
  TunnelMessage ack{msg::DralvexObservationAck{.protocol_version = 1, .sequence = observation ? observation->sequence : 0}};
  (void)co_await peer->send(ack);

  // A window that covers the whole reply: the target's writes are held up
  // only by the session's sends.
  TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = 1, .target_port = 2080,
                                     .initial_window_bytes = 8U << 20}};
  (void)co_await peer->send(open);
  auto result = co_await next_of<msg::StreamOpenResult>(*peer);
  seen.accepted = result && result->accepted;
  auto local = (co_await local_listener.accept(clock, async::deadline_after(clock, 5s))).value();

  // Forty small messages in one send, each consumed by the target: forty
  // chances of an update while the session reads the rest.
  constexpr std::size_t kWrites = 40;
  // 40 writes of 1000 bytes make the 40000 bytes that the test expects at the target and uses as
  // the ceiling for the granted window.
  constexpr std::size_t kEach = 1000;
  // The frames are collected in one string and sent with one call, so the session's reader finds
  // many messages waiting in a row.
  std::string frames;
  for (std::size_t i = 0; i < kWrites; ++i) {
    TunnelMessage data{msg::StreamData{.protocol_version = 1, .stream_id = 1,
                                       .data = tunnel_protocol::StreamBytes(kEach, static_cast<std::uint8_t>(i))}};
    // Opcode 0x2 is a binary WebSocket frame, the kind in which tunnel messages travel.
    frames += vpntolvek::testing::encode_frame({.opcode = 0x2, .payload = testing::encode(data)});
  }
  (void)co_await peer->send_raw(std::move(frames));
  std::array<std::uint8_t, 8192> buf{};
  // Reads until the full 40000 bytes are there, since TCP may deliver them in pieces of other
  // sizes. A failed read or five silent seconds ends the loop, and the short count then fails the
  // test.
  while (seen.local_got < kWrites * kEach) {
    auto n = co_await local.read_some(buf, clock, async::deadline_after(clock, 5s));
    if (!n) break;
    seen.local_got += *n;
  }
  // The reply and its end, more than the connection to the server holds
  // while the server reads nothing: the session's sends wait, and behind
  // them its queue fills with the rest of the reply and the close.
  const std::string reply = target_reply();
  // Joined before the peer reads its first message. The writer's deadline of 10 s bounds the wait
  // if the session should stop taking bytes.
  auto writer = runtime->spawn(write_then_end(&local, &reply));
  (void)co_await writer.join();

  // Ends at the stream_close, or when no message comes for 5 s; the bound on the count merely
  // keeps a misbehaving session from holding the loop forever.
  for (int i = 0; i < 100000; ++i) {
    auto m = co_await peer->read_message(5000ms);
    if (!m) break;
    if (auto* d = std::get_if<msg::StreamData>(&m->value)) {
      // Appended in the order of arrival, so the later comparison with the whole reply covers
      // lost, doubled and swapped chunks alike.
      seen.relayed.append(d->data.begin(), d->data.end());
    } else if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m->value)) {
      seen.granted += u->bytes;
      if (u->bytes == 0) ++seen.zero_updates;
    } else if (auto* c = std::get_if<msg::StreamClose>(&m->value)) {
      seen.close_reason = c->reason.value_or("");
      // Stopping at the close keeps `relayed` to what came before it; data behind the close is
      // left for the next loop to count.
      break;
    }
  }
  // The stream is gone once its close went out: late data finds nothing.
  TunnelMessage late{msg::StreamData{.protocol_version = 1, .stream_id = 1, .data = tunnel_protocol::StreamBytes(1, 1)}};
  (void)co_await peer->send(late);
  // Looks for the refusal of the late byte. Other messages still under way, such as window
  // updates, are passed over, but a stream_data among them is counted because it would have come
  // after the close.
  for (int i = 0; i < 64; ++i) {
    auto m = co_await peer->read_message(5000ms);
    if (!m) break;
    if (std::holds_alternative<msg::StreamData>(m->value)) ++seen.after_close_data;
    if (auto* e = std::get_if<msg::TunnelError>(&m->value)) {
      seen.after_close = e->message;
      break;
    }
  }
  stop_tx.send(true);
  PeerRead r = co_await peer->read(5000ms);
  if (r.kind == PeerRead::Close) (void)co_await peer->close(r.close_code, "");
  co_await peer->finish();
  auto ended = co_await session.join();
  seen.shutdown = ended.is_value() && ended.value().outcome == TunnelSessionOutcome(outcome::Shutdown{});
  co_return seen;
}

// Inner half of the burst test, run in its own namespace like the one above, under a variable of
// its own so that the two suites cannot start each other's half.
TEST(TunnelSessionStreamBurst, APumpBurstArrivesInOrderAndItsCloseEndsTheStreamInner) {
  if (std::getenv("VT_STREAM_BURST_IN_NAMESPACE") == nullptr) {
    GTEST_SKIP() << "runs inside the namespace of the outer test";
  }
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  ASSERT_EQ(platform::testing::run_program("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_code, 0);
  platform::testing::TempDir dir;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto r = runtime.block_on(burst_session(&runtime, &dir));
  ASSERT_TRUE(r.is_value());
  const Burst& seen = r.value();
  EXPECT_TRUE(seen.accepted);
  EXPECT_EQ(seen.local_got, 40000u);
  EXPECT_EQ(seen.relayed.size(), kReplyBytes);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 6 MiB when they
  // differ; the size is checked separately just above.
  EXPECT_TRUE(seen.relayed == target_reply());
  EXPECT_LE(seen.granted, 40000u);
  EXPECT_EQ(seen.zero_updates, 0u);
  EXPECT_EQ(seen.close_reason, "local_eof");
  EXPECT_EQ(seen.after_close_data, 0u);
  EXPECT_EQ(seen.after_close, "stream not found");
  EXPECT_TRUE(seen.shutdown);
}

// Starts the Inner test of this suite in a new network namespace and requires that it passed, not
// merely that the child exited with 0.
TEST(TunnelSessionStreamBurst, APumpBurstArrivesInOrderAndItsCloseEndsTheStream) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  ::setenv("VT_STREAM_BURST_IN_NAMESPACE", "1", 1);
  auto outcome = platform::testing::run_program(
      "/usr/bin/unshare", {"-n", self->string(), "--gtest_filter=TunnelSessionStreamBurst.*Inner"}, std::nullopt, {},
      60s);
  ::unsetenv("VT_STREAM_BURST_IN_NAMESPACE");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

// A mebibyte of stream_data in one write with control messages inside it:
// each control message still gets its answer (the pong, the refusal of a
// stream nobody opened) while the target receives every byte in order.
struct Flood {
  std::size_t local_got = 0;
  // Starts at true and is also true when nothing arrived, so it means something only together with
  // the full count in `local_got`.
  bool in_order = true;
  bool pong = false;
  std::string refusal;
};

// 64 messages of 16384 bytes are 1048576 bytes, the mebibyte of the flood.
constexpr std::size_t kFloodMessages = 64;
constexpr std::size_t kFloodEach = 16384;

// The byte expected at a position of the flood. The factor 31 alone repeats every 256 bytes, and
// 16384 is a multiple of 256, so all messages would look alike and a swap would go unseen. With
// the quotient, message 0 starts with 0 and message 1, at 16384, with 16384 / 4093 = 4.
std::uint8_t flood_byte(std::size_t at) { return static_cast<std::uint8_t>((at * 31 + at / 4093) & 0xff); }

// The server sends the flood in one write with a ping and a stray message in its middle. The
// target's side is then read to the end, and after that the server's side is searched for the two
// answers.
awaitable<Flood> flood_session(async::Runtime* runtime, platform::testing::TempDir* dir) {
  Flood seen;
  const auto& clock = async::real_clock();
  auto local_listener = (co_await net::TcpListener::bind("127.0.0.1", 2080)).value();
  auto log = std::make_shared<testing::TunnelEventLog>();
  auto server = (co_await TunnelTestServer::bind(log)).value();
  auto status = TransportStatus::create(dir->path(), clock, "h");
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto [slot_tx, slot_rx] = async::Watch<DralvexSlotValue>::create(
      SlotObservation{{tunnel_protocol::DralvexObservationStatus::Activated{42, 7}}, 1});
  ConnectorInputs inputs{.config = session_config(server.url()),
                         .observations = slot_rx,
                         .status = status,
                         .manager = std::nullopt,
                         .coordinator = std::nullopt,
                         .endpoint_id = base::Uuid{{7}},
                         .clock = &clock,
                         .runtime = runtime};
  // A window of 2 MiB is larger than the whole flood, so the server may send everything without
  // waiting for an update and stays within flow control.
  inputs.config.initial_stream_window_bytes = 2U << 20;
  auto peer_task = runtime->spawn(accept_session(&server, "c0ffee00-0000-4000-8000-000000000001", {"dralvex_base"}));
  auto opened = co_await open_tunnel_session(std::move(inputs), dralvex_grant(42), stop_rx);
  auto peer_joined = co_await peer_task.join();
  auto peer = std::move(peer_joined.value());
  if (!opened || !peer) co_return seen;
  auto session = runtime->spawn(run_session(std::move(*opened)));
  auto observation = co_await next_of<msg::DralvexObservation>(*peer);
  TunnelMessage ack{msg::DralvexObservationAck{.protocol_version = 1, .sequence = observation ? observation->sequence : 0}};
  (void)co_await peer->send(ack);
  TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = 1, .target_port = 2080,
                                     .initial_window_bytes = 65536}};
  (void)co_await peer->send(open);
  auto result = co_await next_of<msg::StreamOpenResult>(*peer);
  // Without an open stream the target would have no connection to accept; the zero in `local_got`
  // reports the failure.
  if (!result || !result->accepted) co_return seen;
  auto local = (co_await local_listener.accept(clock, async::deadline_after(clock, 5s))).value();

  std::string frames;
  for (std::size_t i = 0; i < kFloodMessages; ++i) {
    std::vector<std::uint8_t> bytes(kFloodEach);
    // The position runs on across messages, so the target can check each byte from its total count
    // alone, however TCP cuts the data.
    for (std::size_t j = 0; j < kFloodEach; ++j) bytes[j] = flood_byte(i * kFloodEach + j);
    TunnelMessage data{msg::StreamData{.protocol_version = 1, .stream_id = 1,
                                       .data = tunnel_protocol::StreamBytes(bytes.begin(), bytes.end())}};
    frames += vpntolvek::testing::encode_frame({.opcode = 0x2, .payload = testing::encode(data)});
    // True once, at i = 32, so the ping (opcode 0x9) and the data for the unopened stream 99 stand
    // behind the 33rd message with 31 more following them.
    if (i == kFloodMessages / 2) {
      frames += vpntolvek::testing::encode_frame({.opcode = 0x9, .payload = "12345678"});
      TunnelMessage stray{msg::StreamData{.protocol_version = 1, .stream_id = 99,
                                          .data = tunnel_protocol::StreamBytes(1, 1)}};
      frames += vpntolvek::testing::encode_frame({.opcode = 0x2, .payload = testing::encode(stray)});
    }
  }
  (void)co_await peer->send_raw(std::move(frames));
  std::vector<std::uint8_t> buf(65536);
  while (seen.local_got < kFloodMessages * kFloodEach) {
    auto n = co_await local.read_some(buf, clock, async::deadline_after(clock, 5s));
    if (!n) break;
    // Compares before the count moves on, so `seen.local_got + j` is the position in the whole
    // flood. One mismatch keeps the flag false from then on.
    for (std::size_t j = 0; j < *n; ++j) seen.in_order = seen.in_order && buf[j] == flood_byte(seen.local_got + j);
    seen.local_got += *n;
  }
  // Reads until both answers are found; their order is left open, since a pong may come before or
  // after the refusal. Window updates for the flood are also messages and are skipped.
  for (int i = 0; i < 256 && (seen.refusal.empty() || !seen.pong); ++i) {
    PeerRead r = co_await peer->read(5000ms);
    if (r.kind == PeerRead::Pong) seen.pong = true;
    // The pong was already noted above and the search goes on; any other kind that is not a
    // message, such as a close, means no answer can follow.
    if (r.kind != PeerRead::Message) {
      if (r.kind != PeerRead::Pong) break;
      continue;
    }
    if (auto* e = std::get_if<msg::TunnelError>(&r.message->value)) seen.refusal = e->message;
  }
  stop_tx.send(true);
  // Window updates may still be queued ahead of the close frame, so one read is not enough here.
  // The loop drains them and then answers the close.
  for (int i = 0; i < 256; ++i) {
    PeerRead r = co_await peer->read(5000ms);
    if (r.kind == PeerRead::Close) {
      (void)co_await peer->close(r.close_code, "");
      break;
    }
    if (r.kind != PeerRead::Message && r.kind != PeerRead::Pong) break;
  }
  co_await peer->finish();
  (void)co_await session.join();
  co_return seen;
}

// Inner half of the flood test. The three expectations on the target's side and the server's side
// must hold together: control messages answered, and no byte of the data lost or moved for it.
TEST(TunnelSessionFlood, ControlMessagesInsideAFloodAreAnsweredInTheirPlaceInner) {
  if (std::getenv("VT_STREAM_FLOOD_IN_NAMESPACE") == nullptr) {
    GTEST_SKIP() << "runs inside the namespace of the outer test";
  }
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  ASSERT_EQ(platform::testing::run_program("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_code, 0);
  platform::testing::TempDir dir;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto r = runtime.block_on(flood_session(&runtime, &dir));
  ASSERT_TRUE(r.is_value());
  const Flood& seen = r.value();
  EXPECT_EQ(seen.local_got, kFloodMessages * kFloodEach);
  EXPECT_TRUE(seen.in_order);
  EXPECT_TRUE(seen.pong);
  EXPECT_EQ(seen.refusal, "stream not found");
}

// Starts the Inner test of this suite in a new network namespace, as the other outer tests do with
// theirs.
TEST(TunnelSessionFlood, ControlMessagesInsideAFloodAreAnsweredInTheirPlace) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  ::setenv("VT_STREAM_FLOOD_IN_NAMESPACE", "1", 1);
  auto outcome = platform::testing::run_program(
      "/usr/bin/unshare", {"-n", self->string(), "--gtest_filter=TunnelSessionFlood.*Inner"}, std::nullopt, {}, 60s);
  ::unsetenv("VT_STREAM_FLOOD_IN_NAMESPACE");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

// The server's message and the pumps' output both wait when the session
// comes back from a coordinator that held it up: the server's goes first.
// The coordinator answers only once the target's bytes had time to reach the
// pump's queue and the server's stray stream_data the session's reader.
awaitable<void> holding_coordinator(async::ChannelReceiver<resources::ResourceManagementMessage> rx,
                                    async::WatchReceiver<bool> release, std::atomic<int>* forwarded) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    // Other management messages are taken out and ignored; holding the reply to a forwarded one is
    // what keeps the session waiting.
    if (auto* f = std::get_if<resources::management_message::Forwarded>(&*m)) {
      // Counted before the wait, so the scenario can tell that the session is held up now and may
      // start placing work behind it.
      forwarded->fetch_add(1);
      // The current value is looked at before each wait, so a release published earlier is not
      // missed. If the release's sender is gone, no release can come and the task ends.
      while (!release.borrow()) {
        if (!co_await release.changed()) co_return;
      }
      f->reply.send(resources::Reply<void>{});
    }
  }
}

// Accepts and upgrades the connection without reading a hello: the session here is built by hand
// from its parameters, so no tunnel handshake takes place.
awaitable<std::optional<TunnelPeerConnection>> upgraded_peer(TunnelTestServer* server) {
  auto conn = co_await server->accept();
  if (!conn) co_return std::nullopt;
  const bool upgraded = co_await conn->upgrade();
  if (!upgraded) co_return std::nullopt;
  co_return std::move(conn);
}

// The agent's half of the connection, without the tunnel handshake. The parsed URL and the TLS
// context are held by this coroutine while the connect uses their addresses.
awaitable<std::expected<net::WebSocketConnection, net::WebSocketError>> dial_peer(std::string url) {
  auto parsed = url::Url::parse(url).value();
  auto tls = net::TlsClientContext::create().value();
  const auto& clock = async::real_clock();
  co_return co_await net::connect_websocket(parsed, &tls, {}, clock, async::deadline_after(clock, 5s));
}

// The kinds the server saw after the coordinator answered, in order.
awaitable<std::vector<std::string>> read_before_pumps_session(async::Runtime* runtime, platform::testing::TempDir* dir) {
  std::vector<std::string> kinds;
  const auto& clock = async::real_clock();
  auto local_listener = (co_await net::TcpListener::bind("127.0.0.1", 2080)).value();
  auto log = std::make_shared<testing::TunnelEventLog>();
  auto server = (co_await TunnelTestServer::bind(log)).value();
  // Spawned first because the dial needs someone to accept and upgrade it.
  auto peer_task = runtime->spawn(upgraded_peer(&server));
  auto ws = co_await dial_peer(server.url());
  auto peer_joined = co_await peer_task.join();
  if (!ws || !peer_joined.is_value() || !peer_joined.value()) co_return kinds;
  auto& peer = *peer_joined.value();

  auto [requests_tx, requests_rx] =
      async::Channel<resources::ResourceManagementMessage>::create(resources::kManagementQueueCapacity);
  auto [closed_tx, closed_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
  auto [projection_tx, projection_rx] =
      async::Watch<resources::ManagementProjection>::create(resources::ManagementProjection{});
  auto [release_tx, release_rx] = async::Watch<bool>::create(false);
  // Written by the coordinator's task and polled by this coroutine, which may run on different
  // worker threads; hence atomic.
  std::atomic<int> forwarded{0};
  auto coordinator = runtime->spawn(holding_coordinator(std::move(requests_rx), release_rx, &forwarded));
  auto [outbound_tx, outbound_rx] = async::Channel<TunnelMessage>::create(kCoordinatorQueueCapacity);
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  auto [slot_tx, slot_rx] = async::Watch<DralvexSlotValue>::create(
      SlotObservation{{tunnel_protocol::DralvexObservationStatus::Activated{42, 7}}, 1});
  // Values that a handshake would otherwise settle, such as the heartbeat interval and the
  // connection id, are given directly. With the runtime and the Dralvex parameters set, the
  // session can serve plain streams.
  SessionParams params{.connection = std::move(*ws),
                       .max_message_bytes = 1048576,
                       .heartbeat_interval_ms = 10000,
                       .stream_limit = 16,
                       .initial_stream_window = 65536,
                       .local_connect_timeout = 3000ms,
                       .shutdown = stop_rx,
                       .status = TransportStatus::create(dir->path(), clock, "h"),
                       .bindings = {},
                       .dralvex = DralvexSessionParams{.observations = slot_rx,
                                                       .initial_observation = slot_rx.borrow(),
                                                       .overview_enabled = false,
                                                       .connection_id = base::Uuid{{3}}},
                       .clock = &clock,
                       .runtime = runtime};
  // The session hands management messages to this coordinator handle, whose queue is served by
  // holding_coordinator.
  params.bindings.coordinator = CoordinatorBinding{
      base::Uuid{{2}}, resources::ResourceManagementCoordinator(requests_tx, closed_tx, projection_rx),
      std::move(outbound_rx)};
  auto session = runtime->spawn(run_session(std::make_unique<TunnelSession>(std::move(params))));

  auto observation = co_await next_of<msg::DralvexObservation>(peer);
  TunnelMessage ack{msg::DralvexObservationAck{.protocol_version = 1, .sequence = observation ? observation->sequence : 0}};
  (void)co_await peer.send(ack);
  TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = 1, .target_port = 2080,
                                     .initial_window_bytes = 65536}};
  (void)co_await peer.send(open);
  auto result = co_await next_of<msg::StreamOpenResult>(peer);
  if (!result || !result->accepted) co_return kinds;
  auto local = (co_await local_listener.accept(clock, async::deadline_after(clock, 5s))).value();

  // A management message from the server. The session forwards it to the coordinator and waits for
  // the reply, which does not come before the release.
  TunnelMessage page{msg::ResourceManagementRequestError{.protocol_version = 1,
                                                         .request_id = "2b1f0d52-7a0e-4d3c-9a55-0f3e1c2b4a77",
                                                         .code = "snapshot_unavailable"}};
  (void)co_await peer.send(page);
  // Waits up to 500 times 2 ms for the coordinator to have the page. From then on the session
  // takes no further turn, so what follows piles up behind it.
  for (int i = 0; i < 500 && forwarded.load() == 0; ++i) co_await async::sleep(clock, 2ms);
  std::string reply = "from the target";
  (void)co_await local.write_all({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, clock,
                                 async::deadline_after(clock, 5s));
  // Sent after the target's reply was written, so arrival time favours the reply; the expected
  // order can come only from the session's own choice of what to handle first.
  TunnelMessage stray{msg::StreamData{.protocol_version = 1, .stream_id = 99, .data = tunnel_protocol::StreamBytes(1, 1)}};
  (void)co_await peer.send(stray);
  co_await async::sleep(clock, 300ms);
  release_tx.send(true);

  // Two messages are expected: the refusal of stream 99 and the target's bytes. If one is missing,
  // the list is shorter and the comparison fails.
  for (int i = 0; i < 2; ++i) {
    auto m = co_await peer.read_message(5000ms);
    if (!m) break;
    kinds.emplace_back(m->kind_name());
  }
  stop_tx.send(true);
  PeerRead r = co_await peer.read(5000ms);
  if (r.kind == PeerRead::Close) (void)co_await peer.close(r.close_code, "");
  co_await peer.finish();
  (void)co_await session.join();
  { auto drop = std::move(requests_tx); }
  (void)co_await coordinator.join();
  co_return kinds;
}

TEST(TunnelSessionStreamOrder, WhatTheServerSentGoesBeforeWhatThePumpsQueuedInner) {
  if (std::getenv("VT_STREAM_ORDER_IN_NAMESPACE") == nullptr) {
    GTEST_SKIP() << "runs inside the namespace of the outer test";
  }
  const auto own_namespace = platform::testing::require_private_network_namespace();
  ASSERT_TRUE(own_namespace) << own_namespace.reason;
  ASSERT_EQ(platform::testing::run_program("/usr/sbin/ip", {"link", "set", "lo", "up"}).exit_code, 0);
  platform::testing::TempDir dir;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto r = runtime.block_on(read_before_pumps_session(&runtime, &dir));
  ASSERT_TRUE(r.is_value());
  // "tunnel_error" is the refusal of the server's stray data, "stream_data" the target's reply;
  // the opposite order would mean that the pumps were served first.
  EXPECT_EQ(r.value(), (std::vector<std::string>{"tunnel_error", "stream_data"}));
}

// Starts the Inner test of this suite in a new network namespace and requires one passed test.
TEST(TunnelSessionStreamOrder, WhatTheServerSentGoesBeforeWhatThePumpsQueued) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self.has_value());
  ::setenv("VT_STREAM_ORDER_IN_NAMESPACE", "1", 1);
  auto outcome = platform::testing::run_program(
      "/usr/bin/unshare", {"-n", self->string(), "--gtest_filter=TunnelSessionStreamOrder.*Inner"}, std::nullopt, {},
      60s);
  ::unsetenv("VT_STREAM_ORDER_IN_NAMESPACE");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
}

}  // namespace
}  // namespace vpntolvek::tunnel
