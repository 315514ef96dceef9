#pragma once
// WebSocket client (RFC 6455) over TCP or TLS.
//
//   auto ws = co_await net::connect_websocket(url, &tls_context, {}, clock, deadline);
//   if (!ws) { switch (ws.error().kind()) { ... } }        // see WebSocketErrorKind
//   co_await ws->send_binary(bytes, clock, deadline);
//   for (;;) { auto event = co_await ws->events().recv(); if (!event) break; ... }   // one item at a time
//   co_await ws->close(1001, "service shutdown", clock, deadline);
//
// - The upgrade request carries only Host, Upgrade, Connection,
//   Sec-WebSocket-Key and Sec-WebSocket-Version. No compression, binary by
//   default, no pings of our own and no library timeouts: every wait has the
//   caller's deadline. Masked frames from the server are refused.
// - One reader per connection hands every item, with the time it arrived on
//   the connection's clock, to a channel. It reads on while the items not
//   yet taken hold less than 256 KiB of messages (and are fewer than 64);
//   beyond that it waits until every item is taken. Over wss the messages
//   of one burst go over together once the reader is about to wait for the
//   socket, and an owner waiting on the connection's strand takes them in
//   that call, with no turn of the event loop between. Pings are answered
//   while reading; each ping and pong is also reported when the channel is
//   empty (a ping that finds an item waiting is answered but not reported). Pings of one payload length
//   can be counted as they are read (count_pings()), reported or not.
// - After a Close, End or Error item the channel ends (recv() gives nullopt).
// - One send (or close) at a time; sends may run while the reader reads.
// - The clock passed to connect_websocket() must outlive the connection.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/error.hpp"
#include "vpntolvek/base/inbound_bytes.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_client.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::net {

inline constexpr std::size_t kWebSocketBufferBytes = 16384;
// Largest message send_binary() accepts: 1 MiB plus 16 KiB.
inline constexpr std::size_t kWebSocketMaxWriteBytes = 1064960;

struct WebSocketOptions {
  // Largest message and frame the reader accepts.
  std::size_t max_message_bytes = 1048576;
  // The connected peer must be a loopback address before any byte is sent
  // (for plain ws:// to a loopback host).
  bool require_loopback_peer = false;
  // TCP_USER_TIMEOUT of the socket, when set.
  std::optional<std::chrono::milliseconds> tcp_user_timeout;
  // The connection runs on the connecting task's strand (TcpOptions). A
  // send from that task is then written in its own call whenever it can be
  // done without waiting (see send_binary_batch).
  bool on_caller_strand = false;
};

enum class WebSocketErrorKind : std::uint8_t {
  InvalidRequest,  // the URL or the upgrade request is malformed, or the peer is not loopback
  TimedOut,        // the deadline passed
  Network,         // connect, I/O or TLS failure, or the connection closed
  HttpStatus,      // the upgrade was answered with another status; see status()
  Protocol,        // any other WebSocket failure (bad accept key, masked or bad frame,
                   // size limit, bad close code, invalid UTF-8, message too large to send)
  Closed,          // the connection was already closed
};

class WebSocketError {
 public:
  explicit WebSocketError(WebSocketErrorKind kind, std::optional<base::Error> cause = std::nullopt,
                          std::uint16_t status = 0)
      : kind_(kind), status_(status), cause_(std::move(cause)) {}

  WebSocketErrorKind kind() const { return kind_; }
  // The HTTP status of a refused upgrade (HttpStatus only).
  std::uint16_t status() const { return status_; }
  std::string message() const;
  std::string diagnostic() const;
  std::optional<base::Error> cause() const { return cause_; }

 private:
  WebSocketErrorKind kind_;
  std::uint16_t status_;
  std::optional<base::Error> cause_;
};

enum class WebSocketEventKind : std::uint8_t {
  Binary,  // a whole binary message (fragments joined)
  Text,    // a whole text message (valid UTF-8)
  Ping,    // a ping, already answered; data is its payload
  Pong,    // a pong; data is its payload
  Close,   // the peer's close frame: close_code, close_reason
  End,     // the stream ended without a close frame
  Error,   // reading failed: error
};

struct WebSocketEvent {
  WebSocketEventKind kind = WebSocketEventKind::Binary;
  // A message's bytes in the storage they were read into (no copy), wiped
  // when released unless the owner declassifies them.
  base::InboundBytes data;
  std::uint16_t close_code = 0;  // 1005 when the close frame had no code
  std::string close_reason;
  std::optional<WebSocketError> error;
  async::SteadyTime received_at{};
};

// One binary message as the two pieces it is made of, in order: a head and
// a body where they already are. The frame is built from both at once; they
// are never joined first.
struct MessagePieces {
  std::span<const std::uint8_t> head;
  std::span<const std::uint8_t> body;
  // False for bytes that are no secret of ours (the user's traffic passing
  // through): a copy made of them on the way out is not wiped.
  bool secret = true;
  std::size_t size() const { return head.size() + body.size(); }
};

class WebSocketConnection {
 public:
  WebSocketConnection(WebSocketConnection&&) noexcept;
  WebSocketConnection& operator=(WebSocketConnection&&) noexcept;
  // Drops the connection at once (no close frame).
  ~WebSocketConnection();

  asio::awaitable<std::expected<void, WebSocketError>> send_binary(std::span<const std::uint8_t> message,
                                                                   const async::Clock& clock,
                                                                   async::SteadyTime deadline);
  // Each message a binary frame of its own, in order; the frames leave
  // together (over wss, in one send where the kernel takes it). Done once
  // every frame is with the kernel; nothing is sent when a message is over
  // the write limit. From the connection's own strand (on_caller_strand)
  // over wss, the messages the queue beneath has room for are written in
  // the call instead, in rounds while the kernel takes each round at once;
  // the bytes the kernel left follow on their own, and the messages that
  // found no room go the asynchronous way behind them. A peer that stops
  // reading so makes a send wait (and meet its deadline) once that queue is
  // full.
  asio::awaitable<std::expected<void, WebSocketError>> send_binary_batch(
      std::span<const std::span<const std::uint8_t>> messages, const async::Clock& clock, async::SteadyTime deadline);
  // The same, each message given as its pieces.
  asio::awaitable<std::expected<void, WebSocketError>> send_binary_batch(std::span<const MessagePieces> messages,
                                                                         const async::Clock& clock,
                                                                         async::SteadyTime deadline);
  asio::awaitable<std::expected<void, WebSocketError>> send_text(std::string_view message, const async::Clock& clock,
                                                                 async::SteadyTime deadline);
  // Sends a close frame and waits for the peer's answer up to the deadline;
  // the connection is torn down in every case.
  asio::awaitable<std::expected<void, WebSocketError>> close(std::uint16_t code, std::string reason,
                                                             const async::Clock& clock, async::SteadyTime deadline);

  async::ChannelReceiver<WebSocketEvent>& events() { return events_; }
  std::optional<SocketAddress> peer_address() const;
  // When the reader last read a frame from the peer (on the connection's
  // clock), pings and pongs that found the channel full included; the
  // clock's epoch before the first one.
  async::SteadyTime last_received_at() const;
  // From now on the reader counts every ping whose payload is exactly
  // `payload_bytes` long as it reads and answers it, whether the channel has
  // room for its item or not (a peer's heartbeats); the count starts at 0.
  void count_pings(std::size_t payload_bytes);
  // The pings counted so far; it stays at the largest value once there.
  std::uint64_t counted_pings() const;

  // TCP_USER_TIMEOUT of the connection's socket: how long sent data may stay
  // unacknowledged before the kernel ends the connection (clamped to what
  // the option accepts, 1 ms to 2^31 - 1 ms). Runs on the connection's
  // strand (never waits on the peer), so a read may be under way. False when
  // the socket refused it or is closed.
  asio::awaitable<bool> set_tcp_user_timeout(std::chrono::milliseconds limit);
  // The socket's TCP_USER_TIMEOUT as the kernel reports it (0: the system's
  // default); nullopt when the socket is closed.
  asio::awaitable<std::optional<std::chrono::milliseconds>> tcp_user_timeout() const;

  class Session;
  WebSocketConnection(std::shared_ptr<Session> session, async::ChannelReceiver<WebSocketEvent> events);

 private:
  std::shared_ptr<Session> session_;
  async::ChannelReceiver<WebSocketEvent> events_;
};

// Connects to a ws:// or wss:// URL. `tls` is needed for wss:// only.
asio::awaitable<std::expected<WebSocketConnection, WebSocketError>> connect_websocket(
    const url::Url& url, const TlsClientContext* tls, WebSocketOptions options, const async::Clock& clock,
    async::SteadyTime deadline);

}  // namespace vpntolvek::net
