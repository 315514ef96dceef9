/*
 * Turns a downloaded release into a running installer while the update lock is held. A search over
 * the download folders verifies each stored manifest again and picks the highest version above the
 * running one; the apply step then rewrites the lock with the real ids, checks path ownership,
 * extracts and flushes the bundle, and spawns its entrypoint detached. Failures before the spawn
 * come back as errors and make the caller remove the lock, while a started installer keeps it. The
 * rollback function stands apart: it takes no lock itself and works only on the current link and
 * the release records.
 */
#include "update/update_apply.hpp"

#include <fmt/format.h>

#include <system_error>

#include "client_log/client_log.hpp"
#include "paths/client_paths.hpp"
#include "update/artifact_digest.hpp"
#include "update/release_store.hpp"
#include "update/update_telemetry.hpp"
#include "update/updater.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/path_protection.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/release_tree.hpp"
#include "vpntolvek/public_release/bundle.hpp"

namespace vpntolvek::update {
namespace {

using base::Error;
namespace fs = std::filesystem;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

// The message and its causes joined by ": ", as logged lines show errors.
std::string chain_text(const Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) out += ": " + cause;
  return out;
}

void log(const StorePaths& paths, std::string message, const base::Clock& clock) {
  client_log::log_event_in(paths::ClientPaths{paths.root}, std::move(message), clock);
}

std::unexpected<Error> unprotected(const platform::UnprotectedPath& fault) {
  return fail(fmt::format("update path is not protected: {}", base::display(fault.path)), Error(fault.reason));
}

// Everything root installs from must be root's alone, so no other account
// can swap the bundle or plant a link between the checks and their use.
base::Result<> check_release_paths_protected(const StorePaths& paths, const fs::path& download_dir) {
  // The root is checked along its whole chain of parent folders, and the three folders used below
  // it are then checked one by one. The first fault ends the check, so the error names a single
  // path.
  if (auto r = platform::check_protected_directory_chain(paths.root); !r) return unprotected(r.error());
  for (const auto& dir : {paths.downloads(), download_dir, paths.releases()}) {
    if (auto r = platform::check_protected_directory(dir); !r) return unprotected(r.error());
  }
  return {};
}

// A failed load and an absent record both give "none". The text must not be blank, because it goes
// into a lock record whose validation refuses blank ids, and an unreadable record should not stop
// the lock from being taken.
std::string active_id_or_none(const StorePaths& paths) {
  auto active = load_active_release_record(paths);
  if (active && *active) return (*active)->release_id;
  return "none";
}

// One eligible download and the legacy mark, or the reason there is none.
struct Candidates {
  std::optional<DownloadedUpdate> newest;
  bool legacy = false;
};

// Scans the download folders once and keeps the best candidate seen so far. Folders without a
// manifest are passed over, but a manifest that cannot be read or verified ends the whole search
// with an error, even if another folder holds a good one.
base::Result<Candidates> find_candidates(const UpdateSettings& settings, const StorePaths& paths) {
  const auto downloads = paths.downloads();
  std::error_code ec;
  fs::directory_iterator it(downloads, ec);
  // A downloads folder that does not exist means nothing was fetched yet, so it gets the same kind
  // of hint as an empty search instead of a file system error.
  if (ec == std::errc::no_such_file_or_directory) return fail("no downloaded updates found; run --update-check first");
  if (ec) return fail(fmt::format("failed to list downloads {}", base::display(downloads)), Error(ec.message()));
  const auto running = public_release::parse_version_labelled(settings.client_version, "current version");
  if (!running) {
    return fail(fmt::format("invalid current version {}", settings.client_version), Error(running.error()));
  }
  Candidates found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to inspect downloaded update entry", Error(ec.message()));
    // The status is taken without following links, so a link to a directory is skipped like a
    // plain file.
    const auto status = it->symlink_status(ec);
    if (ec) return fail("failed to inspect downloaded update entry", Error(ec.message()));
    if (!fs::is_directory(status)) continue;
    const auto name = base::display_string(it->path().filename());
    const auto manifest_path = TRY(download_manifest_path(paths, name));
    // A folder without a manifest is not an error: the update check stores the manifest only after
    // the bundle has arrived, so an interrupted download looks like this.
    if (!fs::is_regular_file(fs::status(manifest_path, ec))) continue;
    auto bytes = platform::read_regular_file(manifest_path, kMaxManifestBytes);
    // The read has two ways to fail: an error, or success with no content because the file is
    // gone. The second is reported as ENOENT, so both carry a system cause.
    if (!bytes || !*bytes) {
      return fail(fmt::format("failed to read downloaded update manifest {}", base::display(manifest_path)),
                  bytes ? Error(platform::OsError::from_errno(ENOENT)) : Error(bytes.error()));
    }
    // The stored bytes go through the same signature, channel, URL and size checks as at download
    // time, with the settings of this run, so a manifest accepted earlier can be refused now.
    auto verified = TRY(verify_manifest_for_channel(**bytes, settings.public_key_b64, settings.channel,
                                                    settings.allow_insecure_urls, settings.max_artifact_bytes));
    const auto version = TRY(public_release::parse_release_version(verified.payload));
    // Equal and older versions are dropped here. With 1.4.0 running, a stored 1.4.0 or 1.3.9 is
    // ignored and 1.4.1 goes on.
    if (!(version > *running)) continue;
    // The legacy mark is set only for a newer release without a bundle. It merely selects the
    // error text when no bundle is found, and never outweighs a usable candidate.
    if (!verified.payload.bundle) {
      found.legacy = true;
      continue;
    }
    // This path is built before the payload is moved into the candidate below, since it still
    // needs the release id and file name from it.
    const auto bundle_path =
        TRY(download_file_path(paths, verified.payload.release_id, verified.payload.bundle->file_name));
    // The comparison is strict, so of two downloads with the same version the one listed first
    // stays, and directory order is unspecified. For 1.4.1, 1.5.0, 1.4.2 the result is 1.5.0.
    if (!found.newest || version > found.newest->version) {
      found.newest = DownloadedUpdate{std::move(verified.payload), manifest_path, bundle_path, version};
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> installer_arguments(const fs::path& staging, std::string_view release_id) {
  return {"--install",        "--source-dir", staging.string(),   "--release-id", std::string(release_id),
          "--install-origin", "auto-update",  "--no-update-check"};
}

// The caller must already hold the lock given here, and must release it when this returns an
// error. The order matters: checks come before extraction, extraction before the flush, and the
// flush before the spawn, after which no error is returned any more.
base::Result<AppliedUpdate> apply_downloaded_bundle(const StorePaths& paths, const UpdateLockGuard& lock,
                                                    const DownloadedUpdate& download, bool launch,
                                                    const ApplyEnvironment& environment) {
  const auto& clock = *environment.clock;
  const auto& payload = download.payload;
  const auto active = TRY(load_active_release_record(paths));
  if (!active) return fail("active release is required before applying an update");
  const auto replaced = TRY(new_release_record(paths, active->release_id, active->file_name, true));
  // Replaces the provisional ids written at acquisition with the real target and the release being
  // replaced, and renews the creation time from which the lock's age is judged.
  TRY(write_update_lock(lock.path(), UpdateLockFile{.schema_version = 1,
                                                    .target_release_id = payload.release_id,
                                                    .previous_release_id = replaced.release_id,
                                                    .created_at_unix_seconds = unix_seconds_now(clock)}));
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(download.manifest_path, ec))) {
    return fail(fmt::format("downloaded update manifest not found: {}", base::display(download.manifest_path)));
  }
  if (!payload.bundle) return fail("downloaded update manifest does not declare a bundle");
  const auto download_dir = TRY(download_dir_path(paths, payload.release_id));
  // Runs before the bundle is opened or anything is written to the staging folder, because both
  // rely on these folders being protected.
  TRY(check_release_paths_protected(paths, download_dir));
  // The bundle is checked against the size and digest description in the payload, and the
  // extraction below reads from the object returned here instead of opening the path again.
  auto bundle = TRY(open_verified_bundle(download.bundle_path, *payload.bundle));
  if (environment.after_bundle_verified) environment.after_bundle_verified();

  const auto staging = download_dir / kBundleStagingDir;
  // Leftovers of an earlier attempt would otherwise mix with the new files, and the installer is
  // given the whole folder as its source.
  if (auto removed = platform::remove_tree(staging); !removed) {
    return fail(fmt::format("failed to remove previous bundle staging directory {}", base::display(staging)),
                Error(removed.error()));
  }
  const auto manifest = TRY(public_release::extract_update_bundle(bundle, staging));
  // The signed manifest and the one inside the bundle must agree on both id and version; a match
  // on only one of them is refused.
  if (manifest.release_id != payload.release_id || manifest.version != payload.version) {
    return fail("update bundle manifest does not match signed update manifest");
  }
  const auto entrypoint = TRY(public_release::join_bundle_path(staging, manifest.entrypoint));
  // Uses the link's own status, so an entrypoint that is a symbolic link is refused even when its
  // target is a regular file.
  if (!fs::is_regular_file(fs::symlink_status(entrypoint, ec))) {
    return fail(fmt::format("update bundle entrypoint not found: {}", base::display(entrypoint)));
  }
  // The installer must find the whole tree even after a power loss.
  if (auto synced = platform::sync_tree(staging); !synced) {
    return fail(fmt::format("failed to flush bundle staging directory {}", base::display(staging)),
                Error(synced.error()));
  }
  const auto release_path = TRY(release_dir_path(paths, payload.release_id));
  log(paths, fmt::format("launching bundled update; target_release={} previous_release={}", payload.release_id,
                         replaced.release_id),
      clock);
  AppliedUpdate applied{std::nullopt, entrypoint, payload.release_id, release_path};
  if (!launch) return applied;

  // The default unit name carries a random UUID, so a new installer does not collide with the unit
  // of an earlier one.
  const auto options = environment.detach_options
                           ? environment.detach_options()
                           : platform::DetachOptions::for_system(
                                 fmt::format("vpntolvek-install-{}", base::Uuid::random_v4().canonical()));
  auto child = platform::spawn_detached(entrypoint, installer_arguments(staging, payload.release_id), options);
  if (!child) {
    return fail("failed to launch bundled update installer",
                Error(fmt::format("failed to spawn bundle installer {}", base::display(entrypoint)),
                      Error(child.error())));
  }
  applied.installer = std::move(*child);
  // The installer is already running at this point. Returning an error would make the caller
  // remove the lock under it, so a telemetry failure is only logged.
  if (auto marked = mark_update_handoff_started(paths, clock); !marked) {
    log(paths, fmt::format("failed to record update handoff telemetry: {}", chain_text(marked.error())), clock);
  }
  log(paths, fmt::format("bundled update installer launched from {}", base::display(entrypoint)), clock);
  return applied;
}

base::Result<AppliedUpdate> apply_newest_downloaded_update(const UpdateSettings& settings, const StorePaths& paths,
                                                           const ApplyEnvironment& environment) {
  TRY(ensure_release_layout(paths));
  // The ids are not known yet; the apply step writes them once they are.
  const auto known = active_id_or_none(paths);
  // Both ids hold the active release for now, because the target is chosen only under the lock.
  // Choosing it earlier would let another run change the downloads in between.
  auto guard = TRY(acquire_update_lock(paths.update_lock(),
                                       UpdateLockFile{.schema_version = 1,
                                                      .target_release_id = known,
                                                      .previous_release_id = known,
                                                      .created_at_unix_seconds = unix_seconds_now(*environment.clock)},
                                       *environment.clock));
  // The lambda catches the early returns of TRY, so each failure after the lock was taken reaches
  // the single release below instead of leaving the function with the lock in place.
  auto result = [&]() -> base::Result<AppliedUpdate> {
    auto found = TRY(find_candidates(settings, paths));
    if (!found.newest) {
      if (found.legacy) {
        return fail("no eligible downloaded bundle update found; legacy artifact-only updates are not supported");
      }
      return fail("no eligible downloaded update found; run --update-check first");
    }
    return apply_downloaded_bundle(paths, guard, *found.newest, true, environment);
  }();
  if (!result) {
    (void)release_update_lock(std::move(guard));
    // The original error is returned even if removing the lock failed too, since it is the one
    // that explains the outcome.
    return result;
  }
  // The lock now belongs to the installer.
  return result;
}

// Success means that the installer was started, not that it has finished; its exit status is not
// awaited here.
base::Result<std::string> run_update_apply_command(const UpdateSettings& settings, const StorePaths& paths,
                                                   const ApplyEnvironment& environment) {
  auto applied = TRY(apply_newest_downloaded_update(settings, paths, environment));
  return fmt::format(
      "VPN Tolvek Client update applied. Release: {}. Release path: {}.\n"
      "Bundled update installer started to restart the Windows service.\n",
      applied.release_id, base::display(applied.release_path));
}

base::Result<std::string> rollback_to_previous_release(const StorePaths& paths) {
  const auto previous = TRY(load_previous_release_record(paths));
  if (!previous) return fail("previous release is not available for rollback");
  // The link moves before the record is rewritten. If a later step fails, the error is returned
  // with the link already on the previous release and the active record not yet updated.
  TRY(switch_current_junction(paths, previous->release_path));
  auto record = TRY(new_release_record(paths, previous->release_id, previous->file_name, false));
  // Where both records have the same extra key, the value from the previous record wins over the
  // freshly built one.
  for (const auto& [key, value] : previous->extra) record.extra.insert_or_assign(key, value);
  TRY(write_active_release_record(paths, record));
  return previous->release_id;
}

}  // namespace vpntolvek::update
