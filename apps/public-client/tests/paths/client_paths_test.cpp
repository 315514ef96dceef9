/*
 * Checks how ClientPaths::resolve picks the data folder from the environment. A value in the first
 * variable is trimmed, checked and used as it stands; without one, a default path is placed under
 * the system root that the second variable may name. The environment belongs to the whole process,
 * so the fixture clears both variables before and after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "paths/client_paths.hpp"

namespace vpntolvek::paths {
namespace {

constexpr const char* kVar = "CLIENT_PRODUCT_DATA_DIR";
constexpr const char* kRoot = "VPNTOLVEK_SYSTEM_ROOT";

class ClientPathsTest : public ::testing::Test {
 protected:
  // A value inherited from the shell that runs the tests would otherwise change the default case.
  void SetUp() override {
    ::unsetenv(kVar);
    ::unsetenv(kRoot);
  }
  void TearDown() override {
    ::unsetenv(kVar);
    ::unsetenv(kRoot);
  }
};

TEST_F(ClientPathsTest, UnsetIsTheDefaultUnderTheSystemRoot) {
  EXPECT_EQ(ClientPaths::resolve().value().data_dir, "/var/lib/vpntolvek");
  ::setenv(kRoot, "/tmp/sysroot", 1);
  // The root is put in front of the default path as a plain prefix.
  EXPECT_EQ(ClientPaths::resolve().value().data_dir, "/tmp/sysroot/var/lib/vpntolvek");
}

TEST_F(ClientPathsTest, ValuesTable) {
  // An empty value is not the same as an unset variable: it is refused, while unset gives the
  // default. Accepted paths are neither normalised nor looked up on disk, and `~` is not expanded.
  struct Case {
    std::string value;
    std::optional<std::string> data_dir;  // nullopt: refused with `message`
    std::string message;
  };
  const Case cases[] = {
      {"/srv/vt", "/srv/vt", ""},
      {"  /srv/vt \t\n", "/srv/vt", ""},
      {"\xe2\x80\x83/srv/vt\xc2\xa0", "/srv/vt", ""},  // Unicode white space is trimmed too
      {"/srv/vt/", "/srv/vt/", ""},                   // kept as given
      {"//srv//vt/../x", "//srv//vt/../x", ""},
      {"/does/not/exist", "/does/not/exist", ""},
      {"/with space/x", "/with space/x", ""},
      {"", std::nullopt, "CLIENT_PRODUCT_DATA_DIR must not be empty when set"},
      {" \t ", std::nullopt, "CLIENT_PRODUCT_DATA_DIR must not be empty when set"},
      {"relative/dir", std::nullopt, "CLIENT_PRODUCT_DATA_DIR must be an absolute path when set"},
      {"./x", std::nullopt, "CLIENT_PRODUCT_DATA_DIR must be an absolute path when set"},
      {"~/x", std::nullopt, "CLIENT_PRODUCT_DATA_DIR must be an absolute path when set"},
      {"C:\\ProgramData\\VpnTolvek", std::nullopt, "CLIENT_PRODUCT_DATA_DIR must be an absolute path when set"},
  };
  for (const auto& c : cases) {
    ::setenv(kVar, c.value.c_str(), 1);
    const auto got = ClientPaths::resolve();
    if (c.data_dir) {
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().message();
      EXPECT_EQ(got->data_dir, *c.data_dir);
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      // The chain has exactly one entry, so these refusals carry no further cause.
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.message}) << c.value;
    }
  }
}

// The byte 0xff cannot occur in UTF-8, so the value fails before the path rules are applied.
TEST_F(ClientPathsTest, InvalidUtf8FailsToReadWithTheLookupAsCause) {
  ::setenv(kVar, "/srv/\xff", 1);
  const auto got = ClientPaths::resolve();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().chain(), (std::vector<std::string>{"failed to read CLIENT_PRODUCT_DATA_DIR",
                                                           "environment variable was not valid unicode"}));
}

TEST_F(ClientPathsTest, DerivedFolders) {
  ::setenv(kVar, "/srv/vt", 1);
  const auto p = ClientPaths::resolve().value();
  EXPECT_EQ(p.state_dir(), "/srv/vt/state");
  EXPECT_EQ(p.logs_dir(), "/srv/vt/logs");
}

}  // namespace
}  // namespace vpntolvek::paths
