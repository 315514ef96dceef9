/*
 * Compares host_name() with the node name that uname(2) reports at run time, so the test depends
 * on no fixed name.
 */
#include "vpntolvek/platform/host.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace vpntolvek::platform {
namespace {

TEST(HostNameTest, IsTheKernelNodeName) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  auto name = host_name();
  ASSERT_TRUE(name.has_value()) << name.error().message();
  EXPECT_EQ(*name, names.nodename);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace vpntolvek::platform
