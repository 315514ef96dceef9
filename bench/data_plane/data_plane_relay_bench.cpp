// iperf3 client -> relay peer -> stream table and pumps -> iperf3 server,
// against iperf3 client -> socat -> the same server. The relay peer plays
// the tunnel server in-process (no WebSocket): it turns each accepted client
// connection into one stream_open, carries its bytes as stream_data within
// the agent's window and grants window updates as it writes. Prints each
// figure, then `one stream: X.XX x socat` and `eight streams: Y.YY x socat`.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "tunnel/resource_stream_registry.hpp"
#include "tunnel/stream_table.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/platform/test_process.hpp"

namespace vt = vpntolvek;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using vt::tunnel::TunnelMessage;
namespace msg = vt::tunnel_protocol::messages;

namespace {

const vt::async::Clock& clock_() { return vt::async::real_clock(); }
vt::async::SteadyTime far() { return vt::async::deadline_after(clock_(), vt::async::Duration::max()); }

struct Accepted { std::shared_ptr<vt::net::TcpStream> socket; };
struct ClientData { std::uint64_t id; vt::tunnel_protocol::StreamBytes bytes; };
struct ClientEnd { std::uint64_t id; };
struct Written { std::uint64_t id; std::uint32_t bytes; };
using Event = std::variant<Accepted, ClientData, ClientEnd, Written>;
using WriterItem = std::optional<vt::tunnel_protocol::StreamBytes>;  // nullopt: end of the stream

awaitable<void> accept_loop(vt::net::TcpListener* listener, vt::async::ChannelSender<Event> events) {
  for (;;) {
    auto s = co_await listener->accept(clock_(), far());
    if (!s) co_return;
    Event e{Accepted{std::make_shared<vt::net::TcpStream>(std::move(*s))}};
    const bool sent = co_await events.send(std::move(e));
    if (!sent) co_return;
  }
}

// Client bytes, never more than the agent's window allows.
awaitable<void> client_reader(std::uint64_t id, std::shared_ptr<vt::net::TcpStream> s, vt::tunnel::StreamCredit credit,
                              vt::async::ChannelSender<Event> events) {
  for (;;) {
    auto taken = co_await credit.take(16384);
    if (!taken) co_return;
    vt::tunnel_protocol::StreamBytes buf(*taken);
    auto n = co_await s->read_some(buf, clock_(), far());
    if (!n) {
      Event e{ClientEnd{id}};
      (void)co_await events.send(std::move(e));
      co_return;
    }
    if (*n < *taken) (void)credit.grant(*taken - static_cast<std::uint32_t>(*n));
    buf.resize(*n);
    Event e{ClientData{id, std::move(buf)}};
    const bool sent = co_await events.send(std::move(e));
    if (!sent) co_return;
  }
}

awaitable<void> client_writer(std::uint64_t id, std::shared_ptr<vt::net::TcpStream> s,
                              vt::async::ChannelReceiver<WriterItem> items, vt::async::ChannelSender<Event> events) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item || !*item) {
      (void)s->shutdown_write();
      co_return;
    }
    auto& bytes = **item;
    auto w = co_await s->write_all(bytes, clock_(), far());
    if (!w) co_return;
    Event e{Written{id, static_cast<std::uint32_t>(bytes.size())}};
    const bool sent = co_await events.send(std::move(e));
    if (!sent) co_return;
  }
}

struct PeerStream {
  vt::tunnel::StreamCredit to_agent{0};
  std::optional<vt::async::ChannelSender<WriterItem>> writer;
};

// The tunnel server's side, owning the table as the session task would.
awaitable<void> relay_peer(vt::async::Runtime* runtime, std::uint16_t listen_port, std::uint16_t target_port,
                           std::uint32_t window, vt::async::WatchReceiver<bool> stop) {
  auto listener = (co_await vt::net::TcpListener::bind("127.0.0.1", listen_port)).value();
  auto [events_tx, events_rx] = vt::async::Channel<Event>::create(1024);
  auto [out_tx, out_rx] = vt::async::Channel<TunnelMessage>::create(1024);
  vt::tunnel::StreamTable table(*runtime,
                                vt::tunnel::StreamTableConfig{.target_host = "127.0.0.1",
                                                              .allowed_ports = {target_port},
                                                              .connect_timeout = 3000ms,
                                                              .max_streams = 1024,
                                                              .initial_window_bytes = window},
                                out_tx, clock_());
  auto acceptor = runtime->spawn(accept_loop(&listener, events_tx));
  std::map<std::uint64_t, PeerStream> streams;
  std::uint64_t next_id = 1;
  for (;;) {
    auto chosen = co_await vt::async::select_biased(when_changed(stop), when_readable(out_rx), when_readable(events_rx));
    if (chosen == 0) break;
    if (chosen == 1) {
      auto m = out_rx.try_recv();
      if (!m) break;
      if (auto* d = std::get_if<msg::StreamData>(&m->value)) {
        auto it = streams.find(d->stream_id);
        if (it != streams.end() && it->second.writer) (void)co_await it->second.writer->send(std::move(d->data));
      } else if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m->value)) {
        auto it = streams.find(u->stream_id);
        if (it != streams.end()) (void)it->second.to_agent.grant(u->bytes);
      } else if (auto* c = std::get_if<msg::StreamClose>(&m->value)) {
        auto it = streams.find(c->stream_id);
        if (it != streams.end() && it->second.writer) {
          (void)co_await it->second.writer->send(std::nullopt);
          it->second.writer.reset();
        }
      }
      co_await table.after_send(*m);
      continue;
    }
    auto e = events_rx.try_recv();
    if (!e) break;
    if (auto* a = std::get_if<Accepted>(&*e)) {
      const std::uint64_t id = next_id;
      next_id += 2;
      TunnelMessage open{msg::StreamOpen{.protocol_version = 1, .stream_id = id, .target_port = target_port,
                                         .initial_window_bytes = window}};
      auto replies = co_await table.handle_message(std::move(open));
      auto [w_tx, w_rx] = vt::async::Channel<WriterItem>::create(64);
      PeerStream ps;
      ps.to_agent = vt::tunnel::StreamCredit(window);
      ps.writer.emplace(std::move(w_tx));
      (void)runtime->spawn(client_reader(id, a->socket, ps.to_agent, events_tx));
      (void)runtime->spawn(client_writer(id, a->socket, std::move(w_rx), events_tx));
      streams.emplace(id, std::move(ps));
    } else if (auto* d = std::get_if<ClientData>(&*e)) {
      TunnelMessage data{msg::StreamData{.protocol_version = 1, .stream_id = d->id, .data = std::move(d->bytes)}};
      (void)co_await table.handle_message(std::move(data));
    } else if (auto* c = std::get_if<ClientEnd>(&*e)) {
      TunnelMessage close{msg::StreamClose{1, c->id, std::nullopt}};
      (void)co_await table.handle_message(std::move(close));
    } else if (auto* w = std::get_if<Written>(&*e)) {
      TunnelMessage update{msg::StreamWindowUpdate{.protocol_version = 1, .stream_id = w->id, .bytes = w->bytes}};
      (void)co_await table.handle_message(std::move(update));
    }
  }
  acceptor.abort();
  co_await table.close_all();
}

// ------------------------------------------------------- open to first byte

awaitable<void> echo_connection(std::shared_ptr<vt::net::TcpStream> s) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await s->read_some(buf, clock_(), far());
    if (!n) co_return;
    auto w = co_await s->write_all({buf.data(), *n}, clock_(), far());
    if (!w) co_return;
  }
}

awaitable<void> echo_server(vt::async::Runtime* runtime, vt::net::TcpListener* listener) {
  for (;;) {
    auto s = co_await listener->accept(clock_(), far());
    if (!s) co_return;
    (void)runtime->spawn(echo_connection(std::make_shared<vt::net::TcpStream>(std::move(*s))));
  }
}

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

// A manager that resolves every route to one loopback origin and admits.
struct OneOriginManager final : vt::resources::OriginManagerPort {
  std::uint16_t port = 0;
  mutable std::vector<vt::resources::RevocationSender> revocations;
  awaitable<std::optional<vt::resources::ResolveReply>> resolve(vt::base::Uuid session_id,
                                                                vt::resources::ResourceStreamRoute) const override {
    vt::resources::OriginAddress address{{127, 0, 0, 1}, port, vt::resources::ResourceOriginScheme::tcp};
    co_return vt::resources::ResolveReply{vt::resources::ResolvedOrigin{{}, session_id, address, 1, 1}};
  }
  awaitable<std::optional<vt::resources::AdmitReply>> admit(vt::resources::AdmissionRequest request) const override {
    auto [tx, rx] = vt::async::Watch<std::uint64_t>::create(0);
    revocations.push_back(std::move(tx));
    TunnelMessage::StreamOpenResult result{.protocol_version = 1,
                                           .stream_id = request.stream_id,
                                           .accepted = true,
                                           .error_code = std::nullopt,
                                           .message = std::nullopt,
                                           .initial_window_bytes = request.initial_window};
    co_return vt::resources::AdmitReply{
        vt::resources::AdmittedStream{result, std::move(rx), request.initial_send_credit}};
  }
};

// Resource opens through the registry: open, its outcome, one byte echoed.
awaitable<Micros> opens_through_registry(vt::async::Runtime* runtime, std::uint16_t port, int count) {
  auto [out_tx, out_rx] = vt::async::Channel<TunnelMessage>::create(1024);
  auto manager = std::make_shared<OneOriginManager>();
  manager->port = port;
  vt::tunnel::ResourceStreamRegistry registry(
      *runtime, vt::tunnel::ResourceRegistryConfig{.session_id = vt::base::Uuid{{1}}, .stream_limit = 16,
                                                   .initial_window_bytes = 65536},
      manager, {}, out_tx, clock_());
  Micros times;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = 2 * static_cast<std::uint64_t>(i) + 1;
    const auto t0 = std::chrono::steady_clock::now();
    TunnelMessage open{msg::ResourceStreamOpen{.protocol_version = 1,
                                               .stream_id = id,
                                               .resource_id = "a0b1c2d3-0000-4000-8000-000000000001",
                                               .deployment_id = "a0b1c2d3-0000-4000-8000-000000000002",
                                               .deployment_generation = 1,
                                               .resource_revision_id = "a0b1c2d3-0000-4000-8000-000000000003",
                                               .resource_revision_number = 1,
                                               .initial_window_bytes = 65536}};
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
  if (at == std::string::npos) return 0;
  at = out.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return 0;
  return std::stod(out.substr(at + 18)) / 1e9;
}

}  // namespace

int main() {
  const auto server_port = free_port();
  vt::platform::testing::BackgroundProgram server("/usr/bin/iperf3", {"-s", "-p", std::to_string(server_port)});
  const auto socat_port = free_port();
  vt::platform::testing::BackgroundProgram socat(
      "/usr/bin/socat", {"TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr",
                         "TCP:127.0.0.1:" + std::to_string(server_port)});
  std::this_thread::sleep_for(300ms);  // both listening

  vt::async::Runtime runtime;
  const auto relay_port = free_port();
  auto [stop_tx, stop_rx] = vt::async::Watch<bool>::create(false);
  auto peer = runtime.spawn(relay_peer(&runtime, relay_port, server_port, 1 << 20, stop_rx));
  std::this_thread::sleep_for(200ms);

  {
    auto echo_listener = runtime.block_on(vt::net::TcpListener::bind("127.0.0.1")).value().value();
    auto echo = runtime.spawn(echo_server(&runtime, &echo_listener));
    auto ours = runtime.block_on(opens_through_table(&runtime, echo_listener.port(), 1000)).value();
    auto resource = runtime.block_on(opens_through_registry(&runtime, echo_listener.port(), 1000)).value();
    auto direct = runtime.block_on(direct_opens(echo_listener.port(), 1000)).value();
    std::printf("open to first byte, 1000 plain opens: p50 %.0f us, p99 %.0f us; direct connect and echo: p50 %.0f us, p99 %.0f us\n",
                percentile(ours, 0.5), percentile(ours, 0.99), percentile(direct, 0.5), percentile(direct, 0.99));
    std::printf("open to first byte, 1000 resource opens: p50 %.0f us, p99 %.0f us\n", percentile(resource, 0.5),
                percentile(resource, 0.99));
    echo.abort();
  }

  double one_ratio = 0, eight_ratio = 0;
  for (const char* window : {"64K", "1M"}) {
    for (bool reverse : {false, true}) {
      for (int n : {1, 8}) {
        const double base = iperf(socat_port, 1, reverse, window);
        const double ours = iperf(relay_port, n, reverse, window);
        std::printf("window %s %s %d stream(s): relay %.2f Gbit/s, socat (1 connection) %.2f Gbit/s, ratio %.2f\n",
                    window, reverse ? "server->client" : "client->server", n, ours, base, base > 0 ? ours / base : 0);
        if (std::string(window) == "1M" && !reverse) (n == 1 ? one_ratio : eight_ratio) = base > 0 ? ours / base : 0;
      }
    }
  }
  stop_tx.send(true);
  (void)peer.join_blocking();
  std::printf("one stream: %.2f x socat\n", one_ratio);
  std::printf("eight streams: %.2f x socat\n", eight_ratio);
  return 0;
}
