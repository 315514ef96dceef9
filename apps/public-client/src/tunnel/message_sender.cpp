#include "tunnel/message_sender.hpp"

#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vpntolvek/base/result.hpp"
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

namespace {

// A message as it goes on the wire. Stream payloads are the user's traffic,
// not the agent's secrets: they go out from where they lie, behind their
// head, with no copy of ours before the frame's. A window update carries
// nothing secret either and is written in place. Every other message is
// encoded in storage that is wiped once sent.
struct StreamDataOut {
  tunnel_protocol::StreamDataHead head;
  std::span<const std::uint8_t> payload;
};
using Encoded = std::variant<StreamDataOut, base::SecretBytes, tunnel_protocol::ShortMessageBytes>;

// Empty: nothing to send (a window update that grants nothing, which the
// server must never see). `message` must outlive what is returned.
std::expected<std::optional<Encoded>, SendFailure> encode_for_wire(const tunnel_protocol::TunnelMessage& message,
                                                                   std::size_t max_bytes) {
  if (const auto* update = std::get_if<tunnel_protocol::TunnelMessage::StreamWindowUpdate>(&message.value)) {
    if (update->bytes == 0) return std::optional<Encoded>();
    auto bytes = tunnel_protocol::encode_stream_window_update(message, max_bytes);
    if (!bytes) return std::unexpected(SendFailure::Encode);
    return std::optional<Encoded>(std::in_place, std::in_place_index<2>, *bytes);
  }
  if (const auto* data = std::get_if<tunnel_protocol::TunnelMessage::StreamData>(&message.value)) {
    auto head = tunnel_protocol::encode_stream_data_head(message, max_bytes);
    if (!head) return std::unexpected(SendFailure::Encode);
    return std::optional<Encoded>(std::in_place, std::in_place_index<0>, StreamDataOut{*head, data->data});
  }
  auto encoded = tunnel_protocol::encode_tunnel_message(message, max_bytes);
  if (!encoded) return std::unexpected(SendFailure::Encode);
  return std::optional<Encoded>(std::in_place, std::in_place_index<1>, std::move(*encoded));
}

// Refers to `e`, which must stay where it is while the pieces are in use.
net::MessagePieces wire_pieces(const Encoded& e) {
  if (const auto* data = std::get_if<0>(&e)) return {data->head.view(), data->payload, false};
  if (const auto* update = std::get_if<2>(&e)) return {update->view(), {}, false};
  const auto& wiped = std::get<1>(e);
  return {{wiped.data(), wiped.size()}, {}};
}

SendFailure send_failure(const net::WebSocketError& e) {
  return e.kind() == net::WebSocketErrorKind::TimedOut ? SendFailure::TimedOut : SendFailure::WebSocket;
}

}  // namespace

boost::asio::awaitable<std::expected<void, SendFailure>> MessageSender::send_until(
    const tunnel_protocol::TunnelMessage& message, async::SteadyTime deadline) {
  auto encoded = encode_for_wire(message, max_bytes_);
  CO_RETURN_IF_ERROR(encoded);
  if (!*encoded) co_return std::expected<void, SendFailure>();
  const net::MessagePieces pieces[] = {wire_pieces(**encoded)};
  auto sent = co_await ws_->send_binary_batch(std::span<const net::MessagePieces>(pieces), *clock_, deadline);
  CO_RETURN_IF_ERROR(sent, send_failure(sent.error()));
  co_return std::expected<void, SendFailure>();
}

boost::asio::awaitable<std::expected<void, SendFailure>> MessageSender::send_all(
    std::span<const tunnel_protocol::TunnelMessage> messages) {
  const auto deadline = saturating_deadline(clock_->steady_now(), send_limit_);
  std::vector<Encoded> encoded;
  encoded.reserve(messages.size());
  for (const auto& message : messages) {
    auto one = encode_for_wire(message, max_bytes_);
    CO_RETURN_IF_ERROR(one);
    if (*one) encoded.push_back(std::move(**one));
  }
  if (encoded.empty()) co_return std::expected<void, SendFailure>();
  // Every message is in place by now: the pieces refer to them.
  std::vector<net::MessagePieces> frames;
  frames.reserve(encoded.size());
  for (const auto& e : encoded) frames.push_back(wire_pieces(e));
  auto sent = co_await ws_->send_binary_batch(std::span<const net::MessagePieces>(frames), *clock_, deadline);
  CO_RETURN_IF_ERROR(sent, send_failure(sent.error()));
  co_return std::expected<void, SendFailure>();
}

}  // namespace vpntolvek::tunnel
