#pragma once
// A WebSocket frame's masking: bytes XORed with a four-byte key that turns
// with each byte. Clients mask what they send and servers unmask what they
// read, on the data path of every relayed byte.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vpntolvek::base {

// `n` bytes of `from` into `to` (the same place, or apart), each XORed with
// key[(phase + i) % 4]: one pass, 64 bytes a step.
void xor_mask(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::array<std::uint8_t, 4>& key,
              std::size_t phase);

}  // namespace vpntolvek::base
