// The frames the WebSocket client writes itself: read back as a server
// reads them (length, key, then each byte XORed with key[i % 4]), they give
// the head and body they were made of, whatever the sizes around the
// masking's steps and whatever the head's length does to the key's phase.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

// The frame writer is private to the library; this test drives it directly.
#include "../src/detail/client_frames.hpp"

namespace vpntolvek::net {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

struct Read {
  bool final_binary = false;
  bool masked = false;
  std::vector<std::uint8_t> payload;
};

// A server's reading of one frame, byte by byte as RFC 6455 puts it.
Read read_frame(const std::uint8_t* p, std::size_t size) {
  Read r;
  r.final_binary = p[0] == 0x82;
  r.masked = (p[1] & 0x80) != 0;
  std::uint64_t len = p[1] & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    len = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    at = 10;
  }
  const std::uint8_t* key = p + at;
  at += 4;
  if (at + len != size) return r;
  for (std::size_t i = 0; i < len; ++i) r.payload.push_back(p[at + i] ^ key[i % 4]);
  return r;
}

TEST(ClientFrames, EveryFrameUnmasksToItsHeadAndBody) {
  const std::array<std::uint8_t, 4> key = {0xA5, 0x3C, 0x0F, 0xF0};
  const std::size_t heads[] = {0, 1, 2, 3, 5, 16, 23};
  const std::size_t bodies[] = {0, 1, 7, 15, 16, 17, 63, 64, 65, 127, 200, 16384, 65535, 65541};
  for (const std::size_t h : heads) {
    for (const std::size_t b : bodies) {
      const auto head = bytes_of(h, 1);
      const auto body = bytes_of(b, 101);
      std::vector<std::uint8_t> out(detail::client_frame_head_bytes(h + b) + h + b);
      const std::size_t n = detail::write_client_frame(out.data(), head, body, key);
      ASSERT_EQ(n, out.size()) << h << " + " << b;
      const auto r = read_frame(out.data(), n);
      auto expected = head;
      expected.insert(expected.end(), body.begin(), body.end());
      EXPECT_TRUE(r.final_binary && r.masked) << h << " + " << b;
      EXPECT_TRUE(r.payload == expected) << h << " + " << b;
    }
  }
}

}  // namespace
}  // namespace vpntolvek::net
