#pragma once
// Removing the product from the machine, in two processes. The first phase
// (`--uninstall`) copies the running agent into a fresh root-only folder
// beside the product data directory, starts that copy for the second phase
// and waits until the copy's ready file says that everything but the install
// root is gone. The second phase (`--uninstall-second-phase`) holds the
// uninstall guard, ends every desktop app of the installation, deletes both
// services, the shortcuts, the uninstall entry and `current`, writes the
// ready file, waits for the first phase to end, removes the install root,
// releases the guard and deletes its own folder. The endpoint identity in the
// machine registry is kept.
//
// Before either phase changes anything the install root must be one that can
// be deleted safely (`check_install_root_for_removal`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "install/desktop_quiescence.hpp"
#include "install/product_registration.hpp"
#include "install/service_control.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/process_table.hpp"

namespace vpntolvek::install {

inline constexpr std::string_view kUninstallStartedLine =
    "VPN Tolvek Client uninstall has started. Endpoint identity will be preserved.\n";
inline constexpr std::string_view kUninstallRemovedLine =
    "VPN Tolvek Client installation was removed. Endpoint identity was preserved.\n";
inline constexpr std::string_view kUninstallFolderPrefix = "vpntolvek-uninstall-";
inline constexpr std::string_view kReadyFileName = "ready";
inline constexpr std::string_view kReadyFileContent = "ready";

// Everything the two phases take from the machine, so tests can point them
// at a temporary system root and run their waits on a manual clock.
struct UninstallEnvironment {
  ServiceManager services;
  RegistrationPlaces places;
  // The root under which the fixed system folders are judged.
  std::filesystem::path system_root;
  // Where the first phase makes its folder (beside the default product
  // data directory).
  std::filesystem::path folder_parent;
  const base::Clock* clock = &base::real_clock();
  // Sleeps between polls and between removal attempts.
  std::function<void(std::chrono::milliseconds)> pause;
  QuiescenceEnvironment quiescence;
  // How the first phase starts the second; the unit name is the folder's.
  std::function<platform::OsResult<platform::ChildProcess>(const std::filesystem::path& program,
                                                           std::span<const std::string> args,
                                                           std::string_view unit_name)>
      launch;
  // How the second phase deletes its own folder at the end (the folder of
  // the running executable when unset).
  std::optional<std::filesystem::path> own_folder;

  std::chrono::milliseconds ready_limit{60'000};
  std::chrono::milliseconds ready_poll{100};
  std::chrono::milliseconds parent_exit_limit{30'000};
  std::chrono::milliseconds removal_pause{500};
  int removal_attempts = 10;

  static UninstallEnvironment system();
};

// The install root may be deleted: an absolute canonical directory (not a
// link), owned by root, not a mount point, no account's home and none of the
// system's own folders, holding `releases` unless it is empty already (an
// uninstall cut short after removing everything but the folder itself).
// Otherwise "refusing to remove install root {}: {reason}".
base::Result<void> check_install_root_for_removal(const std::filesystem::path& install_root,
                                                  const std::filesystem::path& system_root);

// `--uninstall`: the start line on success.
base::Result<void> run_uninstall_first_phase(const UninstallEnvironment& env);

// Polls until the ready file is there, the child ended, or the limit passed.
base::Result<void> wait_for_uninstall_ready_file(platform::ChildProcess& child,
                                                 const std::filesystem::path& ready_file,
                                                 const UninstallEnvironment& env);

// The first phase as the second sees it: pinned at the start, waited for
// only when it is this process's parent.
struct UninstallParent {
  std::optional<platform::PinnedProcess> process;
};

// Refuses 0 and a pid that is no live process; a live process that is not
// this process's parent (or no longer is) is never waited for.
base::Result<UninstallParent> pin_uninstall_parent(std::uint32_t parent_pid);

// `--uninstall-second-phase`: the removal line on success.
base::Result<void> run_uninstall_second_phase(std::uint32_t parent_pid, const std::filesystem::path& install_root,
                                              const std::filesystem::path& ready_file,
                                              const UninstallEnvironment& env);

// The 5 bytes "ready" in a new file; an entry already there (a link
// included) is replaced, never written through.
base::Result<void> write_uninstall_ready_file(const std::filesystem::path& ready_file);

// `current` goes; every failure is ignored.
void try_remove_current_junction(const std::filesystem::path& install_root);

base::Result<void> wait_for_parent_exit(const UninstallParent& parent, const UninstallEnvironment& env);

// Up to the configured attempts: everything but `releases`, then
// `releases`, then the folder itself; a root already gone is success.
base::Result<void> remove_install_root(const std::filesystem::path& install_root, const UninstallEnvironment& env);

// Deletes the uninstaller's own folder when it is one the first phase makes
// (its name and place); anything else is left alone. Best effort.
void remove_uninstall_folder(const std::filesystem::path& folder, const UninstallEnvironment& env);

}  // namespace vpntolvek::install
