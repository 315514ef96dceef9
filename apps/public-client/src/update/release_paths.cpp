/*
 * Builds the store's paths from release ids and file names, checks where paths really lead, and
 * moves or removes the `current` link. Names are validated as single segments before they are
 * joined, which is a matter of text alone; the checks against the releases root resolve both sides
 * on disk first and then compare them component by component. Switching `current` relies on both
 * halves: the layout must exist before the target can be resolved and tested. Failures come back
 * as results that wrap the system's error where there is one.
 */
#include "update/release_paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "vpntolvek/base/context.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/public_release/path_rules.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using base::Error;
using public_release::PathComponentKind;

// Splits a path into the parts that count when comparing: "/a//b/./" gives "/", "a", "b". A "." is
// kept only as the first part of a relative path, so "./a" and "a" differ. ".." is kept as an
// ordinary name and not folded, so containment checks need paths that have been resolved already.
std::vector<std::string> components_of(const fs::path& p) {
  const std::string text = p.string();
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '/') out.emplace_back("/");
  // False for an absolute path, whose first part is the "/" just added; the "." in "/./a" is
  // therefore dropped.
  bool first = out.empty();
  while (i < text.size()) {
    if (text[i] == '/') {
      ++i;
      continue;
    }
    auto end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    auto piece = text.substr(i, end - i);
    if (piece != "." || first) out.push_back(std::move(piece));
    first = false;
    i = end;
  }
  return out;
}

Error os_context(std::string message, const platform::OsError& e) { return Error(std::move(message), Error(e)); }

}  // namespace

base::Result<fs::path> join_path_segment(const fs::path& base, std::string_view segment, std::string_view label) {
  if (segment.empty()) return std::unexpected(Error(fmt::format("{} must not be empty", label)));
  TRY(public_release::validate_path_segment(segment, label));
  // `front()` relies on the validation above having accepted exactly one segment. The result is
  // built from the parsed component and not from the raw text, which is how a trailing separator
  // disappears.
  const auto components = public_release::parse_windows_path(segment);
  return base / fs::path(std::string(components.front().text));
}

base::Result<fs::path> release_dir_path(const StorePaths& paths, std::string_view release_id) {
  return join_path_segment(paths.releases(), release_id, "release id");
}

base::Result<fs::path> download_dir_path(const StorePaths& paths, std::string_view release_id) {
  return join_path_segment(paths.downloads(), release_id, "download release id");
}

base::Result<fs::path> release_manifest_record_path(const StorePaths& paths, std::string_view release_id) {
  return TRY(release_dir_path(paths, release_id)) / kReleaseManifestFile;
}

base::Result<fs::path> download_file_path(const StorePaths& paths, std::string_view release_id,
                                          std::string_view file_name) {
  // The release id and the file name are validated separately, so neither can add a level of its
  // own to the path.
  const auto dir = TRY(download_dir_path(paths, release_id));
  return join_path_segment(dir, file_name, "release file name");
}

base::Result<fs::path> download_manifest_path(const StorePaths& paths, std::string_view release_id) {
  return TRY(download_dir_path(paths, release_id)) / kDownloadManifestFile;
}

base::Result<fs::path> release_file_path(const StorePaths& paths, std::string_view release_id,
                                         std::string_view file_name) {
  const auto dir = TRY(release_dir_path(paths, release_id));
  return join_path_segment(dir, file_name, "release file name");
}

bool same_path(const fs::path& a, const fs::path& b) { return components_of(a) == components_of(b); }

// Whole components are compared, not characters: with root "/r/releases", "/r/releases/1.2" is
// below it, but "/r/releases-old/1.2" is not, as its third component differs. The root itself
// fails the size test.
bool strictly_below(const fs::path& root, const fs::path& path) {
  const auto r = components_of(root);
  const auto p = components_of(path);
  if (p.size() <= r.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

base::Result<> ensure_path_inside_root(const fs::path& root, const fs::path& path, std::string_view label) {
  // Resolving both sides means a symlink under the root that leads elsewhere is judged by its
  // destination, and a root reached through a symlink still matches.
  auto resolved_root = platform::resolve_path(root);
  if (!resolved_root) {
    return std::unexpected(os_context(fmt::format("failed to resolve {} {}", label, base::display(root)), resolved_root.error()));
  }
  auto resolved = platform::resolve_path(path);
  if (!resolved) return std::unexpected(os_context(fmt::format("failed to resolve path {}", base::display(path)), resolved.error()));
  if (!strictly_below(*resolved_root, *resolved)) {
    return std::unexpected(Error(fmt::format("refusing path outside {}: {}", label, base::display(path))));
  }
  return {};
}

base::Result<fs::path> resolve_inside_releases_root(const StorePaths& paths, const fs::path& path,
                                                    std::string_view failure_text) {
  auto resolved = platform::resolve_path(path);
  if (!resolved) return std::unexpected(os_context(fmt::format("{} {}", failure_text, base::display(path)), resolved.error()));
  // The check is made on the resolved path that is then returned, so the caller goes on with the
  // same path that passed.
  TRY(ensure_path_inside_root(paths.releases(), *resolved, kReleasesRootLabel));
  return std::move(*resolved);
}

base::Result<> ensure_owned_directory(const fs::path& dir, std::string_view what) {
  auto opened = platform::Directory::create_owned(dir);
  if (opened) return {};
  // Only these two codes get the "refusing" wording; another one, such as ENOSPC, is reported as a
  // failed creation.
  if (opened.error().code == EACCES || opened.error().code == ELOOP) {
    return std::unexpected(os_context(fmt::format("refusing {} {}", what, base::display(dir)), opened.error()));
  }
  return std::unexpected(os_context(fmt::format("failed to create {} {}", what, base::display(dir)), opened.error()));
}

base::Result<> ensure_release_layout(const StorePaths& paths) {
  // The root comes first because the other three directories lie in it. Directories that already
  // exist and pass the check are left in place, so this can be called before each write.
  TRY(ensure_owned_directory(paths.root, "install root"));
  for (const auto& dir : {paths.releases(), paths.downloads(), paths.logs()}) {
    TRY(ensure_owned_directory(dir, "layout directory"));
  }
  return {};
}

base::Result<std::optional<fs::path>> resolve_current_release_dir(const StorePaths& paths) {
  const auto current = paths.current();
  // Looking at the link itself separates "no `current`" from a `current` that does not resolve
  // into the releases root: the first is an empty result, the second an error.
  auto kind = platform::inspect_no_follow(current);
  if (!kind) {
    return std::unexpected(os_context(fmt::format("failed to inspect current path {}", base::display(current)), kind.error()));
  }
  if (!*kind) return std::optional<fs::path>{};
  return std::optional<fs::path>(TRY(resolve_inside_releases_root(paths, current, "failed to resolve current path")));
}

base::Result<> switch_current_junction(const StorePaths& paths, const fs::path& target) {
  // The layout has to exist before the containment check, which resolves the releases root on
  // disk.
  TRY(ensure_release_layout(paths));
  TRY(ensure_path_inside_root(paths.releases(), target, kReleasesRootLabel));
  const auto current = paths.current();
  auto kind = platform::inspect_no_follow(current);
  if (!kind) {
    return std::unexpected(
        os_context(fmt::format("failed to inspect current junction {}", base::display(current)), kind.error()));
  }
  if (*kind && **kind != platform::FileKind::symlink) {
    return std::unexpected(Error(fmt::format("refusing to replace non-junction current path: {}", base::display(current))));
  }
  // The link is given the resolved target, so it does not depend on symlinks or relative parts in
  // the path the caller passed.
  auto resolved_target = platform::resolve_path(target);
  if (!resolved_target) {
    return std::unexpected(os_context(fmt::format("failed to resolve path {}", base::display(target)), resolved_target.error()));
  }
  if (auto r = platform::replace_symlink(current, *resolved_target); !r) {
    return std::unexpected(os_context(
        fmt::format("failed to create current junction {} -> {}", base::display(current), base::display(*resolved_target)),
        r.error()));
  }
  return {};
}

base::Result<> remove_current_junction(const StorePaths& paths) {
  const auto current = paths.current();
  auto kind = platform::inspect_no_follow(current);
  if (!kind) {
    return std::unexpected(
        os_context(fmt::format("failed to inspect current junction {}", base::display(current)), kind.error()));
  }
  // Nothing to remove counts as success, so the call can be repeated.
  if (!*kind) return {};
  if (**kind != platform::FileKind::symlink) {
    return std::unexpected(Error(fmt::format("refusing to replace non-junction current path: {}", base::display(current))));
  }
  // A link that vanished between the inspection and the removal is already in the wanted state, so
  // not-found is no failure.
  if (auto r = platform::remove_file(current); !r && !r.error().not_found()) {
    return std::unexpected(os_context(fmt::format("failed to remove current junction {}", base::display(current)), r.error()));
  }
  // Looks again after the removal, so that success is not returned when an entry is still seen at
  // `current`.
  auto after = platform::inspect_no_follow(current);
  if (after && *after) {
    return std::unexpected(Error(fmt::format("current junction still exists after removal: {}", base::display(current))));
  }
  return {};
}

}  // namespace vpntolvek::update
