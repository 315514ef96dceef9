#pragma once
// An assembled agent's surroundings for a test: a temporary system root that
// the assembly's variables point into (run and state folders made, the
// machine named TEST-PC), a manual clock (nothing polls or retries on its
// own) and the system socket under that root.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "credentials/endpoint_identity.hpp"
#include "runtime/standard_client.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::runtime::testing {

class AssemblyRootTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("VPNTOLVEK_SYSTEM_ROOT", root_.c_str(), 1);
    ::setenv("COMPUTERNAME", "TEST-PC", 1);
    ::unsetenv("CLIENT_PRODUCT_DATA_DIR");
    ASSERT_TRUE(platform::create_directory_tree(root_ / "run").has_value());
    ASSERT_TRUE(platform::create_directory_tree(root_ / "var/lib").has_value());
    env_ = AssemblyEnvironment::system(true);
    env_.clock = &clock_;
    env_.registry = credentials::system_registry();
  }
  void TearDown() override {
    ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
    ::unsetenv("COMPUTERNAME");
  }

  platform::testing::TempDir temp_{"vt-standard-client"};
  const std::filesystem::path root_ = temp_.path() / "root";
  const std::filesystem::path data_ = root_ / "var/lib/vpntolvek";
  async::ManualClock clock_;
  async::Runtime runtime_;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> shutdown_ = async::Watch<bool>::create(false);
  AssemblyEnvironment env_;
};

}  // namespace vpntolvek::runtime::testing
