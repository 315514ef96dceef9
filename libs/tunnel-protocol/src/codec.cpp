/*
 * Converts tunnel messages to MessagePack payloads and back. Decoding first tries a direct reading
 * of stream_data and sends other payloads through the pre-check, the value tree and the record
 * reader; both routes then meet the same sender check and validation. Encoding checks the fields
 * first and then writes under a byte limit, either through a bounded writer or, for stream_data,
 * by laying out the head by hand. Results are errors rather than exceptions, and an oversized
 * payload is reported apart from other encode failures.
 */
#include "vpntolvek/tunnel_protocol/codec.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/tunnel_protocol/msgpack.hpp"
#include "vpntolvek/tunnel_protocol/msgpack_records.hpp"
#include "vpntolvek/tunnel_protocol/validation.hpp"

namespace vpntolvek::tunnel_protocol {

namespace {

constexpr std::string_view trailing_bytes = "trailing bytes";
constexpr std::string_view decode_failed = "messagepack decode failed";
constexpr std::string_view encode_failed = "messagepack encode failed";

// A caller can lower the hard limit but not raise it.
std::size_t effective_limit(std::size_t max_bytes) { return std::min(max_bytes, hard_payload_limit); }

// Runs `write_all` into a fresh writer and maps its refusal to the codec's
// errors; the writer wipes its storage on every failure.
template <class F>
TunnelResult<base::SecretBytes> write_bounded(std::size_t max_bytes, F&& write_all) {
  // The first reservation is capped by max_bytes too, so a small limit does not reserve more than
  // it could use.
  BoundedTunnelWriter writer(std::min(max_bytes, initial_writer_capacity), effective_limit(max_bytes));
  const bool ok = write_all(writer);
  // Must be tested before ok: an overflow also makes write_all return false, and the caller would
  // then get the general encode error without the sizes.
  if (writer.overflowed()) {
    return std::unexpected(TunnelProtocolError::payload_too_large(writer.attempted_size(), writer.byte_limit()));
  }
  if (!ok) return std::unexpected(TunnelProtocolError::encode(encode_failed));
  return writer.take();
}

// A text that the encoder can put on the wire: valid UTF-8.
bool write_text(BoundedTunnelWriter& w, std::string_view text) {
  // Invalid UTF-8 fails before the writer is touched, so it is not marked as overflowed and
  // write_bounded reports an encode error.
  return base::is_valid_utf8(text) && write_str(w, text);
}

// Every stream_data the encoder writes begins so: an array of four, the
// type's name, version 1.
constexpr std::array<std::uint8_t, 14> stream_data_start{0x94, 0xab, 's', 't', 'r', 'e', 'a', 'm',
                                                         '_',  'd',  'a', 't', 'a', 0x01};

}  // namespace

std::optional<StreamDataInPlace> stream_data_in_encoder_form(std::span<const std::uint8_t> payload) {
  // The 3 is the shortest possible rest: a one-byte id, the bin marker and a one-byte length. With
  // 17 bytes present the id marker can be read without another check.
  if (payload.size() < stream_data_start.size() + 3 ||
      !std::equal(stream_data_start.begin(), stream_data_start.end(), payload.begin())) {
    return std::nullopt;
  }
  const std::uint8_t* p = payload.data() + stream_data_start.size();
  const std::uint8_t* const end = payload.data() + payload.size();
  // A big-endian unsigned of `n` bytes, when they are there.
  auto big_endian = [&](std::size_t n) -> std::optional<std::uint64_t> {
    // Compares the remaining count instead of moving p first, so p never passes end.
    if (static_cast<std::size_t>(end - p) < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | *p++;
    return v;
  };
  std::optional<std::uint64_t> id;
  const std::uint8_t id_marker = *p++;
  // A marker up to 0x7f is the id itself. Markers 0xcc to 0xcf announce 1, 2, 4 or 8 bytes: 0xcd
  // gives 1 << 1 = 2, so cd 01 2c reads as 300. Any other marker leaves id empty.
  if (id_marker <= 0x7f) id = id_marker;
  else if (id_marker >= 0xcc && id_marker <= 0xcf) id = big_endian(std::size_t{1} << (id_marker - 0xcc));
  if (!id || p == end) return std::nullopt;
  std::optional<std::uint64_t> size;
  const std::uint8_t bin_marker = *p++;
  if (bin_marker >= 0xc4 && bin_marker <= 0xc6) size = big_endian(std::size_t{1} << (bin_marker - 0xc4));
  // The data must fill the payload exactly. Truncated or trailing bytes give nullopt, and the full
  // decoder then names the error.
  if (!size || *size != static_cast<std::uint64_t>(end - p)) return std::nullopt;
  // The span points into the payload, so it is valid only as long as those bytes are.
  return StreamDataInPlace{*id, {p, static_cast<std::size_t>(*size)}};
}

TunnelResult<TunnelMessage> decode_tunnel_message(std::span<const std::uint8_t> payload, std::size_t max_bytes,
                                                  bool from_server) {
  return decode_tunnel_message(nullptr, payload, max_bytes, from_server);
}

TunnelResult<TunnelMessage> decode_tunnel_message(std::shared_ptr<const void> owner,
                                                  std::span<const std::uint8_t> payload, std::size_t max_bytes,
                                                  bool from_server) {
  const std::size_t limit = effective_limit(max_bytes);
  // Refused before any parsing, so the work done below is bounded by the limit.
  if (payload.size() > limit) return std::unexpected(TunnelProtocolError::payload_too_large(payload.size(), limit));
  // The data path's one message, on every byte a server sends, is read
  // without its tree; any other form is read in full. What either read is
  // checked for its sender and validated alike, so both refuse the same.
  std::optional<TunnelMessage> read;
  if (const auto data = stream_data_in_encoder_form(payload)) {
    read.emplace(TunnelMessage::StreamData{
        .protocol_version = 1,
        .stream_id = data->stream_id,
        .data = owner ? StreamBytes(owner, data->data.data(), data->data.size()) : StreamBytes(data->data)});
  } else {
    const PrecheckOutcome checked = TRY(check_payload(payload));
    // The pre-check stops after one complete value, so an end short of the payload size means
    // extra bytes follow it.
    if (checked.end_offset != payload.size()) return std::unexpected(TunnelProtocolError::decode(trailing_bytes));
    // Built only after the pre-check succeeded, because the tree builder reads lengths and markers
    // without bounds checks.
    const ValueTree tree(std::move(owner), payload, checked);
    // Node 0 is the root of the tree; the reader fills the message that emplace has just created.
    if (!mp::read_value(tree, 0, read.emplace())) return std::unexpected(TunnelProtocolError::decode(decode_failed));
  }
  TunnelMessage& message = *read;

  // Only a kind reserved for the opposite side is refused; any other table value passes. The test
  // comes before validate, so a message that is both misdirected and malformed is reported as
  // misdirected.
  const Sender refused = from_server ? Sender::agent : Sender::server;
  if (tunnel_message_senders[message.kind()] == refused) {
    return std::unexpected(TunnelProtocolError::unexpected_direction(message.kind_name(), from_server));
  }
  TRY(message.validate());
  return std::move(message);
}

TunnelResult<base::SecretBytes> encode_tunnel_message(const TunnelMessage& message, std::size_t max_bytes) {
  TRY(message.validate());
  return write_bounded(max_bytes, [&](BoundedTunnelWriter& w) { return mp::write_value(w, message); });
}

// Produces only the bytes before the stream data; the caller sends the data itself right after
// them. The limit is still checked against head and data together.
TunnelResult<StreamDataHead> encode_stream_data_head(const TunnelMessage& message, std::size_t max_bytes) {
  const auto* data = std::get_if<TunnelMessage::StreamData>(&message.value);
  if (data == nullptr) return std::unexpected(TunnelProtocolError::encode(encode_failed));
  TRY(message.validate());
  // Laid out here as the record's own writer lays it out (validation holds
  // the version at 1), without a trip through a writer for each field of
  // every chunk the data path sends.
  const std::uint64_t id = data->stream_id;
  const std::size_t n = data->data.size();
  // Picks the shortest form. For id 300 and 1000 data bytes, id_bytes is 2 and size_bytes is 2, so
  // the head is 14 + 1 + 2 + 1 + 2 = 20 bytes and the total 1020. The longest head is 14 + 1 + 8 +
  // 1 + 4 = 28 bytes, which out.bytes must hold.
  const std::size_t id_bytes = id < 0x80 ? 0 : id <= 0xff ? 1 : id <= 0xffff ? 2 : id <= 0xffffffffU ? 4 : 8;
  const std::size_t size_bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : 4;
  const std::size_t head_bytes = stream_data_start.size() + 1 + id_bytes + 1 + size_bytes;
  const std::uint64_t total = static_cast<std::uint64_t>(head_bytes) + n;
  const std::size_t limit = effective_limit(max_bytes);
  if (total > limit) return std::unexpected(TunnelProtocolError::payload_too_large(total, limit));
  StreamDataHead out;
  std::uint8_t* p = std::copy(stream_data_start.begin(), stream_data_start.end(), out.bytes.begin());
  auto big_endian = [&](std::uint8_t marker, std::uint64_t v, std::size_t bytes) {
    *p++ = marker;
    for (std::size_t i = bytes; i-- > 0;) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  };
  if (id_bytes == 0) {
    *p++ = static_cast<std::uint8_t>(id);
  } else {
    // The byte counts are powers of two, so countr_zero gives the marker's step: 2 bytes give 0xcc
    // + 1 = 0xcd.
    big_endian(static_cast<std::uint8_t>(0xcc + std::countr_zero(id_bytes)), id, id_bytes);
  }
  big_endian(static_cast<std::uint8_t>(0xc4 + std::countr_zero(size_bytes)), n, size_bytes);
  out.size = head_bytes;
  return out;
}

TunnelResult<std::vector<std::uint8_t>> encode_stream_data(const TunnelMessage& message, std::size_t max_bytes) {
  const StreamDataHead head = TRY(encode_stream_data_head(message, max_bytes));
  // std::get cannot throw here, since the head encoder has already refused every other kind.
  const auto& payload = std::get<TunnelMessage::StreamData>(message.value).data;
  std::vector<std::uint8_t> out;
  out.reserve(head.size + payload.size());
  out.insert(out.end(), head.view().begin(), head.view().end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TunnelResult<ShortMessageBytes> encode_stream_window_update(const TunnelMessage& message, std::size_t max_bytes) {
  if (!std::holds_alternative<TunnelMessage::StreamWindowUpdate>(message.value)) {
    return std::unexpected(TunnelProtocolError::encode(encode_failed));
  }
  TRY(message.validate());
  ShortMessageBytes out;
  // Writes straight into the result's own fixed bytes. A message within the limit but too long for
  // that room fails without an overflow and so ends as an encode error.
  BoundedTunnelWriter w(out.bytes, effective_limit(max_bytes));
  const bool ok = mp::write_value(w, message);
  if (w.overflowed()) return std::unexpected(TunnelProtocolError::payload_too_large(w.attempted_size(), w.byte_limit()));
  if (!ok) return std::unexpected(TunnelProtocolError::encode(encode_failed));
  out.size = w.size();
  return out;
}

TunnelResult<base::SecretBytes> encode_client_hello(std::string_view token,
                                                    const std::optional<std::string_view>& client_version,
                                                    std::span<const std::string_view> capabilities,
                                                    std::optional<std::uint64_t> nonce, std::size_t max_bytes) {
  // These checks stand in for TunnelMessage::validate, as no message object is built. The order
  // token, version, capability count, then each capability decides which error is returned.
  TRY(check_text_field(token, "token"));
  if (client_version) TRY(check_text_field(*client_version, "client_version"));
  if (capabilities.size() > max_capabilities) {
    return std::unexpected(
        TunnelProtocolError::with_limit(TunnelProtocolError::Kind::TooManyCapabilities, max_capabilities));
  }
  for (const auto capability : capabilities) TRY(check_text_field(capability, "capability"));

  return write_bounded(max_bytes, [&](BoundedTunnelWriter& w) {
    // Fields are told apart by position, so the 6 must match the values written below: name,
    // version, token, client version, capabilities, nonce. An absent optional writes nil to keep
    // its place.
    if (!write_array_header(w, 6) || !write_str(w, "client_hello") || !write_uint(w, 1)) return false;
    if (!write_text(w, token)) return false;
    if (!(client_version ? write_text(w, *client_version) : write_nil(w))) return false;
    // The count is at most 64 after the check above, so the narrowing loses nothing.
    if (!write_array_header(w, static_cast<std::uint32_t>(capabilities.size()))) return false;
    for (const auto capability : capabilities) {
      if (!write_text(w, capability)) return false;
    }
    return nonce ? write_uint(w, *nonce) : write_nil(w);
  });
}

}  // namespace vpntolvek::tunnel_protocol
