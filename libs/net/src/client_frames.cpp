/*
 * Builds the masked frames a client sends and checks the heads of the frames a server returns. To
 * send, room comes from FrameScratch, a key from MaskKeys, and write_client_frame lays out head,
 * key and masked payload there without checking the room itself. The parser keeps no state, so its
 * caller tracks whether a fragmented message is open. FrameScratch and MaskKeys take no lock, so
 * each needs one user at a time.
 */
#include "detail/client_frames.hpp"

#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/beast/websocket/error.hpp>

#include "vpntolvek/base/xor_mask.hpp"

namespace vpntolvek::net::detail {

namespace {

// `in` masked into `out`, the key turned on by `phase` bytes.
std::size_t mask_into(std::uint8_t* out, std::span<const std::uint8_t> in, const std::array<std::uint8_t, 4>& key,
                      std::size_t phase) {
  base::xor_mask(out, in.data(), in.size(), key, phase);
  return in.size();
}

}  // namespace

std::size_t write_client_frame(std::uint8_t* out, std::span<const std::uint8_t> head,
                               std::span<const std::uint8_t> body, const std::array<std::uint8_t, 4>& key,
                               std::uint8_t opcode) {
  const std::size_t payload = head.size() + body.size();
  std::size_t at = 0;
  out[at++] = static_cast<std::uint8_t>(0x80 | opcode);  // final
  if (payload < 126) {
    out[at++] = static_cast<std::uint8_t>(0x80 | payload);
  } else if (payload <= 0xFFFF) {
    out[at++] = 0x80 | 126;
    // High byte first: a payload of 300 is written as 0x01, 0x2C.
    out[at++] = static_cast<std::uint8_t>(payload >> 8);
    out[at++] = static_cast<std::uint8_t>(payload);
  } else {
    out[at++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(payload >> shift);
  }
  std::memcpy(out + at, key.data(), 4);
  at += 4;
  at += mask_into(out + at, head, key, 0);
  // The mask runs on across the join as if both pieces were one payload: after a 6-byte head the
  // phase is 2, so the body's first byte meets key[2].
  at += mask_into(out + at, body, key, head.size() % 4);
  return at;
}

std::expected<ServerFrameHead, boost::system::error_code> parse_server_frame_head(std::span<const std::uint8_t> head,
                                                                                bool in_message) {
  using boost::beast::websocket::error;
  auto fail = [](error e) { return std::unexpected(boost::system::error_code(e)); };
  ServerFrameHead h;
  h.fin = (head[0] & 0x80) != 0;
  h.opcode = head[0] & 0x0F;
  if ((head[0] & 0x70) != 0) return fail(error::bad_reserved_bits);
  switch (h.opcode) {
    case 0x0:
      if (!in_message) return fail(error::bad_continuation);
      break;
    case 0x1:
    case 0x2:
      if (in_message) return fail(error::bad_data_frame);
      break;
    case 0x8:
    case 0x9:
    case 0xA:
      if (!h.fin) return fail(error::bad_control_fragment);
      if ((head[1] & 0x7F) > 125) return fail(error::bad_control_size);
      break;
    default: return fail(error::bad_opcode);
  }
  if ((head[1] & 0x80) != 0) return fail(error::bad_masked_frame);
  const std::uint8_t length = head[1] & 0x7F;
  if (length < 126) {
    h.payload = length;
  } else if (length == 126) {
    h.payload = (std::uint64_t{head[2]} << 8) | head[3];
    // A length that fits a shorter form is refused: 100 sent in the 16-bit form fails here.
    if (h.payload < 126) return fail(error::bad_size);
  } else {
    for (std::size_t i = 2; i < 10; ++i) h.payload = (h.payload << 8) | head[i];
    if (h.payload < 65536) return fail(error::bad_size);
  }
  return h;
}

bool FrameScratch::reserve(std::size_t bytes) {
  // Growing replaces the buffer, so pointers from an earlier data() are then dangling; on failure
  // the old buffer and capacity stay.
  if (bytes <= capacity_) return true;
  auto bigger = std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes]);
  if (!bigger) return false;
  // What it held was wiped as it was used; nothing to carry over.
  storage_ = std::move(bigger);
  capacity_ = bytes;
  return true;
}

bool MaskKeys::next(std::array<std::uint8_t, 4>& key) {
  // used_ starts at kKeys, so the first call fills the pool; after a failed fill it is unchanged
  // and the next call tries again.
  if (used_ == kKeys) {
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return false;
    used_ = 0;
  }
  std::memcpy(key.data(), pool_.data() + 4 * used_, 4);
  // Each key is wiped from the pool once handed out, leaving the caller's copy.
  OPENSSL_cleanse(pool_.data() + 4 * used_, 4);
  ++used_;
  return true;
}

}  // namespace vpntolvek::net::detail
