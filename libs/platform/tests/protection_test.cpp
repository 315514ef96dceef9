/*
 * Seals data under a key file kept in a root directory and expects it to open only with the same
 * key, the same label and unchanged bytes. The first protect in a root creates the key, and later
 * MachineProtection objects on that root read it from disk, which is how the tests carry a key
 * between objects and processes. unprotect never creates one.
 */
#include "vpntolvek/platform/protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vpntolvek/platform/testing.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

class ProtectionTest : public ::testing::Test {
 protected:
  // Declared before root_, which is initialised from it.
  platform::testing::TempDir temp_{"vt-protect"};
  const fs::path root_ = temp_.path();
};

TEST_F(ProtectionTest, RoundTripsAndHidesThePlaintext) {
  MachineProtection p(root_);
  const std::string secret = "refresh-token-0123456789";
  auto blob = p.protect(std::nullopt, base::byte_span(secret));
  ASSERT_TRUE(blob.has_value());
  // The blob grows by a fixed amount with no padding: 24 bytes of secret give 24 + kBlobOverhead.
  EXPECT_EQ(blob->size(), secret.size() + kBlobOverhead);
  const std::string as_text(blob->begin(), blob->end());
  EXPECT_EQ(as_text.find(secret), std::string::npos);
  auto plain = p.unprotect(std::nullopt, *blob);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->view(), secret);

  struct stat st {};
  ASSERT_EQ(::stat(p.key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(ProtectionTest, EveryChangedByteFailsAuthentication) {
  MachineProtection p(root_);
  auto blob = p.protect(std::nullopt, base::byte_span("payload"));
  ASSERT_TRUE(blob.has_value());
  for (std::size_t i = 0; i < blob->size(); ++i) {
    // Each round starts from a fresh copy, so exactly one bit differs from the good blob. Either
    // kind of error will do, as the test does not fix which bytes are checked for their form
    // first.
    auto changed = *blob;
    changed[i] ^= 0x01;
    auto r = p.unprotect(std::nullopt, changed);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_TRUE(r.error().kind == ProtectionError::Kind::Authentication ||
                r.error().kind == ProtectionError::Kind::Malformed)
        << i;
  }
  auto truncated = *blob;
  truncated.pop_back();
  EXPECT_FALSE(p.unprotect(std::nullopt, truncated).has_value());
}

TEST_F(ProtectionTest, TheLabelSeparatesStores) {
  MachineProtection p(root_);
  const std::string label_a = "label-a", label_b = "label-b";
  auto blob = p.protect(base::byte_span(label_a), base::byte_span("payload"));
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(p.unprotect(base::byte_span(label_a), *blob).has_value());
  // A different label and no label at all fail with the same kind as a wrong key, so the kind does
  // not tell a caller which of them was at fault.
  for (auto other : {std::optional(base::byte_span(label_b)), std::optional<std::span<const std::uint8_t>>{},
                     std::optional(base::byte_span(""))}) {
    auto r = p.unprotect(other, *blob);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProtectionError::Kind::Authentication);
  }
}

TEST_F(ProtectionTest, AnotherMachineKeyCannotOpenTheBlob) {
  auto blob = MachineProtection(root_).protect(std::nullopt, base::byte_span("payload"));
  ASSERT_TRUE(blob.has_value());
  fs::remove(MachineProtection(root_).key_path());
  // This call is made only for the key it creates. Without it unprotect would find no key, and the
  // test would not show that a wrong one fails.
  ASSERT_TRUE(MachineProtection(root_).protect(std::nullopt, base::byte_span("x")).has_value());  // new key
  auto r = MachineProtection(root_).unprotect(std::nullopt, *blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProtectionError::Kind::Authentication);
}

TEST_F(ProtectionTest, UnprotectNeverCreatesAKey) {
  // A key made at this point could not open anything, since no blob was sealed under it, so the
  // call has to fail and leave no file.
  auto r = MachineProtection(root_).unprotect(std::nullopt, std::vector<std::uint8_t>(40, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(MachineProtection(root_).key_path()));
}

TEST_F(ProtectionTest, AKeyOthersCouldReadOrALinkedKeyIsRefused) {
  MachineProtection p(root_);
  ASSERT_TRUE(p.protect(std::nullopt, base::byte_span("x")).has_value());
  ::chmod(p.key_path().c_str(), 0644);
  // The same object used the key a moment ago, so the mode has to be checked on each use, not only
  // on the first.
  auto r = p.protect(std::nullopt, base::byte_span("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProtectionError::Kind::KeyInsecure);

  ::chmod(p.key_path().c_str(), 0600);
  // The mode is put back to 0600 first, so the link is the only thing wrong with the key.
  fs::rename(p.key_path(), root_ / "elsewhere.key");
  fs::create_symlink(root_ / "elsewhere.key", p.key_path());
  r = p.protect(std::nullopt, base::byte_span("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProtectionError::Kind::KeyInsecure);
}

TEST_F(ProtectionTest, ConcurrentProcessesCreateOneKey) {
  std::vector<int> pids;
  for (int i = 0; i < 6; ++i) {
    // Six processes race to create the key in an empty root. The returned number becomes the
    // child's exit code, 2 when protect failed.
    pids.push_back(testing::fork_child([&] {
      MachineProtection p(root_);
      auto blob = p.protect(std::nullopt, base::byte_span("payload"));
      if (!blob) return 2;
      // The pid keeps the names apart, and the prefix lets the loop below skip other entries in
      // the root.
      std::ofstream(root_ / ("blob-" + std::to_string(::getpid())), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
      return 0;
    }));
  }
  for (int pid : pids) EXPECT_EQ(testing::wait_child(pid), 0);
  MachineProtection p(root_);
  int blobs = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename().string().rfind("blob-", 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> blob{std::istreambuf_iterator<char>(in), {}};
    // One key file remains, so a child that had sealed under a different key would show up here as
    // a blob that does not open.
    auto plain = p.unprotect(std::nullopt, blob);
    ASSERT_TRUE(plain.has_value()) << entry.path();
    EXPECT_EQ(plain->view(), "payload");
    ++blobs;
  }
  // Without the count, a loop that found no blobs would pass.
  EXPECT_EQ(blobs, 6);
}

}  // namespace
}  // namespace vpntolvek::platform
