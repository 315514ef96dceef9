/*
 * Puts a new release on disk and then makes it the active one. The files come either from a given
 * source folder or, without one, from the running executable and the programs beside it; both ways
 * give back a manifest record and the release id. install_release_files then writes the manifest,
 * flushes the files, saves the old active record as the previous one, switches the `current` link
 * and writes the new active record. This order matters: until the switch, `current` still leads to
 * the old release, so an earlier failure leaves it in use.
 */
#include "install/release_files.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "install/install_context.hpp"
#include "paths/build_version.hpp"
#include "update/release_paths.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/release_tree.hpp"

namespace vpntolvek::install {
namespace {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
template <class E>
std::unexpected<Error> fail(std::string message, E cause) {
  return std::unexpected(Error(std::move(message), Error(std::move(cause))));
}

constexpr unsigned kFileModeMask = 0755;

// Compares without regard to ASCII case: "_ISetup" matches, while "_isetup2" already fails on its
// length.
bool is_isetup(std::string_view name) {
  constexpr std::string_view kName = "_isetup";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// A folder of the release, readable by every user whatever the umask.
Result<> make_release_folder(const fs::path& dir, std::string_view context) {
  auto made = platform::create_directory_tree(dir);
  if (!made) return fail(fmt::format(fmt::runtime(context), base::display(dir)), made.error());
  if (auto set = platform::set_directory_mode(dir, 0755); !set) {
    return fail(fmt::format(fmt::runtime(context), base::display(dir)), set.error());
  }
  return {};
}

// Looks at the entry itself, so a link that leads nowhere still counts as existing.
Result<bool> entry_exists(const fs::path& path) {
  auto kind = platform::inspect_no_follow(path);
  if (!kind) return std::unexpected(Error(kind.error()));
  return kind->has_value();
}

// Canonical form for the comparisons of protected folders.
Result<std::optional<fs::path>> canonical_if_present(const fs::path& path) {
  auto resolved = platform::resolve_path(path);
  if (!resolved) {
    if (resolved.error().not_found()) return std::optional<fs::path>{};
    return std::unexpected(Error(resolved.error()));
  }
  return std::optional<fs::path>(*resolved);
}

// Tells whether the folder is in use by comparing resolved paths, so that a link or another
// spelling does not hide a match. Three names count: the target of `current`, the active record
// and the previous record. A record that cannot be read is an error and not a no, so the caller
// then stops before deleting anything.
Result<bool> is_protected_release_dir(const update::StorePaths& paths, const fs::path& canonical_dir) {
  auto current = TRY(update::resolve_current_release_dir(paths));
  if (current) {
    auto target = TRY(canonical_if_present(*current));
    if (target && *target == canonical_dir) return true;
  }
  const auto active = TRY(update::load_active_release_record(paths));
  const auto previous = TRY(update::load_previous_release_record(paths));
  for (const auto* record : {&active, &previous}) {
    if (!record->has_value()) continue;
    auto resolved = TRY(canonical_if_present((*record)->release_path));
    if (resolved && *resolved == canonical_dir) return true;
  }
  return false;
}

void add_common_keys(update::ReleaseRecord& record) {
  record.extra["version"] = json::Value::string(paths::build_version());
  record.extra["channel"] = json::Value::string(kInstalledChannel);
}

// Needs options.source_dir to be set, which install_release_files tests before the call.
// release_id is an output: it is filled before the folder is made and tells the caller where the
// files went.
Result<update::ReleaseRecord> package_release(const InstallOptions& options, const update::StorePaths& paths,
                                              InstallOrigin origin, std::string& release_id) {
  TRY(update::ensure_release_layout(paths));
  const auto& given = *options.source_dir;
  auto source = platform::resolve_path(given);
  if (!source) return fail(fmt::format(kResolveInstallSourceDir, base::display(given)), source.error());
  // Inspects the resolved path, so a link given as the source folder is accepted, although links
  // inside it are refused later.
  auto source_kind = platform::inspect_no_follow(*source);
  if (!source_kind || *source_kind != platform::FileKind::directory) {
    return fail(fmt::format("install source dir is not a directory: {}", base::display(*source)));
  }
  const auto agent = platform::executable_name(platform::Executable::Agent);
  const auto source_exe = *source / agent;
  auto exe_kind = platform::inspect_follow(source_exe);
  if (!exe_kind || *exe_kind != platform::FileKind::regular) {
    return fail(fmt::format("install source executable not found: {}", base::display(source_exe)));
  }
  // A generated id holds a random UUID; an id from the options can name a folder that already
  // exists, which the next step handles.
  release_id = options.release_id.value_or(new_release_id("package"));
  const auto dir = TRY(update::release_dir_path(paths, release_id));
  if (TRY(entry_exists(dir))) {
    auto canonical = platform::resolve_path(dir);
    // Not found here means that the entry exists but leads nowhere, such as a broken link; it then
    // skips the protection check and is removed.
    if (!canonical && !canonical.error().not_found()) {
      return fail(fmt::format(kResolveExistingReleaseDir, base::display(dir)), canonical.error());
    }
    // For example, installing again under the id of the active release ends here, before its files
    // are touched.
    if (canonical && TRY(is_protected_release_dir(paths, *canonical))) {
      return fail(fmt::format("refusing to replace protected release directory: {}", base::display(*canonical)));
    }
    // Left by an earlier attempt that no record and no `current` names.
    auto removed = platform::remove_tree(dir);
    if (!removed) return fail(fmt::format(kRemoveStaleSourceReleaseDir, base::display(dir)), removed.error());
  }
  TRY(make_release_folder(dir, kCreateSourceReleaseDir));
  TRY(copy_install_source_tree(*source, dir));
  auto installed = platform::inspect_no_follow(dir / agent);
  if (!installed || *installed != platform::FileKind::regular) {
    return fail(fmt::format("installed source release is missing executable: {}", base::display(dir / agent)));
  }
  auto record = TRY(build_release_manifest_record(paths, release_id, agent));
  add_common_keys(record);
  record.extra["install_origin"] = json::Value::string(install_origin_text(origin));
  record.extra["package_install"] = json::Value::boolean(true);
  return record;
}

Result<update::ReleaseRecord> bootstrap_release(const update::StorePaths& paths, const fs::path& executable,
                                                std::string& release_id) {
  release_id = new_release_id("bootstrap");
  TRY(update::ensure_release_layout(paths));
  auto exe_kind = platform::inspect_follow(executable);
  if (!exe_kind || *exe_kind != platform::FileKind::regular) {
    return fail(fmt::format("bootstrap source executable not found: {}", base::display(executable)));
  }
  const auto dir = TRY(update::release_dir_path(paths, release_id));
  // The id is freshly random, so an existing folder is an error here and is not cleared as in
  // package_release.
  if (TRY(entry_exists(dir))) return fail(fmt::format("bootstrap release already exists: {}", base::display(dir)));
  TRY(make_release_folder(dir, kCreateBootstrapReleaseDir));
  const auto agent = platform::executable_name(platform::Executable::Agent);
  const auto target = TRY(update::release_file_path(paths, release_id, agent));
  // The image this process runs, even when its file was replaced or removed since.
  auto copied = platform::copy_to_new_file("/proc/self/exe", target, kFileModeMask, true);
  if (!copied) {
    return fail(fmt::format(kCopyBootstrapExecutable, base::display(executable), base::display(target)),
                copied.error());
  }
  // A program missing beside the executable is passed over, but one that is there and cannot be
  // copied fails the installation.
  for (const auto sidecar : {platform::Executable::Desktop, platform::Executable::Updater}) {
    const auto name = platform::executable_name(sidecar);
    if (!executable.has_parent_path()) continue;
    const auto source = executable.parent_path() / name;
    auto kind = platform::inspect_follow(source);
    if (!kind || *kind != platform::FileKind::regular) continue;
    const auto sidecar_target = TRY(update::release_file_path(paths, release_id, name));
    auto done = platform::copy_to_new_file(source, sidecar_target, kFileModeMask, true);
    if (!done) {
      return fail(fmt::format(kCopyBootstrapSidecar, base::display(source), base::display(sidecar_target)),
                  done.error());
    }
  }
  auto record = TRY(build_release_manifest_record(paths, release_id, agent));
  add_common_keys(record);
  record.extra["bootstrap_install"] = json::Value::boolean(true);
  return record;
}

}  // namespace

// The kind leads the id, so folder names show how a release came about; the UUID keeps two
// installs of the same build apart.
std::string new_release_id(std::string_view kind) {
  return fmt::format("{}-{}-{}", kind, paths::build_version(), base::Uuid::random_v4().canonical());
}

// Copies one folder and calls itself for each subfolder; the target must already exist. The whole
// listing is read before the first copy. A failure leaves the partial copy in place, and a later
// package install with the same id clears it.
Result<> copy_install_source_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(fmt::format(kReadSourceDir, base::display(source)), Error(ec.message()));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to inspect source dir entry", Error(ec.message()));
    entries.push_back(it->path());
  }
  // A failed increment may leave the iterator at its end, and then the loop stops without testing
  // ec; without this check a partial listing would pass as complete.
  if (ec) return fail("failed to inspect source dir entry", Error(ec.message()));
  // A stable order, so a failure names the same entry every time.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const auto name = entry.filename().native();
    // Skips this name at every depth, as the recursion comes through here too.
    if (is_isetup(name)) continue;
    auto kind = platform::inspect_no_follow(entry);
    if (!kind) return fail(fmt::format(kInspectSourcePath, base::display(entry)), kind.error());
    if (!kind->has_value()) return fail(fmt::format(kInspectSourcePath, base::display(entry)), Error("entry vanished"));
    const auto dest = target / name;
    switch (**kind) {
      case platform::FileKind::symlink:
        return fail(fmt::format("install source dir must not contain symlinks: {}", base::display(entry)));
      case platform::FileKind::directory:
        TRY(make_release_folder(dest, kCreateSourceReleaseSubdir));
        TRY(copy_install_source_tree(entry, dest));
        break;
      case platform::FileKind::regular: {
        auto copied = platform::copy_to_new_file(entry, dest, kFileModeMask);
        if (copied) break;
        // Same message as for other kinds of entry below: the copy can meet one of them if the
        // entry was exchanged after the inspection.
        if (copied.error().code == EINVAL || copied.error().code == ELOOP) {
          return fail(fmt::format("install source dir must contain only files and directories: {}",
                                  base::display(entry)));
        }
        return fail(fmt::format(kCopySourceReleaseFile, base::display(entry), base::display(dest)), copied.error());
      }
      case platform::FileKind::other:
        return fail(
            fmt::format("install source dir must contain only files and directories: {}", base::display(entry)));
    }
  }
  return {};
}

Result<> remove_file_if_present(const fs::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && !removed.error().not_found()) {
    return fail(fmt::format(kRemoveFile, base::display(path)), removed.error());
  }
  return {};
}

// Differs from build_active_release_record only in the last flag, which is true for manifest and
// previous records and false for the active one.
Result<update::ReleaseRecord> build_release_manifest_record(const update::StorePaths& paths,
                                                            std::string_view release_id, std::string_view file_name) {
  return update::new_release_record(paths, release_id, file_name, true);
}

Result<update::ReleaseRecord> build_active_release_record(const update::StorePaths& paths, std::string_view release_id,
                                                          std::string_view file_name) {
  return update::new_release_record(paths, release_id, file_name, false);
}

Result<> write_release_manifest_record(const update::StorePaths& paths, const update::ReleaseRecord& record) {
  const auto file = TRY(update::release_manifest_record_path(paths, record.release_id));
  return update::write_release_record(paths, file, record, update::ReleaseRecordKind::ReleaseManifest);
}

Result<> install_release_files(const InstallOptions& options, const update::StorePaths& paths, InstallOrigin origin,
                               const fs::path& executable) {
  std::string release_id;
  // Both branches set release_id through the reference, so it must not be read before this
  // statement.
  auto manifest = options.source_dir ? TRY(package_release(options, paths, origin, release_id))
                                     : TRY(bootstrap_release(paths, executable, release_id));
  const auto dir = TRY(update::release_dir_path(paths, release_id));
  TRY(write_release_manifest_record(paths, manifest));
  // On disk before anything names it: a power loss leaves the old release active.
  if (auto synced = platform::sync_tree(dir); !synced) {
    return fail(fmt::format("failed to flush release directory {}", base::display(dir)), synced.error());
  }
  // An unreadable active record was already reported and counted as absent
  // by the decision; the previous record it cannot replace stays as it is.
  const auto loaded = update::load_active_release_record(paths);
  const std::optional<update::ReleaseRecord> former = loaded ? *loaded : std::nullopt;
  if (!loaded) {
  } else if (!former) {
    // With no active release there is nothing to go back to, so an old previous record must not
    // stay.
    TRY(remove_file_if_present(paths.previous_record()));
  } else {
    // The former record is built anew with the flag for previous records, and its extra keys, such
    // as the version, are carried over.
    auto previous = TRY(update::new_release_record(paths, former->release_id, former->file_name, true));
    previous.extra = former->extra;
    TRY(update::write_previous_release_record(paths, previous));
  }
  // From here until the active record is written, `current` and that record name different
  // releases. is_protected_release_dir looks at both, so a package install does not replace either
  // of them in that state.
  TRY(update::switch_current_junction(paths, dir));
  auto active = TRY(build_active_release_record(paths, release_id, manifest.file_name));
  // Active record and manifest thus agree on version, channel and kind of install.
  active.extra = manifest.extra;
  TRY(update::write_active_release_record(paths, active));
  return {};
}

}  // namespace vpntolvek::install
