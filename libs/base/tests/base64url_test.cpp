/*
 * Pins the unpadded URL-safe base64 codec and the lower-case hex and SHA-256 helpers to fixed
 * vectors. One table runs through both the decoder and the encoder, so each accepted text must
 * also be exactly what its bytes encode to. A second table holds near misses that the decoder has
 * to refuse.
 */
#include <gtest/gtest.h>

#include "vpntolvek/base/base64url.hpp"
#include "vpntolvek/base/hex.hpp"

namespace vpntolvek::base {
namespace {

std::string as_text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(Base64url, DecodesRfcVectorsWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"Zg", "f"},         {"Zm8", "fo"},         {"Zm9v", "foo"},
      {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"}, {"Zm9vYmFy", "foobar"}, {"-_8", "\xfb\xff"},
  };
  for (const auto& [text, bytes] : cases) {
    const auto decoded = decode_base64url(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(as_text(*decoded), bytes) << text;
    const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    EXPECT_EQ(encode_base64url(raw), text);
  }
}

TEST(Base64url, RefusesEverythingOutsideTheStrictForm) {
  // A lone trailing character, as in "Zm9vY", carries six bits and cannot fill a byte. In "Zh" the
  // h is 33, binary 100001, and its low four bits are left over and not zero.
  const std::string refused[] = {
      "Zg==", "Zg=", "Zm9v+", "Zm9v/", "Zm9v\n", " Zm9v", "Zm9v ", "Z", "Zm9vY", "Zh", "Zm9", "Zm9w\t", "Zm8\xc3\xa9",
  };
  // "Zh": the last character carries non-zero unused bits; "Zm9" likewise.
  for (const auto& text : refused) {
    EXPECT_FALSE(decode_base64url(text).has_value()) << text;
  }
}

TEST(Hex, LowerCaseAndDigests) {
  const std::uint8_t bytes[] = {0, 171, 255};
  EXPECT_EQ(encode_hex_lower(bytes), "00abff");
  EXPECT_EQ(encode_hex_lower(std::string_view("abc")), "616263");
  EXPECT_EQ(encode_hex_lower(std::span<const std::uint8_t>{}), "");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streaming;
  streaming.update(std::string_view("a"));
  // Splitting "abc" across two updates must not change the digest.
  streaming.update(std::string_view("bc"));
  EXPECT_EQ(streaming.finish_hex(), sha256_hex(std::string_view("abc")));
  // Upper-case digits count as valid here, although the encoder writes lower case.
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'F')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  // Appended: a temporary string plus a literal makes g++ 12 warn falsely
  // (-Warray-bounds) where the build has precompiled headers.
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a').append(1, 'g')));
  EXPECT_TRUE(digest_matches("ABcd", "abCD"));
  EXPECT_FALSE(digest_matches("abc", "abcd"));
}

}  // namespace
}  // namespace vpntolvek::base
