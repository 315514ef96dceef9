#pragma once
// Where the release store keeps things under the product data directory,
// and the rules that keep every derived path inside its folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::update {

// File and folder names directly under the product data directory.
inline constexpr std::string_view kReleasesDir = "releases";
inline constexpr std::string_view kDownloadsDir = "downloads";
inline constexpr std::string_view kLogsDir = "logs";
inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kActiveReleaseFile = "active-release.json";
inline constexpr std::string_view kPreviousReleaseFile = "previous-release.json";
inline constexpr std::string_view kReleaseManifestFile = "release-manifest.json";
inline constexpr std::string_view kDownloadManifestFile = "manifest.json";
inline constexpr std::string_view kUpdateLockFile = "update.lock";
inline constexpr std::string_view kUpdateStateFile = "update-state.json";
inline constexpr std::string_view kReleasesRootLabel = "public-client releases root";

// The product data directory the store works in (ClientPaths' root).
struct StorePaths {
  std::filesystem::path root;

  std::filesystem::path releases() const { return root / kReleasesDir; }
  std::filesystem::path downloads() const { return root / kDownloadsDir; }
  std::filesystem::path logs() const { return root / kLogsDir; }
  std::filesystem::path current() const { return root / kCurrentLink; }
  std::filesystem::path active_record() const { return root / kActiveReleaseFile; }
  std::filesystem::path previous_record() const { return root / kPreviousReleaseFile; }
  std::filesystem::path update_lock() const { return root / kUpdateLockFile; }
  std::filesystem::path update_state() const { return root / kUpdateStateFile; }
};

// `base` joined with the one name in `segment`; a trailing separator (and
// "."), is dropped. Messages: "{} must not be empty", "{} must be a relative
// child path: {}", "{} must not contain current-directory segments", "{} must
// be a single path segment: {}", "{} must not contain control characters".
base::Result<std::filesystem::path> join_path_segment(const std::filesystem::path& base, std::string_view segment,
                                                      std::string_view label);

base::Result<std::filesystem::path> release_dir_path(const StorePaths& paths, std::string_view release_id);
base::Result<std::filesystem::path> download_dir_path(const StorePaths& paths, std::string_view release_id);
base::Result<std::filesystem::path> release_manifest_record_path(const StorePaths& paths, std::string_view release_id);
base::Result<std::filesystem::path> download_file_path(const StorePaths& paths, std::string_view release_id,
                                                       std::string_view file_name);
base::Result<std::filesystem::path> download_manifest_path(const StorePaths& paths, std::string_view release_id);
base::Result<std::filesystem::path> release_file_path(const StorePaths& paths, std::string_view release_id,
                                                      std::string_view file_name);

// Equal as parsed paths: repeated and trailing separators and "." after the
// first component do not count; everything else compares exactly.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` lies strictly below `root`, compared the same way.
bool strictly_below(const std::filesystem::path& root, const std::filesystem::path& path);

// Both resolved on disk; the path must lie strictly below the root.
// Failures: "failed to resolve {label} {root}", "failed to resolve path {path}",
// "refusing path outside {label}: {path}".
base::Result<> ensure_path_inside_root(const std::filesystem::path& root, const std::filesystem::path& path,
                                       std::string_view label);

// The resolved path of an existing path strictly inside `releases`.
base::Result<std::filesystem::path> resolve_inside_releases_root(const StorePaths& paths,
                                                                 const std::filesystem::path& path,
                                                                 std::string_view failure_text);

// Creates `dir` (and its missing parents) when missing, and makes sure it is
// one to write files in: not a symlink, owned by this user, not writable by
// group or others (platform::Directory::create_owned). Failures:
// "refusing {what} {dir}" (an existing directory others could change) or
// "failed to create {what} {dir}", each with the system's reason.
base::Result<> ensure_owned_directory(const std::filesystem::path& dir, std::string_view what);

// Creates the root, then `releases`, `downloads` and `logs`, each checked by
// ensure_owned_directory ("install root", "layout directory").
base::Result<> ensure_release_layout(const StorePaths& paths);

// The resolved target of `current`, or nothing when there is no `current`.
base::Result<std::optional<std::filesystem::path>> resolve_current_release_dir(const StorePaths& paths);

// Points `current` at a release folder in one step (a new symlink renamed
// over the old one), so `current` is never absent or half-switched. Any
// symlink at `current` counts as the junction, even a dangling one; anything
// else there is refused and left alone.
base::Result<> switch_current_junction(const StorePaths& paths, const std::filesystem::path& target);

// Removes `current` when it is a symlink; refuses anything else.
base::Result<> remove_current_junction(const StorePaths& paths);

}  // namespace vpntolvek::update
