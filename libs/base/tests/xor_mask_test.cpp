// The masking against its definition, byte by byte: every phase of the key,
// lengths around its 16- and 64-byte steps, into another buffer and in place.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vpntolvek/base/xor_mask.hpp"

namespace vpntolvek::base {
namespace {

TEST(XorMask, EveryByteIsXoredWithTheKeyTurnedByItsPlace) {
  const std::array<std::uint8_t, 4> key = {0x12, 0x9A, 0xFF, 0x01};
  const std::size_t lengths[] = {0, 1, 3, 15, 16, 17, 63, 64, 65, 79, 128, 1000};
  for (std::size_t phase = 0; phase < 6; ++phase) {
    for (const std::size_t n : lengths) {
      std::vector<std::uint8_t> from(n);
      for (std::size_t i = 0; i < n; ++i) from[i] = static_cast<std::uint8_t>(i * 31 + 5);
      std::vector<std::uint8_t> expected(n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = from[i] ^ key[(phase + i) % 4];

      std::vector<std::uint8_t> apart(n, 0xEE);
      xor_mask(apart.data(), from.data(), n, key, phase);
      EXPECT_EQ(apart, expected) << "apart, phase " << phase << ", " << n << " bytes";

      auto in_place = from;
      xor_mask(in_place.data(), in_place.data(), n, key, phase);
      EXPECT_EQ(in_place, expected) << "in place, phase " << phase << ", " << n << " bytes";
    }
  }
}

}  // namespace
}  // namespace vpntolvek::base
