#pragma once
// Applying a downloaded release: under `update.lock`, the newest eligible
// download is checked again against its signed description, extracted into
// `bundle-staging`, flushed to disk, and its entrypoint started as the
// installer, which inherits the lock. Also the switch back to the previous
// release after a failed installation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "update/release_paths.hpp"
#include "update/update_lock.hpp"
#include "update/update_settings.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::update {

inline constexpr std::string_view kBundleStagingDir = "bundle-staging";

struct DownloadedUpdate {
  public_release::UpdateManifestPayload payload;
  std::filesystem::path manifest_path;
  std::filesystem::path bundle_path;
  public_release::ReleaseVersion version;
};

struct AppliedUpdate {
  // Absent when the caller asked for no launch.
  std::optional<platform::ChildProcess> installer;
  std::filesystem::path entrypoint;
  std::string release_id;
  std::filesystem::path release_path;
};

// What the apply step needs besides the files.
struct ApplyEnvironment {
  const base::Clock* clock = &base::real_clock();
  // How the installer is detached from the caller; empty: the service
  // manager of this system, in a transient unit of a fresh name.
  std::function<platform::DetachOptions()> detach_options;
  // Called once the bundle has been checked and before it is extracted.
  std::function<void()> after_bundle_verified;
};

// The installer's arguments after the program path.
std::vector<std::string> installer_arguments(const std::filesystem::path& staging, std::string_view release_id);

// The apply step for one verified download, with the lock held. With
// `launch` false it ends after its "launching bundled update" log line and
// starts nothing.
base::Result<AppliedUpdate> apply_downloaded_bundle(const StorePaths& paths, const UpdateLockGuard& lock,
                                                    const DownloadedUpdate& download, bool launch,
                                                    const ApplyEnvironment& environment = {});

// Chooses the newest eligible download and applies it under `update.lock`;
// on success the lock stays for the installer, on failure it is removed.
base::Result<AppliedUpdate> apply_newest_downloaded_update(const UpdateSettings& settings, const StorePaths& paths,
                                                           const ApplyEnvironment& environment = {});

// `--update-apply`: the two console lines on success; the installer runs on.
base::Result<std::string> run_update_apply_command(const UpdateSettings& settings, const StorePaths& paths,
                                                   const ApplyEnvironment& environment = {});

// Points `current` back at the previous release, then rewrites the active
// record from the previous one (its extra keys kept); gives that release id.
base::Result<std::string> rollback_to_previous_release(const StorePaths& paths);

}  // namespace vpntolvek::update
