#pragma once
// How a session puts tunnel messages on the wire: each encoded on its own
// (limit max_message_bytes) and sent as one binary WebSocket message, never
// combined with another; a run of them may leave together in one send. A
// window update of zero bytes is never sent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/net/websocket_client.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel {

enum class SendFailure : std::uint8_t { Encode, WebSocket, TimedOut };

// now + step, the largest instant when that cannot be represented.
async::SteadyTime saturating_deadline(async::SteadyTime now, async::Duration step);

class MessageSender {
 public:
  // `send_limit`: how long one send may wait for the connection.
  MessageSender(net::WebSocketConnection& ws, std::size_t max_bytes, const async::Clock& clock,
                async::Duration send_limit)
      : ws_(&ws), max_bytes_(max_bytes), clock_(&clock), send_limit_(send_limit) {}

  boost::asio::awaitable<std::expected<void, SendFailure>> send(const tunnel_protocol::TunnelMessage& message);
  boost::asio::awaitable<std::expected<void, SendFailure>> send_until(const tunnel_protocol::TunnelMessage& message,
                                                                     async::SteadyTime deadline);
  // The messages in order, as one run under one send limit.
  boost::asio::awaitable<std::expected<void, SendFailure>> send_all(
      std::span<const tunnel_protocol::TunnelMessage> messages);

  net::WebSocketConnection& connection() { return *ws_; }
  const async::Clock& clock() const { return *clock_; }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  net::WebSocketConnection* ws_;
  std::size_t max_bytes_;
  const async::Clock* clock_;
  async::Duration send_limit_;
};

}  // namespace vpntolvek::tunnel
