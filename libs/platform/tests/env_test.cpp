/*
 * Checks how environment variables are read, how fixed locations are derived from an optional
 * system root, and that the process id is usable. The environment is shared by the whole process,
 * so the tests set each state explicitly and unset their variables at the end, leaving nothing for
 * later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vpntolvek/platform/env.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/process.hpp"

namespace vpntolvek::platform {
namespace {

constexpr const char* kName = "VPNTOLVEK_PLATFORM_ENV_TEST";

// Three outcomes are kept apart: an unset variable is a success holding nullopt, an empty one is a
// success holding "", and bytes that are not UTF-8 are an error.
TEST(Env, AbsentValueAndNotUnicode) {
  ::unsetenv(kName);
  EXPECT_EQ(env_var(kName).value(), std::nullopt);
  EXPECT_EQ(env_var_bytes(kName), std::nullopt);

  ::setenv(kName, "", 1);
  EXPECT_EQ(env_var(kName).value(), std::optional<std::string>{""});

  ::setenv(kName, "caf\xc3\xa9", 1);
  EXPECT_EQ(env_var(kName).value(), std::optional<std::string>{"caf\xc3\xa9"});

  ::setenv(kName, "/var/\xff", 1);
  // The byte 0xff never occurs in UTF-8, while c3 a9 above is a valid two-byte sequence. The
  // byte-wise reader still returns such a value unchanged.
  const auto bad = env_var(kName);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().name, kName);
  EXPECT_EQ(bad.error().message(), "environment variable was not valid unicode");
  EXPECT_EQ(env_var_bytes(kName), std::optional<std::string>{"/var/\xff"});
  ::unsetenv(kName);
}

TEST(Locations, FollowTheSystemRoot) {
  ::unsetenv(std::string(kSystemRootVariable).c_str());
  EXPECT_EQ(system_root(), "/");
  EXPECT_EQ(location(Location::ProductDataDir), "/var/lib/vpntolvek");
  EXPECT_EQ(location(Location::DralvexInstallDir), "/opt/dralvex");

  ::setenv(std::string(kSystemRootVariable).c_str(), "", 1);
  // An empty root counts as unset and gives "/".
  EXPECT_EQ(system_root(), "/");

  ::setenv(std::string(kSystemRootVariable).c_str(), "/tmp/root", 1);
  EXPECT_EQ(location(Location::ProductDataDir), "/tmp/root/var/lib/vpntolvek");
  EXPECT_EQ(location(Location::UninstallGuardsDir), "/tmp/root/var/lib/VpnTolvekUninstallGuards");
  ::setenv("XDG_RUNTIME_DIR", "/elsewhere", 1);  // never consulted: root must find the user's folder
  EXPECT_EQ(user_runtime_dir(1000), "/tmp/root/run/user/1000/vpntolvek");
  // The session 3 and process 4242 end up in the name as "s3" and "p4242", below the folder of
  // user 1000.
  EXPECT_EQ(uninstall_exit_socket_path(1000, 3, 4242), "/tmp/root/run/user/1000/vpntolvek/UninstallExit.v1.s3.p4242");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv(std::string(kSystemRootVariable).c_str());

  // Entries must stay relative: joining an absolute path with std::filesystem's operator/ would
  // discard the root.
  for (const auto& entry : kLocations) EXPECT_FALSE(entry.relative.starts_with("/"));
  EXPECT_EQ(executable_name(Executable::Agent), "vpntolvek");
  EXPECT_EQ(executable_name(Executable::Uninstaller), "vpntolvek-uninstall");
}

TEST(Process, IdIsStableAndNonZero) {
  EXPECT_NE(current_process_id(), 0u);
  EXPECT_EQ(current_process_id(), current_process_id());
}

}  // namespace
}  // namespace vpntolvek::platform
