#include "vpntolvek/net/websocket_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include "detail/client_frames.hpp"
#include "detail/tcp_impl.hpp"
#include "detail/tls_impl.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/resume_here.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/text.hpp"

namespace vpntolvek::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::ErrorCode;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kind_name(WebSocketErrorKind kind) {
  switch (kind) {
    case WebSocketErrorKind::InvalidRequest: return "InvalidRequest";
    case WebSocketErrorKind::TimedOut: return "TimedOut";
    case WebSocketErrorKind::Network: return "Network";
    case WebSocketErrorKind::HttpStatus: return "HttpStatus";
    case WebSocketErrorKind::Protocol: return "Protocol";
    case WebSocketErrorKind::Closed: return "Closed";
  }
  return "Protocol";
}

WebSocketError error_of(WebSocketErrorKind kind, std::string cause) {
  return WebSocketError(kind, base::Error(std::move(cause)));
}

// Transport failures (sockets, TLS) are Network; everything the WebSocket or
// HTTP layer refused is Protocol.
WebSocketError classify(const ErrorCode& ec) {
  const auto& category = ec.category();
  if (ec == websocket::error::closed) return error_of(WebSocketErrorKind::Closed, ec.message());
  // When the WebSocket layer fails a connection itself (a frame no server
  // may send), it closes and tears TLS down at once; a server that answers
  // the close then meets that teardown, whose error hides the first one.
  // Only that failure ends a read this way: what broke was the protocol.
  if (category == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_APPLICATION_DATA_AFTER_CLOSE_NOTIFY) {
    return error_of(WebSocketErrorKind::Protocol, ec.message());
  }
  if (category == boost::system::system_category() || category == boost::system::generic_category() ||
      category == asio::error::get_misc_category() || category == asio::error::get_ssl_category() ||
      category == asio::error::get_netdb_category() || category == asio::ssl::error::get_stream_category() ||
      ec == beast::http::error::end_of_stream) {
    return error_of(WebSocketErrorKind::Network, ec.message());
  }
  return error_of(WebSocketErrorKind::Protocol, ec.message());
}

bool is_end_of_stream(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

// One message's bytes as the reader reads them (a dynamic buffer for the
// WebSocket layer), in storage that goes with the message whole: nothing is
// copied out of a buffer of the reader's own. Until its owner has looked, a
// message may hold a secret: storage it outgrows is wiped, and what it hands
// over is wiped when released unless declassified.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  // `expected`: the storage taken at the first read, so that a message of
  // that size is read without growing (the WebSocket layer asks for a small
  // first piece, then for the rest of the frame).
  explicit MessageBuffer(std::size_t expected) : expected_(expected) {}
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  ~MessageBuffer() { base::secure_wipe(storage_.get(), capacity_); }

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return std::numeric_limits<std::size_t>::max(); }
  std::size_t capacity() const { return capacity_; }
  const_buffers_type data() const { return {storage_.get(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("the message is too large");
    if (size_ + n > capacity_) grow(std::max(size_ + n, expected_));
    return {storage_.get() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, capacity_ - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    if (n < size_) std::memmove(storage_.get(), storage_.get() + n, size_ - n);
    size_ -= n;
  }

  base::InboundBytes take() && {
    return base::InboundBytes(std::move(storage_), std::exchange(capacity_, 0), std::exchange(size_, 0));
  }

 private:
  void grow(std::size_t capacity) {
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(bigger.get(), storage_.get(), size_);
    base::secure_wipe(storage_.get(), capacity_);
    storage_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t expected_;
};

// What the reader holds for its owner at most: messages, and bytes of
// them beyond the one it is reading.
constexpr std::size_t kReadAheadMessages = 64;
constexpr std::size_t kReadAheadBytes = 262144;
// The head that follows a payload, read along with it: a frame of 126 to
// 65,535 bytes, as the tunnel's messages are, has 4.
constexpr std::size_t kHeadAfterPayload = 4;

// The storage a message's buffer starts with: what the last message took,
// within bounds (one large message does not make every later one large).
std::size_t expected_next(std::size_t last) { return std::clamp<std::size_t>(last, 1536, 2 * kWebSocketBufferBytes); }

}  // namespace

std::string WebSocketError::message() const {
  switch (kind_) {
    case WebSocketErrorKind::InvalidRequest: return "the WebSocket URL or upgrade request is malformed";
    case WebSocketErrorKind::TimedOut: return "the WebSocket operation timed out";
    case WebSocketErrorKind::Network: return "the WebSocket connection failed";
    case WebSocketErrorKind::HttpStatus:
      return "the WebSocket upgrade was refused with HTTP status " + std::to_string(status_);
    case WebSocketErrorKind::Protocol: return "the WebSocket protocol was violated";
    case WebSocketErrorKind::Closed: return "the WebSocket connection is closed";
  }
  return "the WebSocket protocol was violated";
}

std::string WebSocketError::diagnostic() const {
  std::string out(kind_name(kind_));
  if (kind_ == WebSocketErrorKind::HttpStatus) out += "(" + std::to_string(status_) + ")";
  return out;
}

// The connection's state, shared by the reader, the writers and the handle.
class WebSocketConnection::Session {
 public:
  explicit Session(detail::Strand s) : strand(s) {}
  virtual ~Session() = default;
  // Each runs on the strand.
  virtual asio::awaitable<std::expected<void, WebSocketError>> write(std::span<const std::uint8_t> bytes,
                                                                     bool text) = 0;
  virtual asio::awaitable<std::expected<void, WebSocketError>> write_binary_batch(
      std::span<const MessagePieces> messages) = 0;
  virtual asio::awaitable<std::expected<void, WebSocketError>> close_frame(std::uint16_t code,
                                                                           std::string reason) = 0;
  // The first messages of the batch written in this call, with no wait, as
  // many as the queue beneath takes (their count: 0 when the first found no
  // room); nullopt when nothing may be written so (then the asynchronous
  // write is the way for all of them). On the strand.
  virtual std::optional<std::expected<std::size_t, WebSocketError>> write_now(
      std::span<const MessagePieces> messages) = 0;
  virtual void shut() = 0;
  virtual bool set_user_timeout(int ms) = 0;
  virtual std::optional<int> user_timeout() = 0;

  void note_received(async::SteadyTime at) {
    const auto ticks = at.time_since_epoch().count();
    auto seen = last_received.load(std::memory_order_relaxed);
    while (seen < ticks && !last_received.compare_exchange_weak(seen, ticks, std::memory_order_relaxed)) {
    }
  }
  void note_ping(std::size_t payload_bytes) {
    if (payload_bytes != counted_ping_bytes.load(std::memory_order_relaxed)) return;
    auto n = counted_pings.load(std::memory_order_relaxed);
    while (n != std::numeric_limits<std::uint64_t>::max() &&
           !counted_pings.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
  }

  detail::Strand strand;
  std::optional<SocketAddress> peer;
  std::atomic<async::Duration::rep> last_received{0};
  // No control payload is this long (at most 125 bytes): nothing counted.
  std::atomic<std::size_t> counted_ping_bytes{std::numeric_limits<std::size_t>::max()};
  std::atomic<std::uint64_t> counted_pings{0};
};

namespace {

template <class Next>
class SessionOf final : public WebSocketConnection::Session,
                        public std::enable_shared_from_this<SessionOf<Next>> {
 public:
  SessionOf(detail::Strand s, Next next, const async::Clock* c, std::shared_ptr<TlsClientContext::Impl> tls)
      : Session(s), ws(std::move(next)), clock(c), tls_context(std::move(tls)), reader_done(s), writes_idle(s) {}

  void configure(const WebSocketOptions& options) {
    ws.read_message_max(options.max_message_bytes);
    max_message_bytes = options.max_message_bytes;
    ws.write_buffer_bytes(kWebSocketBufferBytes);
    ws.read_size_hint(kWebSocketBufferBytes);
    ws.auto_fragment(false);
    ws.binary(true);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws.set_option(pmd);
    // No idle timers and no pings of our own: the caller's deadlines rule.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  }

  asio::awaitable<std::expected<void, WebSocketError>> handshake(std::string host, std::string target) {
    // The frames behind the response are ours to read (read_frames), not
    // the WebSocket layer's: it must not read past the response's head.
    if constexpr (kHoldsBursts) ws.next_layer().stop_reads_at_head_end();
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, host, target, detail::kTuple);
    detail::throw_if_aborted(ec);
    if (ec == websocket::error::upgrade_declined) {
      co_return std::unexpected(WebSocketError(WebSocketErrorKind::HttpStatus, std::nullopt,
                                               static_cast<std::uint16_t>(response.result_int())));
    }
    if (ec) co_return std::unexpected(classify(ec));
    co_return std::expected<void, WebSocketError>();
  }

  // Over wss the connection reads its frames itself (read_frames), and the
  // messages of one burst are held by the reader and handed over together
  // at the point where its read is about to wait for the socket: an owner
  // on the connection's strand then takes and handles them in that call,
  // before the reader suspends, instead of in a turn of the event loop of
  // its own. Over plain TCP the WebSocket layer reads, and each message
  // goes over as it is read.
  static constexpr bool kHoldsBursts = std::is_same_v<Next, detail::TlsTransport>;

  static asio::awaitable<void> read_loop(std::shared_ptr<SessionOf> self, async::ChannelSender<WebSocketEvent> tx) {
    if constexpr (kHoldsBursts) {
      co_await read_frames(std::move(self), std::move(tx));
      co_return;
    }
    const async::Clock* clock = self->clock;
    SessionOf* me = self.get();
    self->ws.control_callback([&tx, clock, me](websocket::frame_type kind, beast::string_view payload) {
      const auto now = clock->steady_now();
      me->note_received(now);
      if (kind == websocket::frame_type::close) return;
      // Counted here, where the ping is answered, whether or not the item
      // below is made.
      if (kind == websocket::frame_type::ping) me->note_ping(payload.size());
      // A report never piles up behind others: a flood of pings leaves at
      // most one item waiting.
      if (!tx.empty() || !me->held.empty()) return;
      WebSocketEvent event;
      event.kind = kind == websocket::frame_type::ping ? WebSocketEventKind::Ping : WebSocketEventKind::Pong;
      event.data = base::InboundBytes(std::string_view(payload.data(), payload.size()));
      event.received_at = now;
      static_cast<void>(tx.try_send(std::move(event)));
    });
    std::size_t expected = expected_next(0);
    std::size_t ahead_bytes = 0;  // handed over or held since the owner last took everything
    for (;;) {
      // The reader reads on while its owner has less than kReadAheadBytes
      // of messages to take; beyond that it waits until the owner took
      // every message. A burst the connection has read goes over whole
      // (the owner finds its messages together), what waits for the owner
      // stays bounded, and the next read is already with the socket when
      // the owner has handled the last burst: no hand-back between them.
      if (self->must_hold_back(tx, ahead_bytes)) {
        if (!co_await self->send_held(tx)) break;
        if (ahead_bytes >= kReadAheadBytes) {
          co_await tx.drained();
          ahead_bytes = 0;
        }
      }
      MessageBuffer buffer(expected);
      auto [ec, n] = co_await self->ws.async_read(buffer, detail::kTuple);
      // Torn down by our side, or the owner let go of the items: the owner
      // may be gone by now, and its clock with it, so nothing of theirs is
      // touched. (A read of what was buffered completes before the
      // teardown the owner posted reaches the socket.)
      if (ec == asio::error::operation_aborted || tx.is_closed()) break;
      WebSocketEvent event;
      event.received_at = clock->steady_now();
      self->note_received(event.received_at);
      if (ec == websocket::error::closed) {
        event.kind = WebSocketEventKind::Close;
        const auto& reason = self->ws.reason();
        event.close_code = reason.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(reason.code);
        event.close_reason = std::string(reason.reason.data(), reason.reason.size());
      } else if (is_end_of_stream(ec)) {
        event.kind = WebSocketEventKind::End;
      } else if (ec) {
        event.kind = WebSocketEventKind::Error;
        event.error = classify(ec);
      } else {
        event.kind = self->ws.got_text() ? WebSocketEventKind::Text : WebSocketEventKind::Binary;
        expected = expected_next(n);
        ahead_bytes += n;
        event.data = std::move(buffer).take();
      }
      bool last = event.kind != WebSocketEventKind::Binary && event.kind != WebSocketEventKind::Text;
      const bool delivered = co_await tx.send(std::move(event));
      if (!delivered || last) break;
    }
    self->held.clear();
    self->ws.control_callback();
    if (self->ws.is_open()) self->shut();
  }

  // Over wss: each frame's head, then its payload straight into the
  // message's storage, from the records the TLS session has read already;
  // no operation of the event loop until the socket must be read again.
  // Pings are answered and a close is answered and torn down here, as the
  // WebSocket layer would (it made the upgrade, reading no byte past the
  // response's head, and it writes what is not written in the caller's call).
  static asio::awaitable<void> read_frames(std::shared_ptr<SessionOf> self, async::ChannelSender<WebSocketEvent> tx) {
    SessionOf* me = self.get();
    const async::Clock* clock = me->clock;
    auto& tls = me->ws.next_layer();
    enum class Part { head, control, data } part = Part::head;
    std::array<std::uint8_t, 10> head{};
    std::size_t head_bytes = 2;
    std::array<std::uint8_t, 125> control{};
    detail::ServerFrameHead frame;
    std::optional<MessageBuffer> message;  // a data message under way (its first frame read)
    bool text = false;
    std::size_t expected = expected_next(0);
    std::size_t ahead_bytes = 0;  // handed over or held since the owner last took everything
    std::uint8_t* at = head.data();  // where the part's next bytes go
    std::size_t left = head_bytes;   // and how many it still needs
    // A payload is read with room for the head after it (2 bytes, and 2 of
    // length for a frame of 126 bytes or more), so that head comes in the
    // same call to the TLS session as the payload's end, not in two more.
    // What such a read brings past the payload waits here, and every part
    // takes it first: the TLS session is read only once it is used up.
    std::array<std::uint8_t, kHeadAfterPayload> carried{};
    std::size_t carried_begin = 0;
    std::size_t carried_end = 0;
    std::size_t room_after = 0;  // bytes past `left` the part's next read may bring
    std::optional<WebSocketEvent> last;  // what ends the channel; none when torn down by our side
    auto event_now = [&](WebSocketEventKind kind) {
      WebSocketEvent event;
      event.kind = kind;
      event.received_at = clock->steady_now();
      me->note_received(event.received_at);
      return event;
    };
    auto next_head = [&] {
      part = Part::head;
      head_bytes = 2;
      at = head.data();
      left = head_bytes;
      room_after = 0;
    };
    for (;;) {
      if (left > 0 && carried_begin < carried_end) {
        const std::size_t n = std::min(left, carried_end - carried_begin);
        std::memcpy(at, carried.data() + carried_begin, n);
        carried_begin += n;
        at += n;
        left -= n;
        if (left > 0) continue;
      } else if (left > 0) {
        ErrorCode ec;
        const auto into = asio::buffer(at, left + room_after);
        std::size_t n = tls.read_now(into, ec);
        if (!ec && n == 0) {
          me->hand_over(tx);
          // What ran there may have torn the connection down.
          if (!tls.lowest_layer().is_open()) break;
          auto [read_ec, got] = co_await tls.async_read_some(into, detail::kTuple);
          ec = read_ec;
          n = got;
        }
        // Torn down by our side, or the owner let go of the items: the owner
        // may be gone by now, and its clock with it.
        if (ec == asio::error::operation_aborted || tx.is_closed()) break;
        if (ec) {
          last = event_now(is_end_of_stream(ec) ? WebSocketEventKind::End : WebSocketEventKind::Error);
          if (!is_end_of_stream(ec)) last->error = classify(ec);
          break;
        }
        if (n > left) {
          carried_begin = 0;
          carried_end = n - left;
          std::memcpy(carried.data(), at + left, carried_end);
          n = left;
        }
        at += n;
        left -= n;
        if (left > 0) continue;
      }
      ErrorCode refused;  // what the server sent that no server may send
      if (part == Part::head) {
        if (head_bytes == 2 && detail::server_frame_head_bytes(head[1]) > 2) {
          head_bytes = detail::server_frame_head_bytes(head[1]);
          left = head_bytes - 2;
          continue;
        }
        auto parsed = detail::parse_server_frame_head(std::span(head.data(), head_bytes), message.has_value());
        if (!parsed) {
          refused = parsed.error();
        } else {
          frame = *parsed;
          if (frame.control()) {
            part = Part::control;
            at = control.data();
            left = static_cast<std::size_t>(frame.payload);
          } else if (frame.payload > me->max_message_bytes - (message ? message->size() : 0)) {
            refused = websocket::error::message_too_big;
          } else {
            if (!message) {
              message.emplace(expected);
              text = frame.opcode == 0x1;
            }
            part = Part::data;
            left = static_cast<std::size_t>(frame.payload);
            room_after = left > 0 ? kHeadAfterPayload : 0;
            at = static_cast<std::uint8_t*>(message->prepare(left + room_after).data());
          }
        }
      } else if (part == Part::control) {
        const std::span<const std::uint8_t> payload(control.data(), static_cast<std::size_t>(frame.payload));
        if (frame.opcode == 0x8) {
          auto closed = read_close(payload);
          if (!closed) {
            refused = closed.error();
          } else {
            // Answered with its own code and reason, then the teardown; the
            // close is reported once the connection is down.
            if (!me->close_sent) me->send_close(payload);
            last = event_now(WebSocketEventKind::Close);
            last->close_code = closed->first;
            last->close_reason = std::move(closed->second);
            co_await me->tear_down();
            break;
          }
        } else {
          const auto now = clock->steady_now();
          me->note_received(now);
          if (frame.opcode == 0x9) {
            me->note_ping(payload.size());
            if (!me->close_sent) me->send_control(detail::kPongFrame, payload);
          }
          // A report never piles up behind others: a flood of pings leaves
          // at most one item waiting.
          if (tx.empty() && me->held.empty()) {
            WebSocketEvent event;
            event.kind = frame.opcode == 0x9 ? WebSocketEventKind::Ping : WebSocketEventKind::Pong;
            event.data = base::InboundBytes(
                std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
            event.received_at = now;
            static_cast<void>(tx.try_send(std::move(event)));
          }
          next_head();
        }
      } else {
        message->commit(static_cast<std::size_t>(frame.payload));
        if (!frame.fin) {
          next_head();
          continue;
        }
        auto event = event_now(text ? WebSocketEventKind::Text : WebSocketEventKind::Binary);
        const std::size_t n = message->size();
        if (text && !base::is_valid_utf8(std::string_view(static_cast<const char*>(message->data().data()), n))) {
          refused = websocket::error::bad_frame_payload;
        } else {
          expected = expected_next(n);
          ahead_bytes += n;
          event.data = std::move(*message).take();
          message.reset();
          me->held.push_back(std::move(event));
          next_head();
          if (me->must_hold_back(tx, ahead_bytes)) {
            if (!co_await me->send_held(tx)) break;
            if (ahead_bytes >= kReadAheadBytes) {
              co_await tx.drained();
              ahead_bytes = 0;
            }
          }
          continue;
        }
      }
      if (refused) {
        // A connection failed for what the server sent: our close first (its
        // code says why), then the teardown, as the WebSocket layer does.
        const auto why = refused == websocket::error::message_too_big    ? websocket::close_code::too_big
                         : refused == websocket::error::bad_frame_payload ? websocket::close_code::bad_payload
                                                                          : websocket::close_code::protocol_error;
        if (!me->close_sent) {
          const std::array<std::uint8_t, 2> code{static_cast<std::uint8_t>(why >> 8), static_cast<std::uint8_t>(why & 0xFF)};
          me->send_close(code);
        }
        last = event_now(WebSocketEventKind::Error);
        last->error = classify(refused);
        co_await me->tear_down();
        break;
      }
    }
    if (last && !tx.is_closed()) {
      // The messages held go first: the end comes after everything read.
      if (co_await me->send_held(tx)) {
        if (last->kind == WebSocketEventKind::Error) me->reader_failure = last->error;
        static_cast<void>(co_await tx.send(std::move(*last)));
      }
    } else if (!last) {
      me->reader_failure = WebSocketError(WebSocketErrorKind::Closed);
    }
    me->held.clear();
    me->reader_ended = true;
    me->reader_done.cancel();
    me->shut();
  }

  // A close frame's code (1005 for none) and reason, or why it is refused.
  static std::expected<std::pair<std::uint16_t, std::string>, ErrorCode> read_close(
      std::span<const std::uint8_t> payload) {
    if (payload.empty()) return std::pair<std::uint16_t, std::string>{1005, {}};
    if (payload.size() == 1) return std::unexpected(ErrorCode(websocket::error::bad_close_size));
    const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    if (!websocket::detail::is_valid_close_code(code)) return std::unexpected(ErrorCode(websocket::error::bad_close_code));
    std::string reason(reinterpret_cast<const char*>(payload.data() + 2), payload.size() - 2);
    if (!base::is_valid_utf8(reason)) return std::unexpected(ErrorCode(websocket::error::bad_close_payload));
    return std::pair<std::uint16_t, std::string>{code, std::move(reason)};
  }

  // A control frame of ours (a pong, a close), written now unless a write
  // of the WebSocket layer is under way, which it must not land inside:
  // then it leaves as that write ends (writes_ended()).
  void send_control(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, 4> key{};
    if (!mask_keys.next(key)) return;
    const std::size_t at = pending_control.size();
    pending_control.resize(at + detail::client_frame_head_bytes(payload.size()) + payload.size());
    detail::write_client_frame(pending_control.data() + at, payload, {}, key, opcode);
    flush_control();
  }
  void send_close(std::span<const std::uint8_t> payload) {
    close_sent = true;
    send_control(detail::kCloseFrame, payload);
  }
  void flush_control() {
    if (async_writes > 0 || pending_control.empty()) return;
    auto& tls = ws.next_layer();
    if (!tls.write_now(pending_control.data(), pending_control.size())) static_cast<void>(tls.next_layer().try_flush());
    pending_control.clear();
    writes_idle.cancel();
  }
  void writes_ended() {
    if constexpr (kHoldsBursts) flush_control();
  }

  // The closing handshake's end over wss: our frames still waiting go
  // first, then close_notify and the TCP teardown.
  asio::awaitable<void> tear_down() {
    while (!pending_control.empty() && ws.next_layer().lowest_layer().is_open()) {
      writes_idle.expires_at(asio::steady_timer::time_point::max());
      static_cast<void>(co_await writes_idle.async_wait(detail::kTuple));
    }
    static_cast<void>(co_await detail::async_teardown(beast::role_type::client, ws.next_layer(), detail::kTuple));
  }

  // Whether the reader must hand over what it holds, the waiting way, before
  // it reads on (and beyond kReadAheadBytes wait until the owner took every
  // message). `ahead_bytes`: bytes handed over or held since the owner last
  // took everything.
  bool must_hold_back(const async::ChannelSender<WebSocketEvent>& tx, std::size_t& ahead_bytes) const {
    if (tx.empty() && held.empty()) ahead_bytes = 0;
    // What is held must always fit the channel at the hand-over, with the
    // next message and a ping's report.
    return ahead_bytes >= kReadAheadBytes || held.size() + tx.size() + 2 > tx.capacity();
  }

  // At the read's wait: every message held goes over at once, and an owner
  // waiting on the connection's strand runs now, in this call.
  void hand_over(const async::ChannelSender<WebSocketEvent>& tx) {
    // The owner runs inside: anything it starts that reads (a close
    // handshake) finds the hand-over under way and leaves it alone.
    if (held.empty() || handing_over) return;
    handing_over = true;
    const async::ResumeHere here;
    const std::size_t sent = tx.try_send_all(std::span<WebSocketEvent>(held));
    // The loop keeps room for all of them; an owner gone takes none.
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(sent));
    if (tx.is_closed()) held.clear();
    handing_over = false;
  }

  // The messages held, in order, waiting for room where needed; false once
  // the owner is gone.
  asio::awaitable<bool> send_held(const async::ChannelSender<WebSocketEvent>& tx) {
    std::vector<WebSocketEvent> out = std::exchange(held, {});
    for (auto& event : out) {
      if (!co_await tx.send(std::move(event))) co_return false;
    }
    co_return true;
  }

  std::optional<std::expected<std::size_t, WebSocketError>> write_now(
      std::span<const MessagePieces> messages) override {
    if constexpr (!std::is_same_v<Next, detail::TlsTransport>) {
      return std::nullopt;
    } else {
      // A write of the WebSocket layer under way may be between two pieces
      // of its frame: ours would land inside it.
      if (async_writes > 0) return std::nullopt;
      if (!ws.is_open() || close_sent) return std::unexpected(WebSocketError(WebSocketErrorKind::Closed));
      auto& tls = ws.next_layer();
      // Every record adds at most this much to its plaintext.
      constexpr std::size_t kRecordExtra = 64;
      auto needed = [](std::size_t plain) { return plain + (plain / detail::kTlsRecordPlain + 1) * kRecordExtra; };
      auto frame_bytes = [](const MessagePieces& m) { return detail::client_frame_head_bytes(m.size()) + m.size(); };
      // In rounds: the messages the queue has room for, then a send, which
      // makes room for the next ones when the kernel takes it all. A batch
      // larger than the queue (a run of a busy stream) is written in its
      // caller's call as well, as long as the kernel keeps taking it.
      std::size_t done = 0;
      while (done < messages.size()) {
        const std::size_t room = tls.room();
        std::size_t total = 0;
        std::size_t end = done;
        while (end < messages.size() && needed(total + frame_bytes(messages[end])) <= room) {
          total += frame_bytes(messages[end]);
          ++end;
        }
        if (end == done || !frames.reserve(total)) break;
        std::uint8_t* out = frames.data();
        std::size_t at = 0;
        for (std::size_t i = done; i < end; ++i) {
          std::array<std::uint8_t, 4> key{};
          if (!mask_keys.next(key)) {
            end = i;
            break;
          }
          at += detail::write_client_frame(out + at, messages[i].head, messages[i].body, key);
        }
        if (end == done) break;
        const auto written = tls.write_now(out, at);
        // The frames of a secret message leave no copy behind.
        std::size_t from = 0;
        for (std::size_t i = done; i < end; ++i) {
          const std::size_t n = frame_bytes(messages[i]);
          if (messages[i].secret) OPENSSL_cleanse(out + from, n);
          from += n;
        }
        if (written) return std::unexpected(classify(written));
        const auto flushed = tls.next_layer().try_flush();
        if (flushed && *flushed) return std::unexpected(classify(*flushed));
        done = end;
      }
      return done;
    }
  }

  asio::awaitable<std::expected<void, WebSocketError>> write(std::span<const std::uint8_t> bytes, bool text) override {
    auto queued = co_await write_one(MessagePieces{bytes, {}}, text);
    CO_RETURN_IF_ERROR(queued);
    co_return co_await flush();
  }

  // The frames of all the messages leave together: one send for the run
  // where the kernel takes it, instead of one or two per message.
  asio::awaitable<std::expected<void, WebSocketError>> write_binary_batch(
      std::span<const MessagePieces> messages) override {
    for (const auto& message : messages) {
      auto queued = co_await write_one(message, false);
      CO_RETURN_IF_ERROR(queued);
    }
    co_return co_await flush();
  }

  // The client masks as it copies the pieces into the frame: the pieces go
  // in as they are, with no join of ours before that copy.
  asio::awaitable<std::expected<void, WebSocketError>> write_one(MessagePieces message, bool text) {
    if (!ws.is_open() || close_sent) co_return std::unexpected(WebSocketError(WebSocketErrorKind::Closed));
    const AsyncWrite under_way(*this);
    ws.text(text);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(message.head.data(), message.head.size()),
                                                   asio::buffer(message.body.data(), message.body.size())};
    auto [ec, n] = co_await ws.async_write(pieces, detail::kTuple);
    (void)n;
    if (ec == asio::error::operation_aborted) {
      // Beast also ends a write this way when the closing handshake closed
      // the stream under it (the reader answered the peer's close between
      // two of its writes): a closed connection, not a cancellation of ours.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) {
        co_return std::unexpected(error_of(WebSocketErrorKind::Closed, "the peer closed the connection"));
      }
      detail::throw_if_aborted(ec);
    }
    if (ec) co_return std::unexpected(classify(ec));
    co_return std::expected<void, WebSocketError>();
  }

  // A send is done once its bytes are with the kernel (TLS queues records
  // until the writer stops writing).
  asio::awaitable<std::expected<void, WebSocketError>> flush() {
    if constexpr (std::is_same_v<Next, detail::TlsSocket>) {
      const auto ec = co_await detail::flush_records(ws.next_layer());
      if (ec) co_return std::unexpected(classify(ec));
    }
    co_return std::expected<void, WebSocketError>();
  }

  asio::awaitable<std::expected<void, WebSocketError>> close_frame(std::uint16_t code, std::string reason) override {
    if constexpr (kHoldsBursts) {
      if (!ws.is_open() || close_sent || reader_ended) co_return std::unexpected(WebSocketError(WebSocketErrorKind::Closed));
      // A control frame carries at most 125 bytes: the code and 123 of the reason.
      std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
      payload.append(reason, 0, 123);
      send_close(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      // The server answers with its own close; the reader ends once it has
      // it and the connection is down.
      while (!reader_ended) {
        reader_done.expires_at(asio::steady_timer::time_point::max());
        static_cast<void>(co_await reader_done.async_wait(detail::kTuple));
      }
      if (reader_failure) co_return std::unexpected(*reader_failure);
      co_return std::expected<void, WebSocketError>();
    }
    if (!ws.is_open()) co_return std::unexpected(WebSocketError(WebSocketErrorKind::Closed));
    const AsyncWrite under_way(*this);
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws.async_close(why, detail::kTuple);
    detail::throw_if_aborted(ec);
    if (ec && !is_end_of_stream(ec)) co_return std::unexpected(classify(ec));
    co_return std::expected<void, WebSocketError>();
  }

  void shut() override {
    ErrorCode ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  // On the strand, so the socket is not closed under the call; a pending
  // read or write is not disturbed by a socket option.
  using UserTimeout = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;
  bool set_user_timeout(int ms) override {
    auto& socket = beast::get_lowest_layer(ws);
    if (!socket.is_open()) return false;
    ErrorCode ec;
    socket.set_option(UserTimeout(ms), ec);
    return !ec;
  }
  std::optional<int> user_timeout() override {
    auto& socket = beast::get_lowest_layer(ws);
    if (!socket.is_open()) return std::nullopt;
    UserTimeout option;
    ErrorCode ec;
    socket.get_option(option, ec);
    if (ec) return std::nullopt;
    return option.value();
  }

  // Counts the WebSocket layer's writes of ours under way, while it lives;
  // our control frames that waited for them leave once none is.
  struct AsyncWrite {
    explicit AsyncWrite(SessionOf& s) : session(s) { ++session.async_writes; }
    ~AsyncWrite() {
      if (--session.async_writes == 0) session.writes_ended();
    }
    AsyncWrite(const AsyncWrite&) = delete;
    AsyncWrite& operator=(const AsyncWrite&) = delete;
    SessionOf& session;
  };

  websocket::stream<Next> ws;
  std::vector<WebSocketEvent> held;  // read, not yet handed over (wss only)
  bool handing_over = false;
  int async_writes = 0;
  detail::FrameScratch frames;
  detail::MaskKeys mask_keys;
  const async::Clock* clock;
  std::shared_ptr<TlsClientContext::Impl> tls_context;  // outlives the TLS stream
  std::size_t max_message_bytes = 0;
  // Over wss (read_frames):
  bool close_sent = false;     // our close frame is written or waits to be
  bool reader_ended = false;   // the reader is done; reader_done wakes who waits for that
  std::optional<WebSocketError> reader_failure;  // how it ended when not with a close or the end
  asio::steady_timer reader_done;
  std::vector<std::uint8_t> pending_control;  // our control frames waiting for a write to end
  asio::steady_timer writes_idle;             // wakes the teardown once they left
};

template <class T>
asio::awaitable<std::expected<void, WebSocketError>> on_session(std::shared_ptr<WebSocketConnection::Session> s,
                                                                const async::Clock& clock, async::SteadyTime deadline,
                                                                asio::awaitable<T> op) {
  auto r = co_await detail::on_strand(s->strand, clock, deadline, std::move(op));
  if (!r) {
    // A cancelled write or close leaves the stream in no usable state.
    asio::post(s->strand, [s] { s->shut(); });
    co_return std::unexpected(WebSocketError(WebSocketErrorKind::TimedOut));
  }
  co_return std::move(*r);
}

template <class Next>
asio::awaitable<std::expected<WebSocketConnection, WebSocketError>> finish_connect(
    std::shared_ptr<SessionOf<Next>> session, const url::Url& url, const WebSocketOptions& options,
    const async::Clock& clock, async::SteadyTime deadline) {
  session->configure(options);
  std::string target = url.pathname() + url.search();
  auto r = co_await detail::on_strand(session->strand, clock, deadline, session->handshake(url.host(), target));
  CO_RETURN_IF_ERROR(r, WebSocketError(WebSocketErrorKind::TimedOut));
  if (!*r) co_return std::unexpected(std::move(*r).error());
  auto [tx, rx] = async::Channel<WebSocketEvent>::create(kReadAheadMessages);
  asio::co_spawn(session->strand, SessionOf<Next>::read_loop(session, std::move(tx)), asio::detached);
  co_return WebSocketConnection(std::move(session), std::move(rx));
}

asio::awaitable<void> close_detached(std::shared_ptr<WebSocketConnection::Session> session, std::uint16_t code,
                                     std::string reason,
                                     async::OneshotSender<std::expected<void, WebSocketError>> reply) {
  auto r = co_await session->close_frame(code, std::move(reason));
  reply.send(std::move(r));
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::shared_ptr<Session> session,
                                         async::ChannelReceiver<WebSocketEvent> events)
    : session_(std::move(session)), events_(std::move(events)) {}
WebSocketConnection::WebSocketConnection(WebSocketConnection&&) noexcept = default;
WebSocketConnection& WebSocketConnection::operator=(WebSocketConnection&&) noexcept = default;

WebSocketConnection::~WebSocketConnection() {
  if (session_) asio::post(session_->strand, [s = session_] { s->shut(); });
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::send_binary(
    std::span<const std::uint8_t> message, const async::Clock& clock, async::SteadyTime deadline) {
  if (message.size() > kWebSocketMaxWriteBytes) {
    co_return std::unexpected(error_of(WebSocketErrorKind::Protocol, "the message is larger than the write limit"));
  }
  const MessagePieces one[] = {MessagePieces{message, {}}};
  co_return co_await send_binary_batch(std::span<const MessagePieces>(one), clock, deadline);
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::send_binary_batch(
    std::span<const std::span<const std::uint8_t>> messages, const async::Clock& clock, async::SteadyTime deadline) {
  std::vector<MessagePieces> pieces;
  pieces.reserve(messages.size());
  for (const auto& message : messages) pieces.push_back(MessagePieces{message, {}});
  co_return co_await send_binary_batch(std::span<const MessagePieces>(pieces), clock, deadline);
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::send_binary_batch(
    std::span<const MessagePieces> messages, const async::Clock& clock, async::SteadyTime deadline) {
  for (const auto& message : messages) {
    if (message.size() > kWebSocketMaxWriteBytes) {
      co_return std::unexpected(error_of(WebSocketErrorKind::Protocol, "the message is larger than the write limit"));
    }
  }
  if (session_->strand.running_in_this_thread()) {
    if (auto written = session_->write_now(messages)) {
      if (!*written) co_return std::unexpected(std::move(written->error()));
      // The rest waits for room the asynchronous way, behind what went.
      messages = messages.subspan(**written);
      if (messages.empty()) co_return std::expected<void, WebSocketError>();
    }
  }
  co_return co_await on_session(session_, clock, deadline, session_->write_binary_batch(messages));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::send_text(std::string_view message,
                                                                                    const async::Clock& clock,
                                                                                    async::SteadyTime deadline) {
  if (message.size() > kWebSocketMaxWriteBytes) {
    co_return std::unexpected(error_of(WebSocketErrorKind::Protocol, "the message is larger than the write limit"));
  }
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  co_return co_await on_session(session_, clock, deadline, session_->write(bytes, true));
}

asio::awaitable<std::expected<void, WebSocketError>> WebSocketConnection::close(std::uint16_t code,
                                                                                std::string reason,
                                                                                const async::Clock& clock,
                                                                                async::SteadyTime deadline) {
  // The close handshake waits behind the reader's pending read, where it
  // cannot be cancelled; so it runs on its own and a passed deadline tears
  // the connection down, which ends both.
  auto [tx, rx] = async::Oneshot<std::expected<void, WebSocketError>>::create();
  asio::co_spawn(session_->strand, close_detached(session_, code, std::move(reason), std::move(tx)), asio::detached);
  auto r = co_await async::timeout_at(clock, deadline, rx.recv());
  asio::post(session_->strand, [s = session_] { s->shut(); });
  if (!r) co_return std::unexpected(WebSocketError(WebSocketErrorKind::TimedOut));
  if (!*r) co_return std::unexpected(WebSocketError(WebSocketErrorKind::Closed));
  co_return std::move(**r);
}

std::optional<SocketAddress> WebSocketConnection::peer_address() const { return session_->peer; }

async::SteadyTime WebSocketConnection::last_received_at() const {
  return async::SteadyTime(async::Duration(session_->last_received.load(std::memory_order_relaxed)));
}

void WebSocketConnection::count_pings(std::size_t payload_bytes) {
  session_->counted_pings.store(0, std::memory_order_relaxed);
  session_->counted_ping_bytes.store(payload_bytes, std::memory_order_relaxed);
}

std::uint64_t WebSocketConnection::counted_pings() const {
  return session_->counted_pings.load(std::memory_order_relaxed);
}

namespace {
asio::awaitable<bool> set_user_timeout_on(std::shared_ptr<WebSocketConnection::Session> session, int ms) {
  co_return session->set_user_timeout(ms);
}
asio::awaitable<std::optional<int>> user_timeout_of(std::shared_ptr<WebSocketConnection::Session> session) {
  co_return session->user_timeout();
}
}  // namespace

asio::awaitable<bool> WebSocketConnection::set_tcp_user_timeout(std::chrono::milliseconds limit) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 1, std::numeric_limits<int>::max());
  auto on_strand = asio::co_spawn(session_->strand, set_user_timeout_on(session_, static_cast<int>(ms)),
                                  asio::use_awaitable);
  const bool set = co_await std::move(on_strand);
  co_return set;
}

asio::awaitable<std::optional<std::chrono::milliseconds>> WebSocketConnection::tcp_user_timeout() const {
  auto on_strand = asio::co_spawn(session_->strand, user_timeout_of(session_), asio::use_awaitable);
  std::optional<int> ms = co_await std::move(on_strand);
  if (!ms) co_return std::nullopt;
  co_return std::chrono::milliseconds(*ms);
}

asio::awaitable<std::expected<WebSocketConnection, WebSocketError>> connect_websocket(
    const url::Url& url, const TlsClientContext* tls, WebSocketOptions options, const async::Clock& clock,
    async::SteadyTime deadline) {
  bool secure = url.scheme() == "wss";
  if (!secure && url.scheme() != "ws") {
    co_return std::unexpected(error_of(WebSocketErrorKind::InvalidRequest, "the URL is not a ws or wss URL"));
  }
  if (secure && tls == nullptr) {
    co_return std::unexpected(error_of(WebSocketErrorKind::InvalidRequest, "no TLS settings for a wss URL"));
  }
  std::string host = url.hostname();
  if (url.host_record().kind == url::HostKind::Ipv6) host = host.substr(1, host.size() - 2);
  auto tcp = co_await connect_tcp(host, url.port_or_default(), {.no_delay = true, .user_timeout = options.tcp_user_timeout, .on_caller_strand = options.on_caller_strand},
                                  clock, deadline);
  if (!tcp) {
    if (tcp.error().kind() == TcpErrorKind::TimedOut) co_return std::unexpected(WebSocketError(WebSocketErrorKind::TimedOut));
    co_return std::unexpected(WebSocketError(WebSocketErrorKind::Network, base::Error(tcp.error())));
  }
  auto peer = tcp->peer_address();
  if (options.require_loopback_peer && (!peer || !peer->is_loopback)) {
    tcp->close();
    co_return std::unexpected(error_of(WebSocketErrorKind::InvalidRequest, "the peer is not a loopback address"));
  }
  if (!secure) {
    auto& impl = tcp->impl();
    auto session = std::make_shared<SessionOf<tcp::socket>>(impl.strand, std::move(impl.socket), &clock, nullptr);
    session->peer = peer;
    co_return co_await finish_connect(std::move(session), url, options, clock, deadline);
  }
  auto stream = co_await tls_handshake(std::move(*tcp), *tls, host, clock, deadline);
  if (!stream) {
    if (stream.error().kind() == TlsErrorKind::TimedOut) co_return std::unexpected(WebSocketError(WebSocketErrorKind::TimedOut));
    co_return std::unexpected(WebSocketError(WebSocketErrorKind::Network, base::Error(stream.error())));
  }
  auto& impl = stream->impl();
  // This connection carries everything for as long as it lasts, so its
  // record buffers are always in use: handing them back to the allocator
  // whenever one runs empty would only cost an allocation per record.
  SSL_clear_mode(impl.stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  using TlsNext = detail::TlsSocket;
  auto session = std::make_shared<SessionOf<TlsNext>>(impl.strand, std::move(impl.stream), &clock, impl.context);
  session->peer = peer;
  co_return co_await finish_connect(std::move(session), url, options, clock, deadline);
}

}  // namespace vpntolvek::net
