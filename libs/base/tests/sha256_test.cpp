/*
 * Compares the one-shot digest with the streaming one over a range of input lengths, then with the
 * known digest of "abc".
 */
#include "vpntolvek/base/sha256.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vpntolvek/base/hex.hpp"

namespace vpntolvek::base {
namespace {

std::string hex(const Sha256Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    // High half of the byte first, as in the usual hex notation.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Every length around the padding boundaries agrees with the streaming
// (OpenSSL) digest.
TEST(Sha256Digest, AgreesWithTheStreamingDigestAtEveryPaddingBoundary) {
  // Padding adds one byte and an eight-byte length, so 55 bytes still fit one 64-byte block (55 +
  // 9 = 64) and 56 need a second. The same step comes again between 119 and 120.
  for (std::size_t len : {0u, 1u, 3u, 44u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    std::string input(len, '\0');
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i * 7 + 1);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    EXPECT_EQ(hex(sha256_digest(bytes)), sha256_hex(bytes)) << len;
  }
  std::string abc = "abc";
  EXPECT_EQ(hex(sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vpntolvek::base
