#include "relay_peer.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "raw_ws_server.hpp"
#include "relay_wire.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/async/join_set.hpp"
#include "vpntolvek/net/tls_server.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

// g++ 12 flags Asio's coroutine frame allocation as mismatched once a coroutine
// is inlined into its caller: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::testing {

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using tunnel_protocol::TunnelMessage;
namespace msg = tunnel_protocol::messages;
using Bytes = std::vector<std::uint8_t>;

const async::Clock& clock_() { return async::real_clock(); }
async::SteadyTime far() { return async::deadline_after(clock_(), async::Duration::max()); }
constexpr std::size_t kMaxMessage = 1U << 21;
constexpr std::string_view kStateToken =
    "d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3";

std::string uuid_for(std::uint8_t kind, std::size_t target) {
  return fmt::format("5e1a{:04x}-0000-4000-8000-{:012x}", kind, target + 1);
}

// One unfragmented server frame (never masked) around `payload`, for the
// handshake's writes before the outbox runs.
Bytes frame_of(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 65536) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A control message's payload (stream_data goes through Outbox::send_stream_data).
Bytes encoded(const TunnelMessage& m) {
  auto bytes = tunnel_protocol::encode_tunnel_message(m, kMaxMessage);
  if (!bytes) return {};
  auto view = bytes->view();
  return Bytes(view.begin(), view.end());
}

struct Stream {
  std::uint64_t id = 0;
  SendCredit credit;
  std::optional<async::WatchSender<int>> result_tx;  // 1 accepted, 2 refused or gone
  async::WatchReceiver<int> result_rx;
  std::mutex mutex;           // guards what the client's writer takes
  Bytes to_client;            // the agent's bytes its writer has not taken yet
  std::optional<WireEnd> end;     // set once; the writer ends with it
  bool taking = true;         // false once a close or reset went either way
  async::Notify wake;         // raised once a turn when bytes or the end came
  std::atomic<bool> ended{false};      // a close or reset went either way: nothing more is sent
  std::uint64_t granted_to_agent = 0;  // under mutex
  std::uint64_t received = 0;          // reader only
  std::atomic<std::uint64_t> sent_to_agent{0};  // counted before each stream_data leaves
  std::uint64_t credit_back = 0;                // reader only: what the agent's updates gave back
  explicit Stream(std::pair<async::WatchSender<int>, async::WatchReceiver<int>> w)
      : result_tx(std::move(w.first)), result_rx(std::move(w.second)) {}
};

}  // namespace

struct RelayPeer::State {
  async::Runtime* runtime = nullptr;
  RelayPeerOptions options;
  std::optional<net::TcpListener> tunnel_listener;
  std::vector<net::TcpListener> user_listeners;
  std::optional<net::TlsServerContext> tls;
  RelayCounters counters;

  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams;
  std::uint64_t next_id = 1;
  std::vector<bool> route_ready;
  std::optional<async::WatchSender<std::size_t>> ready_tx;  // routes accepted so far
  async::WatchReceiver<std::size_t> ready_rx;
  std::shared_ptr<Outbox> out;  // frames to the agent, while one is served

  State() : State(async::Watch<std::size_t>::create(0)) {}
  explicit State(std::pair<async::WatchSender<std::size_t>, async::WatchReceiver<std::size_t>> w)
      : ready_tx(std::move(w.first)), ready_rx(std::move(w.second)) {}

  std::shared_ptr<Stream> find(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    streams.erase(id);
  }
  std::shared_ptr<Outbox> outbox() {
    std::lock_guard lock(mutex);
    return out;
  }
  // One control message to the agent; false when none is served (or the
  // message does not encode: then nothing is sent, not an empty frame).
  bool send(const TunnelMessage& m) {
    auto o = outbox();
    const Bytes bytes = encoded(m);
    return o && !bytes.empty() && o->send(bytes);
  }
  awaitable<bool> send_async(const TunnelMessage& m) {
    auto o = outbox();
    if (!o) co_return false;
    if (!co_await o->wait_room()) co_return false;
    const Bytes bytes = encoded(m);
    co_return !bytes.empty() && o->send(bytes);
  }
};

namespace {

using State = RelayPeer::State;

tunnel_protocol::ResourceDesiredStateItem item_for(const State& s, std::size_t target) {
  return tunnel_protocol::ResourceDesiredStateItem{uuid_for(1, target),
                                       1,
                                       uuid_for(2, target),
                                       1,
                                       uuid_for(3, target),
                                       1,
                                       tunnel_protocol::ResourceIntent::active,
                                       tunnel_protocol::ResourceOriginScheme::tcp,
                                       tunnel_protocol::ResourceOriginHostKind::ipv4_loopback,
                                       "127.0.0.1",
                                       s.options.origin_ports[target],
                                       tunnel_protocol::ResourceAccessMode::open};
}

awaitable<void> pinger(std::shared_ptr<State> s) {
  const auto every = std::chrono::milliseconds(std::max<std::uint64_t>(s->options.heartbeat_ms / 3, 10));
  for (;;) {
    co_await async::sleep(clock_(), every);
    const std::uint8_t payload[8] = {'r', 'e', 'l', 'a', 'y', 'p', 'n', 'g'};
    auto o = s->outbox();
    if (!o || !o->send_frame(0x9, payload)) co_return;
  }
}

void mark_route(State& s, const msg::ResourceAgentAck& ack) {
  if (!std::holds_alternative<tunnel_protocol::ResourceAckDisposition::Accepted>(ack.disposition.value)) return;
  std::size_t ready = 0;
  {
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < s.route_ready.size(); ++i) {
      if (uuid_for(1, i) == ack.resource_id) s.route_ready[i] = true;
      if (s.route_ready[i]) ++ready;
    }
  }
  s.ready_tx->send(ready);
}

// A close from either side ends the whole stream: the client gets what was
// queued for it, then the end of input (or, on a reset, its connection
// reset); nothing more goes to the agent for it.
void end_stream(State& s, const std::shared_ptr<Stream>& st, WireEnd kind) {
  if (st->ended.exchange(true)) return;
  {
    std::lock_guard lock(st->mutex);
    st->taking = false;
    if (!st->end) st->end = kind;
  }
  st->wake.notify_waiters();
  st->result_tx->send(2);  // a client still waiting for the open gives up
  st->credit.close();
  s.forget(st->id);
}

// What one read of the agent brought, handled before the next read: each
// stream's bytes are queued for its client as they come, and its writer is
// woken once, when the turn ends.
class Turn {
 public:
  explicit Turn(State* s) : s_(s) {}

  void data(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    const std::shared_ptr<Stream>& st = stream(id);
    if (!st) return;
    bool first = false;
    {
      std::lock_guard lock(st->mutex);
      if (!st->taking) return;
      st->received += bytes.size();
      if (st->received > st->granted_to_agent) ++s_->counters.window_violations;
      first = st->to_client.empty();
      st->to_client.insert(st->to_client.end(), bytes.begin(), bytes.end());
    }
    s_->counters.bytes_from_agent += bytes.size();
    ++s_->counters.data_from_agent;
    if (first && std::find(woken_.begin(), woken_.end(), st) == woken_.end()) woken_.push_back(st);
  }

  // Wakes the writer of each stream that got bytes.
  void end() {
    for (const auto& st : woken_) st->wake.notify_waiters();
    woken_.clear();
  }

 private:
  // The stream of the last message is most often the next one's too.
  const std::shared_ptr<Stream>& stream(std::uint64_t id) {
    if (!last_ || last_->id != id) last_ = s_->find(id);
    return last_;
  }

  State* s_;
  std::shared_ptr<Stream> last_;
  std::vector<std::shared_ptr<Stream>> woken_;
};

// One agent message other than stream_data in its usual form.
void handle(State& s, Turn& turn, TunnelMessage m) {
  if (auto* d = std::get_if<msg::StreamData>(&m.value)) {
    turn.data(d->stream_id, d->data);
  } else if (auto* u = std::get_if<msg::StreamWindowUpdate>(&m.value)) {
    ++s.counters.updates_from_agent;
    if (auto st = s.find(u->stream_id)) {
      // The agent gives back only what it wrote, so never more than it was sent.
      st->credit_back += u->bytes;
      if (st->credit_back > st->sent_to_agent.load()) ++s.counters.updates_ahead_of_data;
      st->credit.grant(u->bytes);
    }
  } else if (auto* r = std::get_if<msg::StreamOpenResult>(&m.value)) {
    auto st = s.find(r->stream_id);
    if (!st) return;
    if (r->accepted) {
      st->credit.set_least(std::min<std::uint64_t>(s.options.chunk, r->initial_window_bytes / 2));
      st->credit.grant(r->initial_window_bytes);
      st->result_tx->send(1);
    } else {
      ++s.counters.streams_refused;
      st->result_tx->send(2);
      s.forget(st->id);
    }
  } else if (auto* c = std::get_if<msg::StreamClose>(&m.value)) {
    ++s.counters.closes_from_agent;
    if (auto st = s.find(c->stream_id)) end_stream(s, st, WireEnd::Close);
  } else if (auto* x = std::get_if<msg::StreamReset>(&m.value)) {
    ++s.counters.resets_from_agent;
    if (auto st = s.find(x->stream_id)) end_stream(s, st, WireEnd::Reset);
  } else if (auto* e = std::get_if<msg::TunnelError>(&m.value)) {
    if (e->stream_id) {
      ++s.counters.resets_from_agent;
      if (auto st = s.find(*e->stream_id)) end_stream(s, st, WireEnd::Reset);
    }
  } else if (std::holds_alternative<msg::ResourceDesiredStatePageRequest>(m.value)) {
    msg::ResourceDesiredStatePage page{.protocol_version = 1, .desired_state_token = std::string(kStateToken),
                                       .items = {}, .next_cursor = std::nullopt};
    for (std::size_t i = 0; i < s.options.origin_ports.size(); ++i) page.items.push_back(item_for(s, i));
    (void)s.send(TunnelMessage{std::move(page)});
  } else if (auto* ack = std::get_if<msg::ResourceAgentAck>(&m.value)) {
    TunnelMessage result{msg::ResourceAgentAckResult{.protocol_version = 1, .resource_id = ack->resource_id,
                                                     .deployment_id = ack->deployment_id,
                                                     .outcome = tunnel_protocol::ResourceAckResultOutcome::recorded}};
    (void)s.send(result);
    mark_route(s, *ack);
  }
}

// Reads the agent until its connection ends or it closes: every whole frame
// a read brought is handled before the next read.
awaitable<void> agent_reader(std::shared_ptr<State> s, std::shared_ptr<Outbox> out, FrameReader* reader) {
  Turn turn(s.get());
  for (;;) {
    while (auto f = reader->buffered()) {
      switch (f->opcode) {
        case 0x2: {
          if (auto d = stream_data_in_place(f->payload)) {
            turn.data(d->stream_id, d->data);
            break;
          }
          auto decoded = tunnel_protocol::decode_tunnel_message(f->payload, kMaxMessage, false);
          if (decoded) handle(*s, turn, std::move(*decoded));
          break;
        }
        case 0x9:
          (void)out->send_frame(0xA, f->payload);
          break;
        case 0x8:
          turn.end();
          (void)out->send_frame(0x8, f->payload);
          co_return;
        default:
          break;
      }
    }
    turn.end();
    if (!co_await reader->fill()) co_return;
  }
}

// The agent's bytes to the client, everything queued in one write; what is
// written goes back to the agent as window once half the window is due. An
// agent that spends whatever credit it holds sends its stream_data in the
// sizes the credit came back in, and once those are small they stay small
// (the silly window; credit given back a chunk at a time left remainders of
// 64 bytes against the agent's reads of 16 KiB - 64). The agent never waits
// on what is held back: its credit is then more than half the window.
awaitable<void> client_writer(std::shared_ptr<State> s, std::shared_ptr<Stream> st,
                              std::shared_ptr<net::TcpStream> client) {
  const std::uint64_t give_back_at = std::max<std::uint64_t>(s->options.window / 2, 1);
  std::uint64_t unreturned = 0;
  auto written = [&](std::size_t n) {
    s->counters.bytes_to_clients += n;
    if (st->ended) return;  // the agent has forgotten the stream
    unreturned += n;
    if (unreturned < give_back_at) return;
    const auto back = static_cast<std::uint32_t>(std::exchange(unreturned, 0));
    {
      std::lock_guard lock(st->mutex);
      st->granted_to_agent += back;
    }
    (void)s->send(TunnelMessage{msg::StreamWindowUpdate{.protocol_version = 1, .stream_id = st->id, .bytes = back}});
  };
  Bytes batch;
  for (;;) {
    if (auto end = co_await take_queued(st->mutex, st->to_client, st->end, st->wake, batch)) {
      if (*end == WireEnd::Reset) client->close(true);
      else (void)client->shutdown_write();
      co_return;
    }
    // What the socket takes at once leaves in the call; the rest waits for
    // room a piece at a time. Credit goes back as the pieces are written, so
    // a full client socket holds back only what it has not taken.
    auto now = client->try_write_some(batch);
    if (!now) co_return;
    written(*now);
    for (std::size_t at = *now; at < batch.size();) {
      const std::size_t piece = std::min<std::size_t>(batch.size() - at, 128U << 10);
      auto w = co_await client->write_all(std::span<const std::uint8_t>(batch).subspan(at, piece), clock_(), far());
      if (!w) co_return;
      written(piece);
      at += piece;
    }
  }
}

// The client's bytes to the agent, never more than the agent granted: one
// read takes what the client has, up to four messages' worth of credit, and
// each message goes straight into the outbox.
awaitable<void> client_reader(std::shared_ptr<State> s, std::shared_ptr<Stream> st,
                              std::shared_ptr<net::TcpStream> client) {
  auto out = s->outbox();
  if (!out) co_return;
  const std::size_t chunk = std::max<std::size_t>(s->options.chunk, 1);
  const std::size_t most = chunk * std::max<std::size_t>(1, 65536 / chunk);
  Bytes buf(most);
  for (;;) {
    const std::size_t room = co_await st->credit.take(most);
    if (room == 0) break;  // the stream ended
    // A read that finds nothing is the look; only then is the socket waited on.
    std::expected<std::size_t, net::TcpError> n = client->try_read_some({buf.data(), room});
    if (n && *n == 0) n = co_await client->read_some({buf.data(), room}, clock_(), far());
    if (!n) {
      if (st->ended) break;
      (void)co_await s->send_async(TunnelMessage{msg::StreamClose{1, st->id, std::nullopt}});
      end_stream(*s, st, WireEnd::Close);
      break;
    }
    if (st->ended) break;
    if (*n < room) st->credit.grant(room - *n);
    bool ok = true;
    for (std::size_t at = 0; at < *n && ok; at += chunk) {
      const std::size_t piece = std::min(chunk, *n - at);
      s->counters.bytes_to_agent += piece;
      ++s->counters.data_to_agent;
      st->sent_to_agent += piece;
      ok = out->send_stream_data(st->id, {buf.data() + at, piece});
    }
    if (!ok || !co_await out->wait_room()) break;
  }
}

// One client of target `target`: its open, then its bytes to the agent.
awaitable<void> client_session(std::shared_ptr<State> s, std::size_t target, std::shared_ptr<net::TcpStream> client) {
  {
    auto ready = s->ready_rx;
    const auto deadline = async::deadline_after(clock_(), 10s);
    for (;;) {
      bool is_ready;
      {
        std::lock_guard lock(s->mutex);
        is_ready = s->route_ready[target];
      }
      if (is_ready) break;
      auto chosen = co_await async::select_biased(when_changed(ready), async::when_due(clock_(), deadline));
      if (chosen != 0) co_return;
      (void)ready.borrow_and_update();
    }
  }
  auto st = std::make_shared<Stream>(async::Watch<int>::create(0));
  st->granted_to_agent = s->options.window;
  {
    std::lock_guard lock(s->mutex);
    st->id = s->next_id;
    s->next_id += 2;
    s->streams.emplace(st->id, st);
  }
  const auto item = item_for(*s, target);
  TunnelMessage open{msg::ResourceStreamOpen{.protocol_version = 1,
                                             .stream_id = st->id,
                                             .resource_id = item.resource_id,
                                             .deployment_id = item.deployment_id,
                                             .deployment_generation = item.deployment_generation,
                                             .resource_revision_id = item.resource_revision_id,
                                             .resource_revision_number = item.resource_revision_number,
                                             .initial_window_bytes = s->options.window}};
  const bool sent = co_await s->send_async(open);
  if (!sent) co_return;
  auto result = st->result_rx;
  while (result.borrow() == 0) {
    const bool alive = co_await result.changed();
    if (!alive) co_return;
  }
  if (result.borrow() != 1) co_return;
  ++s->counters.streams_opened;
  auto writer = s->runtime->spawn_on(client->strand(), client_writer(s, st, client));
  auto reader = s->runtime->spawn_on(client->strand(), client_reader(s, st, client));
  (void)co_await reader.join();
  (void)co_await writer.join();
  s->forget(st->id);
}

awaitable<void> accept_users(std::shared_ptr<State> s, std::size_t target, async::JoinSet<void, int>* tasks) {
  for (;;) {
    auto c = co_await s->user_listeners[target].accept(clock_(), far());
    if (!c) co_return;
    auto client = std::make_shared<net::TcpStream>(std::move(*c));
    tasks->spawn(0, client_session(s, target, client));  // hops to the client's strand itself
  }
}

}  // namespace

awaitable<std::optional<RelayPeer>> RelayPeer::bind(async::Runtime& runtime, RelayPeerOptions options) {
  auto s = std::make_shared<State>();
  s->runtime = &runtime;
  s->options = std::move(options);
  auto tunnel = co_await net::TcpListener::bind("127.0.0.1");
  if (!tunnel) co_return std::nullopt;
  s->tunnel_listener.emplace(std::move(*tunnel));
  for (std::size_t i = 0; i < s->options.origin_ports.size(); ++i) {
    auto user = co_await net::TcpListener::bind("127.0.0.1");
    if (!user) co_return std::nullopt;
    s->user_listeners.push_back(std::move(*user));
  }
  s->route_ready.assign(s->options.origin_ports.size(), false);
  if (s->options.tls) {
    auto context = net::TlsServerContext::create(s->options.tls->cert, s->options.tls->key,
                                                 {.tls13_ciphersuites = s->options.tls13_ciphersuites});
    if (!context) co_return std::nullopt;
    s->tls.emplace(std::move(*context));
  }
  co_return RelayPeer(std::move(s));
}

std::uint16_t RelayPeer::tunnel_port() const { return s_->tunnel_listener->port(); }
std::string RelayPeer::tunnel_url() const {
  return std::string(s_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(tunnel_port()) + "/tunnel";
}
std::uint16_t RelayPeer::user_port(std::size_t target) const { return s_->user_listeners.at(target).port(); }
std::string RelayPeer::resource_id(std::size_t target) const { return uuid_for(1, target); }
const RelayCounters& RelayPeer::counters() const { return s_->counters; }

awaitable<bool> RelayPeer::wait_routes(std::chrono::milliseconds limit) {
  auto ready = s_->ready_rx;
  const auto deadline = async::deadline_after(clock_(), limit);
  for (;;) {
    if (ready.borrow_and_update() >= s_->options.origin_ports.size()) co_return true;
    auto chosen = co_await async::select_biased(when_changed(ready), async::when_due(clock_(), deadline));
    if (chosen != 0) co_return false;
  }
}

awaitable<bool> RelayPeer::serve(async::WatchReceiver<bool> stop) {
  auto s = s_;
  {
    std::lock_guard lock(s->mutex);
    s->route_ready.assign(s->route_ready.size(), false);  // each agent accepts the routes anew
  }
  s->ready_tx->send(0);
  auto accepted = co_await s->tunnel_listener->accept(clock_(), async::deadline_after(clock_(), 30s));
  if (!accepted) co_return false;
  std::optional<WireLink> link;
  if (s->tls) {
    auto tls = co_await net::tls_accept(std::move(*accepted), *s->tls, clock_(), async::deadline_after(clock_(), 10s));
    if (!tls) co_return false;
    link.emplace(std::move(*tls));
  } else {
    link.emplace(std::move(*accepted));
  }
  FrameReader reader(&*link);
  auto head = co_await reader.read_head();
  if (!head) co_return false;
  std::string key;
  {
    std::string lower = *head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = lower.find("sec-websocket-key:");
    if (at == std::string::npos) co_return false;
    auto end = lower.find("\r\n", at);
    key = head->substr(at + 18, end - at - 18);
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
  const bool upgraded = co_await link->write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  if (!upgraded) co_return false;
  auto hello_frame = co_await reader.next();
  if (!hello_frame || hello_frame->opcode != 0x2) co_return false;
  auto hello = tunnel_protocol::decode_tunnel_message(hello_frame->payload, kMaxMessage, false);
  if (!hello || !std::holds_alternative<TunnelMessage::ClientHello>(hello->value)) co_return false;
  TunnelMessage welcome{TunnelMessage::ServerWelcome{.protocol_version = 1,
                                                     .connection_id = "5e1a0000-0000-4000-8000-0000000000ff",
                                                     .traffic_allowed = true,
                                                     .traffic_blocked_reason = std::nullopt,
                                                     .heartbeat_interval_ms = s->options.heartbeat_ms,
                                                     .accepted_capabilities = {"custom_http_resources.v1"}}};
  const auto welcome_frame = frame_of(0x2, encoded(welcome));
  const bool welcomed = co_await link->write_all(welcome_frame);
  if (!welcomed) co_return false;

  auto out = std::make_shared<Outbox>(Outbox::Framing::Server);
  {
    std::lock_guard lock(s->mutex);
    s->out = out;
  }
  auto writer = s->runtime->spawn_on(link->strand(), out->drain(&*link));
  auto pings = s->runtime->spawn(pinger(s));
  async::JoinSet<void, int> clients(*s->runtime, async::JoinSetMode::Group);
  std::vector<async::JoinHandle<void>> acceptors;
  for (std::size_t i = 0; i < s->user_listeners.size(); ++i) {
    acceptors.push_back(s->runtime->spawn(accept_users(s, i, &clients)));
  }
  auto agent = s->runtime->spawn_on(link->strand(), agent_reader(s, out, &reader));
  (void)co_await async::select_biased(when_changed(stop), when_ready(agent));

  for (auto& a : acceptors) a.abort();
  for (auto& a : acceptors) (void)co_await a.join();
  std::vector<std::shared_ptr<Stream>> left;
  {
    std::lock_guard lock(s->mutex);
    for (auto& [id, st] : s->streams) left.push_back(st);
    s->streams.clear();
    s->out.reset();
  }
  out->close();  // what is queued still leaves
  for (auto& st : left) end_stream(*s, st, WireEnd::Reset);
  clients.abort_all();
  (void)co_await clients.join_next();
  pings.abort();
  (void)co_await pings.join();
  (void)co_await async::timeout(clock_(), 2s, writer.join());
  link->close();
  agent.abort();
  (void)co_await agent.join();
  writer.abort();
  (void)co_await writer.join();
  co_return true;
}

}  // namespace vpntolvek::testing
