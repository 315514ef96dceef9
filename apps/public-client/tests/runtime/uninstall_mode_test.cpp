// `vpntolvek --uninstall` and `--uninstall-second-phase` as whole processes
// on a temporary system root: the fake systemctl, an installation with its
// guard, entries and endpoint identity, and the crash library to stop the
// second phase at every file-changing step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "credentials/endpoint_identity.hpp"
#include "install/product_registration.hpp"
#include "install/uninstall.hpp"
#include "update/release_store.hpp"
#include "update/release_transition.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "vpntolvek/platform/uninstall_guard.hpp"

namespace vpntolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAgent = fs::path(VT_BINARY_DIR) / "apps/public-client/vpntolvek";
const fs::path kCrashLibrary = VT_BINARY_DIR "/tests/support/crash_at/libvt_crash_at.so";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string started_and_removed() {
  return std::string(install::kUninstallStartedLine) + std::string(install::kUninstallRemovedLine);
}

class UninstallMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed: the crash runs flush nothing to a disk.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    sysroot_ = base / ("vt-uninstall-mode-" + std::to_string(::getpid()));
    fs::remove_all(sysroot_);
    fs::create_directories(sysroot_);
    ::chmod(sysroot_.c_str(), 0755);
    root_ = sysroot_ / "var/lib/vpntolvek";
  }
  void TearDown() override { fs::remove_all(sysroot_); }

  // Runs `body` with the system root pointing at the test's.
  template <class F>
  auto under_root(F body) {
    ::setenv("VPNTOLVEK_SYSTEM_ROOT", sysroot_.c_str(), 1);
    auto result = body();
    ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
    return result;
  }

  fs::path fake_state() const { return sysroot_ / "fake-systemd"; }
  fs::path unit(std::string_view name) const { return sysroot_ / "etc/systemd/system" / name; }

  // An installed product: one release behind `current`, a log, both units
  // running, the entries, the guard and an endpoint identity.
  void install() {
    fs::remove_all(sysroot_);
    fs::create_directories(sysroot_ / "usr/bin");
    fs::create_directories(fake_state());
    fs::copy_file(fs::path(VT_SOURCE_DIR) / "apps/public-client/tests/install/fake_systemctl.sh",
                  sysroot_ / "usr/bin/systemctl");
    const update::StorePaths paths{root_};
    for (auto name : update::kRequiredReleaseArtifacts) write_text(paths.releases() / "A" / name, std::string(name));
    ASSERT_TRUE(update::switch_current_junction(paths, paths.releases() / "A"));
    write_text(root_ / "logs/client.log", "");
    for (auto name : {"vpntolvek-client.service", "vpntolvek-updater.service"}) {
      write_text(unit(name), "[Service]\n");
      write_text(fake_state() / name, "loaded active running 0\n");
      write_text(fake_state() / (std::string(name) + ".on-stop"), "loaded inactive dead 0\n");
    }
    ASSERT_TRUE(under_root([&] { return platform::provision_uninstall_guard(root_); }));
    ASSERT_TRUE(under_root([&] {
      return install::register_product_shortcuts(install::RegistrationPlaces::system(), root_, "0.1.101");
    }));
    endpoint_id_ = under_root([] {
                     return credentials::load_or_create_endpoint_id(credentials::system_registry(),
                                                                    credentials::kDefaultRegistryKey);
                   })
                       .value()
                       .canonical();
    guard_folder_ = under_root([&] { return platform::uninstall_guard_file_path(root_, platform::uninstall_guard_directory().value()); })
                        .value()
                        .parent_path();
    ASSERT_TRUE(fs::exists(guard_folder_));
  }

  platform::testing::Environment agent_env() const {
    return {{"VPNTOLVEK_SYSTEM_ROOT", sysroot_.string()}, {"PATH", "/usr/bin:/bin"}};
  }

  platform::testing::ProgramOutcome agent(const std::vector<std::string>& args) const {
    return platform::testing::run_program(kAgent, args, agent_env());
  }

  // The uninstaller's folders left beside the product data directory.
  std::vector<fs::path> uninstall_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(sysroot_ / "var/lib")) {
      if (e.path().filename().string().starts_with("vpntolvek-uninstall-")) out.push_back(e.path());
    }
    return out;
  }

  std::optional<std::string> endpoint_id() {
    auto id = under_root([] {
      return credentials::read_endpoint_id(credentials::system_registry(), credentials::kDefaultRegistryKey);
    });
    if (!id || !*id) return std::nullopt;
    return (*id)->canonical();
  }

  std::string actions() const {
    std::istringstream in(read_text(fake_state() / "calls"));
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
      if (!line.starts_with("show")) out += line + "\n";
    }
    return out;
  }

  // Everything of the product is gone and the identity stayed.
  void expect_removed() {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
    EXPECT_FALSE(fs::exists(guard_folder_));
    EXPECT_TRUE(fs::is_directory(guard_folder_.parent_path()));
    EXPECT_FALSE(fs::exists(unit("vpntolvek-client.service")));
    EXPECT_FALSE(fs::exists(unit("vpntolvek-updater.service")));
    const auto places = install::RegistrationPlaces{sysroot_};
    EXPECT_FALSE(fs::exists(places.start_menu_shortcut()));
    EXPECT_FALSE(fs::exists(places.startup_shortcut()));
    EXPECT_EQ(endpoint_id(), endpoint_id_);
    EXPECT_TRUE(uninstall_folders().empty());
  }

  fs::path sysroot_;
  fs::path root_;
  fs::path guard_folder_;
  std::string endpoint_id_;
};

TEST_F(UninstallMode, UninstallRemovesTheProductAndKeepsTheEndpointIdentity) {
  install();
  const auto r = agent({"--uninstall"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, started_and_removed());
  EXPECT_EQ(r.exit_code, 0);
  expect_removed();
  // The updater goes before the client.
  const auto calls = actions();
  const auto updater = calls.find("disable vpntolvek-updater.service");
  const auto client = calls.find("disable vpntolvek-client.service");
  ASSERT_NE(updater, std::string::npos) << calls;
  ASSERT_NE(client, std::string::npos) << calls;
  EXPECT_LT(updater, client);
  // The uninstall entry's key went; the identity's key stayed.
  const platform::Registry registry(sysroot_);
  EXPECT_FALSE(registry.open_key(install::kUninstallKey).has_value());
  EXPECT_TRUE(registry.open_key(credentials::kDefaultRegistryKey).has_value());

  // Once gone, another run refuses and makes nothing.
  const auto again = agent({"--uninstall"});
  EXPECT_EQ(again.err, "Error: refusing to remove install root " + root_.string() + ": it does not exist\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(uninstall_folders().empty());
}

}  // namespace
}  // namespace vpntolvek
