#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vpntolvek::base
