#pragma once
// The product inside a real systemd: the container of the test program with
// a build of the agent and the updater copied to /opt/vt-build (beside a
// stand-in desktop app), the test CA and the settings in
// /etc/vpntolvek/environment, and helpers that run the agent as root or as
// uid 65534 and read what systemd says about the two services.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "systemd_container.hpp"
#include "test_ca.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::system_tests {

inline constexpr const char* kClientUnit = "vpntolvek-client.service";
inline constexpr const char* kUpdaterUnit = "vpntolvek-updater.service";
inline constexpr const char* kDataDir = "/var/lib/vpntolvek";
inline constexpr const char* kBuildCopy = "/opt/vt-build";
inline constexpr const char* kEnvironmentFile = "/etc/vpntolvek/environment";

class ProductContainer : public testing::ContainerTest {
 protected:
  testing::ContainerOptions container_options() const override;
  void SetUp() override;

  // Copies the agent and the updater of `build_dir` (a host folder inside
  // the bound tree) and a stand-in desktop app to `to`.
  void place_build(const std::string& build_dir, const std::string& to) const;
  // The environment file: the test CA, zero jitter, and `extra` lines.
  void write_settings(const std::map<std::string, std::string>& extra = {}) const;

  platform::testing::ProgramOutcome agent(const std::vector<std::string>& args, bool as_nobody = false) const;
  platform::testing::ProgramOutcome as_nobody(const std::vector<std::string>& args) const;
  std::string prop(const char* unit, const char* name) const { return box().unit_property(unit, name); }
  std::uint32_t main_pid(const char* unit) const;
  // Waits until the unit is active with a main process.
  bool wait_running(const char* unit, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // The `--version` of the program a process runs.
  std::string version_of_pid(std::uint32_t pid) const;
  std::string active_record() const;

  platform::testing::TempDir host_dir_{"vt-product"};
  std::optional<testing::TestCa> ca_;
};

}  // namespace vpntolvek::system_tests
