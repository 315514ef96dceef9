/*
 * Tests how the endpoint id is kept as one registry value, here backed by a file under a temporary
 * root. read_endpoint_id() only looks, load_or_create_endpoint_id() makes an id when there is
 * none, and write_endpoint_id() puts a new one in place. The tests edit the value's file directly
 * to see which contents are accepted, reported or replaced. The last two cover several processes
 * starting at once and a stop request while the key is locked.
 */
#include "credentials/endpoint_identity.hpp"

#include <gtest/gtest.h>

#include <stop_token>

#include "test_root.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::credentials {
namespace {

namespace fs = std::filesystem;

class EndpointIdentityTest : public ::testing::Test {
 protected:
  // Gives a new object at each call, so the tests share state only through the files under the
  // root.
  platform::Registry registry() const { return platform::Registry(root_.system_root()); }
  fs::path value_file() const {
    // The path is in lower case although the key is written in mixed case, which is how
    // differently cased names reach the same value.
    return root_.system_root() / "etc/vpntolvek/registry/HKLM/software/vpntolvek/windowsclient/endpointid.v";
  }
  test::TempRoot root_;
};

TEST_F(EndpointIdentityTest, CreatedOnceAndStableAcrossReloads) {
  EXPECT_EQ(read_endpoint_id(registry(), kDefaultRegistryKey).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(root_.system_root() / "etc"));  // reading creates nothing

  auto id = load_or_create_endpoint_id(registry(), kDefaultRegistryKey);
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(id->is_nil());
  // The file holds the type on its first line and the text after it, with no newline at the end.
  // The tests below write this form by hand.
  EXPECT_EQ(test::slurp(value_file()), "REG_SZ\n" + id->canonical());
  EXPECT_EQ(load_or_create_endpoint_id(registry(), kDefaultRegistryKey).value(), *id);
  // The key is spelled in another case and must still lead to the same id.
  EXPECT_EQ(read_endpoint_id(registry(), "software\\VPNTOLVEK\\WindowsClient").value(), *id);
}

TEST_F(EndpointIdentityTest, OtherFormsAreReadAndNotRewritten) {
  ASSERT_TRUE(load_or_create_endpoint_id(registry(), kDefaultRegistryKey).has_value());
  // Braces and upper case are accepted here, unlike in the credential and intent records. The id
  // comes back in canonical form while the stored text stays as it was.
  const std::string upper = "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}";
  test::spit(value_file(), "REG_SZ\n" + upper);
  auto id = load_or_create_endpoint_id(registry(), kDefaultRegistryKey);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->canonical(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(test::slurp(value_file()), "REG_SZ\n" + upper);
}

TEST_F(EndpointIdentityTest, AValueThatIsNoUuidFailsAndStays) {
  ASSERT_TRUE(load_or_create_endpoint_id(registry(), kDefaultRegistryKey).has_value());
  // The type is right and only the text is wrong. Such a value is kept and reported, since a new
  // id would silently change the identity of this endpoint.
  test::spit(value_file(), "REG_SZ\ntest");
  const std::string text =
      "invalid endpoint id at HKLM\\SOFTWARE\\VpnTolvek\\WindowsClient\\EndpointId: value is not a valid UUID";
  auto loaded = load_or_create_endpoint_id(registry(), kDefaultRegistryKey);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), text);
  auto read = read_endpoint_id(registry(), kDefaultRegistryKey);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), text);
  EXPECT_EQ(test::slurp(value_file()), "REG_SZ\ntest");
}

TEST_F(EndpointIdentityTest, ADamagedValueIsAnErrorNotReplaced) {
  ASSERT_TRUE(load_or_create_endpoint_id(registry(), kDefaultRegistryKey).has_value());
  // Without a type line the value cannot be read at all, so the message speaks of a failed read
  // and not of an invalid UUID.
  test::spit(value_file(), "no type line");
  auto loaded = load_or_create_endpoint_id(registry(), kDefaultRegistryKey);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "failed to read HKLM\\SOFTWARE\\VpnTolvek\\WindowsClient\\EndpointId");
  EXPECT_EQ(test::slurp(value_file()), "no type line");
  // A directory where the value belongs is an error too.
  fs::remove(value_file());
  fs::create_directory(value_file());
  EXPECT_FALSE(load_or_create_endpoint_id(registry(), kDefaultRegistryKey).has_value());
}

TEST_F(EndpointIdentityTest, AValueThatIsNotAStringIsReplacedByLoadOrCreate) {
  auto key = registry().create_key(kDefaultRegistryKey);
  // A well-formed value of another type. Reading reports an error, but
  // load_or_create_endpoint_id() writes a new id over it, unlike the damaged and invalid texts
  // above.
  ASSERT_TRUE(key->write_value(kEndpointIdValueName, platform::RegistryValue::dword(7)).has_value());
  auto read = read_endpoint_id(registry(), kDefaultRegistryKey);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "failed to read HKLM\\SOFTWARE\\VpnTolvek\\WindowsClient\\EndpointId");
  auto id = load_or_create_endpoint_id(registry(), kDefaultRegistryKey);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(test::slurp(value_file()), "REG_SZ\n" + id->canonical());
}

TEST_F(EndpointIdentityTest, RotationReplacesTheId) {
  auto first = load_or_create_endpoint_id(registry(), kDefaultRegistryKey).value();
  // Takes no id: the function makes one itself and returns it, whether or not a value was there.
  auto rotated = write_endpoint_id(registry(), kDefaultRegistryKey);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(*rotated, first);
  EXPECT_EQ(load_or_create_endpoint_id(registry(), kDefaultRegistryKey).value(), *rotated);
}

// A ".." part is refused wherever it stands, in the middle, alone or at the end, as it could lead
// out of the registry's directory.
TEST_F(EndpointIdentityTest, AKeyWithDotDotIsRefused) {
  auto r = load_or_create_endpoint_id(registry(), "SOFTWARE\\..\\Escape");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to open or create registry key HKLM\\SOFTWARE\\..\\Escape");
  EXPECT_FALSE(read_endpoint_id(registry(), "..").has_value());
  EXPECT_FALSE(write_endpoint_id(registry(), "a\\..").has_value());
}

TEST_F(EndpointIdentityTest, ProcessesStartingTogetherAgreeOnOneId) {
  std::vector<int> pids;
  for (int i = 0; i < 8; ++i) {
    // Real processes are used, so the agreement has to come from the key's lock on disk and not
    // from anything shared in memory. A child that gets no id exits with 2, which the wait below
    // reports.
    pids.push_back(platform::testing::fork_child([&, i] {
      auto id = load_or_create_endpoint_id(registry(), kDefaultRegistryKey);
      if (!id) return 2;
      test::spit(root_.path() / ("seen-" + std::to_string(i)), id->canonical());
      return 0;
    }));
  }
  // All children must have ended before the stored value and their notes are compared.
  for (int pid : pids) ASSERT_EQ(platform::testing::wait_child(pid), 0);
  // Skips the 7 characters of "REG_SZ" and its newline, leaving the id alone.
  const std::string stored = test::slurp(value_file()).substr(7);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(test::slurp(root_.path() / ("seen-" + std::to_string(i))), stored);
}

// Another process holds the key's lock: a stop request ends the load at once
// as stopped, with nothing written; once it is free the load goes on.
TEST_F(EndpointIdentityTest, AStopWhileTheKeyIsLockedEndsTheLoadAsStopped) {
  // The key must exist first, since its directory is what the holder locks.
  ASSERT_TRUE(registry().create_key(kDefaultRegistryKey).has_value());
  const auto key_dir = value_file().parent_path();
  platform::testing::HeldLock holder(key_dir);
  ASSERT_TRUE(holder.held());
  std::stop_source stop;
  // Requested before the load starts, so the test needs no second thread and no timing.
  stop.request_stop();
  auto stopped = load_or_create_endpoint_id(registry(), kDefaultRegistryKey, stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().stopped());
  // The chain runs from the outer step to its cause.
  EXPECT_EQ(stopped.error().error().chain(),
            (std::vector<std::string>{"failed to open or create registry key HKLM\\SOFTWARE\\VpnTolvek\\WindowsClient",
                                      "stopped while waiting for the registry key's lock"}));
  EXPECT_FALSE(fs::exists(value_file()));
  holder.release();

  // The token is still in its stopped state, yet the load succeeds: a stop matters only while
  // there is a lock to wait for.
  auto id = load_or_create_endpoint_id(registry(), kDefaultRegistryKey, stop.get_token());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(test::slurp(value_file()), "REG_SZ\n" + id->canonical());
  // A failure that is no stop says so too.
  auto refused = load_or_create_endpoint_id(registry(), "SOFTWARE\\..\\Escape", stop.get_token());
  ASSERT_FALSE(refused.has_value());
  // Follows the cause of the failure and not the token, which has been stopped all along.
  EXPECT_FALSE(refused.error().stopped());
}

}  // namespace
}  // namespace vpntolvek::credentials
