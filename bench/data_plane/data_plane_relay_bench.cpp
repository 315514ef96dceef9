// iperf3 client -> relay peer -> agent -> iperf3 server, against iperf3
// client -> socat -> the same server. The relay peer (its own threads) is the
// tunnel server: it publishes the iperf3 server as one tcp route through
// desired-state pages and turns each iperf3 connection into one resource
// stream. The agent is the real tunnel session over wss, bound to a real
// resource manager, carrying each stream to the origin through its pumps.
// Both directions, iperf3 windows 64 KiB and 1 MiB, one and eight streams
// against socat's one connection; the agent's stream window is the product
// default (VT_RELAY_WINDOW=bytes to change it). The agent's runtime keeps
// hand-offs on the thread as the agent does (VT_RELAY_AGENT_SPREAD=1 lets
// them wake idle workers; VT_RELAY_PEER_KEEP=1 does the opposite for the peer). Also open to first byte
// through the stream table and the registry in-process. Prints each figure,
// then `one stream: X.XX x socat` and `eight streams: Y.YY x socat`, the worst
// ratio over directions and windows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "fake_origin_manager.hpp"
#include "relay_peer.hpp"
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
  a->session.emplace(runtime->spawn(run_session(std::move(*opened))));
  co_return true;
}

void stop_agent(Agent* a) {
  if (a->session) {
    a->session_stop->send(true);
    (void)a->session->join_blocking();
  }
  if (a->coordinator) {
    a->coordinator->abort();
    (void)a->coordinator->join_blocking();
  }
  if (a->manager) {
    a->manager_stop->send(true);
    (void)a->manager->task.join_blocking();
  }
}

// ------------------------------------------------- the peer alone

// The least agent the relay peer can serve: our WebSocket client over wss,
// the hello, then each resource_stream_open straight to the one origin with
// a wide window, bytes relayed with no pumps, credit or limits. What the peer
// reaches with it bounds what any agent can show through it.
// To an origin's writer: bytes, or (empty) the end of the stream.
using StandInItem = vt::tunnel_protocol::StreamBytes;
struct StandInOrigin {
  std::shared_ptr<vt::net::TcpStream> socket;
  vt::async::ChannelSender<StandInItem> writes;
};

constexpr std::uint32_t kStandInWindow = 64U << 20;
const std::size_t kStandInChunk = std::getenv("VT_RELAY_CHUNK") ? std::strtoul(std::getenv("VT_RELAY_CHUNK"), nullptr, 10) : 16384 - 64;

// Encoded messages to the writer; stream_data in plain storage, as the agent sends it.
using StandInFrame = vt::tunnel_protocol::StreamBytes;

// What is queued leaves in one run, as the agent's session sends it.
awaitable<void> stand_in_writer(vt::net::WebSocketConnection* ws, vt::async::ChannelReceiver<StandInFrame> rx) {
  std::vector<StandInFrame> run;
  std::vector<std::span<const std::uint8_t>> frames;
  for (;;) {
    auto m = co_await rx.recv();
    if (!m) co_return;
    run.clear();
    run.push_back(std::move(*m));
    while (run.size() < 64) {
      auto more = rx.try_recv();
      if (!more) break;
      run.push_back(std::move(*more));
    }
    frames.assign(run.begin(), run.end());
    auto sent = co_await ws->send_binary_batch(frames, clock_(), far());
    if (!sent) co_return;
  }
}

awaitable<bool> stand_in_send(vt::async::ChannelSender<StandInFrame> out, TunnelMessage m) {
  if (std::holds_alternative<msg::StreamData>(m.value)) {
    auto plain = vt::tunnel_protocol::encode_stream_data(m, vt::tunnel::kMaxTunnelMessageBytes);
    if (!plain) co_return false;
    co_return co_await out.send(std::move(*plain));
  }
  auto bytes = vt::tunnel_protocol::encode_tunnel_message(m, vt::tunnel::kMaxTunnelMessageBytes);
  if (!bytes) co_return false;
  auto view = bytes->view();
  co_return co_await out.send(StandInFrame(view.begin(), view.end()));
}

awaitable<void> stand_in_origin_reader(std::uint64_t id, std::shared_ptr<vt::net::TcpStream> origin,
                                       vt::async::ChannelSender<StandInFrame> out) {
  for (;;) {
    vt::tunnel_protocol::StreamBytes buf(kStandInChunk);
    auto n = co_await origin->read_some(buf, clock_(), far());
    if (!n) {
      TunnelMessage close{msg::StreamClose{1, id, std::nullopt}};
      (void)co_await stand_in_send(out, std::move(close));
      co_return;
    }
    buf.resize(*n);
    TunnelMessage data{msg::StreamData{1, id, std::move(buf)}};
    const bool ok = co_await stand_in_send(out, std::move(data));
    if (!ok) co_return;
  }
}

// Writes the peer's bytes to the origin and gives the window back; the loop
// that reads the tunnel never waits on an origin.
awaitable<void> stand_in_origin_writer(std::uint64_t id, std::shared_ptr<vt::net::TcpStream> origin,
                                       vt::async::ChannelReceiver<StandInItem> items,
                                       vt::async::ChannelSender<StandInFrame> out) {
  // What is queued goes out in one write and comes back in one update.
  StandInItem batch;
  for (;;) {
    auto item = co_await items.recv();
    bool ended = !item || item->empty();
    batch.clear();
    if (!ended) batch.insert(batch.end(), item->begin(), item->end());
    while (!ended && batch.size() < (1U << 18)) {
      auto more = items.try_recv();
      if (!more) break;
      if (more->empty()) {
        ended = true;
        break;
      }
      batch.insert(batch.end(), more->begin(), more->end());
    }
    if (!batch.empty()) {
      auto w = co_await origin->write_all(batch, clock_(), far());
      if (!w) co_return;
      TunnelMessage update{msg::StreamWindowUpdate{1, id, static_cast<std::uint32_t>(batch.size())}};
      const bool ok = co_await stand_in_send(out, std::move(update));
      if (!ok) co_return;
    }
    if (ended) {
      (void)origin->shutdown_write();
      co_return;
    }
  }
}

awaitable<void> stand_in_agent(vt::async::Runtime* runtime, std::string url, std::uint16_t origin_port,
                               vt::async::WatchReceiver<bool> stop) {
  auto context = vt::net::TlsClientContext::create();
  auto parsed = vt::url::Url::parse(url);
  if (!context || !parsed) {
    std::printf("the stand-in has no roots or no URL\n");
    co_return;
  }
  auto ws = co_await vt::net::connect_websocket(*parsed, &*context, {}, clock_(), vt::async::deadline_after(clock_(), 5s));
  if (!ws) {
    std::printf("the stand-in did not connect: %s\n", ws.error().diagnostic().c_str());
    co_return;
  }
  const std::array<std::string_view, 1> capabilities{"custom_http_resources.v1"};
  auto hello = vt::tunnel_protocol::encode_client_hello("stand-in", "1.2.3", capabilities, std::nullopt,
                                                        vt::tunnel::kMaxTunnelMessageBytes);
  if (!hello) co_return;
  auto hv = hello->view();
  (void)co_await ws->send_binary({reinterpret_cast<const std::uint8_t*>(hv.data()), hv.size()}, clock_(), far());
  auto [out_tx, out_rx] = vt::async::Channel<StandInFrame>::create(256);
  auto writer = runtime->spawn(stand_in_writer(&*ws, std::move(out_rx)));
  std::map<std::uint64_t, StandInOrigin> origins;
  std::vector<vt::async::JoinHandle<void>> readers;
  TunnelMessage page_request{msg::ResourceDesiredStatePageRequest{1, std::nullopt, std::nullopt}};
  (void)co_await stand_in_send(out_tx, std::move(page_request));
  for (;;) {
    auto chosen = co_await vt::async::select_biased(when_changed(stop), when_readable(ws->events()));
    if (chosen == 0) break;
    auto event = ws->events().try_recv();
    if (!event) break;
    if (event->kind != vt::net::WebSocketEventKind::Binary) continue;
    auto v = event->data.view();
    auto m = vt::tunnel_protocol::decode_tunnel_message({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()},
                                                        vt::tunnel::kMaxTunnelMessageBytes, true);
    if (!m) continue;
    if (auto* page = std::get_if<msg::ResourceDesiredStatePage>(&m->value)) {
      for (const auto& item : page->items) {
        TunnelMessage ack{msg::ResourceAgentAck{1, page->desired_state_token, item.resource_id, item.deployment_id,
                                                item.deployment_generation, item.resource_revision_id,
                                                {vt::tunnel_protocol::ResourceAckDisposition::Accepted{}}}};
        (void)co_await stand_in_send(out_tx, std::move(ack));
      }
    } else if (auto* open = std::get_if<msg::ResourceStreamOpen>(&m->value)) {
      vt::net::TcpOptions tcp_options{};
      tcp_options.no_delay = true;
      const auto connect_by = vt::async::deadline_after(clock_(), 3s);
      auto origin = co_await vt::net::connect_tcp("127.0.0.1", origin_port, tcp_options, clock_(), connect_by);
      if (!origin) continue;
      auto shared = std::make_shared<vt::net::TcpStream>(std::move(*origin));
      auto [w_tx, w_rx] = vt::async::Channel<StandInItem>::create(kStandInWindow / 16);
      origins.emplace(open->stream_id, StandInOrigin{shared, std::move(w_tx)});
      readers.push_back(runtime->spawn_on(shared->strand(), stand_in_origin_writer(open->stream_id, shared, std::move(w_rx), out_tx)));
      TunnelMessage result{msg::StreamOpenResult{.protocol_version = 1, .stream_id = open->stream_id, .accepted = true,
                                                 .error_code = std::nullopt, .message = std::nullopt,
                                                 .initial_window_bytes = kStandInWindow}};
      (void)co_await stand_in_send(out_tx, std::move(result));
      readers.push_back(runtime->spawn_on(shared->strand(), stand_in_origin_reader(open->stream_id, shared, out_tx)));
    } else if (auto* d = std::get_if<msg::StreamData>(&m->value)) {
      auto it = origins.find(d->stream_id);
      if (it == origins.end() || d->data.empty()) continue;
      (void)it->second.writes.try_send(std::move(d->data));
    } else if (auto* c = std::get_if<msg::StreamClose>(&m->value)) {
      if (auto it = origins.find(c->stream_id); it != origins.end()) (void)it->second.writes.try_send(StandInItem{});
    } else if (auto* r = std::get_if<msg::StreamReset>(&m->value)) {
      if (auto it = origins.find(r->stream_id); it != origins.end()) {
        it->second.socket->close(true);
        origins.erase(it);
      }
    }
  }
  for (auto& [id, o] : origins) o.socket->close(true);
  origins.clear();
  for (auto& r : readers) r.abort();
  for (auto& r : readers) (void)co_await r.join();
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
                                                   .initial_window_bytes = 65536},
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

// Gbit/s that the receiving side saw, from iperf3's JSON.
double iperf(std::uint16_t port, int streams, bool reverse, const std::string& window) {
  std::vector<std::string> args{"-c", "127.0.0.1", "-p", std::to_string(port), "-t", "3", "-J", "-P",
                                std::to_string(streams), "-w", window};
  if (reverse) args.push_back("-R");
  // The server takes one test at a time: the previous one may still be ending.
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::this_thread::sleep_for(300ms);
    out = vt::platform::testing::run_program("/usr/bin/iperf3", args, std::nullopt, {}, 30s).out;
    if (out.find("\"sum_received\"") != std::string::npos) break;
  }
  auto at = out.find("\"sum_received\"");
  if (at == std::string::npos) {
    const auto error = out.find("\"error\"");
    std::printf("iperf3 gave no result%s\n", error == std::string::npos ? "" : (": " + out.substr(error, 120)).c_str());
    return 0;
  }
  at = out.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  return std::stod(out.substr(at + 18)) / 1e9;
}

// CPU time of each thread of this process (the agent's and the peer's), in
// ns, so that a case can say how busy its busiest thread was: a throughput
// figure swings with the machine's load, the CPU a relayed byte costs much
// less.
std::map<std::string, std::uint64_t> thread_cpu_ns() {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) out[task.path().filename().string()] = ns;
    std::fclose(f);
  }
  return out;
}

// The threads of the agent's runtime (the stand-in runs there too): those
// there before the peer's runtime started.
std::map<std::string, std::uint64_t>& agent_threads() {
  static std::map<std::string, std::uint64_t> tids;
  return tids;
}

struct Busiest {
  double busy = 0;        // share of the wall time
  double us_per_16k = 0;  // its CPU per 16 KiB relayed
};

// The busiest thread of the agent's side and of the peer's.
struct BusiestPair {
  Busiest agent;
  Busiest peer;
};

BusiestPair busiest_threads(const std::map<std::string, std::uint64_t>& before,
                            const std::map<std::string, std::uint64_t>& after, double seconds, double gbits) {
  std::uint64_t agent = 0;
  std::uint64_t peer = 0;
  for (const auto& [tid, ns] : after) {
    const auto it = before.find(tid);
    const std::uint64_t used = ns - (it == before.end() ? 0 : it->second);
    auto& most = agent_threads().contains(tid) ? agent : peer;
    most = std::max(most, used);
  }
  if (std::getenv("VT_RELAY_THREADS") != nullptr) {
    std::vector<std::pair<std::uint64_t, std::string>> used;
    for (const auto& [tid, ns] : after) {
      const auto it = before.find(tid);
      used.emplace_back(ns - (it == before.end() ? 0 : it->second), tid);
    }
    std::sort(used.rbegin(), used.rend());
    for (std::size_t i = 0; i < std::min<std::size_t>(used.size(), 5); ++i) {
      std::printf("  thread %s (%s): %.0f%%\n", used[i].second.c_str(),
                  agent_threads().contains(used[i].second) ? "agent" : "peer",
                  static_cast<double>(used[i].first) / 1e7 / seconds);
    }
  }
  const double chunks = gbits * 1e9 / 8 * 3 / 16384;  // iperf3 runs 3 s
  auto figures = [&](std::uint64_t ns) {
    Busiest b;
    b.busy = seconds > 0 ? static_cast<double>(ns) / 1e9 / seconds : 0;
    b.us_per_16k = chunks > 0 ? static_cast<double>(ns) / 1e3 / chunks : 0;
    return b;
  };
  return {figures(agent), figures(peer)};
}

// iperf through `port` while the threads of this process are watched.
struct Measured {
  double gbits = 0;
  BusiestPair busiest;
};

Measured measured_iperf(std::uint16_t port, int streams, bool reverse, const std::string& window) {
  const auto before = thread_cpu_ns();
  const auto t0 = std::chrono::steady_clock::now();
  Measured m;
  m.gbits = iperf(port, streams, reverse, window);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // iperf() sleeps 300 ms before it starts the client: the busy share is of the 3 s run.
  m.busiest = busiest_threads(before, thread_cpu_ns(), std::min(seconds, 3.0), m.gbits);
  return m;
}

// The agent's stream window: the product default unless VT_RELAY_WINDOW says.
std::uint32_t window_setting() {
  const char* text = std::getenv("VT_RELAY_WINDOW");
  if (text == nullptr) return 65536;
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

void platform_env() { vt::net::install_tls_crypto_provider(); }

}  // namespace

int main(int argc, char** argv) {
  // `alone`: only the peer with the stand-in (for profiling the peer).
  const bool alone_only = argc > 1 && std::string(argv[1]) == "alone";
  platform_env();
  // The allocator as the agent sets it (VT_RELAY_ALLOCATOR_DEFAULT=1 leaves glibc's own).
  if (std::getenv("VT_RELAY_ALLOCATOR_DEFAULT") == nullptr) vt::platform::keep_freed_memory_for_reuse();
  const auto server_port = free_port();
  vt::platform::testing::BackgroundProgram server("/usr/bin/iperf3", {"-s", "-p", std::to_string(server_port)});
  const auto socat_port = free_port();
  vt::platform::testing::BackgroundProgram socat(
      "/usr/bin/socat", {"TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr",
                         "TCP:127.0.0.1:" + std::to_string(server_port)});
  std::this_thread::sleep_for(300ms);  // both listening

  // The agent's runtime as the agent builds it (VT_RELAY_AGENT_SPREAD=1: hand-offs wake idle workers).
  vt::async::RuntimeOptions agent_options;
  agent_options.keep_handoffs_on_thread = std::getenv("VT_RELAY_AGENT_SPREAD") == nullptr;
  vt::async::Runtime runtime(agent_options);
  agent_threads() = thread_cpu_ns();
  // VT_RELAY_ONLY (below) also leaves out the opens and the peer alone.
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
  auto ca = vt::testing::TestCa::open(dir.path() / "ca").value();
  auto cert = ca.issue("relay", vt::testing::TestCa::loopback()).value();
  ::setenv("SSL_CERT_FILE", ca.root_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  vt::async::Runtime peer_runtime(vt::async::RuntimeOptions{
      .worker_threads = 2, .keep_handoffs_on_thread = std::getenv("VT_RELAY_PEER_KEEP") != nullptr});
  vt::testing::RelayPeerOptions options{.origin_ports = {server_port}, .window = 1U << 20, .tls = cert};
  if (const char* chunk = std::getenv("VT_RELAY_CHUNK")) options.chunk = std::strtoul(chunk, nullptr, 10);
  auto relay = peer_runtime.block_on(vt::testing::RelayPeer::bind(peer_runtime, options)).value();
  if (!relay) {
    std::printf("the relay peer did not start\n");
    return 1;
  }
  auto [stop_tx, stop_rx] = vt::async::Watch<bool>::create(false);
  if (!chosen_cases) {
    // The peer alone: it must reach twice the goal before the agent is measured.
    auto [alone_tx, alone_rx] = vt::async::Watch<bool>::create(false);
    auto alone_served = peer_runtime.spawn(relay->serve(alone_rx));
    auto [agent_stop_tx, agent_stop_rx] = vt::async::Watch<bool>::create(false);
    auto stand_in = runtime.spawn(stand_in_agent(&runtime, relay->tunnel_url(), server_port, agent_stop_rx));
    auto routed = peer_runtime.block_on(relay->wait_routes(10s));
    if (!routed.is_value() || !routed.value()) std::printf("the stand-in did not accept the route\n");
    for (bool reverse : {false, true}) {
      const double base = iperf(socat_port, 1, reverse, "1M");
      const auto m = measured_iperf(relay->user_port(0), 1, reverse, "1M");
      const double alone = m.gbits;
      std::printf("peer alone, window 1M %s 1 stream: %.2f Gbit/s, socat %.2f Gbit/s, ratio %.2f (goal x2: %.2f); "
                  "busiest threads: stand-in %.0f%%, %.1f us per 16 KiB; peer %.0f%%, %.1f us\n",
                  reverse ? "server->client" : "client->server", alone, base, base > 0 ? alone / base : 0, 1.2,
                  m.busiest.agent.busy * 100, m.busiest.agent.us_per_16k, m.busiest.peer.busy * 100,
                  m.busiest.peer.us_per_16k);
      std::fflush(stdout);
    }
    agent_stop_tx.send(true);
    (void)stand_in.join_blocking();
    alone_tx.send(true);
    (void)alone_served.join_blocking();
  }
  if (alone_only) return 0;
  // The stand-in keeps no window: what the peer's books saw of it is left out.
  const auto opened_before = relay->counters().streams_opened.load();
  const auto violations_before = relay->counters().window_violations.load();
  auto served = peer_runtime.spawn(relay->serve(stop_rx));
  Agent agent;
  agent.root = dir.path() / "agent";
  const std::uint32_t agent_window = window_setting();
  // VT_RELAY_STREAM_THREADS=N: the streams (origin opens and pumps) run on a runtime of their own.
  std::optional<vt::async::Runtime> stream_runtime;
  if (const char* n = std::getenv("VT_RELAY_STREAM_THREADS")) {
    const auto before = thread_cpu_ns();
    stream_runtime.emplace(vt::async::RuntimeOptions{.worker_threads = static_cast<unsigned>(std::atoi(n)),
                                                     .keep_handoffs_on_thread = true});
    for (const auto& [tid, ns] : thread_cpu_ns()) {
      if (!before.contains(tid)) agent_threads()[tid] = ns;
    }
  }
  auto* streams = stream_runtime ? &*stream_runtime : &runtime;
  auto started = runtime.block_on(start_agent(&agent, &runtime, streams, relay->tunnel_url(), agent_window));
  if (!started.is_value() || !started.value()) {
    std::printf("the agent's session did not open\n");
    return 1;
  }
  auto routed = peer_runtime.block_on(relay->wait_routes(10s));
  if (!routed.is_value() || !routed.value()) {
    std::printf("the agent did not accept the route\n");
    return 1;
  }
  const auto relay_port = relay->user_port(0);
  std::printf("relay: wss tunnel, resource tcp stream, agent window %u bytes, peer window %u bytes\n", agent_window,
              options.window);

  double one_ratio = std::numeric_limits<double>::infinity();
  double eight_ratio = one_ratio;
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
  for (const char* window : {"64K", "1M"}) {
    for (bool reverse : {false, true}) {
      if (!wanted_direction(reverse)) continue;
      if (!wanted(window, 1) && !wanted(window, 8)) continue;
      const double base = iperf(socat_port, 1, reverse, window);
      for (int n : {1, 8}) {
        if (!wanted(window, n)) continue;
        const auto& k = relay->counters();
        const std::uint64_t before[] = {k.bytes_to_agent, k.data_to_agent, k.bytes_from_agent, k.data_from_agent,
                                        k.updates_from_agent};
        const auto m = measured_iperf(relay_port, n, reverse, window);
        const double ours = m.gbits;
        const double ratio = base > 0 ? ours / base : 0;
        std::printf("window %s %s %d stream(s): relay %.2f Gbit/s, socat (1 connection) %.2f Gbit/s, ratio %.2f; "
                    "busiest threads: agent %.0f%%, %.1f us per 16 KiB; peer %.0f%%, %.1f us\n",
                    window, reverse ? "server->client" : "client->server", n, ours, base, ratio,
                    m.busiest.agent.busy * 100, m.busiest.agent.us_per_16k, m.busiest.peer.busy * 100,
                    m.busiest.peer.us_per_16k);
        // The mean stream_data each way: small ones cost as much as full ones.
        auto mean = [](std::uint64_t bytes, std::uint64_t count) { return count ? bytes / count : 0; };
        std::printf("  stream_data to the agent %llu B on average, from it %llu B; %llu window updates from it\n",
                    static_cast<unsigned long long>(mean(k.bytes_to_agent - before[0], k.data_to_agent - before[1])),
                    static_cast<unsigned long long>(mean(k.bytes_from_agent - before[2], k.data_from_agent - before[3])),
                    static_cast<unsigned long long>(k.updates_from_agent - before[4]));
        std::fflush(stdout);
        // The headline is the worst case over both directions and windows.
        double& headline = n == 1 ? one_ratio : eight_ratio;
        headline = std::min(headline, ratio);
      }
    }
  }
  const auto& c = relay->counters();
  std::printf("relay peer, agent runs: %llu streams opened, %llu refused, %llu window violations\n",
              static_cast<unsigned long long>(c.streams_opened.load() - opened_before),
              static_cast<unsigned long long>(c.streams_refused.load()),
              static_cast<unsigned long long>(c.window_violations.load() - violations_before));
  stop_agent(&agent);
  stop_tx.send(true);
  (void)served.join_blocking();
  std::printf("one stream: %.2f x socat\n", std::isinf(one_ratio) ? 0.0 : one_ratio);
  std::printf("eight streams: %.2f x socat\n", std::isinf(eight_ratio) ? 0.0 : eight_ratio);
  return 0;
}
