/*
 * Brings the files of the active release back to what its stored, signed manifest describes, and
 * returns the paths it replaced. It first establishes that the active record, the current release
 * directory and the manifest all speak of the same release; where they do not, it returns an empty
 * list and changes no release file. It then repairs either from the bundle, through a staging
 * directory, or from single sidecars. Each target is hashed before the copy, to skip intact files,
 * and again after it.
 */
#include "update/artifact_repair.hpp"

#include <fmt/format.h>

#include <system_error>

#include "update/artifact_digest.hpp"
#include "update/release_store.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/path_protection.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/release_tree.hpp"
#include "vpntolvek/public_release/bundle.hpp"

namespace vpntolvek::update {
namespace {

using base::Error;
namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

std::unexpected<Error> unprotected(const platform::UnprotectedPath& fault) {
  return fail(fmt::format("update path is not protected: {}", base::display(fault.path)), Error(fault.reason));
}

// The root is checked along its whole chain of parents, the four directories below it one by one.
// The first fault ends the check and is the one reported.
base::Result<> check_repair_paths_protected(const StorePaths& paths, const fs::path& download_dir,
                                            const fs::path& release_dir) {
  if (auto r = platform::check_protected_directory_chain(paths.root); !r) return unprotected(r.error());
  for (const auto& dir : {paths.downloads(), download_dir, paths.releases(), release_dir}) {
    if (auto r = platform::check_protected_directory(dir); !r) return unprotected(r.error());
  }
  return {};
}

// Extracts the verified bundle into `staging` and copies over only the files that differ. If one
// file of three is damaged, the result holds that one path. A failure midway keeps the files
// already replaced; a later run finds them matching and skips them.
base::Result<Paths> restore_bundle_files(const StorePaths& paths, const public_release::UpdateManifestPayload& payload,
                                         platform::InspectedFile& bundle, const fs::path& staging) {
  auto manifest = TRY(public_release::extract_update_bundle(bundle, staging));
  // The bundle carries its own manifest, so it must agree with the signed one on both id and
  // version before any release file is touched.
  if (manifest.release_id != payload.release_id || manifest.version != payload.version) {
    return fail("update bundle manifest does not match signed update manifest");
  }
  const auto release_dir = TRY(release_dir_path(paths, payload.release_id));
  Paths restored;
  for (const auto& entry : manifest.files) {
    // Entry paths come from the bundle, so both sides go through join_bundle_path, and its refusal
    // stops the repair.
    const auto source = TRY(public_release::join_bundle_path(staging, entry.path));
    const auto target = TRY(public_release::join_bundle_path(release_dir, entry.path));
    if (TRY(file_matches_digest(target, entry.size_bytes, entry.sha256))) continue;
    // The parent directory may be missing along with the file, so it has to exist before the copy.
    TRY(ensure_owned_directory(target.parent_path(), "active release bundle repair directory"));
    if (auto copied = platform::replace_with_copy(source, target); !copied) {
      return fail(fmt::format("failed to repair active release bundle file {} -> {}", base::display(source),
                              base::display(target)),
                  Error(copied.error()));
    }
    // The staged source was not hashed on its own, so this check of the target is what shows the
    // copy has the listed size and digest.
    if (!TRY(file_matches_digest(target, entry.size_bytes, entry.sha256))) {
      return fail(fmt::format("repaired active release bundle file failed validation: {}", base::display(target)));
    }
    restored.push_back(target);
  }
  return restored;
}

}  // namespace

// Settings and paths are taken by value because the coroutine uses them after it suspends;
// `fetcher` is a plain pointer and must outlive the awaited call. An empty result means either
// that nothing needed repair or that there was nothing to repair from.
boost::asio::awaitable<base::Result<Paths>> repair_active_release_artifacts(UpdateSettings settings, StorePaths paths,
                                                                           ReleaseFetcher* fetcher) {
  if (auto r = ensure_release_layout(paths); !r) co_return std::unexpected(std::move(r).error());
  auto active = load_active_release_record(paths);
  CO_RETURN_IF_ERROR(active);
  if (!*active) co_return Paths{};
  auto current = resolve_current_release_dir(paths);
  CO_RETURN_IF_ERROR(current);
  if (!*current) co_return Paths{};
  const auto& id = (*active)->release_id;
  auto expected = release_dir_path(paths, id);
  CO_RETURN_IF_ERROR(expected);
  auto resolved = platform::resolve_path(*expected);
  // The recorded id must name the directory that is really current. A mismatch, or an expected
  // directory that cannot be resolved, ends without repair, so a release that is not in use is
  // left alone.
  if (!resolved || !same_path(*resolved, **current)) co_return Paths{};

  auto manifest_path = download_manifest_path(paths, id);
  CO_RETURN_IF_ERROR(manifest_path);
  std::error_code ec;
  // An error from the status call also reads as not existing, so it ends quietly with an empty
  // list.
  if (!fs::exists(fs::status(*manifest_path, ec))) co_return Paths{};
  auto bytes = platform::read_regular_file(*manifest_path, kMaxManifestBytes);
  // The read has two failure levels: an error, or success without content. The second has no error
  // of its own, so ENOENT is reported as the cause.
  if (!bytes || !*bytes) {
    co_return fail(fmt::format("failed to read active release download manifest {}", base::display(*manifest_path)),
                   bytes ? Error(platform::OsError::from_errno(ENOENT)) : Error(bytes.error()));
  }
  auto verified = verify_manifest_for_channel(**bytes, settings.public_key_b64, settings.channel,
                                              settings.allow_insecure_urls, settings.max_artifact_bytes);
  CO_RETURN_IF_ERROR(verified);
  const auto& payload = verified->payload;
  // A manifest may verify and still describe another release; its digests must not be applied to
  // this one.
  if (payload.release_id != id) co_return Paths{};
  if (!payload.bundle && payload.sidecars.empty()) co_return Paths{};

  const auto download_dir = manifest_path->parent_path();
  // Runs before the download and the first copy, so an unprotected directory stops the repair
  // while the release files are unchanged.
  if (auto r = check_repair_paths_protected(paths, download_dir, *expected); !r) {
    co_return std::unexpected(std::move(r).error());
  }

  // A bundle takes precedence: when the manifest has one, its sidecars are not looked at here. The
  // bundle is requested even if every file is intact, because the list of files is inside it.
  if (payload.bundle) {
    auto downloaded = co_await download_update_artifact(settings, paths, payload.release_id, *payload.bundle, fetcher);
    CO_RETURN_IF_ERROR(downloaded);
    auto bundle = open_verified_bundle(downloaded->path, *payload.bundle);
    CO_RETURN_IF_ERROR(bundle);
    const auto staging = download_dir / kBundleRepairDir;
    // A run that failed after extraction leaves its staging directory behind, so it is cleared
    // here to keep old files from mixing with the new ones.
    if (auto removed = platform::remove_tree(staging); !removed) {
      co_return fail(fmt::format("failed to remove previous bundle repair directory {}", base::display(staging)),
                     Error(removed.error()));
    }
    auto restored = restore_bundle_files(paths, payload, *bundle, staging);
    CO_RETURN_IF_ERROR(restored);
    (void)platform::remove_tree(staging);
    co_return std::move(*restored);
  }

  Paths restored;
  for (const auto& sidecar : payload.sidecars) {
    auto target = release_file_path(paths, payload.release_id, sidecar.file_name);
    CO_RETURN_IF_ERROR(target);
    auto matches = file_matches_digest(*target, sidecar.size_bytes, sidecar.sha256);
    CO_RETURN_IF_ERROR(matches);
    // An intact sidecar is skipped before the download, so a healthy release requests nothing on
    // this path.
    if (*matches) continue;
    auto downloaded = co_await download_update_artifact(settings, paths, payload.release_id, sidecar, fetcher);
    CO_RETURN_IF_ERROR(downloaded);
    if (auto copied = platform::replace_with_copy(downloaded->path, *target); !copied) {
      co_return fail(fmt::format("failed to repair active release sidecar {} -> {}", base::display(downloaded->path),
                                 base::display(*target)),
                     Error(copied.error()));
    }
    // Hashes the target again after the copy; only a match puts it in the returned list.
    matches = file_matches_digest(*target, sidecar.size_bytes, sidecar.sha256);
    if (!matches) co_return std::unexpected(std::move(matches).error());
    if (!*matches) {
      co_return fail(fmt::format("repaired active release sidecar failed validation: {}", base::display(*target)));
    }
    restored.push_back(*target);
  }
  co_return restored;
}

}  // namespace vpntolvek::update
