/*
 * Checks how a registry-backed source joins an endpoint id with a host name into one identity. The
 * tests share a fixture whose temporary root stands in for the system registry, so sources built
 * within one test see the same stored values while the host name varies per source. Either half
 * can make resolution fail, and both kinds of failure are expected to carry the same error value.
 */
#include "auth/endpoint_identity_source.hpp"

#include <gtest/gtest.h>

#include "../credentials/test_root.hpp"
#include "credentials/endpoint_identity.hpp"
#include "vpntolvek/platform/host.hpp"

namespace vpntolvek::auth {
namespace {

namespace ct = credentials::test;
using credentials::kDefaultRegistryKey;

class EndpointIdentitySourceTest : public ::testing::Test {
 protected:
  // Captures the host by value, so the callback stays valid after this call returns. Passing
  // nullopt simulates a host name lookup that fails.
  RegistryEndpointIdentitySource source(std::optional<std::string> host) const {
    return RegistryEndpointIdentitySource(platform::Registry(root_.system_root()), std::string(kDefaultRegistryKey),
                                          [host] { return host; });
  }
  ct::TempRoot root_;
};

TEST_F(EndpointIdentitySourceTest, ResolvesTheRegistryIdAndTheUntrimmedHostName) {
  auto identity = source(" host-1 ").resolve_endpoint_identity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->machine_display_name, " host-1 ");
  EXPECT_FALSE(identity->endpoint_id.is_nil());
  // A second source with another host name must find the same id, which shows that the id is kept
  // under the root and does not depend on the name.
  EXPECT_EQ(source("other").resolve_endpoint_identity()->endpoint_id, identity->endpoint_id);
}

TEST_F(EndpointIdentitySourceTest, FailuresAreOneError) {
  // Both host name failures run before the bad registry value is written, so that value cannot be
  // what causes them. Blank text is refused, although spaces around a real name are kept.
  EXPECT_EQ(source("   ").resolve_endpoint_identity().error().value(), 15);
  EXPECT_EQ(source(std::nullopt).resolve_endpoint_identity().error().message(), "endpoint identity is unavailable");
  // A value that is not a UUID fails and stays as it is.
  auto key = platform::Registry(root_.system_root()).create_key(kDefaultRegistryKey);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(key->write_value(credentials::kEndpointIdValueName, platform::RegistryValue::string("test")).has_value());
  EXPECT_EQ(source("host").resolve_endpoint_identity().error().value(), 15);
  // If the failed resolve had replaced the bad text with a new id, this read would succeed.
  auto read = credentials::read_endpoint_id(platform::Registry(root_.system_root()), kDefaultRegistryKey);
  EXPECT_FALSE(read.has_value());
}

TEST_F(EndpointIdentitySourceTest, DefaultHostNameIsTheMachines) {
  // Leaving out the callback selects the default host name lookup.
  RegistryEndpointIdentitySource real(platform::Registry(root_.system_root()), std::string(kDefaultRegistryKey));
  auto identity = real.resolve_endpoint_identity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->machine_display_name, platform::host_name().value());
}

}  // namespace
}  // namespace vpntolvek::auth
