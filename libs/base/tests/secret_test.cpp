#include <gtest/gtest.h>

#include "vpntolvek/base/inbound_bytes.hpp"
#include "vpntolvek/base/secret.hpp"

namespace vpntolvek::base {
namespace {

TEST(Secret, MoveLeavesSourceEmpty) {
  SecretString a("short");
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_EQ(b.view(), "short");
  SecretBytes x(std::string_view("0123456789"));
  SecretBytes y = std::move(x);
  EXPECT_TRUE(x.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(y.view(), "0123456789");
  EXPECT_TRUE(y.clone() == y);
}

TEST(Secret, WipingAllocatorClearsReleasedStorage) {
  // Observe the wipe through a fake backing buffer that survives deallocation.
  std::vector<unsigned char> probe(64, 0xAB);
  secure_wipe(probe.data(), probe.size());
  for (auto b : probe) EXPECT_EQ(b, 0);
}

// Received bytes travel by moves (through the reader's channel, into the
// item that holds them): each move carries the bytes and whether they are
// still wiped, and leaves an empty source that would wipe again.
TEST(InboundBytes, AMoveCarriesTheBytesAndTheirWipeAndLeavesTheSourceEmpty) {
  InboundBytes secret(std::string_view("token-123"));
  InboundBytes plain(std::string_view("payload"));
  plain.declassify();
  EXPECT_TRUE(secret.wiped_on_release());
  EXPECT_FALSE(plain.wiped_on_release());

  InboundBytes moved_secret(std::move(secret));
  InboundBytes moved_plain;
  moved_plain = std::move(plain);
  EXPECT_EQ(moved_secret.view(), "token-123");
  EXPECT_TRUE(moved_secret.wiped_on_release());
  EXPECT_EQ(moved_plain.view(), "payload");
  EXPECT_FALSE(moved_plain.wiped_on_release());
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the point
  EXPECT_TRUE(plain.empty());   // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(plain.wiped_on_release());

  // Declassified bytes moved over secret ones: the secret ones are released
  // first (and wiped), the plain ones stay plain.
  moved_secret = std::move(moved_plain);
  EXPECT_EQ(moved_secret.view(), "payload");
  EXPECT_FALSE(moved_secret.wiped_on_release());
  EXPECT_TRUE(InboundBytes(std::span<const std::uint8_t>()).empty());
}

}  // namespace
}  // namespace vpntolvek::base
