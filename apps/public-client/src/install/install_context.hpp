/*
 * Holds the message templates that the install, registration and removal steps put in front of a
 * low-level error. Each template is a constant expression, so fmt::format can check its
 * placeholders against the arguments when it is compiled; a template handed on as a function
 * parameter needs fmt::runtime and is checked only when it runs. The number and order of the
 * placeholders therefore form a contract with the callers.
 */
#pragma once
// Context lines of the installer's and the uninstaller's steps, for
// base::with_context. Paths are passed through base::display; "{} -> {}" is
// source, then destination.

#include <string_view>

namespace vpntolvek::install {

// Installer.
inline constexpr std::string_view kInvalidSourceClientVersion = "invalid source client version {}";
inline constexpr std::string_view kResolveInstallSourceDir = "failed to resolve install source dir {}";
inline constexpr std::string_view kReadSourceDir = "failed to read source dir {}";
inline constexpr std::string_view kInspectSourcePath = "failed to inspect source path {}";
inline constexpr std::string_view kResolveExistingReleaseDir = "failed to resolve existing release directory {}";
inline constexpr std::string_view kRemoveStaleSourceReleaseDir = "failed to remove stale source release directory {}";
// Shares its shape with the subfolder and bootstrap templates, since make_release_folder formats
// whichever it is given with one path: a second placeholder here would throw at run time.
inline constexpr std::string_view kCreateSourceReleaseDir = "failed to create source release directory {}";
inline constexpr std::string_view kCreateSourceReleaseSubdir = "failed to create source release subdirectory {}";
inline constexpr std::string_view kCopySourceReleaseFile = "failed to copy source release file {} -> {}";
inline constexpr std::string_view kCreateBootstrapReleaseDir = "failed to create bootstrap release directory {}";
inline constexpr std::string_view kCopyBootstrapExecutable = "failed to copy bootstrap executable {} -> {}";
inline constexpr std::string_view kCopyBootstrapSidecar = "failed to copy bootstrap sidecar executable {} -> {}";
// The argument is the key path below HKLM, without a leading backslash; the doubled backslash here
// prints as one.
inline constexpr std::string_view kCreateRegistryKey = "failed to create HKLM\\{}";
// Creating the folder of a shortcut, and of the uninstaller's ready file.
inline constexpr std::string_view kCreateFolder = "failed to create {}";

// Uninstaller.
inline constexpr std::string_view kCreateTemporaryUninstallDir = "failed to create temporary uninstall directory {}";
inline constexpr std::string_view kCopyUninstaller = "failed to copy uninstaller {} -> {}";
inline constexpr std::string_view kLaunchUninstaller = "failed to launch uninstaller {}";
inline constexpr std::string_view kWriteReadyFile = "failed to write ready file {}";
inline constexpr std::string_view kOpenProcess = "failed to open process {}";
inline constexpr std::string_view kRemoveFile = "failed to remove file {}";
inline constexpr std::string_view kRemoveDirectoryAfterWaiting =
    "failed to remove directory {} after waiting for processes to exit";
// Removing a shortcut.
inline constexpr std::string_view kRemove = "failed to remove {}";
inline constexpr std::string_view kDeleteRegistryKey = "failed to delete HKLM\\{}";

}  // namespace vpntolvek::install
