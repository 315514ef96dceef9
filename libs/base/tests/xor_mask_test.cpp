// The masking against its definition, byte by byte: every phase of the key,
// lengths around each width's single and fourfold steps, into another buffer
// and in place, in both widths the CPU may be given.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "vpntolvek/base/xor_mask.hpp"

namespace vpntolvek::base {
namespace {

using Mask = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, const std::array<std::uint8_t, 4>&,
                      std::size_t);

void expect_masks_by_definition(Mask mask, const char* name) {
  const std::array<std::uint8_t, 4> key = {0x12, 0x9A, 0xFF, 0x01};
  const std::size_t lengths[] = {0, 1, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79, 127, 128, 129, 255, 1000, 16384};
  for (std::size_t phase = 0; phase < 6; ++phase) {
    for (const std::size_t n : lengths) {
      std::vector<std::uint8_t> from(n);
      for (std::size_t i = 0; i < n; ++i) from[i] = static_cast<std::uint8_t>(i * 31 + 5);
      std::vector<std::uint8_t> expected(n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = from[i] ^ key[(phase + i) % 4];

      std::vector<std::uint8_t> apart(n, 0xEE);
      mask(apart.data(), from.data(), n, key, phase);
      EXPECT_EQ(apart, expected) << name << ", apart, phase " << phase << ", " << n << " bytes";

      auto in_place = from;
      mask(in_place.data(), in_place.data(), n, key, phase);
      EXPECT_EQ(in_place, expected) << name << ", in place, phase " << phase << ", " << n << " bytes";
    }
  }
}

TEST(XorMask, EveryByteIsXoredWithTheKeyTurnedByItsPlace) {
  expect_masks_by_definition(&xor_mask, "chosen");
  expect_masks_by_definition(&detail::xor_mask_16, "16-byte steps");
  if (detail::has_avx2()) expect_masks_by_definition(&detail::xor_mask_32, "32-byte steps");
}

}  // namespace
}  // namespace vpntolvek::base
