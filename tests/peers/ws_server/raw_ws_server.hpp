#pragma once
// The server side of a WebSocket connection, frame by frame, for tests.
//
//   auto listener = co_await net::TcpListener::bind("127.0.0.1");
//   RawWebSocketPeer peer(std::move(*co_await listener->accept(clock, deadline)));
//   auto request = co_await peer.read_upgrade(clock, deadline);
//   co_await peer.accept(*request, clock, deadline);          // 101 with the right key
//   co_await peer.send_frame({.opcode = 0x9, .payload = "12345678"}, clock, deadline);
//   auto pong = co_await peer.read_frame(clock, deadline);   // unmasked for us; masked() tells
//
// Over wss the peer is given the accepted TLS stream instead (net::tls_accept).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_client.hpp"

namespace vpntolvek::testing {

struct RawFrame {
  bool fin = true;
  std::uint8_t opcode = 0x2;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
  bool masked = false;  // as sent or as read
};

struct UpgradeRequest {
  std::string request_line;                                  // "GET /path HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string header(std::string_view name) const;           // case-insensitive; "" if absent
};

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);
// One frame on the wire (a fixed mask key when masked).
std::string encode_frame(const RawFrame& frame);
// A close frame payload: the code in network order, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason);

class RawWebSocketPeer {
 public:
  explicit RawWebSocketPeer(net::TcpStream stream) : stream_(std::move(stream)) {}
  explicit RawWebSocketPeer(net::TlsStream stream) : tls_(std::move(stream)) {}

  // The request head up to the empty line; nullopt if the stream ended or
  // timed out first. bytes_read() counts every byte seen.
  boost::asio::awaitable<std::optional<UpgradeRequest>> read_upgrade(const async::Clock& clock,
                                                                     async::SteadyTime deadline);
  // Answers 101 with the accept key of `request`.
  boost::asio::awaitable<bool> accept(const UpgradeRequest& request, const async::Clock& clock,
                                      async::SteadyTime deadline);
  boost::asio::awaitable<bool> send_raw(std::string bytes, const async::Clock& clock, async::SteadyTime deadline);
  boost::asio::awaitable<bool> send_frame(const RawFrame& frame, const async::Clock& clock, async::SteadyTime deadline);
  // The next frame, unmasked; nullopt when the stream ended or timed out.
  boost::asio::awaitable<std::optional<RawFrame>> read_frame(const async::Clock& clock, async::SteadyTime deadline);

  // Reads until the stream ends or the deadline; true if it ended.
  boost::asio::awaitable<bool> wait_end(const async::Clock& clock, async::SteadyTime deadline);

  std::size_t bytes_read() const { return total_; }
  // The plain stream beneath (not over wss).
  net::TcpStream& stream() { return *stream_; }
  // Ends the connection: with a reset if `reset` (over TLS without close_notify either way).
  void close(bool reset = false);
  // Ends the connection as a server does after the closing handshake: over
  // TLS with close_notify (and the client's in return), then the stream.
  boost::asio::awaitable<void> finish(const async::Clock& clock, async::SteadyTime deadline);

 private:
  struct Read {
    std::size_t bytes = 0;
    bool ok = false;
    bool timed_out = false;
  };
  boost::asio::awaitable<Read> read_some(std::span<std::uint8_t> into, const async::Clock& clock,
                                         async::SteadyTime deadline);
  boost::asio::awaitable<bool> fill(std::size_t want, const async::Clock& clock, async::SteadyTime deadline);

  std::optional<net::TcpStream> stream_;
  std::optional<net::TlsStream> tls_;
  std::string pending_;
  std::size_t total_ = 0;
};

}  // namespace vpntolvek::testing
