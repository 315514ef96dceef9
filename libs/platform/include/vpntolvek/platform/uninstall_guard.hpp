#pragma once
// The uninstall guard: one empty file per installation whose write lock
// means that an uninstall of that installation is in progress.
//
// It lives outside the install root (which the uninstall deletes), in
// `UninstallGuardsDir/<st_dev>-<st_ino>/uninstall.lock`, named after the
// install root's file identity so that every path to the same root finds the
// same guard. Folders are 0:0 mode 0755 and the file 0:0 mode 0644, with no
// access ACL: users can open it read-only, but only root can open it for
// writing, and so only root can hold the write lock that says "in progress".
// Locks are open-file-description locks: a probe only asks (F_OFD_GETLK) and
// takes none, and a user's read lock never reads as an uninstall.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vpntolvek/base/error.hpp"
#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

inline constexpr std::string_view kUninstallGuardFileName = "uninstall.lock";
inline constexpr unsigned kUninstallGuardDirectoryMode = 0755;
inline constexpr unsigned kUninstallGuardFileMode = 0644;

// One of the guard's fixed codes ("uninstall_guard_probe_failed", ...), with
// the system's reason as its cause when there is one.
struct UninstallGuardError {
  std::string code;
  std::optional<SystemError> reason;

  std::string message() const { return code; }
  std::string diagnostic() const { return code; }
  std::optional<base::Error> cause() const;
  bool operator==(const UninstallGuardError&) const = default;
};

template <class T>
using GuardResult = std::expected<T, UninstallGuardError>;

// The folder that holds every installation's guard.
GuardResult<std::filesystem::path> uninstall_guard_directory();

// The guard file of `install_root` under `guard_directory`: the root's device
// and inode as "%016x-%016x", then "uninstall.lock". Links to the root are
// followed, so every path to it gives the same name.
GuardResult<std::filesystem::path> uninstall_guard_file_path(const std::filesystem::path& install_root,
                                                              const std::filesystem::path& guard_directory);

// Both folders above `guard_file` are protected guard folders.
GuardResult<void> check_uninstall_guard_root(const std::filesystem::path& guard_file);

// `folder` is a directory (not a link), 0:0, mode 0755, no access ACL.
GuardResult<void> check_uninstall_guard_directory(const std::filesystem::path& folder);

// Creates `folder` (0:0, 0755) when missing, then checks it; an existing
// folder is kept as it is.
GuardResult<void> ensure_uninstall_guard_directory(const std::filesystem::path& folder);

// Install and repair: creates the guard of `install_root` when missing and
// checks it. An existing file is opened as it is, never truncated. While
// another open file description holds the write lock (an uninstall is in
// progress) it fails "uninstall_guard_file_create_failed".
GuardResult<void> provision_uninstall_guard(const std::filesystem::path& install_root);

// True when another open file description holds a write lock on the guard of
// `install_root`. No lock is taken. Every deviation from the protected form
// (a link, a writable file, a missing guard) is an error, never "no".
GuardResult<bool> probe_uninstall_guard(const std::filesystem::path& install_root);

// What the second uninstall phase holds: the guard open for writing with its
// write lock. Closing it (drop) ends the uninstall as far as probes see.
class AcquiredUninstallGuard {
 public:
  AcquiredUninstallGuard(AcquiredUninstallGuard&& other) noexcept;
  AcquiredUninstallGuard& operator=(AcquiredUninstallGuard&& other) noexcept;
  AcquiredUninstallGuard(const AcquiredUninstallGuard&) = delete;
  AcquiredUninstallGuard& operator=(const AcquiredUninstallGuard&) = delete;
  ~AcquiredUninstallGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend GuardResult<AcquiredUninstallGuard> acquire_uninstall_guard(const std::filesystem::path&);
  friend GuardResult<void> release_uninstall_guard(AcquiredUninstallGuard guard);
  AcquiredUninstallGuard(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close_handle();

  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens the checked guard for writing and takes its write lock without
// waiting; a lock held elsewhere is "uninstall_guard_acquire_failed".
GuardResult<AcquiredUninstallGuard> acquire_uninstall_guard(const std::filesystem::path& install_root);

// Closes the guard, deletes the file and its per-installation folder; the
// folder of all guards stays.
GuardResult<void> release_uninstall_guard(AcquiredUninstallGuard guard);

}  // namespace vpntolvek::platform
