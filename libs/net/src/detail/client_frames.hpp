#pragma once
// Private to libs/net: binary WebSocket frames as a client sends them (one
// final frame per message, masked), written straight into a buffer for a
// writer that puts a whole batch into the TLS session in one call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vpntolvek::net::detail {

// The plaintext of the largest TLS record.
inline constexpr std::size_t kTlsRecordPlain = 16384;

// Head of a masked frame carrying `payload` bytes: opcode byte, length
// (7 bits, or 16 or 64 more) and the 4-byte mask key.
constexpr std::size_t client_frame_head_bytes(std::size_t payload) {
  return 2 + (payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8) + 4;
}

// One final binary frame of `head` then `body`, masked with `key`, at
// `out` (room for client_frame_head_bytes + both sizes); returns its size.
std::size_t write_client_frame(std::uint8_t* out, std::span<const std::uint8_t> head,
                               std::span<const std::uint8_t> body, const std::array<std::uint8_t, 4>& key);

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
// less than one per frame.
class MaskKeys {
 public:
  // False when the generator failed; no key is given then.
  bool next(std::array<std::uint8_t, 4>& key);

 private:
  static constexpr std::size_t kKeys = 64;
  std::array<std::uint8_t, 4 * kKeys> pool_{};
  std::size_t used_ = kKeys;
};

}  // namespace vpntolvek::net::detail
