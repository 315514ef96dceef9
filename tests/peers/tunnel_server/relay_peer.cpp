#include "relay_peer.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "raw_ws_server.hpp"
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

// The agent's connection, plain or TLS.
class AgentLink {
 public:
  explicit AgentLink(net::TcpStream s) : tcp_(std::move(s)) {}
  explicit AgentLink(net::TlsStream s) : tls_(std::move(s)) {}
  awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> into) {
    if (tls_) {
      auto n = co_await tls_->read_some(into, clock_(), far());
      if (!n) co_return std::nullopt;
      co_return *n;
    }
    auto n = co_await tcp_->read_some(into, clock_(), far());
    if (!n) co_return std::nullopt;
    co_return *n;
  }
  awaitable<bool> write_all(std::span<const std::uint8_t> bytes) {
    if (tls_) {
      auto w = co_await tls_->write_all(bytes, clock_(), far());
      co_return w.has_value();
    }
    auto w = co_await tcp_->write_all(bytes, clock_(), far());
    co_return w.has_value();
  }
  // Tasks spawned here read and write without a hop.
  boost::asio::any_io_executor strand() const { return tls_ ? tls_->strand() : tcp_->strand(); }
  void close() {
    if (tls_) tls_->close();
    if (tcp_) tcp_->close(false);
  }

 private:
  std::optional<net::TcpStream> tcp_;
  std::optional<net::TlsStream> tls_;
};

// One unfragmented server frame (never masked) around `payload`.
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

Bytes message_frame(const TunnelMessage& m) {
  if (std::holds_alternative<msg::StreamData>(m.value)) {
    auto plain = tunnel_protocol::encode_stream_data(m, kMaxMessage);
    if (!plain) return {};
    return frame_of(0x2, *plain);
  }
  auto encoded = tunnel_protocol::encode_tunnel_message(m, kMaxMessage);
  if (!encoded) return {};
  auto view = encoded->view();
  return frame_of(0x2, {reinterpret_cast<const std::uint8_t*>(view.data()), view.size()});
}

// Reads the agent's frames into one buffer that is reused.
class FrameReader {
 public:
  struct Frame {
    std::uint8_t opcode = 0;
    std::span<const std::uint8_t> payload;  // valid until the next call
  };

  explicit FrameReader(AgentLink* link) : link_(link), buf_(1U << 18) {}

  // The HTTP request head (up to the empty line).
  awaitable<std::optional<std::string>> read_head() {
    for (;;) {
      std::string_view have(reinterpret_cast<const char*>(buf_.data()) + begin_, end_ - begin_);
      auto at = have.find("\r\n\r\n");
      if (at != std::string_view::npos) {
        std::string head(have.substr(0, at + 4));
        begin_ += at + 4;
        co_return head;
      }
      if (end_ - begin_ > 65536) co_return std::nullopt;
      const bool more = co_await fill();
      if (!more) co_return std::nullopt;
    }
  }

  awaitable<std::optional<Frame>> next() {
    for (;;) {
      auto f = parse();
      if (f) co_return f;
      if (broken_) co_return std::nullopt;
      const bool more = co_await fill();
      if (!more) co_return std::nullopt;
    }
  }

 private:
  std::optional<Frame> parse() {
    const std::size_t have = end_ - begin_;
    if (have < 2) return std::nullopt;
    const std::uint8_t* p = buf_.data() + begin_;
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
      if (have < 4) return std::nullopt;
      len = (std::uint64_t{p[2]} << 8) | p[3];
      at = 4;
    } else if (len == 127) {
      if (have < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      at = 10;
    }
    if (len > kMaxMessage || !fin) {  // the agent sends whole frames only
      broken_ = true;
      return std::nullopt;
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
      if (have < at + 4) return std::nullopt;
      std::memcpy(key, p + at, 4);
      at += 4;
    }
    if (have < at + len) {
      wanted_ = at + len;
      return std::nullopt;
    }
    std::uint8_t* payload = buf_.data() + begin_ + at;
    if (masked) unmask(payload, static_cast<std::size_t>(len), key);
    begin_ += at + len;
    return Frame{opcode, {payload, static_cast<std::size_t>(len)}};
  }

  static void unmask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4]) {
    std::uint64_t k8;
    std::uint8_t k[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::memcpy(&k8, k, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      w ^= k8;
      std::memcpy(data + i, &w, 8);
    }
    for (; i < n; ++i) data[i] ^= key[i % 4];
  }

  // Reads more, moving what is left to the front or growing for a large frame.
  awaitable<bool> fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    // Room for the frame being read (or some more bytes), counted from its start.
    const std::size_t need = std::max(wanted_, end_ - begin_ + 4096);
    if (begin_ > 0 && (buf_.size() - end_ < 65536 || buf_.size() - begin_ < need)) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - begin_ < need) buf_.resize(begin_ + need + 65536);
    wanted_ = 0;
    auto n = co_await link_->read_some({buf_.data() + end_, buf_.size() - end_});
    if (!n || *n == 0) co_return false;
    end_ += *n;
    co_return true;
  }

  AgentLink* link_;
  Bytes buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t wanted_ = 0;
  bool broken_ = false;
};

// What the peer may still send the agent on one stream.
class Credit {
 public:
  void grant(std::uint64_t n) {
    {
      std::lock_guard lock(mutex_);
      available_ += n;
    }
    notify_.notify_waiters();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notify_.notify_waiters();
  }
  // The least a send waits for: half the agent's first window, at most a
  // chunk. Credit handed back a write at a time would otherwise keep the
  // size of whatever small sends came first (the silly window): a sender
  // that waits for a useful share loses nothing, since the agent never
  // holds back more than half its window.
  void set_least(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    least_ = std::max<std::uint64_t>(n, 1);
  }
  // Between the least (or `max`, when smaller) and `max`; 0 once closed.
  awaitable<std::size_t> take(std::size_t max) {
    for (;;) {
      std::optional<async::NotifyListener> listener;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return 0;
        if (available_ > 0 && available_ >= std::min<std::uint64_t>(least_, max)) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available_, max));
          available_ -= n;
          co_return n;
        }
        listener.emplace(notify_.listen());
      }
      co_await listener->wait();
    }
  }

 private:
  std::mutex mutex_;
  std::uint64_t available_ = 0;
  std::uint64_t least_ = 1;
  bool closed_ = false;
  async::Notify notify_;
};

// To a client's writer: bytes, or the stream's end.
struct ToClient {
  enum Kind { Data, Close, Reset } kind = Data;
  Bytes bytes;
};

struct Stream {
  std::uint64_t id = 0;
  Credit credit;
  std::optional<async::WatchSender<int>> result_tx;  // 1 accepted, 2 refused or gone
  async::WatchReceiver<int> result_rx;
  std::mutex mutex;                                    // guards to_client
  std::optional<async::ChannelSender<ToClient>> to_client;
  std::atomic<bool> ended{false};      // a close or reset went either way: nothing more is sent
  std::uint64_t granted_to_agent = 0;  // reader only
  std::uint64_t received = 0;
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
  std::optional<async::ChannelSender<Bytes>> out;  // frames to the agent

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
  bool send(Bytes frame) {
    std::optional<async::ChannelSender<Bytes>> o;
    {
      std::lock_guard lock(mutex);
      o = out;
    }
    return o && o->try_send(std::move(frame)) == async::TrySend::Sent;
  }
  awaitable<bool> send_async(Bytes frame) {
    std::optional<async::ChannelSender<Bytes>> o;
    {
      std::lock_guard lock(mutex);
      o = out;
    }
    if (!o) co_return false;
    co_return co_await o->send(std::move(frame));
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

// Batches what is queued into one write.
awaitable<void> agent_writer(AgentLink* link, async::ChannelReceiver<Bytes> frames) {
  Bytes batch;
  for (;;) {
    auto first = co_await frames.recv();
    if (!first) co_return;
    batch.clear();
    batch.insert(batch.end(), first->begin(), first->end());
    while (batch.size() < (1U << 18)) {
      auto more = frames.try_recv();
      if (!more) break;
      batch.insert(batch.end(), more->begin(), more->end());
    }
    const bool ok = co_await link->write_all(batch);
    if (!ok) co_return;
  }
}

awaitable<void> pinger(std::shared_ptr<State> s) {
  const auto every = std::chrono::milliseconds(std::max<std::uint64_t>(s->options.heartbeat_ms / 3, 10));
  for (;;) {
    co_await async::sleep(clock_(), every);
    const std::uint8_t payload[8] = {'r', 'e', 'l', 'a', 'y', 'p', 'n', 'g'};
    if (!s->send(frame_of(0x9, payload))) co_return;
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
void end_stream(State& s, const std::shared_ptr<Stream>& st, ToClient::Kind kind) {
  if (st->ended.exchange(true)) return;
  std::optional<async::ChannelSender<ToClient>> to_client;
  {
    std::lock_guard lock(st->mutex);
    to_client.swap(st->to_client);
  }
  if (to_client) (void)to_client->try_send(ToClient{kind, {}});
  st->result_tx->send(2);  // a client still waiting for the open gives up
  st->credit.close();
  s.forget(st->id);
}

// One agent message.
void handle(State& s, TunnelMessage m) {
  if (auto* d = std::get_if<msg::StreamData>(&m.value)) {
    auto st = s.find(d->stream_id);
    if (!st) return;
    std::lock_guard lock(st->mutex);
    if (!st->to_client) return;
    st->received += d->data.size();
    s.counters.bytes_from_agent += d->data.size();
    ++s.counters.data_from_agent;
    if (st->received > st->granted_to_agent) ++s.counters.window_violations;
    auto sent = st->to_client->try_send(ToClient{ToClient::Data, std::move(d->data)});
    if (sent == async::TrySend::Full) ++s.counters.window_violations;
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
    if (auto st = s.find(c->stream_id)) end_stream(s, st, ToClient::Close);
  } else if (auto* x = std::get_if<msg::StreamReset>(&m.value)) {
    ++s.counters.resets_from_agent;
    if (auto st = s.find(x->stream_id)) end_stream(s, st, ToClient::Reset);
  } else if (auto* e = std::get_if<msg::TunnelError>(&m.value)) {
    if (e->stream_id) {
      ++s.counters.resets_from_agent;
      if (auto st = s.find(*e->stream_id)) end_stream(s, st, ToClient::Reset);
    }
  } else if (std::holds_alternative<msg::ResourceDesiredStatePageRequest>(m.value)) {
    msg::ResourceDesiredStatePage page{.protocol_version = 1, .desired_state_token = std::string(kStateToken),
                                       .items = {}, .next_cursor = std::nullopt};
    for (std::size_t i = 0; i < s.options.origin_ports.size(); ++i) page.items.push_back(item_for(s, i));
    (void)s.send(message_frame(TunnelMessage{std::move(page)}));
  } else if (auto* ack = std::get_if<msg::ResourceAgentAck>(&m.value)) {
    TunnelMessage result{msg::ResourceAgentAckResult{.protocol_version = 1, .resource_id = ack->resource_id,
                                                     .deployment_id = ack->deployment_id,
                                                     .outcome = tunnel_protocol::ResourceAckResultOutcome::recorded}};
    (void)s.send(message_frame(result));
    mark_route(s, *ack);
  }
}

// Reads the agent until its connection ends or it closes.
awaitable<void> agent_reader(std::shared_ptr<State> s, FrameReader* reader) {
  for (;;) {
    auto f = co_await reader->next();
    if (!f) co_return;
    switch (f->opcode) {
      case 0x2: {
        auto decoded = tunnel_protocol::decode_tunnel_message(f->payload, kMaxMessage, false);
        if (decoded) handle(*s, std::move(*decoded));
        break;
      }
      case 0x9:
        (void)s->send(frame_of(0xA, f->payload));
        break;
      case 0x8: {
        (void)s->send(frame_of(0x8, f->payload));
        co_return;
      }
      default:
        break;
    }
  }
}

// The agent's bytes to the client; what is written goes back to the agent
// as window once half the window is due. An agent that spends whatever
// credit it holds sends its stream_data in the sizes the credit came back
// in, and once those are small they stay small (the silly window; credit
// given back a chunk at a time left remainders of 64 bytes against the
// agent's reads of 16 KiB - 64). The agent never waits on what is held
// back: its credit is then more than half the window.
awaitable<void> client_writer(std::shared_ptr<State> s, std::shared_ptr<Stream> st,
                              std::shared_ptr<net::TcpStream> client, async::ChannelReceiver<ToClient> items) {
  const std::uint64_t give_back_at = std::max<std::uint64_t>(s->options.window / 2, 1);
  std::uint64_t unreturned = 0;
  // What is queued goes to the client in one write.
  Bytes batch;
  std::optional<ToClient::Kind> end;
  for (;;) {
    if (end) {
      if (*end == ToClient::Reset) client->close(true);
      else (void)client->shutdown_write();
      co_return;
    }
    auto item = co_await items.recv();
    if (!item || item->kind != ToClient::Data) {
      end = item ? item->kind : ToClient::Reset;
      continue;
    }
    batch = std::move(item->bytes);
    while (batch.size() < (1U << 18)) {
      auto more = items.try_recv();
      if (!more) break;
      if (more->kind != ToClient::Data) {
        end = more->kind;
        break;
      }
      batch.insert(batch.end(), more->bytes.begin(), more->bytes.end());
    }
    auto w = co_await client->write_all(batch, clock_(), far());
    if (!w) co_return;
    s->counters.bytes_to_clients += batch.size();
    if (st->ended) continue;  // the agent has forgotten the stream
    unreturned += batch.size();
    if (unreturned < give_back_at) continue;
    const auto n = static_cast<std::uint32_t>(std::exchange(unreturned, 0));
    TunnelMessage update{msg::StreamWindowUpdate{.protocol_version = 1, .stream_id = st->id, .bytes = n}};
    {
      std::lock_guard lock(st->mutex);
      st->granted_to_agent += n;
    }
    (void)s->send(message_frame(update));
  }
}

// The client's bytes to the agent, never more than the agent granted.
awaitable<void> client_reader(std::shared_ptr<State> s, std::shared_ptr<Stream> st,
                              std::shared_ptr<net::TcpStream> client) {
  Bytes buf(s->options.chunk);
  for (;;) {
    const std::size_t room = co_await st->credit.take(s->options.chunk);
    if (room == 0) break;  // the stream ended
    auto n = co_await client->read_some({buf.data(), room}, clock_(), far());
    if (!n) {
      if (st->ended) break;
      TunnelMessage close{msg::StreamClose{1, st->id, std::nullopt}};
      auto frame = message_frame(close);
      (void)co_await s->send_async(std::move(frame));
      end_stream(*s, st, ToClient::Close);
      break;
    }
    if (st->ended) break;
    if (*n < room) st->credit.grant(room - *n);
    s->counters.bytes_to_agent += *n;
    ++s->counters.data_to_agent;
    st->sent_to_agent += *n;
    TunnelMessage data{msg::StreamData{.protocol_version = 1, .stream_id = st->id,
                                       .data = Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))}};
    auto frame = message_frame(data);
    const bool ok = co_await s->send_async(std::move(frame));
    if (!ok) break;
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
  auto [items_tx, items_rx] = async::Channel<ToClient>::create(s->options.window + 16);
  st->to_client.emplace(std::move(items_tx));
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
  auto open_frame = message_frame(open);
  const bool sent = co_await s->send_async(std::move(open_frame));
  if (!sent) co_return;
  auto result = st->result_rx;
  while (result.borrow() == 0) {
    const bool alive = co_await result.changed();
    if (!alive) co_return;
  }
  if (result.borrow() != 1) co_return;
  ++s->counters.streams_opened;
  auto writer = s->runtime->spawn_on(client->strand(), client_writer(s, st, client, std::move(items_rx)));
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
    auto context = net::TlsServerContext::create(s->options.tls->cert, s->options.tls->key);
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
  std::optional<AgentLink> link;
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
  auto welcome_frame = message_frame(welcome);
  const bool welcomed = co_await link->write_all(welcome_frame);
  if (!welcomed) co_return false;

  auto [out_tx, out_rx] = async::Channel<Bytes>::create(4096);
  {
    std::lock_guard lock(s->mutex);
    s->out.emplace(std::move(out_tx));
  }
  auto writer = s->runtime->spawn_on(link->strand(), agent_writer(&*link, std::move(out_rx)));
  auto pings = s->runtime->spawn(pinger(s));
  async::JoinSet<void, int> clients(*s->runtime, async::JoinSetMode::Group);
  std::vector<async::JoinHandle<void>> acceptors;
  for (std::size_t i = 0; i < s->user_listeners.size(); ++i) {
    acceptors.push_back(s->runtime->spawn(accept_users(s, i, &clients)));
  }
  auto agent = s->runtime->spawn_on(link->strand(), agent_reader(s, &reader));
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
  for (auto& st : left) end_stream(*s, st, ToClient::Reset);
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
