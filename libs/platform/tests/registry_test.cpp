/*
 * Exercises a registry stored as files: a key is a chain of directories and a value is a .v file
 * that starts with a line naming its type. Names are lower-cased and encoded on the way to disk,
 * so any spelling of a key reaches the same entry. Several tests go round the API to the files
 * themselves, to check modes, plant damage or a link, or hold a lock, and so depend on that
 * layout.
 */
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/testing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stop_token>

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  platform::testing::TempDir temp_{"vt-registry"};
  const fs::path root_ = temp_.path();
};

TEST_F(RegistryTest, KeysAreEncodedAndCaseInsensitive) {
  auto enc = Registry::encode_key("SOFTWARE\\VpnTolvek\\Windows Client.x");
  ASSERT_TRUE(enc.has_value());
  // Backslashes become directory levels, a space becomes %20 and the dot %2E; letters are
  // lower-cased, but the hex digits of an escape stay upper case.
  EXPECT_EQ(enc->string(), "software/vpntolvek/windows%20client%2Ex");

  Registry reg(root_);
  auto key = reg.create_key("SOFTWARE\\VpnTolvek\\WindowsClient");
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->write_value("EndpointId", RegistryValue::string("abc")).has_value());
  auto other = reg.open_key("software\\VPNTOLVEK\\windowsclient");
  ASSERT_TRUE(other.has_value());
  auto v = other->read_value("ENDPOINTID");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string(), "abc");
}

TEST_F(RegistryTest, BadKeyTextsAreRefused) {
  Registry reg(root_);
  // The length is given for the text with a NUL, which would otherwise end after "a" and be a good
  // key. Two backslashes in a row make an empty component, and "/" is refused because it separates
  // directories on disk.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "a\\\\b", "a\\..\\b", "..", ".", "a\\.", "a/b", std::string_view("a\0b", 3), "a\tb"}) {
    auto key = reg.create_key(bad);
    ASSERT_FALSE(key.has_value()) << bad;
    EXPECT_EQ(key.error().kind, RegistryError::Kind::InvalidKey) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ / "etc"));
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  Registry reg(root_);
  auto missing = reg.open_key("SOFTWARE\\Nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RegistryError::Kind::NotFound);
  auto key = reg.create_key("SOFTWARE\\Something");
  ASSERT_TRUE(key.has_value());
  auto value = key->read_value("Absent");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind, RegistryError::Kind::NotFound);
}

TEST_F(RegistryTest, TypedValuesRoundTripAndDamageIsReported) {
  Registry reg(root_);
  auto key = reg.create_key("SOFTWARE\\Typed");
  ASSERT_TRUE(key->write_value("Count", RegistryValue::dword(7)).has_value());
  auto count = key->read_value("Count");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->type, RegistryType::Dword);
  // A number is not converted: asking a DWORD of 7 for its string gives nothing.
  EXPECT_FALSE(count->as_string().has_value());

  const auto file = reg.hive_path(RegistryView::Native64) / "software" / "typed" / "count.v";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Walks from the value's directory up to the root, which is left out because the fixture made
  // it, not the registry.
  for (auto dir = file.parent_path(); dir != root_; dir = dir.parent_path()) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }

  // Truncating in place keeps the 0600 mode, so the error can only come from the content.
  std::ofstream(file, std::ios::trunc) << "garbage without a type line";
  auto damaged = key->read_value("Count");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind, RegistryError::Kind::Damaged);
  // A known type line is not enough; the data after it must fit the type too.
  std::ofstream(file, std::ios::trunc) << "REG_DWORD\n12345";
  EXPECT_EQ(key->read_value("Count").error().kind, RegistryError::Kind::Damaged);
}

TEST_F(RegistryTest, TheViewsAreSeparate) {
  Registry reg(root_);
  ASSERT_TRUE(reg.create_key("SOFTWARE\\K", RegistryView::Wow32)->write_value("V", RegistryValue::string("32")).has_value());
  // Opening without a view looks in the native tree, where this key was never made.
  EXPECT_FALSE(reg.open_key("SOFTWARE\\K").has_value());
}

TEST_F(RegistryTest, ALinkInTheTreeIsRefused) {
  Registry reg(root_);
  ASSERT_TRUE(reg.create_key("SOFTWARE").has_value());
  fs::create_directories(root_ / "elsewhere");
  // The link is planted in lower case because that is the name "Linked" has on disk.
  fs::create_directory_symlink(root_ / "elsewhere", reg.hive_path(RegistryView::Native64) / "software" / "linked");
  auto key = reg.create_key("SOFTWARE\\Linked");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind, RegistryError::Kind::Insecure);
}

// The key's lock while another holds it: a stop request ends the wait with
// its own kind; once free it is taken, a second lock then waiting in turn.
TEST_F(RegistryTest, AStopEndsTheWaitForAHeldKeyLock) {
  Registry reg(root_);
  auto key = reg.create_key("SOFTWARE\\VpnTolvek\\WindowsClient");
  ASSERT_TRUE(key.has_value());
  const auto dir = reg.hive_path(RegistryView::Native64) / "software/vpntolvek/windowsclient";
  // A key's lock is taken on its directory, so holding that directory stands in for another user
  // of the key.
  testing::HeldLock other(dir);
  ASSERT_TRUE(other.held());
  std::stop_source stop;
  // The stop is requested before the call, so the outcome needs no second thread and no timing.
  stop.request_stop();
  auto stopped = key->lock(stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, RegistryError::Kind::Stopped);
  EXPECT_EQ(stopped.error().message(), "stopped while waiting for the registry key's lock");
  other.release();

  // The token is still stopped, yet the lock is taken: a stop ends only a wait, and a free lock
  // needs none.
  auto held = key->lock(stop.get_token());
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_TRUE(testing::lock_is_held(dir));
}

}  // namespace
}  // namespace vpntolvek::platform
