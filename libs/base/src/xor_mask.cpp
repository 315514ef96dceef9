#include "vpntolvek/base/xor_mask.hpp"

#include <cstring>

namespace vpntolvek::base {

namespace {

using Block16 = std::uint8_t __attribute__((vector_size(16)));
using Words16 = std::uint32_t __attribute__((vector_size(16)));
using Block32 = std::uint8_t __attribute__((vector_size(32)));
using Words32 = std::uint32_t __attribute__((vector_size(32)));

// At -O2 g++ leaves a byte loop over two spans that may overlap at eight
// bytes a step, and an array of vectors goes through the stack: four named
// vectors a step stay in registers. Inlined into each caller, so that the
// vectors take the caller's instruction set.
template <class Block, class Words>
[[gnu::always_inline]] inline void mask_in_steps(std::uint8_t* to, const std::uint8_t* from, std::size_t n,
                                                 const std::array<std::uint8_t, 4>& key, std::size_t phase) {
  constexpr std::size_t Width = sizeof(Block);
  // The key turned by `phase`, in every four bytes of a vector.
  const std::array<std::uint8_t, 4> turned = {key[phase % 4], key[(phase + 1) % 4], key[(phase + 2) % 4],
                                              key[(phase + 3) % 4]};
  std::uint32_t word;
  std::memcpy(&word, turned.data(), 4);
  const Words words = Words{} + word;
  Block k;
  std::memcpy(&k, &words, Width);
  std::size_t i = 0;
  for (; i + 4 * Width <= n; i += 4 * Width) {
    Block a, b, c, d;
    std::memcpy(&a, from + i, Width);
    std::memcpy(&b, from + i + Width, Width);
    std::memcpy(&c, from + i + 2 * Width, Width);
    std::memcpy(&d, from + i + 3 * Width, Width);
    a ^= k;
    b ^= k;
    c ^= k;
    d ^= k;
    std::memcpy(to + i, &a, Width);
    std::memcpy(to + i + Width, &b, Width);
    std::memcpy(to + i + 2 * Width, &c, Width);
    std::memcpy(to + i + 3 * Width, &d, Width);
  }
  for (; i + Width <= n; i += Width) {
    Block b;
    std::memcpy(&b, from + i, Width);
    b ^= k;
    std::memcpy(to + i, &b, Width);
  }
  for (; i < n; ++i) to[i] = from[i] ^ k[i % Width];
}

}  // namespace

namespace detail {

void xor_mask_16(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::array<std::uint8_t, 4>& key,
                 std::size_t phase) {
  mask_in_steps<Block16, Words16>(to, from, n, key, phase);
}

__attribute__((target("avx2"))) void xor_mask_32(std::uint8_t* to, const std::uint8_t* from, std::size_t n,
                                                 const std::array<std::uint8_t, 4>& key, std::size_t phase) {
  mask_in_steps<Block32, Words32>(to, from, n, key, phase);
}

bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();  // a first call may come before libgcc's own look at the CPU
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace detail

// Every stream_data the agent sends is masked: half the steps on a CPU
// with 32-byte vectors, which every x86-64 of the last decade has.
void xor_mask(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::array<std::uint8_t, 4>& key,
              std::size_t phase) {
  if (n >= 32 && detail::has_avx2()) {
    detail::xor_mask_32(to, from, n, key, phase);
  } else {
    detail::xor_mask_16(to, from, n, key, phase);
  }
}

}  // namespace vpntolvek::base
