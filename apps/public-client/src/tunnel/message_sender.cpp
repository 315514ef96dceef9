#include "tunnel/message_sender.hpp"

#include <limits>
#include <optional>
#include <span>

#include "vpntolvek/tunnel_protocol/codec.hpp"

namespace vpntolvek::tunnel {

async::SteadyTime saturating_deadline(async::SteadyTime now, async::Duration step) {
  if (step.count() < 0) return now;
  if (now.time_since_epoch().count() > std::numeric_limits<async::Duration::rep>::max() - step.count()) {
    return async::SteadyTime::max();
  }
  return now + step;
}

boost::asio::awaitable<std::expected<void, SendFailure>> MessageSender::send(
    const tunnel_protocol::TunnelMessage& message) {
  co_return co_await send_until(message, saturating_deadline(clock_->steady_now(), send_limit_));
}

boost::asio::awaitable<std::expected<void, SendFailure>> MessageSender::send_until(
    const tunnel_protocol::TunnelMessage& message, async::SteadyTime deadline) {
  // The server must never see a window update that grants nothing.
  if (const auto* update = std::get_if<tunnel_protocol::TunnelMessage::StreamWindowUpdate>(&message.value)) {
    if (update->bytes == 0) co_return std::expected<void, SendFailure>();
  }
  // Stream payloads are the user's traffic, not the agent's secrets: they
  // go out from plain storage. Every other message is wiped once sent.
  std::optional<tunnel_protocol::StreamBytes> plain;
  std::optional<base::SecretBytes> wiped;
  std::span<const std::uint8_t> bytes;
  if (std::holds_alternative<tunnel_protocol::TunnelMessage::StreamData>(message.value)) {
    auto encoded = tunnel_protocol::encode_stream_data(message, max_bytes_);
    if (!encoded) co_return std::unexpected(SendFailure::Encode);
    plain.emplace(std::move(*encoded));
    bytes = *plain;
  } else {
    auto encoded = tunnel_protocol::encode_tunnel_message(message, max_bytes_);
    if (!encoded) co_return std::unexpected(SendFailure::Encode);
    wiped.emplace(std::move(*encoded));
    bytes = std::span<const std::uint8_t>(wiped->data(), wiped->size());
  }
  auto sent = co_await ws_->send_binary(bytes, *clock_, deadline);
  if (!sent) {
    co_return std::unexpected(sent.error().kind() == net::WebSocketErrorKind::TimedOut ? SendFailure::TimedOut
                                                                                       : SendFailure::WebSocket);
  }
  co_return std::expected<void, SendFailure>();
}

}  // namespace vpntolvek::tunnel
