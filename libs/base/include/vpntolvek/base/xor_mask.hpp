#pragma once
// A WebSocket frame's masking: bytes XORed with a four-byte key that turns
// with each byte. Clients mask what they send and servers unmask what they
// read, on the data path of every relayed byte.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vpntolvek::base {

// `n` bytes of `from` into `to` (the same place, or apart), each XORed with
// key[(phase + i) % 4]: one pass, in the widest vectors the CPU has.
void xor_mask(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::array<std::uint8_t, 4>& key,
              std::size_t phase);

namespace detail {
// The two widths xor_mask() chooses between, for the tests; the 32-byte one
// only where has_avx2().
void xor_mask_16(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::array<std::uint8_t, 4>& key,
                 std::size_t phase);
void xor_mask_32(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::array<std::uint8_t, 4>& key,
                 std::size_t phase);
bool has_avx2();
}  // namespace detail

}  // namespace vpntolvek::base
