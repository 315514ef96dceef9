/*
 * Rotates an endpoint id against a registry and a data directory that both live under one
 * temporary directory. The first test checks that a rotation stores a new id and removes the state
 * files bound to the old one, and nothing else. The second gives it a key the registry refuses and
 * looks at the error that comes back.
 */
#include "runtime/endpoint_rotation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "credentials/endpoint_identity.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "SOFTWARE\\VpnTolvek\\WindowsClient";

TEST(EndpointRotation, NewIdAndTheNineFilesGone) {
  platform::testing::TempDir temp("vt-rotation");
  const platform::Registry registry(temp.path() / "root");
  const auto old_id = credentials::load_or_create_endpoint_id(registry, kKey).value();
  const paths::ClientPaths paths{temp.path() / "data"};
  fs::create_directories(paths.state_dir());
  for (const auto name : kIdentityBoundStateFiles) std::ofstream(paths.state_dir() / name) << "x";
  // Control file: its name is not in kIdentityBoundStateFiles, so a rotation that emptied the
  // whole state directory would show here.
  std::ofstream(paths.state_dir() / "unrelated.v1") << "keep";
  // A link in place of one of them goes, its target stays.
  fs::remove(paths.state_dir() / "dralvex-intent.v1");
  std::ofstream(temp.path() / "target") << "target";
  fs::create_symlink(temp.path() / "target", paths.state_dir() / "dralvex-intent.v1");
  fs::remove(paths.state_dir() / "credential-identity.v1");  // a missing file is no failure

  const auto rotated = rotate_endpoint_identity(registry, kKey, paths);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().message();
  EXPECT_NE(*rotated, old_id);
  EXPECT_EQ(credentials::read_endpoint_id(registry, kKey).value(), *rotated);
  // symlink_status looks at the entry itself, so a link left behind counts as present even if its
  // target were gone.
  for (const auto name : kIdentityBoundStateFiles) EXPECT_FALSE(fs::exists(fs::symlink_status(paths.state_dir() / name))) << name;
  EXPECT_TRUE(fs::exists(paths.state_dir() / "unrelated.v1"));
  EXPECT_TRUE(fs::exists(temp.path() / "target"));
}

TEST(EndpointRotation, ARegistryFailureIsReportedWithContext) {
  platform::testing::TempDir temp("vt-rotation");
  const platform::Registry registry(temp.path() / "root");
  const paths::ClientPaths paths{temp.path() / "data"};
  // The literal is bad\\key at run time, two backslashes in a row.
  const auto failed = rotate_endpoint_identity(registry, "bad\\\\key", paths);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to rotate endpoint identity in Windows Registry");
  // The context message must sit on top of the underlying cause, not replace it.
  EXPECT_GE(failed.error().chain().size(), 2u);
}

}  // namespace
}  // namespace vpntolvek::runtime
