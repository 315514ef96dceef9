#pragma once
// Fixed system locations of the product on this platform. Every one of them
// lies under the system root: `VPNTOLVEK_SYSTEM_ROOT` when set and not empty,
// otherwise "/". Tests point the root at a temporary directory; nothing else
// in the product reads a test-only setting.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace vpntolvek::platform {

inline constexpr std::string_view kSystemRootVariable = "VPNTOLVEK_SYSTEM_ROOT";

// The value of "platform" in update manifests and release records.
inline constexpr std::string_view kPlatformName = "linux";

enum class Location {
  ProductDataDir,        // the default product data directory
  DralvexInstallDir,     // the default Dralvex installation
  UninstallGuardsDir,    // per-installation uninstall guards
  RegistryRoot,          // the file-backed machine registry (HKLM)
  RegistryRoot32,        // its 32-bit view
  MachineKey,            // the machine key of the data protection
  RuntimeDir,            // sockets of the agent (the desktop pipe)
  SystemdUnitDir,        // unit files of the two services
  ApplicationsDir,       // the menu entry of the desktop app
  AutostartDir,          // the start-at-login entry of the desktop app
};

struct LocationEntry {
  Location location;
  std::string_view relative;  // below the system root, no leading "/"
};

inline constexpr std::array<LocationEntry, 10> kLocations{{
    {Location::ProductDataDir, "var/lib/vpntolvek"},
    {Location::DralvexInstallDir, "opt/dralvex"},
    {Location::UninstallGuardsDir, "var/lib/VpnTolvekUninstallGuards"},
    {Location::RegistryRoot, "etc/vpntolvek/registry/HKLM"},
    {Location::RegistryRoot32, "etc/vpntolvek/registry/HKLM32"},
    {Location::MachineKey, "etc/vpntolvek/machine.key"},
    {Location::RuntimeDir, "run/vpntolvek"},
    {Location::SystemdUnitDir, "etc/systemd/system"},
    // A folder of its own below /usr/local: /usr/share belongs to the
    // package manager, and removing the folder never touches a shared one.
    {Location::ApplicationsDir, "usr/local/share/applications/vpntolvek"},
    {Location::AutostartDir, "etc/xdg/autostart"},
}};

enum class Executable { Agent, Desktop, Updater, Uninstaller };

struct ExecutableEntry {
  Executable executable;
  std::string_view file_name;
};

inline constexpr std::array<ExecutableEntry, 4> kExecutables{{
    {Executable::Agent, "vpntolvek"},
    {Executable::Desktop, "vpntolvek-desktop"},
    {Executable::Updater, "vpntolvek-updater"},
    {Executable::Uninstaller, "vpntolvek-uninstall"},
}};

// The system root, read anew on every call.
std::filesystem::path system_root();

// A fixed location under the current system root.
std::filesystem::path location(Location which);

// The product's folder in one user's runtime directory, `run/user/<uid>/vpntolvek`
// under the system root. It is named by the uid, never taken from
// `XDG_RUNTIME_DIR`, so that a root process finds the same folder as the user's.
std::filesystem::path user_runtime_dir(uid_t uid);

// The socket on which a desktop process (`pid`, in audit session `session_id`,
// running as `uid`) takes an uninstaller's exit request: both ends name it
// with this one function, "UninstallExit.v1.s<session>.p<pid>".
std::filesystem::path uninstall_exit_socket_path(uid_t uid, std::uint32_t session_id, pid_t pid);

// The file name of one of the product's programs.
constexpr std::string_view executable_name(Executable which) {
  for (const auto& entry : kExecutables) {
    if (entry.executable == which) return entry.file_name;
  }
  return {};
}

}  // namespace vpntolvek::platform
