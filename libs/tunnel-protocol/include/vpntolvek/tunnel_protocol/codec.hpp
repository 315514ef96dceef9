#pragma once
// The codec's entry points: one tunnel message to payload bytes and back.
// Every failure is one TunnelProtocolError; nothing of a failed call
// survives it (partial output is wiped before it is released).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/tunnel_protocol/error.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::tunnel_protocol {

// Size limit (the smaller of max_bytes and 1 MiB), pre-check, trailing
// bytes, reading, direction (from_server: the server sent the payload; the
// agent always passes true), then validation.
TunnelResult<TunnelMessage> decode_tunnel_message(std::span<const std::uint8_t> payload, std::size_t max_bytes,
                                                  bool from_server);
// The same over a payload that `owner` keeps alive: a stream_data's bytes
// stay where they lie in it (sharing it) instead of being copied out.
TunnelResult<TunnelMessage> decode_tunnel_message(std::shared_ptr<const void> owner,
                                                  std::span<const std::uint8_t> payload, std::size_t max_bytes,
                                                  bool from_server);

// A stream_data in the encoder's own form (an array of four: the name,
// version 1, the stream id, the bytes as a bin that ends the payload), seen
// where it lies: its stream and its bytes, a part of `payload`. Any other
// form gives nothing, though decode_tunnel_message may still read it.
// Nothing is checked beyond the form: a zero stream or no bytes come as
// they are, and no size limit applies.
struct StreamDataInPlace {
  std::uint64_t stream_id = 0;
  std::span<const std::uint8_t> data;
};
std::optional<StreamDataInPlace> stream_data_in_encoder_form(std::span<const std::uint8_t> payload);

// Validation, then the array form. The bytes are wiped when released.
TunnelResult<base::SecretBytes> encode_tunnel_message(const TunnelMessage& message, std::size_t max_bytes);

// The same bytes as encode_tunnel_message of `message` when it is a
// stream_data, in plain storage that is not wiped: stream payloads are the
// user's traffic passing through, not the agent's secrets, and a wiped copy
// per chunk costs the data plane dearly. Every other kind is refused
// (encode it with encode_tunnel_message).
TunnelResult<std::vector<std::uint8_t>> encode_stream_data(const TunnelMessage& message, std::size_t max_bytes);

// What encode_stream_data puts before the payload: a stream_data on the
// wire is these bytes, then its payload as it is, so a sender can leave the
// payload where it lies. The same checks and refusals.
struct StreamDataHead {
  std::array<std::uint8_t, 48> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return std::span<const std::uint8_t>(bytes).first(size); }
};
TunnelResult<StreamDataHead> encode_stream_data_head(const TunnelMessage& message, std::size_t max_bytes);

// The same bytes as encode_tunnel_message of `message` when it is a
// stream_window_update, in plain storage that is not wiped: an update names
// a stream and a count, nothing secret, and the data plane sends one a turn
// (the wiping encoder takes and wipes its 16 KiB first capacity for each).
// The same checks and refusals; every other kind is refused.
struct ShortMessageBytes {
  std::array<std::uint8_t, 48> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return std::span<const std::uint8_t>(bytes).first(size); }
};
TunnelResult<ShortMessageBytes> encode_stream_window_update(const TunnelMessage& message, std::size_t max_bytes);

// The same bytes as encode_tunnel_message of a client_hello with version 1
// and these fields, reading the arguments in place.
TunnelResult<base::SecretBytes> encode_client_hello(std::string_view token,
                                                    const std::optional<std::string_view>& client_version,
                                                    std::span<const std::string_view> capabilities,
                                                    std::optional<std::uint64_t> nonce, std::size_t max_bytes);

}  // namespace vpntolvek::tunnel_protocol
