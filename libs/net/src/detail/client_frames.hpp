#pragma once
// Private to libs/net: binary WebSocket frames as a client sends them (one
// final frame per message, masked), written straight into a buffer for a
// writer that puts a whole batch into the TLS session in one call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <boost/system/error_code.hpp>

namespace vpntolvek::net::detail {

// The plaintext of the largest TLS record.
inline constexpr std::size_t kTlsRecordPlain = 16384;

// Head of a masked frame carrying `payload` bytes: opcode byte, length
// (7 bits, or 16 or 64 more) and the 4-byte mask key.
constexpr std::size_t client_frame_head_bytes(std::size_t payload) {
  return 2 + (payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8) + 4;
}

// One final frame (binary unless `opcode` says otherwise) of `head` then
// `body`, masked with `key`, at `out` (room for client_frame_head_bytes +
// both sizes); returns its size.
inline constexpr std::uint8_t kBinaryFrame = 0x2;
inline constexpr std::uint8_t kCloseFrame = 0x8;
inline constexpr std::uint8_t kPongFrame = 0xA;
std::size_t write_client_frame(std::uint8_t* out, std::span<const std::uint8_t> head,
                               std::span<const std::uint8_t> body, const std::array<std::uint8_t, 4>& key,
                               std::uint8_t opcode = kBinaryFrame);

// The head of a frame from the server, checked as a client must: no
// reserved bit (nothing was negotiated), a known opcode, a control frame
// whole and of at most 125 bytes, no mask, the length in its shortest form,
// and a data frame where one may come (`in_message`: a fragmented message
// is under way, so only its continuation or a control frame may follow).
// Failures are the WebSocket layer's own error codes.
struct ServerFrameHead {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t payload = 0;
  bool control() const { return opcode >= 0x8; }
};
// How long the head is, from its first two bytes: 2, 4 or 10 bytes.
constexpr std::size_t server_frame_head_bytes(std::uint8_t second) {
  const std::uint8_t length = second & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
}
// `head`: exactly server_frame_head_bytes() bytes.
std::expected<ServerFrameHead, boost::system::error_code> parse_server_frame_head(std::span<const std::uint8_t> head,
                                                                                bool in_message);

// Where a batch of frames is built; it keeps its storage for the next one
// (a connection sends batches of much the same size).
class FrameScratch {
 public:
  // False when `bytes` cannot be had.
  bool reserve(std::size_t bytes);
  std::uint8_t* data() { return storage_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
};

// Mask keys from the system's random generator, fetched many at a time: a
// client's keys must be unpredictable, and one call per batch of keys costs
// less than one per frame. A call costs tens of microseconds whatever it
// gives (the generator re-keys its cipher after each), so a batch of 64
// keys still took 1 % of a busy tunnel's time: a batch is 1024 keys, 4 KiB,
// one call per 16 MiB of full frames.
class MaskKeys {
 public:
  // False when the generator failed; no key is given then.
  bool next(std::array<std::uint8_t, 4>& key);

 private:
  static constexpr std::size_t kKeys = 1024;
  std::array<std::uint8_t, 4 * kKeys> pool_{};
  std::size_t used_ = kKeys;
};

}  // namespace vpntolvek::net::detail
