// iperf3 through four relays side by side, in one run: iperf3 direct, socat
// (one hop), OpenSSH's reverse tunnel (`ssh -R` through an sshd of the
// bench's own, aes128-gcm) and the agent: iperf3 client -> relay peer ->
// agent -> iperf3 server. The relay peer (its own threads, in this process)
// is the tunnel server: it publishes the iperf3 server as one tcp route and
// turns each iperf3 connection into one resource stream. The agent runs as a
// process of its own (this program with `agent URL WINDOW`): the real tunnel
// session over wss, bound to a real resource manager, carrying each stream
// to the origin through its pumps, so that its CPU (/proc/PID/stat) and its
// syscalls (perf stat) are its alone. Both directions, iperf3 windows 64 KiB
// and 1 MiB, one and eight streams, at full rate and at one offered rate;
// every case takes the relays in turn, round after round, and prints medians
// and ranges. It ends with the agent's worst syscalls per 16 KiB and CPU per
// GiB against the ssh client, and its worst throughput against ssh (one
// stream) and socat (eight streams). The peer alone, against a stand-in
// agent in this process, takes its turn in the rounds of the single-stream
// cases at full rate, so that it and the agent are measured in the same
// minutes. At the offered rate the stand-in also runs as a process of its
// own ("least agent"): what the least agent built from the same parts costs
// per byte, beside the agent and the ssh client. Every relay's line also
// says how much of the bench's cores the host took back meanwhile (steal):
// on a shared host that, not the relay, sets a round's pace. Also open to
// first byte through the stream table and the registry in-process.
#include <algorithm>
#include <cmath>
#include <limits>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

extern char** environ;
#include <variant>

#include "build_paths.hpp"
#include "fake_origin_manager.hpp"
#include "relay_anchor.hpp"
#include "relay_peer.hpp"
#include "relay_wire.hpp"
#include "resources/resource_manager.hpp"
#include "resources/resource_stores.hpp"
#include "test_ca.hpp"
#include "test_origin.hpp"
#include "tunnel/resource_stream_registry.hpp"
#include "tunnel/transport_status.hpp"
#include "tunnel/tunnel_handshake.hpp"
#include "tunnel/stream_table.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls.hpp"
#include "vpntolvek/net/websocket_client.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/url/url.hpp"
#include "vpntolvek/platform/allocator.hpp"
#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vt = vpntolvek;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using vt::tunnel::TunnelMessage;
namespace msg = vt::tunnel_protocol::messages;

namespace {

const vt::async::Clock& clock_() { return vt::async::real_clock(); }
vt::async::SteadyTime far() { return vt::async::deadline_after(clock_(), vt::async::Duration::max()); }

// ------------------------------------------------------------------ agent

// The agent's side: a real resource manager over stores in a temporary
// folder, a coordinator that accepts the session, and the tunnel session
// itself, connected over wss to the relay peer and bound to both.
struct Agent {
  fs::path root;
  std::shared_ptr<vt::resources::ResourceCacheStore> cache;
  std::shared_ptr<vt::resources::ResourceRestrictionStore> restrictions;
  std::optional<vt::async::WatchSender<bool>> manager_stop;
  std::optional<vt::resources::ResourceManagerStart> manager;
  std::optional<vt::async::ChannelReceiver<vt::resources::ResourceManagementMessage>> requests_rx;
  std::optional<vt::async::JoinHandle<void>> coordinator;
  std::optional<vt::async::WatchSender<bool>> session_stop;
  std::optional<vt::async::JoinHandle<vt::tunnel::SessionEnd>> session;
};

awaitable<void> accepting_coordinator(vt::async::ChannelReceiver<vt::resources::ResourceManagementMessage>* rx) {
  for (;;) {
    auto m = co_await rx->recv();
    if (!m) co_return;
    if (auto* started = std::get_if<vt::resources::management_message::SessionStarted>(&*m)) {
      started->reply.send(vt::resources::Reply<void>{});
    }
  }
}

awaitable<vt::tunnel::SessionEnd> run_session(std::unique_ptr<vt::tunnel::RunningSession> session) {
  co_return co_await session->run();
}

// Connects the agent to `url`; false when the session did not open.
awaitable<bool> start_agent(Agent* a, vt::async::Runtime* runtime, vt::async::Runtime* streams, std::string url,
                            std::uint32_t window) {
  const auto& clock = clock_();
  vt::credentials::StateEnvironment env{&vt::platform::real_file_ops(), a->root / "sys"};
  const vt::paths::ClientPaths paths{a->root / "data"};
  const vt::base::Uuid endpoint{{7}};
  auto cache = vt::resources::open_resource_desired_state_store(paths, endpoint, env);
  auto restrictions = vt::resources::open_resource_restriction_store(paths, endpoint, env);
  if (!cache || !restrictions) co_return false;
  a->cache = std::move(*cache);
  a->restrictions = std::move(*restrictions);
  auto [mstop_tx, mstop_rx] = vt::async::Watch<bool>::create(false);
  a->manager_stop.emplace(std::move(mstop_tx));
  vt::resources::ResourceManagerOptions options;
  options.log = [](std::string) {};
  a->manager.emplace(vt::resources::start_resource_manager(*runtime, clock, {a->cache, a->restrictions},
                                                           mstop_rx, options));
  auto [requests_tx, requests_rx] = vt::async::Channel<vt::resources::ResourceManagementMessage>::create(8);
  a->requests_rx.emplace(std::move(requests_rx));
  a->coordinator.emplace(runtime->spawn(accepting_coordinator(&*a->requests_rx)));
  auto [closed_tx, closed_rx] = vt::async::Watch<std::optional<vt::base::Uuid>>::create(std::nullopt);
  auto [projection_tx, projection_rx] =
      vt::async::Watch<vt::resources::ManagementProjection>::create(vt::resources::ManagementProjection{});
  auto status = vt::tunnel::TransportStatus::create(a->root, clock, "bench");
  auto [stop_tx, stop_rx] = vt::async::Watch<bool>::create(false);
  a->session_stop.emplace(std::move(stop_tx));
  auto [slot_tx, slot_rx] = vt::async::Watch<vt::tunnel::DralvexSlotValue>::create(vt::tunnel::DralvexSlotValue{});
  vt::tunnel::StandardTunnelConfig config{.tunnel_url = std::move(url),
                                          .client_version = "1.2.3",
                                          .ws_connect_timeout = 5000ms,
                                          .ws_handshake_timeout = 5000ms,
                                          .local_connect_timeout = 3000ms,
                                          .max_tunnel_message_bytes = vt::tunnel::kMaxTunnelMessageBytes,
                                          .max_tunnel_streams = 100,
                                          .initial_stream_window_bytes = window};
  vt::tunnel::ConnectorInputs inputs{
      .config = config,
      .observations = slot_rx,
      .status = status,
      .manager = a->manager->handle,
      .coordinator = vt::resources::ResourceManagementCoordinator(requests_tx, closed_tx, projection_rx),
      .endpoint_id = endpoint,
      .clock = &clock,
      .runtime = streams};
  vt::tunnel::AccessGrant grant;
  grant.access_token = vt::base::SecretString("bench-token");
  grant.agent_id = vt::base::Uuid{{0xa}};
  grant.auth_source = vt::credentials::AuthSource::Standard;
  grant.subject = vt::credentials::StandardSubject{vt::base::Uuid{{0xb}}};
  auto opened = co_await vt::tunnel::open_tunnel_session(std::move(inputs), std::move(grant), stop_rx);
  if (!opened) co_return false;
  // On the strand its connection was made on, as the agent's supervisor runs it.
  a->session.emplace(runtime->spawn_on(co_await boost::asio::this_coro::executor, run_session(std::move(*opened))));
  co_return true;
}

// ------------------------------------------------- the peer alone

// The least agent the relay peer can serve, in the form the peer itself
// relays in (relay_wire.hpp): its own WebSocket client over the TLS stream,
// the hello, then each resource_stream_open straight to the one origin, no
// pumps or limits beyond the peer's window. Each turn it handles every frame
// a read brought, writes each origin what the turn brought in one write and
// gives that back in one update, and reads an origin for up to four messages
// of the peer's credit at once. What the peer reaches with it bounds what any
// agent can show through it.
const std::size_t kStandInChunk = std::getenv("VT_RELAY_CHUNK") ? std::strtoul(std::getenv("VT_RELAY_CHUNK"), nullptr, 10) : 16384 - 64;
// What the stand-in queues for the peer before its origin readers wait.
constexpr std::size_t kStandInOutboxLimit = 64U << 10;
// What the stand-in lets the peer send on a stream it opens: beyond what
// the peer can fill, or the agent's own window, to show what that window
// leaves to any agent.
constexpr std::uint32_t kStandInWindow = 64U << 20;
std::atomic<std::uint32_t> stand_in_window{kStandInWindow};

struct StandInStream {
  std::uint64_t id = 0;
  std::shared_ptr<vt::net::TcpStream> origin;
  vt::testing::SendCredit credit;  // what the peer granted
  std::mutex mutex;                // guards what the origin's writer takes
  vt::testing::WireBytes to_origin;
  std::optional<vt::testing::WireEnd> end;  // the peer's close: after what is queued
  vt::async::Notify wake;
};

// The peer's bytes to the origin, everything queued in one write and given back in one update.
awaitable<void> stand_in_origin_writer(std::shared_ptr<StandInStream> st, std::shared_ptr<vt::testing::Outbox> out) {
  vt::testing::WireBytes batch;
  for (;;) {
    if (co_await vt::testing::take_queued(st->mutex, st->to_origin, st->end, st->wake, batch)) {
      (void)st->origin->shutdown_write();
      co_return;
    }
    auto now = st->origin->try_write_some(batch);
    if (!now) co_return;
    if (*now < batch.size()) {
      auto w = co_await st->origin->write_all(std::span<const std::uint8_t>(batch).subspan(*now), clock_(), far());
      if (!w) co_return;
    }
    auto update = vt::tunnel_protocol::encode_stream_window_update(
        TunnelMessage{msg::StreamWindowUpdate{1, st->id, static_cast<std::uint32_t>(batch.size())}},
        vt::tunnel::kMaxTunnelMessageBytes);
    if (!update || !out->send(update->view())) co_return;
  }
}

bool stand_in_send(vt::testing::Outbox& out, const TunnelMessage& m) {
  auto bytes = vt::tunnel_protocol::encode_tunnel_message(m, vt::tunnel::kMaxTunnelMessageBytes);
  if (!bytes) return false;
  auto v = bytes->view();
  return out.send({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

// The origin's bytes to the peer within its credit, each message straight into the outbox.
awaitable<void> stand_in_origin_reader(std::shared_ptr<StandInStream> st, std::shared_ptr<vt::testing::Outbox> out) {
  const std::size_t chunk = std::max<std::size_t>(kStandInChunk, 1);
  const std::size_t most = chunk * std::max<std::size_t>(1, 65536 / chunk);
  vt::testing::WireBytes buf(most);
  for (;;) {
    const std::size_t room = co_await st->credit.take(most);
    if (room == 0) co_return;
    std::expected<std::size_t, vt::net::TcpError> n = st->origin->try_read_some({buf.data(), room});
    if (n && *n == 0) n = co_await st->origin->read_some({buf.data(), room}, clock_(), far());
    if (!n) {
      (void)stand_in_send(*out, TunnelMessage{msg::StreamClose{1, st->id, std::nullopt}});
      co_return;
    }
    if (*n < room) st->credit.grant(room - *n);
    for (std::size_t at = 0; at < *n; at += chunk) {
      if (!out->send_stream_data(st->id, {buf.data() + at, std::min(chunk, *n - at)})) co_return;
    }
    if (!co_await out->wait_room()) co_return;
  }
}

// Reads the peer: every frame one read brought before the next read; each
// origin's writer is woken once a turn.
awaitable<void> stand_in_reader(vt::async::Runtime* runtime, std::uint16_t origin_port, vt::testing::FrameReader* reader,
                                std::shared_ptr<vt::testing::Outbox> out,
                                std::map<std::uint64_t, std::shared_ptr<StandInStream>>* streams,
                                std::vector<vt::async::JoinHandle<void>>* tasks) {
  std::vector<std::shared_ptr<StandInStream>> woken;
  std::shared_ptr<StandInStream> last;
  auto find = [&](std::uint64_t id) -> std::shared_ptr<StandInStream> {
    if (last && last->id == id) return last;
    auto it = streams->find(id);
    if (it == streams->end()) return nullptr;
    return last = it->second;
  };
  auto data = [&](std::uint64_t id, std::span<const std::uint8_t> bytes) {
    auto st = find(id);
    if (!st || bytes.empty()) return;
    bool first;
    {
      std::lock_guard lock(st->mutex);
      if (st->end) return;
      first = st->to_origin.empty();
      st->to_origin.insert(st->to_origin.end(), bytes.begin(), bytes.end());
    }
    if (first) woken.push_back(std::move(st));
  };
  for (;;) {
    while (auto f = reader->buffered()) {
      if (f->opcode == 0x9) {
        (void)out->send_frame(0xA, f->payload);
        continue;
      }
      if (f->opcode == 0x8) co_return;
      if (f->opcode != 0x2) continue;
      if (auto d = vt::testing::stream_data_in_place(f->payload)) {
        data(d->stream_id, d->data);
        continue;
      }
      auto m = vt::tunnel_protocol::decode_tunnel_message(f->payload, vt::tunnel::kMaxTunnelMessageBytes, true);
      if (!m) continue;
      if (auto* d = std::get_if<msg::StreamData>(&m->value)) {
        data(d->stream_id, d->data);
      } else if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m->value)) {
        if (auto st = find(u->stream_id)) st->credit.grant(u->bytes);
      } else if (auto* page = std::get_if<msg::ResourceDesiredStatePage>(&m->value)) {
        for (const auto& item : page->items) {
          (void)stand_in_send(*out, TunnelMessage{msg::ResourceAgentAck{
                                        1, page->desired_state_token, item.resource_id, item.deployment_id,
                                        item.deployment_generation, item.resource_revision_id,
                                        {vt::tunnel_protocol::ResourceAckDisposition::Accepted{}}}});
        }
      } else if (auto* open = std::get_if<msg::ResourceStreamOpen>(&m->value)) {
        vt::net::TcpOptions tcp_options{};
        tcp_options.no_delay = true;
        const auto connect_by = vt::async::deadline_after(clock_(), 3s);
        auto origin = co_await vt::net::connect_tcp("127.0.0.1", origin_port, tcp_options, clock_(), connect_by);
        if (!origin) continue;
        auto st = std::make_shared<StandInStream>();
        st->id = open->stream_id;
        st->origin = std::make_shared<vt::net::TcpStream>(std::move(*origin));
        st->credit.set_least(std::min<std::uint64_t>(kStandInChunk, open->initial_window_bytes / 2));
        st->credit.grant(open->initial_window_bytes);
        streams->emplace(st->id, st);
        (void)stand_in_send(*out, TunnelMessage{msg::StreamOpenResult{.protocol_version = 1, .stream_id = st->id,
                                                                      .accepted = true, .error_code = std::nullopt,
                                                                      .message = std::nullopt,
                                                                      .initial_window_bytes = stand_in_window.load()}});
        tasks->push_back(runtime->spawn_on(st->origin->strand(), stand_in_origin_writer(st, out)));
        tasks->push_back(runtime->spawn_on(st->origin->strand(), stand_in_origin_reader(st, out)));
      } else if (auto* c = std::get_if<msg::StreamClose>(&m->value)) {
        if (auto st = find(c->stream_id)) {
          {
            std::lock_guard lock(st->mutex);
            st->end = vt::testing::WireEnd::Close;
          }
          st->wake.notify_waiters();
        }
      } else if (auto* r = std::get_if<msg::StreamReset>(&m->value)) {
        if (auto st = find(r->stream_id)) {
          st->credit.close();
          st->origin->close(true);
          streams->erase(r->stream_id);
          last.reset();
        }
      }
    }
    for (auto& st : woken) st->wake.notify_waiters();
    woken.clear();
    if (!co_await reader->fill()) co_return;
  }
}

awaitable<void> stand_in_agent(vt::async::Runtime* runtime, std::uint16_t tunnel_port, std::uint16_t origin_port,
                               vt::async::WatchReceiver<bool> stop) {
  auto context = vt::net::TlsClientContext::create();
  if (!context) {
    std::printf("the stand-in has no roots\n");
    co_return;
  }
  const auto connect_by = vt::async::deadline_after(clock_(), 5s);
  auto tcp = co_await vt::net::connect_tcp("127.0.0.1", tunnel_port, {}, clock_(), connect_by);
  if (!tcp) {
    std::printf("the stand-in did not connect: %s\n", tcp.error().diagnostic().c_str());
    co_return;
  }
  auto tls = co_await vt::net::tls_handshake(std::move(*tcp), *context, "127.0.0.1", clock_(), connect_by);
  if (!tls) {
    std::printf("the stand-in's TLS handshake failed: %s\n", tls.error().diagnostic().c_str());
    co_return;
  }
  vt::testing::WireLink link(std::move(*tls));
  const std::string upgrade = "GET /tunnel HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(tunnel_port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  vt::testing::FrameReader reader(&link);
  const bool asked = co_await link.write_all({reinterpret_cast<const std::uint8_t*>(upgrade.data()), upgrade.size()});
  std::optional<std::string> head;
  if (asked) head = co_await reader.read_head();
  if (!head || !head->starts_with("HTTP/1.1 101")) {
    std::printf("the stand-in's upgrade was refused: %s\n", head ? head->c_str() : "no answer");
    co_return;
  }
  // Its origin readers give way to the writer after about one read (four
  // messages), as the agent sends once a turn: with the outbox's usual limit
  // they queued a megabyte of the peer's credit before any of it left, and
  // the peer sat idle meanwhile.
  auto out = std::make_shared<vt::testing::Outbox>(vt::testing::Outbox::Framing::Client, kStandInOutboxLimit);
  const std::array<std::string_view, 1> capabilities{"custom_http_resources.v1"};
  auto hello = vt::tunnel_protocol::encode_client_hello("stand-in", "1.2.3", capabilities, std::nullopt,
                                                        vt::tunnel::kMaxTunnelMessageBytes);
  if (!hello) co_return;
  auto hv = hello->view();
  (void)out->send({reinterpret_cast<const std::uint8_t*>(hv.data()), hv.size()});
  (void)stand_in_send(*out, TunnelMessage{msg::ResourceDesiredStatePageRequest{1, std::nullopt, std::nullopt}});
  auto writer = runtime->spawn_on(link.strand(), out->drain(&link));
  std::map<std::uint64_t, std::shared_ptr<StandInStream>> streams;
  std::vector<vt::async::JoinHandle<void>> tasks;
  auto read = runtime->spawn_on(link.strand(), stand_in_reader(runtime, origin_port, &reader, out, &streams, &tasks));
  (void)co_await vt::async::select_biased(when_changed(stop), when_ready(read));
  read.abort();
  (void)co_await read.join();
  out->close();
  for (auto& [id, st] : streams) {
    st->credit.close();
    st->origin->close(true);
  }
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)co_await t.join();
  (void)co_await vt::async::timeout(clock_(), 2s, writer.join());
  link.close();
  writer.abort();
  (void)co_await writer.join();
}

// ------------------------------------------------------- open to first byte

using Micros = std::vector<double>;

awaitable<Micros> opens_through_table(vt::async::Runtime* runtime, std::uint16_t port, int count) {
  auto [out_tx, out_rx] = vt::async::Channel<TunnelMessage>::create(1024);
  vt::tunnel::StreamTable table(*runtime,
                                vt::tunnel::StreamTableConfig{.target_host = "127.0.0.1",
                                                              .allowed_ports = {port},
                                                              .connect_timeout = 3000ms,
                                                              .max_streams = 16,
                                                              .initial_window_bytes = 65536},
                                out_tx, clock_());
  Micros times;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = 2 * static_cast<std::uint64_t>(i) + 1;
    const auto t0 = std::chrono::steady_clock::now();
    TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = id, .target_port = port,
                                       .initial_window_bytes = 65536}};
    (void)co_await table.handle_message(std::move(open));
    TunnelMessage data{msg::StreamData{.protocol_version = 1, .stream_id = id,
                                       .data = vt::tunnel_protocol::StreamBytes(1, 'x')}};
    (void)co_await table.handle_message(std::move(data));
    for (;;) {
      auto m = co_await out_rx.recv();
      if (!m) co_return times;
      if (std::holds_alternative<msg::StreamData>(m->value)) break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    TunnelMessage reset{msg::StreamReset{1, id, std::nullopt}};
    (void)co_await table.handle_message(std::move(reset));
    while (out_rx.try_recv()) {
    }
  }
  co_await table.close_all();
  co_return times;
}

// Resource opens through the registry: open, its outcome, one byte echoed.
awaitable<Micros> opens_through_registry(vt::async::Runtime* runtime, std::uint16_t port, int count) {
  auto [out_tx, out_rx] = vt::async::Channel<TunnelMessage>::create(1024);
  auto manager = vt::testing::FakeOriginManager::to(port);
  vt::tunnel::ResourceStreamRegistry registry(
      *runtime, vt::tunnel::ResourceRegistryConfig{.session_id = vt::base::Uuid{{1}}, .stream_limit = 16,
                                                   .initial_window_bytes = 65536, .writes_at_turn_end = true},
      manager, {}, out_tx, clock_());
  Micros times;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = 2 * static_cast<std::uint64_t>(i) + 1;
    const auto t0 = std::chrono::steady_clock::now();
    auto open = vt::testing::resource_stream_open(id, 65536);
    (void)co_await registry.handle_message(std::move(open));
    auto ready = registry.when_open_finished();
    auto wait = ready.wait_ready();
    co_await std::move(wait);
    (void)registry.finish_open();
    TunnelMessage data{msg::StreamData{.protocol_version = 1, .stream_id = id,
                                       .data = vt::tunnel_protocol::StreamBytes(1, 'x')}};
    (void)co_await registry.handle_message(std::move(data));
    (void)registry.end_turn();  // the turn's end writes what it brought
    for (;;) {
      auto m = co_await out_rx.recv();
      if (!m) co_return times;
      if (std::holds_alternative<msg::StreamData>(m->value)) break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    TunnelMessage reset{msg::StreamReset{1, id, std::nullopt}};
    (void)co_await registry.handle_message(std::move(reset));
    while (out_rx.try_recv()) {
    }
  }
  co_await registry.close_all();
  co_return times;
}

awaitable<Micros> direct_opens(std::uint16_t port, int count) {
  Micros times;
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto s = co_await vt::net::connect_tcp("127.0.0.1", port, {}, clock_(), far());
    if (!s) co_return times;
    std::array<std::uint8_t, 1> one{'x'};
    (void)co_await s->write_all(one, clock_(), far());
    (void)co_await s->read_some(one, clock_(), far());
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  co_return times;
}

double percentile(Micros v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::uint16_t free_port() {
  vt::async::Runtime r(vt::async::RuntimeOptions::dedicated());
  auto l = r.block_on(vt::net::TcpListener::bind("127.0.0.1")).value();
  return l.value().port();
}

// Gbit/s that the receiving side saw, from iperf3's JSON. `rate` (bits per
// second over all streams, 0 for full speed) is offered through `-b`.
constexpr int kIperfSeconds = 3;

// The iperf3 server every relay leads to. It takes one test at a time, so a
// server held by anything holds every run behind it, the direct one too:
// `restart` gives the next attempt a fresh server on the same port.
class IperfServer {
 public:
  explicit IperfServer(std::uint16_t port) : port_(port) { start(); }
  std::uint16_t port() const { return port_; }
  int pid() const { return program_ ? program_->pid() : -1; }
  void restart() {
    if (program_) program_->stop();
    program_.reset();
    start();
  }

 private:
  void start() {
    // A test whose client went away mid-way would hold the server for two
    // minutes: the server gives such a test up soon. Its report of each test
    // goes nowhere: its standard output is a pipe no one reads, and once the
    // pipe was full the server stopped in the write, every test after it
    // with it.
    program_.emplace("/usr/bin/iperf3",
                     std::vector<std::string>{"-s", "-p", std::to_string(port_), "--rcv-timeout", "5000",
                                              "--idle-timeout", "10", "--logfile", "/dev/null"});
    std::this_thread::sleep_for(300ms);  // listening
  }
  std::uint16_t port_;
  std::optional<vt::platform::testing::BackgroundProgram> program_;
};

// One iperf3 client, given `limit` to end: its output, and, when it was still
// running then, what held it, taken before it is stopped (stopping it closes
// its connections, and the server's ends of them go at once): the sockets on
// the server's port and on the port the client reached, the other ends of
// each (the relay's toward the server, the client's own), and where in the
// kernel the client and the server wait.
struct IperfClientRun {
  std::string out;
  std::optional<std::string> held;
};
// Where in the kernel a process waits ("0": it is running).
std::string wait_channel(int pid) {
  std::string wchan;
  std::ifstream("/proc/" + std::to_string(pid) + "/wchan") >> wchan;
  return wchan.empty() ? "?" : wchan;
}

IperfClientRun run_iperf_client(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                const IperfServer& server, std::uint16_t port) {
  const std::uint16_t server_port = server.port();
  vt::platform::testing::BackgroundProgram client("/usr/bin/iperf3", args);
  IperfClientRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = left.count() > 0 ? client.read_line(left) : std::nullopt;
    if (!line) break;
    run.out += *line;
    run.out += '\n';
  }
  if (std::chrono::steady_clock::now() >= deadline && client.running()) {
    run.held = "the server's port: " + vt::bench::describe(vt::bench::port_sockets(server_port)) + ", its peers' ends " +
               vt::bench::describe(vt::bench::peer_sockets(server_port)) + "; the client's: " +
               (port == server_port ? std::string("the same") : vt::bench::describe(vt::bench::port_sockets(port))) +
               ", its own ends " + vt::bench::describe(vt::bench::peer_sockets(port)) + "; the client waits in " +
               wait_channel(client.pid()) + ", the server in " + wait_channel(server.pid());
  }
  client.stop();
  return run;
}

double iperf(IperfServer& server, std::uint16_t port, int streams, bool reverse, const std::string& window,
             double rate = 0) {
  std::vector<std::string> args{"-c", "127.0.0.1", "-p", std::to_string(port), "-t", std::to_string(kIperfSeconds),
                                "-J", "-P", std::to_string(streams), "-w", window};
  if (reverse) args.push_back("-R");
  if (rate > 0) {
    args.push_back("-b");
    args.push_back(std::to_string(static_cast<std::uint64_t>(rate / streams)));
  }
  // The server takes one test at a time: the previous one may still be ending.
  // A test that has not ended well past its length never will: the server it
  // holds is replaced at once, since waiting for it cost a minute a time in
  // runs on a busy host and every later attempt met the same held server.
  const auto limit = std::chrono::seconds(kIperfSeconds + 12);
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(300ms);
    const auto started = std::chrono::steady_clock::now();
    auto run = run_iperf_client(args, limit, server, port);
    out = std::move(run.out);
    if (out.find("\"sum_received\"") != std::string::npos) break;
    const auto error = out.find("\"error\"");
    std::printf("iperf3 through port %u: no result after %.1f s%s; %s; the iperf3 server is started again\n", port,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                error == std::string::npos ? "" : (": " + out.substr(error, 120)).c_str(),
                run.held ? run.held->c_str() : "it ended");
    server.restart();
  }
  auto at = out.find("\"sum_received\"");
  if (at == std::string::npos) {
    const auto error = out.find("\"error\"");
    std::printf("iperf3 through port %u gave no result%s\n", port,
                error == std::string::npos ? "" : (": " + out.substr(error, 120)).c_str());
    return 0;
  }
  at = out.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  return std::stod(out.substr(at + 18)) / 1e9;
}

// The agent's stream window: the product default unless VT_RELAY_WINDOW says.
std::uint32_t window_setting() {
  const char* text = std::getenv("VT_RELAY_WINDOW");
  if (text == nullptr) return 65536;
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// ------------------------------------------------------------ call times

// VT_RELAY_CALL_TIMES=1: the agents and the ssh client run with
// libvt_call_timer.so preloaded (call_timer.c), which adds the time spent
// inside their socket reads, socket writes, AES-GCM calls and copies of 1 KiB
// or more to a file per process in this folder; each of their rows then
// gives those times per MB relayed, and the rest of the process's CPU.
std::optional<fs::path> call_times_dir;
constexpr std::size_t kCallKinds = 4;
using CallNanos = std::array<std::uint64_t, kCallKinds>;

std::optional<CallNanos> read_call_times(int pid) {
  if (!call_times_dir) return std::nullopt;
  std::ifstream in(*call_times_dir / std::to_string(pid), std::ios::binary);
  std::array<std::uint64_t, 1 + 3 * kCallKinds> words{};
  if (!in.read(reinterpret_cast<char*>(words.data()), sizeof words) || words[0] != 0x76746361U) return std::nullopt;
  CallNanos ns{};
  for (std::size_t k = 0; k < kCallKinds; ++k) ns[k] = words[1 + k];
  return ns;
}

// This process's environment with the timer preloaded; none without VT_RELAY_CALL_TIMES.
std::optional<vt::platform::testing::Environment> call_timer_env() {
  if (!call_times_dir) return std::nullopt;
  vt::platform::testing::Environment env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  env["LD_PRELOAD"] = vt::testing::in_build(VT_CALL_TIMER);
  env["VT_CALL_TIMES_DIR"] = call_times_dir->string();
  return env;
}

// ------------------------------------------------------- relays side by side

// Before: the agent of another build (VT_RELAY_BEFORE), to compare two data paths in one run.
// Wide: this agent at ssh's channel window, uploads only.
// Alone: the relay peer with the stand-in agent, which lets the peer send far
// ahead; Narrow: the same with the stand-in announcing the agent's window,
// uploads only. Both in the single-stream cases at full rate.
// Least: the stand-in as a process of its own, at the agent's window, through
// a relay peer of its own, at the offered rate: the CPU per byte of the least
// agent built from this code's parts, beside the agent and the ssh client.
enum class Relay { Direct, Socat, Ssh, Before, Agent, Least, Wide, Alone, Narrow };
constexpr std::array kRelays{Relay::Direct, Relay::Socat, Relay::Ssh,  Relay::Before, Relay::Agent,
                             Relay::Least,  Relay::Wide,  Relay::Alone, Relay::Narrow};
// OpenSSH's channel window for a forwarded connection (64 packets of 32 KiB).
constexpr std::uint32_t kSshChannelWindow = 2U << 20;
const char* relay_name(Relay r) {
  switch (r) {
    case Relay::Direct: return "iperf3 direct";
    case Relay::Socat: return "socat";
    case Relay::Ssh: return "ssh -R";
    case Relay::Before: return "agent before";
    case Relay::Agent: return "agent";
    case Relay::Least: return "least agent";
    case Relay::Wide: return "agent, window 2M";
    case Relay::Alone: return "peer alone";
    case Relay::Narrow: return "peer alone, stand-in at the agent's window";
  }
  return "";
}

// Where a relay listens and the processes whose cost it is.
struct RelayUnderTest {
  std::uint16_t port = 0;
  int main_pid = 0;   // the agent, the ssh client, socat; 0 for none
  int other_pid = 0;  // sshd (with its per-connection processes)
  // The relay runs in this process (the peer and the stand-in): its cost is
  // its threads' only, not the iperf3 clients this process reaps.
  bool in_process = false;
  // An agent's bytes go through a relay peer in this process: how busy its
  // busiest thread was tells whether the peer or the agent set the pace.
  bool through_peer = false;
};

// One run through one relay.
struct Sample {
  double gbits = 0;
  double cpu_per_gib = 0;        // of the main process
  double other_cpu_per_gib = 0;  // sshd
  double syscalls_per_16k = std::nan("");  // of the main process; NaN when perf counted none
  double busiest_share = 0;      // the main process's busiest thread, share of the run
  // The main process's wake-ups (its threads' voluntary sleeps ended), and
  // its CPU per wake-up: at a rate below the relay's most, what a byte
  // costs is how often the relay wakes times what one wake costs.
  double wakes_per_16k = std::nan("");
  double us_per_wake = std::nan("");
  double peer_busiest_share = std::nan("");  // through_peer: this process's busiest thread
  double host_stole = std::nan("");          // share of the bench's cores the host took meanwhile
  // Cross-core wake-ups and TLB shootdowns the bench's cores received meanwhile, per 16 KiB.
  double wake_interrupts_per_16k = std::nan("");
  // Wakes the main process sent to other cores, per 16 KiB (x2APIC writes).
  double wakes_sent_per_16k = std::nan("");
  double shootdowns_per_16k = std::nan("");
  // VT_RELAY_CALL_TIMES: ms per MB relayed inside receives, sends, the cipher and copies.
  std::array<double, kCallKinds> call_ms_per_mb{std::nan(""), std::nan(""), std::nan(""), std::nan("")};
};

Sample measure(IperfServer& server, const RelayUnderTest& relay, int streams, bool reverse, const std::string& window,
               double rate) {
  Sample s;
  auto threads_total = [](const std::map<int, double>& threads) {
    double total = 0;
    for (const auto& [tid, seconds] : threads) total += seconds;
    return total;
  };
  const double cpu0 = relay.main_pid ? vt::bench::process_cpu_seconds(relay.main_pid) : 0;
  const double other0 = relay.other_pid ? vt::bench::tree_cpu_seconds(relay.other_pid) : 0;
  const auto threads0 = relay.main_pid ? vt::bench::thread_cpu_seconds(relay.main_pid) : std::map<int, double>{};
  const std::uint64_t sleeps0 = relay.main_pid ? vt::bench::sleeps(relay.main_pid) : 0;
  const int me = static_cast<int>(::getpid());
  const auto peer0 = relay.through_peer ? vt::bench::thread_cpu_seconds(me) : std::map<int, double>{};
  const auto calls0 = relay.main_pid && !relay.in_process ? read_call_times(relay.main_pid) : std::nullopt;
  // Counted over the whole run, its start and end included (an idle relay
  // makes next to no syscalls).
  std::optional<vt::bench::SyscallCounter> counter;
  if (relay.main_pid) counter.emplace(relay.main_pid, kIperfSeconds + 0.9);
  const auto cores0 = vt::bench::core_ticks();
  const auto interrupts0 = vt::bench::cross_core_interrupts();
  s.gbits = iperf(server, relay.port, streams, reverse, window, rate);
  s.host_stole = vt::bench::stolen_share(cores0, vt::bench::core_ticks());
  const auto interrupts1 = vt::bench::cross_core_interrupts();
  const auto syscalls = counter ? counter->count() : std::nullopt;
  const auto wakes_sent = counter ? counter->wakes_sent() : std::nullopt;
  // socat's children are reaped once their connections end.
  std::this_thread::sleep_for(100ms);
  const double gib = s.gbits * 1e9 / 8 * kIperfSeconds / (1U << 30);
  const double chunks = s.gbits * 1e9 / 8 * kIperfSeconds / 16384;
  if (chunks > 0) {
    s.wake_interrupts_per_16k = static_cast<double>(interrupts1.wakes - interrupts0.wakes) / chunks;
    s.shootdowns_per_16k = static_cast<double>(interrupts1.shootdowns - interrupts0.shootdowns) / chunks;
  }
  if (relay.main_pid && gib > 0) {
    const auto threads1 = vt::bench::thread_cpu_seconds(relay.main_pid);
    s.cpu_per_gib = relay.in_process ? (threads_total(threads1) - threads_total(threads0)) / gib
                                     : (vt::bench::process_cpu_seconds(relay.main_pid) - cpu0) / gib;
    s.busiest_share = vt::bench::busiest_thread_seconds(threads0, threads1) / kIperfSeconds;
    const std::uint64_t wakes = vt::bench::sleeps(relay.main_pid) - sleeps0;
    if (wakes > 0 && chunks > 0) {
      s.wakes_per_16k = static_cast<double>(wakes) / chunks;
      s.us_per_wake = 1e6 * s.cpu_per_gib * gib / static_cast<double>(wakes);
    }
  }
  if (relay.through_peer) {
    s.peer_busiest_share = vt::bench::busiest_thread_seconds(peer0, vt::bench::thread_cpu_seconds(me)) / kIperfSeconds;
  }
  if (calls0 && s.gbits > 0) {
    if (const auto calls1 = read_call_times(relay.main_pid)) {
      const double mb = s.gbits * 1e9 / 8 * kIperfSeconds / 1e6;
      for (std::size_t k = 0; k < kCallKinds; ++k) s.call_ms_per_mb[k] = static_cast<double>((*calls1)[k] - (*calls0)[k]) / 1e6 / mb;
    }
  }
  if (relay.other_pid && gib > 0) s.other_cpu_per_gib = (vt::bench::tree_cpu_seconds(relay.other_pid) - other0) / gib;
  // A relay cannot carry bytes without system calls: each byte is read once
  // and written once, and no relay here reads or writes more than 320 KiB a
  // call, so it makes two calls per 320 KiB at the least. A count of none,
  // or of fewer than one call per 256 KiB, is a count perf failed to take
  // (it says so only at times; in runs of eight downloads it has given a
  // hundredth of the round before).
  const std::uint64_t calls = syscalls.value_or(0);
  if (chunks > 0 && static_cast<double>(calls) * 16 >= chunks) s.syscalls_per_16k = static_cast<double>(calls) / chunks;
  // Only from a run whose syscalls perf counted: the same count's other half.
  if (wakes_sent && !std::isnan(s.syscalls_per_16k)) s.wakes_sent_per_16k = static_cast<double>(*wakes_sent) / chunks;
  return s;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};
// NaN marks a figure a run could not take: it is left out.
Spread spread(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}
template <class F>
Spread spread_of(const std::vector<Sample>& samples, F field) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(field(s));
  return spread(std::move(v));
}
std::string text(const Spread& s, const char* format = "%.2f") {
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.median);
  std::snprintf(b, sizeof b, format, s.low);
  std::snprintf(c, sizeof c, format, s.high);
  return std::string(a) + " [" + b + "-" + c + "]";
}

void platform_env() { vt::net::install_tls_crypto_provider(); }

// The agent's side as a process of its own (`agent URL WINDOW`), so that its
// CPU and syscalls are counted apart from the peer's: a real resource
// manager, a coordinator that accepts, the session over wss. It says "ready"
// once the session is open and runs until it is killed.
int agent_process(const std::string& url, std::uint32_t window) {
  vt::async::RuntimeOptions agent_options;
  agent_options.keep_handoffs_on_thread = std::getenv("VT_RELAY_AGENT_SPREAD") == nullptr;
  // VT_RELAY_AGENT_THREADS=N: the agent's runtime on N worker threads (default: one per core, as the agent).
  if (const char* n = std::getenv("VT_RELAY_AGENT_THREADS")) agent_options.worker_threads = static_cast<unsigned>(std::atoi(n));
  vt::async::Runtime runtime(agent_options);
  // VT_RELAY_STREAM_THREADS=N: the streams (origin opens and pumps) run on a runtime of their own.
  std::optional<vt::async::Runtime> stream_runtime;
  if (const char* n = std::getenv("VT_RELAY_STREAM_THREADS")) {
    stream_runtime.emplace(vt::async::RuntimeOptions{.worker_threads = static_cast<unsigned>(std::atoi(n)),
                                                     .keep_handoffs_on_thread = true});
  }
  vt::platform::testing::TempDir dir("vt-relay-agent");
  Agent agent;
  agent.root = dir.path() / "agent";
  auto* streams = stream_runtime ? &*stream_runtime : &runtime;
  auto started = runtime.block_on(start_agent(&agent, &runtime, streams, url, window));
  if (!started.is_value() || !started.value()) {
    std::printf("the agent's session did not open\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}

// The stand-in as a process of its own (`stand-in PORT ORIGIN_PORT WINDOW`),
// on a runtime like the agent's, so that its CPU and syscalls are counted
// as the agent's are: what the least agent in this code's own parts costs
// beside the agent and the ssh client. It says "ready" once started (the
// bench waits for its routes) and runs until it is killed.
int stand_in_process(std::uint16_t tunnel_port, std::uint16_t origin_port, std::uint32_t window) {
  vt::async::RuntimeOptions options;
  options.keep_handoffs_on_thread = true;
  vt::async::Runtime runtime(options);
  stand_in_window = window;
  auto [stop_tx, stop_rx] = vt::async::Watch<bool>::create(false);
  auto agent = runtime.spawn(stand_in_agent(&runtime, tunnel_port, origin_port, stop_rx));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  platform_env();
  // The allocator as the agent sets it (VT_RELAY_ALLOCATOR_DEFAULT=1 leaves glibc's own).
  if (std::getenv("VT_RELAY_ALLOCATOR_DEFAULT") == nullptr) vt::platform::keep_freed_memory_for_reuse();
  if (argc > 3 && std::string(argv[1]) == "agent") {
    return agent_process(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  if (argc > 4 && std::string(argv[1]) == "stand-in") {
    return stand_in_process(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                            static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)));
  }
  // `alone`: only the peer with the stand-in (for profiling the peer).
  const bool alone_only = argc > 1 && std::string(argv[1]) == "alone";
  const auto server_port = free_port();
  IperfServer server(server_port);
  const auto socat_port = free_port();
  vt::platform::testing::BackgroundProgram socat(
      "/usr/bin/socat", {"TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr",
                         "TCP:127.0.0.1:" + std::to_string(server_port)});
  std::this_thread::sleep_for(300ms);  // listening

  vt::async::RuntimeOptions local_options;
  local_options.keep_handoffs_on_thread = true;
  vt::async::Runtime runtime(local_options);
  // VT_RELAY_ONLY (below) also leaves out the opens.
  const bool chosen_cases = std::getenv("VT_RELAY_ONLY") != nullptr;
  if (!alone_only && !chosen_cases) {
    auto echo = runtime.block_on(vt::testing::TestOrigin::start(runtime, {.kind = vt::testing::OriginKind::Echo}))
                    .value()
                    .value();
    auto ours = runtime.block_on(opens_through_table(&runtime, echo.port(), 1000)).value();
    auto resource = runtime.block_on(opens_through_registry(&runtime, echo.port(), 1000)).value();
    auto direct = runtime.block_on(direct_opens(echo.port(), 1000)).value();
    std::printf("open to first byte, 1000 plain opens: p50 %.0f us, p99 %.0f us; direct connect and echo: p50 %.0f us, p99 %.0f us\n",
                percentile(ours, 0.5), percentile(ours, 0.99), percentile(direct, 0.5), percentile(direct, 0.99));
    std::printf("open to first byte, 1000 resource opens: p50 %.0f us, p99 %.0f us\n", percentile(resource, 0.5),
                percentile(resource, 0.99));
  }

  // The relay peer runs on threads of its own, as the tunnel server would.
  vt::platform::testing::TempDir dir("vt-relay-bench");
  if (std::getenv("VT_RELAY_CALL_TIMES") != nullptr) {
    call_times_dir = dir.path() / "call-times";
    fs::create_directories(*call_times_dir);
    std::printf("call times: the agents and the ssh client run with %s preloaded\n", VT_CALL_TIMER);
  }
  auto ca = vt::testing::TestCa::open(dir.path() / "ca").value();
  auto cert = ca.issue("relay", vt::testing::TestCa::loopback()).value();
  ::setenv("SSL_CERT_FILE", ca.root_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  // Hand-offs stay on the thread that made them: a turn's wake-ups then cost no
  // other thread's wake-up (VT_RELAY_PEER_SPREAD=1 to compare,
  // VT_RELAY_PEER_THREADS=N, default 2).
  const char* peer_threads = std::getenv("VT_RELAY_PEER_THREADS");
  vt::async::Runtime peer_runtime(vt::async::RuntimeOptions{
      .worker_threads = peer_threads ? static_cast<unsigned>(std::atoi(peer_threads)) : 2U,
      .keep_handoffs_on_thread = std::getenv("VT_RELAY_PEER_SPREAD") == nullptr});
  // The peer grants each stream what sshd grants the ssh client, so that a
  // download through either waits on the same window (VT_RELAY_PEER_WINDOW=N).
  vt::testing::RelayPeerOptions options{.origin_ports = {server_port}, .window = kSshChannelWindow, .tls = cert};
  if (const char* w = std::getenv("VT_RELAY_PEER_WINDOW")) options.window = static_cast<std::uint32_t>(std::strtoul(w, nullptr, 10));
  // The peer chooses the cipher the anchor runs (aes128-gcm), as servers that
  // prefer AES-128 do; the agent's offer is OpenSSL's, AES-256 first.
  // VT_RELAY_PEER_SUITES= (empty) lets the client's order choose.
  const char* suites = std::getenv("VT_RELAY_PEER_SUITES");
  options.tls13_ciphersuites = suites ? suites : "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
  if (const char* chunk = std::getenv("VT_RELAY_CHUNK")) options.chunk = std::strtoul(chunk, nullptr, 10);
  auto relay = peer_runtime.block_on(vt::testing::RelayPeer::bind(peer_runtime, options)).value();
  if (!relay) {
    std::printf("the relay peer did not start\n");
    return 1;
  }
  const std::uint32_t agent_window = window_setting();
  const int me = static_cast<int>(::getpid());
  // The stand-in on threads of its own too, as the peer's
  // (VT_RELAY_STAND_IN_THREADS=N, default 2; VT_RELAY_STAND_IN_SPREAD=1).
  const char* stand_in_threads = std::getenv("VT_RELAY_STAND_IN_THREADS");
  vt::async::Runtime stand_in_runtime(vt::async::RuntimeOptions{
      .worker_threads = stand_in_threads ? static_cast<unsigned>(std::atoi(stand_in_threads)) : 2U,
      .keep_handoffs_on_thread = std::getenv("VT_RELAY_STAND_IN_SPREAD") == nullptr});
  if (alone_only) {
    // The peer alone, against the stand-in in this process, and nothing else.
    auto [alone_tx, alone_rx] = vt::async::Watch<bool>::create(false);
    auto alone_served = peer_runtime.spawn(relay->serve(alone_rx));
    auto [agent_stop_tx, agent_stop_rx] = vt::async::Watch<bool>::create(false);
    auto stand_in = stand_in_runtime.spawn(
        stand_in_agent(&stand_in_runtime, relay->tunnel_port(), server_port, agent_stop_rx));
    auto routed = peer_runtime.block_on(relay->wait_routes(10s));
    if (!routed.is_value() || !routed.value()) std::printf("the stand-in did not accept the route\n");
    const char* only = std::getenv("VT_RELAY_DIRECTION");  // up or down: that direction only
    // Then uploads once more with the stand-in announcing the agent's
    // window: what one stream can carry at that window with the least agent.
    struct Pass {
      bool reverse;
      std::uint32_t window;
    };
    for (const Pass pass : {Pass{false, kStandInWindow}, Pass{true, kStandInWindow}, Pass{false, agent_window}}) {
      const bool reverse = pass.reverse;
      if (only != nullptr && std::string(only) != (reverse ? "down" : "up")) continue;
      stand_in_window = pass.window;
      const bool at_agent_window = pass.window != kStandInWindow;
      const std::string label = at_agent_window ? "stand-in window " + std::to_string(pass.window / 1024) + "K, iperf " : "";
      const auto threads0 = vt::bench::thread_cpu_seconds(me);
      const auto started = std::chrono::steady_clock::now();
      vt::bench::SyscallCounter syscalls(me, kIperfSeconds + 0.9);
      const double alone = iperf(server, relay->user_port(0), 1, reverse, "1M");
      const auto calls = syscalls.count();
      const auto threads1 = vt::bench::thread_cpu_seconds(me);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const char* direction = reverse ? "server->client" : "client->server";
      std::printf("peer alone, %swindow 1M %s 1 stream: %.2f Gbit/s\n", label.c_str(), direction, alone);
      // This process's threads are the peer's and the stand-in's (the main thread waits).
      double cpu = 0, busiest = 0;
      for (const auto& [tid, seconds] : threads1) {
        auto before = threads0.find(tid);
        const double used = seconds - (before == threads0.end() ? 0 : before->second);
        cpu += used;
        busiest = std::max(busiest, used);
      }
      const double gib = alone * 1e9 / 8 * kIperfSeconds / (1U << 30);
      if (gib > 0) {
        const double chunks = alone * 1e9 / 8 * kIperfSeconds / 16384;
        std::printf("peer alone, %swindow 1M %s 1 stream: peer and stand-in %.2f CPU-s per GiB, busiest thread %.0f %%, "
                    "%.2f syscalls per 16 KiB\n",
                    label.c_str(), direction, cpu / gib, 100 * busiest / wall, calls ? static_cast<double>(*calls) / chunks : -1.0);
      }
      std::fflush(stdout);
    }
    std::printf("peer alone: window violations %llu, updates ahead of data %llu\n",
                static_cast<unsigned long long>(relay->counters().window_violations.load()),
                static_cast<unsigned long long>(relay->counters().updates_ahead_of_data.load()));
    agent_stop_tx.send(true);
    (void)stand_in.join_blocking();
    alone_tx.send(true);
    (void)alone_served.join_blocking();
    return 0;
  }
  auto [stop_tx, stop_rx] = vt::async::Watch<bool>::create(false);
  auto served = peer_runtime.spawn(relay->serve(stop_rx));
  const auto self = vt::platform::current_executable();
  if (!self) {
    std::printf("the bench cannot find itself to start the agent\n");
    return 1;
  }
  vt::platform::testing::BackgroundProgram agent(*self, {"agent", relay->tunnel_url(), std::to_string(agent_window)},
                                                 call_timer_env());
  if (auto line = agent.read_line(20s); !line || *line != "ready") {
    std::printf("the agent's session did not open%s\n", line ? (": " + *line).c_str() : "");
    return 1;
  }
  auto routed = peer_runtime.block_on(relay->wait_routes(10s));
  if (!routed.is_value() || !routed.value()) {
    std::printf("the agent did not accept the route\n");
    return 1;
  }
  // An agent beside the main one, through a relay peer of its own: the program at `path` with stream window `window`.
  struct Beside {
    vt::async::WatchSender<bool> stop;
    vt::async::JoinHandle<bool> served;
    vt::testing::RelayPeer relay;
    std::unique_ptr<vt::platform::testing::BackgroundProgram> agent;
  };
  // `args` makes its command line from the peer it is given.
  auto start_beside_with = [&](const std::string& path, auto args) -> std::unique_ptr<Beside> {
    auto bound = peer_runtime.block_on(vt::testing::RelayPeer::bind(peer_runtime, options));
    if (!bound.is_value() || !bound.value()) return nullptr;
    auto [tx, rx] = vt::async::Watch<bool>::create(false);
    auto beside = std::unique_ptr<Beside>(new Beside{std::move(tx), {}, std::move(*bound.value()), nullptr});
    beside->served = peer_runtime.spawn(beside->relay.serve(rx));
    beside->agent = std::make_unique<vt::platform::testing::BackgroundProgram>(path, args(beside->relay), call_timer_env());
    auto line = beside->agent->read_line(20s);
    auto routes = peer_runtime.block_on(beside->relay.wait_routes(10s));
    if (!line || *line != "ready" || !routes.is_value() || !routes.value()) beside->agent.reset();
    return beside;
  };
  auto start_beside = [&](const std::string& path, std::uint32_t window) {
    return start_beside_with(path, [window](const vt::testing::RelayPeer& peer) {
      return std::vector<std::string>{"agent", peer.tunnel_url(), std::to_string(window)};
    });
  };
  auto stop_beside = [](std::unique_ptr<Beside>& beside) {
    if (!beside) return;
    beside->agent.reset();
    beside->stop.send(true);
    (void)beside->served.join_blocking();
    beside.reset();
  };
  // VT_RELAY_BEFORE=PATH: the agent of another build of this bench beside this one.
  std::unique_ptr<Beside> before;
  if (const char* path = std::getenv("VT_RELAY_BEFORE")) {
    before = start_beside(path, agent_window);
    if (before && !before->agent) std::printf("the agent of %s did not start: left out\n", path);
  }
  // This agent again with ssh's channel window (2 MiB) in place of the product's, for uploads:
  // what the window alone is worth, beside the anchor. It counts for none of the closing lines.
  std::unique_ptr<Beside> wide = start_beside(self->string(), kSshChannelWindow);
  if (wide && !wide->agent) std::printf("the agent at a 2 MiB window did not start: left out\n");
  // VT_RELAY_LEAST=PATH: the least agent run by another program, such as a
  // wrapper that runs this bench under a profiler.
  const char* least_path = std::getenv("VT_RELAY_LEAST");
  std::unique_ptr<Beside> least = start_beside_with(least_path != nullptr ? std::string(least_path) : self->string(),
                                                    [&](const vt::testing::RelayPeer& peer) {
    return std::vector<std::string>{"stand-in", std::to_string(peer.tunnel_port()), std::to_string(server_port),
                                    std::to_string(agent_window)};
  });
  if (least && !least->agent) std::printf("the least agent did not start: left out\n");
  // The peer alone: the stand-in through a relay peer of its own, for the whole run.
  auto alone_bound = peer_runtime.block_on(vt::testing::RelayPeer::bind(peer_runtime, options));
  std::optional<vt::testing::RelayPeer> alone_relay;
  if (alone_bound.is_value() && alone_bound.value()) alone_relay.emplace(std::move(*alone_bound.value()));
  auto [alone_stop_tx, alone_stop_rx] = vt::async::Watch<bool>::create(false);
  auto [stand_in_stop_tx, stand_in_stop_rx] = vt::async::Watch<bool>::create(false);
  std::optional<vt::async::JoinHandle<bool>> alone_served;
  std::optional<vt::async::JoinHandle<void>> stand_in;
  bool stand_in_ready = false;
  if (alone_relay) {
    alone_served = peer_runtime.spawn(alone_relay->serve(alone_stop_rx));
    stand_in = stand_in_runtime.spawn(
        stand_in_agent(&stand_in_runtime, alone_relay->tunnel_port(), server_port, stand_in_stop_rx));
    auto routed_alone = peer_runtime.block_on(alone_relay->wait_routes(10s));
    stand_in_ready = routed_alone.is_value() && routed_alone.value();
  }
  if (!stand_in_ready) std::printf("the stand-in did not start: the peer alone is left out\n");
  auto ssh = vt::bench::SshAnchor::start(dir.path() / "ssh", server_port, call_timer_env());
  std::printf("relay: wss tunnel, resource tcp stream, agent window %u bytes, peer window %u bytes, peer's suites %s\n",
              agent_window, options.window,
              options.tls13_ciphersuites.empty() ? "the client's order" : options.tls13_ciphersuites.c_str());

  std::map<Relay, RelayUnderTest> relays{
      {Relay::Direct, {server_port, 0, 0}},
      {Relay::Socat, {socat_port, socat.pid(), 0}},
      {Relay::Agent, {relay->user_port(0), agent.pid(), 0, false, true}},
  };
  if (ssh) relays[Relay::Ssh] = {ssh->listen_port(), ssh->client_pid(), ssh->server_pid()};
  if (before && before->agent) relays[Relay::Before] = {before->relay.user_port(0), before->agent->pid(), 0, false, true};
  if (wide && wide->agent) relays[Relay::Wide] = {wide->relay.user_port(0), wide->agent->pid(), 0, false, true};
  if (least && least->agent) relays[Relay::Least] = {least->relay.user_port(0), least->agent->pid(), 0, false, true};
  if (stand_in_ready) {
    relays[Relay::Alone] = {alone_relay->user_port(0), me, 0, true};
    relays[Relay::Narrow] = relays[Relay::Alone];
  }
  for (const auto& [r, at] : relays) std::printf("%s: port %u, pid %d\n", relay_name(r), at.port, at.main_pid);

  // VT_RELAY_ONLY=64K/1 (a window, a stream count or both) runs those cases only, for profiling.
  const std::string only = chosen_cases ? std::getenv("VT_RELAY_ONLY") : "";
  auto wanted = [&only](const std::string& window, int n) {
    if (only.empty()) return true;
    const auto slash = only.find('/');
    const std::string w = only.substr(0, slash);
    const std::string c = slash == std::string::npos ? "" : only.substr(slash + 1);
    return (w.empty() || w == window) && (c.empty() || c == std::to_string(n));
  };
  // VT_RELAY_DIRECTION=up (client->server) or down (server->client) runs one direction only.
  const char* direction = std::getenv("VT_RELAY_DIRECTION");
  auto wanted_direction = [direction](bool reverse) {
    return direction == nullptr || std::string(direction) == (reverse ? "down" : "up");
  };
  // Each case runs every relay in turn, VT_RELAY_ROUNDS times (at least 3).
  const int rounds = std::max(3, std::getenv("VT_RELAY_ROUNDS") ? std::atoi(std::getenv("VT_RELAY_ROUNDS")) : 3);
  // The offered rate, below every relay's maximum (VT_RELAY_OFFERED_MBIT, all streams together).
  const double offered =
      1e6 * (std::getenv("VT_RELAY_OFFERED_MBIT") ? std::atof(std::getenv("VT_RELAY_OFFERED_MBIT")) : 300.0);
  std::printf("each case: every relay in turn, %d rounds; medians [lowest-highest]; offered rate %.0f Mbit/s\n", rounds,
              offered / 1e6);
  std::printf("CPU-s per GiB from /proc/PID/stat of each relay process; syscalls from perf stat raw_syscalls:sys_enter\n");

  double worst_syscalls = 0;
  double worst_cpu_vs_ssh = 0;
  double one_vs_ssh = std::numeric_limits<double>::infinity();
  double eight_vs_socat = one_vs_ssh;
  double wide_one_vs_ssh = std::numeric_limits<double>::infinity();
  double alone_vs_agent = std::numeric_limits<double>::infinity();
  double agent_vs_narrow = std::numeric_limits<double>::infinity();
  // The cpu line's case, taken apart: how often each relay woke per byte
  // there, and what one wake cost it.
  std::string cpu_case;
  double cpu_case_wakes = 0, cpu_case_per_wake = 0;
  // The least agent's CPU per GiB against the ssh client's: in the cpu line's case, and its worst.
  double least_at_cpu_case = std::nan(""), least_worst = std::nan("");
  std::vector<double> stolen;  // each round's share of the cores the host took
  // VT_RELAY_RATE=full or offered runs that rate only.
  const char* rate_only = std::getenv("VT_RELAY_RATE");
  for (const double rate : {0.0, offered}) {
    if (rate_only != nullptr && std::string(rate_only) != (rate > 0 ? "offered" : "full")) continue;
    for (const char* window : {"64K", "1M"}) {
      for (bool reverse : {false, true}) {
        if (!wanted_direction(reverse)) continue;
        for (int n : {1, 8}) {
          if (!wanted(window, n)) continue;
          std::map<Relay, std::vector<Sample>> samples;
          const auto& k = relay->counters();
          const std::uint64_t before[] = {k.bytes_to_agent, k.data_to_agent, k.bytes_from_agent, k.data_from_agent,
                                          k.updates_from_agent};
          for (int round = 0; round < rounds; ++round) {
            // The agents (this one, the one before, the least) run in the
            // reverse order every other round, so none always runs right
            // after ssh -R or first of them.
            auto order = kRelays;
            if (round % 2 == 1) std::reverse(std::ranges::find(order, Relay::Before), std::ranges::find(order, Relay::Least) + 1);
            for (const Relay r : order) {
              // The agent's window bounds only what it is sent: the downloads are the agent's own.
              if (r == Relay::Wide && reverse) continue;
              if (r == Relay::Least && rate == 0) continue;
              const bool stand_in_case = n == 1 && rate == 0;
              if ((r == Relay::Alone || r == Relay::Narrow) && !stand_in_case) continue;
              if (r == Relay::Narrow && reverse) continue;
              // Read as each stream opens: the window of the stand-in's next stream.
              if (r == Relay::Alone) stand_in_window = kStandInWindow;
              if (r == Relay::Narrow) stand_in_window = agent_window;
              if (relays.contains(r)) {
                samples[r].push_back(measure(server, relays[r], n, reverse, window, rate));
                stolen.push_back(samples[r].back().host_stole);
              }
            }
          }
          std::printf("window %s %s %d stream(s), %s:\n", window, reverse ? "server->client" : "client->server", n,
                      rate > 0 ? "offered rate" : "full rate");
          for (const Relay r : kRelays) {
            if (!samples.contains(r)) continue;
            const auto& v = samples[r];
            std::string line = std::string("  ") + relay_name(r) + ": " +
                               text(spread_of(v, [](const Sample& s) { return s.gbits; })) + " Gbit/s";
            if (r != Relay::Direct) {
              line += std::string(", ") + (r == Relay::Ssh ? "ssh client " : "") +
                      text(spread_of(v, [](const Sample& s) { return s.cpu_per_gib; })) + " CPU-s/GiB";
            }
            if (r == Relay::Ssh) {
              line += ", sshd " + text(spread_of(v, [](const Sample& s) { return s.other_cpu_per_gib; })) + " CPU-s/GiB";
            }
            if (r == Relay::Alone || r == Relay::Narrow) {
              line += " (peer and stand-in), busiest thread " +
                      text(spread_of(v, [](const Sample& s) { return 100 * s.busiest_share; }), "%.0f") + " %";
            }
            if (r == Relay::Ssh || r == Relay::Agent || r == Relay::Before || r == Relay::Wide || r == Relay::Least) {
              line += ", " + text(spread_of(v, [](const Sample& s) { return s.syscalls_per_16k; })) +
                      " syscalls/16 KiB, busiest thread " +
                      text(spread_of(v, [](const Sample& s) { return 100 * s.busiest_share; }), "%.0f") + " %, " +
                      text(spread_of(v, [](const Sample& s) { return s.wakes_per_16k; })) + " wakes/16 KiB at " +
                      text(spread_of(v, [](const Sample& s) { return s.us_per_wake; }), "%.0f") + " us CPU each";
              if (std::ranges::any_of(v, [](const Sample& s) { return !std::isnan(s.wakes_sent_per_16k); })) {
                line += ", " + text(spread_of(v, [](const Sample& s) { return s.wakes_sent_per_16k; }), "%.3f") +
                        " wakes sent across cores/16 KiB";
              }
              const auto call = [&](std::size_t k) {
                return spread_of(v, [k](const Sample& s) { return s.call_ms_per_mb[k]; }).median;
              };
              if (call_times_dir && !std::isnan(v.front().call_ms_per_mb[0])) {
                const double cpu_ms_per_mb =
                    spread_of(v, [](const Sample& s) { return s.cpu_per_gib; }).median * 1e3 / (1U << 30) * 1e6;
                char text_calls[200];
                std::snprintf(text_calls, sizeof text_calls,
                              ", in calls per MB: receives %.2f, sends %.2f, cipher %.2f, copies %.2f ms, the rest %.2f ms",
                              call(0), call(1), call(2), call(3), cpu_ms_per_mb - call(0) - call(1) - call(2) - call(3));
                line += text_calls;
              }
              if (r != Relay::Ssh) {
                line += ", relay peer's busiest thread " +
                        text(spread_of(v, [](const Sample& s) { return 100 * s.peer_busiest_share; }), "%.0f") + " %";
              }
            }
            line += ", host took " + text(spread_of(v, [](const Sample& s) { return 100 * s.host_stole; }), "%.0f") + " %";
            line += ", cross-core wake-ups " +
                    text(spread_of(v, [](const Sample& s) { return s.wake_interrupts_per_16k; })) +
                    " and TLB shootdowns " + text(spread_of(v, [](const Sample& s) { return s.shootdowns_per_16k; })) +
                    " per 16 KiB";
            std::printf("%s\n", line.c_str());
          }
          // Two builds' agents compared round by round: each round's two runs
          // lie seconds apart, so the host's slow and fast spells, which move
          // every median of a run by more than a change to the data path
          // does, cancel out of their ratio.
          const auto against = [&](Relay a, Relay b) {
            if (!samples.contains(a) || !samples.contains(b) || samples[a].size() != samples[b].size()) return;
            const auto paired = [&](auto field) {
              std::vector<double> ratios;
              for (std::size_t i = 0; i < samples[a].size(); ++i) {
                const double was = field(samples[b][i]);
                if (was > 0) ratios.push_back(field(samples[a][i]) / was);
              }
              return ratios.empty() ? std::string("none") : text(spread(std::move(ratios)), "%.3f");
            };
            std::printf("  %s against %s, round by round: %s x the CPU per GiB, %s x the Gbit/s\n", relay_name(a),
                        relay_name(b), paired([](const Sample& s) { return s.cpu_per_gib; }).c_str(),
                        paired([](const Sample& s) { return s.gbits; }).c_str());
          };
          against(Relay::Agent, Relay::Before);
          // The agent's data path against the least one built from the same parts.
          against(Relay::Agent, Relay::Least);
          auto mean = [](std::uint64_t bytes, std::uint64_t count) { return count ? bytes / count : 0; };
          const std::uint64_t data_to = k.data_to_agent - before[1];
          const std::uint64_t updates = k.updates_from_agent - before[4];
          std::printf("  agent: stream_data to it %llu B on average, from it %llu B; %llu window updates from it"
                      " (%.2f per stream_data to it)\n",
                      static_cast<unsigned long long>(mean(k.bytes_to_agent - before[0], data_to)),
                      static_cast<unsigned long long>(mean(k.bytes_from_agent - before[2], k.data_from_agent - before[3])),
                      static_cast<unsigned long long>(updates),
                      data_to ? static_cast<double>(updates) / static_cast<double>(data_to) : 0.0);
          std::fflush(stdout);
          const auto median = [&](Relay r, auto field) {
            return samples.contains(r) ? spread_of(samples[r], field).median : 0.0;
          };
          const double agent_gbits = median(Relay::Agent, [](const Sample& s) { return s.gbits; });
          if (rate == 0) {
            worst_syscalls = std::max(worst_syscalls, median(Relay::Agent, [](const Sample& s) { return s.syscalls_per_16k; }));
            const double ssh_gbits = median(Relay::Ssh, [](const Sample& s) { return s.gbits; });
            const double socat_gbits = median(Relay::Socat, [](const Sample& s) { return s.gbits; });
            if (n == 1) {
              if (ssh_gbits > 0) one_vs_ssh = std::min(one_vs_ssh, agent_gbits / ssh_gbits);
              const double wide_gbits = median(Relay::Wide, [](const Sample& s) { return s.gbits; });
              if (!reverse && ssh_gbits > 0 && wide_gbits > 0) wide_one_vs_ssh = std::min(wide_one_vs_ssh, wide_gbits / ssh_gbits);
              const double alone_gbits = median(Relay::Alone, [](const Sample& s) { return s.gbits; });
              if (alone_gbits > 0 && agent_gbits > 0) alone_vs_agent = std::min(alone_vs_agent, alone_gbits / agent_gbits);
              const double narrow_gbits = median(Relay::Narrow, [](const Sample& s) { return s.gbits; });
              if (narrow_gbits > 0) agent_vs_narrow = std::min(agent_vs_narrow, agent_gbits / narrow_gbits);
            }
            if (n == 8 && socat_gbits > 0) eight_vs_socat = std::min(eight_vs_socat, agent_gbits / socat_gbits);
          } else {
            const double ssh_cpu = median(Relay::Ssh, [](const Sample& s) { return s.cpu_per_gib; });
            const double agent_cpu = median(Relay::Agent, [](const Sample& s) { return s.cpu_per_gib; });
            const double least_cpu = median(Relay::Least, [](const Sample& s) { return s.cpu_per_gib; });
            const double least_vs_ssh = ssh_cpu > 0 && least_cpu > 0 ? least_cpu / ssh_cpu : std::nan("");
            if (!std::isnan(least_vs_ssh) && !(least_vs_ssh <= least_worst)) least_worst = least_vs_ssh;
            if (ssh_cpu > 0 && agent_cpu / ssh_cpu > worst_cpu_vs_ssh) {
              worst_cpu_vs_ssh = agent_cpu / ssh_cpu;
              const auto ratio = [&](auto field) {
                const double ssh_value = median(Relay::Ssh, field);
                return ssh_value > 0 ? median(Relay::Agent, field) / ssh_value : std::nan("");
              };
              cpu_case = std::string(window) + " " + (reverse ? "server->client" : "client->server") + " " +
                         std::to_string(n) + " stream(s)";
              cpu_case_wakes = ratio([](const Sample& s) { return s.wakes_per_16k; });
              cpu_case_per_wake = ratio([](const Sample& s) { return s.us_per_wake; });
              least_at_cpu_case = least_vs_ssh;
            }
          }
        }
      }
    }
  }
  const auto& c = relay->counters();
  std::printf("relay peer, agent runs: %llu streams opened, %llu refused, %llu window violations\n",
              static_cast<unsigned long long>(c.streams_opened.load()),
              static_cast<unsigned long long>(c.streams_refused.load()),
              static_cast<unsigned long long>(c.window_violations.load()));
  if (alone_relay) {
    std::printf("relay peer, stand-in runs: %llu window violations, %llu updates ahead of data\n",
                static_cast<unsigned long long>(alone_relay->counters().window_violations.load()),
                static_cast<unsigned long long>(alone_relay->counters().updates_ahead_of_data.load()));
  }
  if (!std::isinf(alone_vs_agent)) {
    std::printf("peer alone: %.2f x the agent, worst single-stream case (goal at least 1.5)\n", alone_vs_agent);
  }
  if (!std::isinf(agent_vs_narrow)) {
    std::printf("one upload: the agent carries %.2f x what the stand-in carries at the agent's window, worst case\n",
                agent_vs_narrow);
  }
  if (!cpu_case.empty()) {
    std::printf("cpu line's case, %s: the agent wakes %.2f x as often per byte as the ssh client, at %.2f x its CPU per wake\n",
                cpu_case.c_str(), cpu_case_wakes, cpu_case_per_wake);
  }
  if (!std::isnan(least_worst)) {
    std::printf("least agent: %.2f x the ssh client's CPU per GiB in the cpu line's case, %.2f x at worst\n",
                least_at_cpu_case, least_worst);
  }
  if (!std::isinf(wide_one_vs_ssh)) {
    std::printf("one upload at a 2 MiB window: %.2f x ssh (not counted below)\n", wide_one_vs_ssh);
  }
  if (!stolen.empty()) {
    const auto s = spread(stolen);
    std::printf("the host took %.0f %% of the bench's cores' time, median of every round [%.0f-%.0f]\n", 100 * s.median,
                100 * s.low, 100 * s.high);
  }
  (void)agent.stop();
  stop_beside(before);
  stop_beside(wide);
  stop_beside(least);
  stand_in_stop_tx.send(true);
  if (stand_in) (void)stand_in->join_blocking();
  alone_stop_tx.send(true);
  if (alone_served) (void)alone_served->join_blocking();
  ssh.reset();
  stop_tx.send(true);
  (void)served.join_blocking();
  std::printf("agent syscalls per 16 KiB: %.2f\n", worst_syscalls);
  std::printf("agent cpu per GiB: %.2f x ssh client\n", worst_cpu_vs_ssh);
  std::printf("one stream: %.2f x ssh\n", std::isinf(one_vs_ssh) ? 0.0 : one_vs_ssh);
  std::printf("eight streams: %.2f x socat\n", std::isinf(eight_vs_socat) ? 0.0 : eight_vs_socat);
  return 0;
}
