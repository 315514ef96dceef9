#include "vpntolvek/base/xor_mask.hpp"

#include <cstring>

namespace vpntolvek::base {

// At -O2 g++ leaves a byte loop over two spans that may overlap at eight
// bytes a step, and an array of vectors goes through the stack: four named
// 16-byte vectors a step stay in registers.
void xor_mask(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::array<std::uint8_t, 4>& key,
              std::size_t phase) {
  using Block = std::uint8_t __attribute__((vector_size(16)));
  Block k;
  for (std::size_t i = 0; i < 16; ++i) k[i] = key[(phase + i) % 4];
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    Block a, b, c, d;
    std::memcpy(&a, from + i, 16);
    std::memcpy(&b, from + i + 16, 16);
    std::memcpy(&c, from + i + 32, 16);
    std::memcpy(&d, from + i + 48, 16);
    a ^= k;
    b ^= k;
    c ^= k;
    d ^= k;
    std::memcpy(to + i, &a, 16);
    std::memcpy(to + i + 16, &b, 16);
    std::memcpy(to + i + 32, &c, 16);
    std::memcpy(to + i + 48, &d, 16);
  }
  for (; i + 16 <= n; i += 16) {
    Block b;
    std::memcpy(&b, from + i, 16);
    b ^= k;
    std::memcpy(to + i, &b, 16);
  }
  for (; i < n; ++i) to[i] = from[i] ^ k[i % 16];
}

}  // namespace vpntolvek::base
