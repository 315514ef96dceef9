#pragma once
// The options of `--install`, as the command line delivers them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vpntolvek::install {

// Who started an installation; recorded by the installer.
enum class InstallOrigin { Manual, AutoUpdate };

// "manual" or "auto-update".
constexpr std::string_view install_origin_text(InstallOrigin origin) {
  return origin == InstallOrigin::Manual ? "manual" : "auto-update";
}

struct InstallOptions {
  std::optional<std::filesystem::path> source_dir;
  std::optional<std::string> release_id;
  InstallOrigin install_origin = InstallOrigin::Manual;
  bool no_update_check = false;
  bool operator==(const InstallOptions&) const = default;
};

}  // namespace vpntolvek::install
