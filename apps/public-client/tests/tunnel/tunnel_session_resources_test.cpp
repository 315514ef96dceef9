// The session loop carrying resource streams: the handshake binds the session
// to a coordinator and a manager the test plays, then the server's
// resource_stream_open reaches a real origin on loopback, relays both ways
// and ends with the origin. A refused binding leaves every open refused.
#include <gtest/gtest.h>

#include "tunnel/transport_status.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "tunnel/tunnel_session.hpp"
#include "data_plane_peer.hpp"
#include "fake_origin_manager.hpp"
#include "session_test_support.hpp"
#include "tunnel_server.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/base/sha256.hpp"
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

// The played server's stream_data message for stream `id`. The bytes of `text` are copied into the
// message, so the view need only last for the call.
TunnelMessage data(std::uint64_t id, std::string_view text) {
  return TunnelMessage{msg::StreamData{.protocol_version = 1, .stream_id = id,
                                       .data = tunnel_protocol::StreamBytes(text.begin(), text.end())}};
}

// A session bound to the played components, its peer and its origin listener.
struct Harness {
  // Borrowed from the test and set before start, which reads its path.
  platform::testing::TempDir* dir = nullptr;
  std::optional<net::TcpListener> origins;
  std::shared_ptr<testing::TunnelEventLog> log = std::make_shared<testing::TunnelEventLog>();
  std::optional<TunnelTestServer> server;
  std::optional<async::WatchSender<bool>> stop_tx;
  // Watches the id that the manager handle given to the session publishes. It starts empty, and
  // resource_session reads it after the session has stopped.
  std::optional<async::WatchReceiver<std::optional<base::Uuid>>> ended_rx;
  // The coordinator and manager tasks hold raw pointers to these two receivers, so a Harness must
  // stay at its address until finish has aborted and joined both tasks.
  std::optional<async::ChannelReceiver<resources::ResourceManagementMessage>> requests_rx;
  std::optional<async::ChannelReceiver<resources::ResourceManagerCommand>> commands_rx;
  std::optional<async::JoinHandle<void>> coordinator;
  std::optional<async::JoinHandle<void>> manager;
  std::optional<TunnelPeerConnection> peer;
  std::optional<async::JoinHandle<SessionEnd>> session;
};

// Builds the played parts, then runs both ends of the handshake at once. With
// `coordinator_accepts` false the session still opens and start still returns true; the refusal
// shows only in the answer to a stream open.
awaitable<bool> start(Harness* h, async::Runtime* runtime, bool coordinator_accepts) {
  const auto& clock = real();
  // Bound first because the fake manager below needs the port it sends streams to.
  h->origins.emplace((co_await net::TcpListener::bind("127.0.0.1")).value());
  h->server.emplace((co_await TunnelTestServer::bind(h->log)).value());
  auto status = TransportStatus::create(h->dir->path(), clock, "h");
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(false);
  h->stop_tx.emplace(std::move(stop_tx));
  auto [slot_tx, slot_rx] = async::Watch<DralvexSlotValue>::create(DralvexSlotValue{});
  auto [requests_tx, requests_rx] = async::Channel<resources::ResourceManagementMessage>::create(8);
  h->requests_rx.emplace(std::move(requests_rx));
  auto [closed_tx, closed_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
  auto [projection_tx, projection_rx] =
      async::Watch<resources::ManagementProjection>::create(resources::ManagementProjection{});
  auto [commands_tx, commands_rx] = async::Channel<resources::ResourceManagerCommand>::create(8);
  h->commands_rx.emplace(std::move(commands_rx));
  auto [ended_tx, ended_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
  h->ended_rx.emplace(std::move(ended_rx));
  h->coordinator.emplace(runtime->spawn(testing::answer_coordinator(
      &*h->requests_rx, coordinator_accepts ? testing::CoordinatorAnswer::Accept : testing::CoordinatorAnswer::Refuse)));
  auto manager = testing::FakeOriginManager::to(h->origins->port());
  h->manager.emplace(runtime->spawn(testing::serve_manager_commands(&*h->commands_rx, std::move(manager))));

  auto config = session_config(h->server->url());
  ConnectorInputs inputs{.config = config,
                         .observations = slot_rx,
                         .status = status,
                         .manager = resources::ResourceManagerHandle(commands_tx, ended_tx),
                         .coordinator = resources::ResourceManagementCoordinator(requests_tx, closed_tx, projection_rx),
                         .endpoint_id = base::Uuid{{7}},
                         .clock = &clock,
                         .runtime = runtime};
  AccessGrant grant = standard_grant();

  // The peer runs as its own task because each end of the handshake waits for the other; awaiting
  // it here before opening the session would never finish. The id given here is the one the bound
  // test later expects in `ended`.
  auto peer_task = runtime->spawn(accept_session(&*h->server, "c0ffee00-0000-4000-8000-000000000002",
                                                 {"custom_http_resources.v1", "custom_http_resources.management_v1"}));
  auto opened = co_await open_tunnel_session(std::move(inputs), std::move(grant), stop_rx);
  // Joined before either result is checked, so the accepting task is over on both ways out of
  // start.
  auto peer_joined = co_await peer_task.join();
  auto peer = std::move(peer_joined.value());
  if (!opened || !peer) co_return false;
  h->peer.emplace(std::move(*peer));
  h->session.emplace(runtime->spawn(run_session(std::move(*opened))));
  co_return true;
}

// Stops the session; true when it ended as a stop.
awaitable<bool> finish(Harness* h) {
  // The stop goes first, then the peer reads past whatever messages were still on their way until
  // something else arrives. A close is answered with its own code, so that both ends complete the
  // closing exchange.
  h->stop_tx->send(true);
  PeerRead r = co_await h->peer->read(5000ms);
  while (r.kind == PeerRead::Message) r = co_await h->peer->read(5000ms);
  if (r.kind == PeerRead::Close) (void)co_await h->peer->close(r.close_code, "");
  co_await h->peer->finish();
  // The session is joined while the coordinator and manager still run, so its shutdown happens
  // with both present. Only then are they aborted, and joined so that neither touches the Harness
  // afterwards.
  auto ended = co_await h->session->join();
  h->coordinator->abort();
  h->manager->abort();
  (void)co_await h->coordinator->join();
  (void)co_await h->manager->join();
  co_return ended.is_value() && ended.value().outcome == TunnelSessionOutcome(outcome::Shutdown{});
}

// What one session showed, step by step. A step that was not reached or got no message leaves its
// string empty, which the test then reports as a mismatch.
struct Seen {
  std::string open;
  std::string origin_got;
  std::string relayed;
  std::string unknown;
  std::string close_reason;
  std::string after_close;
  bool shutdown = false;
  std::optional<base::Uuid> ended;
};

// Plays the server and the origin in turn on stream 1 and records each answer as text, leaving the
// judgement to the tests. The same run serves both coordinator answers; a refused open skips
// straight to the stop.
awaitable<Seen> resource_session(async::Runtime* runtime, platform::testing::TempDir* dir, bool coordinator_accepts) {
  Seen seen;
  const auto& clock = real();
  Harness h;
  h.dir = dir;
  const bool started = co_await start(&h, runtime, coordinator_accepts);
  if (!started) co_return seen;
  auto& peer = h.peer;
  // 777 is the window this request offers. It differs from the agent's own 65536, so the answer
  // shows which of the two it carries.
  TunnelMessage open = testing::resource_stream_open(1, 777);
  (void)co_await peer->send(open);
  auto result = co_await next_of<msg::StreamOpenResult>(*peer);
  if (result) {
    // An accepted open reads like `ok w=65536`, a refused one like `forbidden "resource is not
    // authorized" w=777`. A refusal must carry an error code, since it is dereferenced without a
    // check.
    seen.open = result->accepted ? "ok w=" + std::to_string(result->initial_window_bytes)
                                 : std::string(base::code_wire(*result->error_code)) + " \"" +
                                       result->message.value_or("") + "\" w=" +
                                       std::to_string(result->initial_window_bytes);
  }
  // Only an accepted open leads to a connection at the origin; after a refusal the accept would
  // wait out its five seconds.
  if (result && result->accepted) {
    auto origin = (co_await h.origins->accept(clock, async::deadline_after(clock, 5s))).value();
    TunnelMessage hello = data(1, "hello");
    (void)co_await peer->send(hello);
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await origin.read_some(buf, clock, async::deadline_after(clock, 5s));
    if (n) seen.origin_got.assign(reinterpret_cast<const char*>(buf.data()), *n);
    std::string world = "world";
    (void)co_await origin.write_all({reinterpret_cast<const std::uint8_t*>(world.data()), world.size()}, clock,
                                    async::deadline_after(clock, 5s));
    auto relayed = co_await next_of<msg::StreamData>(*peer);
    if (relayed) seen.relayed.assign(relayed->data.begin(), relayed->data.end());
    // Stream 9 was never opened. The error must concern that stream alone: the steps after it
    // still need the session and stream 1 to work.
    TunnelMessage stray = data(9, "x");
    (void)co_await peer->send(stray);
    auto error = co_await next_of<msg::TunnelError>(*peer);
    if (error) seen.unknown = error->message;
    (void)origin.shutdown_write();
    auto closed = co_await next_of<msg::StreamClose>(*peer);
    if (closed) seen.close_reason = closed->reason.value_or("");
    // Stream 1 has just been closed, so late data for it must get the same answer as data for a
    // stream that never existed.
    TunnelMessage late = data(1, "late");
    (void)co_await peer->send(late);
    auto after = co_await next_of<msg::TunnelError>(*peer);
    if (after) seen.after_close = after->message;
  }
  seen.shutdown = co_await finish(&h);
  // Read after finish, when the session task has been joined and can no longer change it.
  seen.ended = h.ended_rx->borrow();
  co_return seen;
}

// ------------------------------------------------ the books over 64 MiB

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  // Keeps bits 13 to 20 of the product. With seed 1 the first byte is 2654435761 >> 13 = 324027,
  // cut to 187. The seed only shifts the sequence: seed 2 starts at 119, which is the second byte
  // of seed 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 13);
  return out;
}

// Sends the download from the origin's side. The pointers are borrowed, so the caller keeps both
// objects until this task is joined. Ending the output after the last byte is what makes the agent
// close the stream with `origin_eof`.
awaitable<void> source(net::TcpStream* origin, const std::vector<std::uint8_t>* bytes) {
  const auto& clock = real();
  for (std::size_t at = 0; at < bytes->size(); at += 256 * 1024) {
    const std::size_t n = std::min<std::size_t>(256 * 1024, bytes->size() - at);
    auto w = co_await origin->write_all({bytes->data() + at, n}, clock, async::deadline_after(clock, 30s));
    if (!w) co_return;
  }
  (void)origin->shutdown_write();
}

// Hashes the upload as it arrives and stops by count, because the peer sends no end of its own
// after the last byte. An early end or a timeout gives the hash of a shorter input, which the
// caller sees as a mismatch.
awaitable<std::string> sink(net::TcpStream* origin, std::size_t expected) {
  const auto& clock = real();
  base::Sha256 hash;
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  while (got < expected) {
    auto n = co_await origin->read_some(buf, clock, async::deadline_after(clock, 30s));
    if (!n) break;
    hash.update(std::span<const std::uint8_t>(buf.data(), *n));
    got += *n;
  }
  co_return hash.finish_hex();
}

// `violated` starts as true, the failing value, so a run that returns early cannot pass for one
// that kept its windows.
struct BooksSeen {
  std::uint64_t received = 0;
  bool violated = true;
  bool hash_equal = false;
  std::string ended;
  bool upstream_hash_equal = false;
  bool shutdown = false;
};

// Moves 64 MiB down and 8 MiB up through one stream at the same time, with the peer's books
// counting both directions. Both are far larger than the 256 KiB window, so the transfer completes
// only if each side keeps returning window to the other.
awaitable<BooksSeen> books_session(async::Runtime* runtime, platform::testing::TempDir* dir) {
  constexpr std::size_t kDown = 64 * 1024 * 1024;
  constexpr std::size_t kUp = 8 * 1024 * 1024;
  constexpr std::uint32_t kWindow = 256 * 1024;
  BooksSeen seen;
  const auto& clock = real();
  Harness h;
  h.dir = dir;
  const bool started = co_await start(&h, runtime, true);
  if (!started) co_return seen;
  testing::DataPlanePeer dp(*h.peer);
  (void)co_await dp.open_resource(1, kWindow);
  auto origin = (co_await h.origins->accept(clock, async::deadline_after(clock, 5s))).value();
  const auto down = pattern(kDown, 1);
  const auto up = pattern(kUp, 2);
  auto writer = runtime->spawn(source(&origin, &down));
  auto reader = runtime->spawn(sink(&origin, kUp));
  // The server sends within the agent's window and widens its own as it reads.
  std::size_t up_sent = 0;
  // Bytes already granted back to the agent; `books.received - returned` is what it has used and
  // not yet regained.
  std::uint64_t returned = 0;
  auto& books = dp.stream(1);
  while (!books.ended) {
    // Sends upload data until the agent's window is used up, then falls through to read, since
    // only an incoming message can widen it. With 65,536 bytes left this makes four sends of
    // 16,384.
    while (books.opened && up_sent < kUp && books.window_left_for_us() > 0) {
      const std::size_t n = std::min<std::size_t>({16'384, kUp - up_sent, books.window_left_for_us()});
      const bool sent = co_await dp.send_data(1, std::span<const std::uint8_t>(up.data() + up_sent, n));
      if (!sent) break;
      up_sent += n;
    }
    // Ten seconds without a message end the loop with `ended` unset, which the test sees as an
    // empty string.
    auto m = co_await dp.next(10'000ms);
    if (!m) break;
    // Window goes back in batches of at least a quarter, 65,536 bytes, rather than once per
    // message. After four messages of 16,384 one grant of 65,536 is sent and the difference
    // returns to zero. Without grants the agent would have to stop after the first 256 KiB.
    if (books.received - returned >= kWindow / 4) {
      const auto n = static_cast<std::uint32_t>(books.received - returned);
      returned += n;
      (void)co_await dp.grant(1, n);
    }
  }
  seen.received = books.received;
  seen.violated = books.violated;
  seen.hash_equal = books.received_hash.finish_hex() == base::encode_hex_lower(base::sha256_digest(down));
  seen.ended = books.ended.value_or("");
  // Both tasks use `origin`, `down` and `up` from this frame, so they are joined before it can
  // end.
  auto sunk = co_await reader.join();
  seen.upstream_hash_equal = sunk.is_value() && sunk.value() == base::encode_hex_lower(base::sha256_digest(up));
  (void)co_await writer.join();
  seen.shutdown = co_await finish(&h);
  co_return seen;
}

TEST(TunnelSessionResources, BothSidesKeepTheirWindowsOverManyMegabytes) {
  platform::testing::TempDir dir;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto r = runtime.block_on(books_session(&runtime, &dir));
  ASSERT_TRUE(r.is_value());
  const BooksSeen& seen = r.value();
  EXPECT_EQ(seen.received, 64u * 1024 * 1024);
  EXPECT_FALSE(seen.violated);
  EXPECT_TRUE(seen.hash_equal);
  // The stream must end through the origin's own end of output, not through a reset or a timeout.
  EXPECT_EQ(seen.ended, "close origin_eof");
  EXPECT_TRUE(seen.upstream_hash_equal);
  EXPECT_TRUE(seen.shutdown);
}

TEST(TunnelSessionResources, ABoundSessionRelaysAResourceStreamToItsOrigin) {
  platform::testing::TempDir dir;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto r = runtime.block_on(resource_session(&runtime, &dir, true));
  ASSERT_TRUE(r.is_value());
  const Seen& seen = r.value();
  // The window in an accepted answer is the agent's own, not the 777 of the request.
  EXPECT_EQ(seen.open, "ok w=65536");
  EXPECT_EQ(seen.origin_got, "hello");
  EXPECT_EQ(seen.relayed, "world");
  EXPECT_EQ(seen.unknown, "resource is not authorized");
  EXPECT_EQ(seen.close_reason, "origin_eof");
  EXPECT_EQ(seen.after_close, "resource is not authorized");
  EXPECT_TRUE(seen.shutdown);
  EXPECT_EQ(seen.ended, base::parse_uuid("c0ffee00-0000-4000-8000-000000000002"));
}

TEST(TunnelSessionResources, ARefusedBindingRefusesEveryOpenWithTheRequestsWindow) {
  platform::testing::TempDir dir;
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
  auto r = runtime.block_on(resource_session(&runtime, &dir, false));
  ASSERT_TRUE(r.is_value());
  // A refused open hands back the request's own window, 777. The session outlives the refusal and
  // still ends as an ordinary shutdown.
  EXPECT_EQ(r.value().open, "forbidden \"resource is not authorized\" w=777");
  EXPECT_TRUE(r.value().shutdown);
}

}  // namespace
}  // namespace vpntolvek::tunnel
