#pragma once
// Whole directory trees of the release store (staging folders, release
// folders): removal as root that can be trusted with a tree someone else may
// have planted links or mounts in, and flushing a new tree to stable storage.

#include <filesystem>

#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::platform {

// Removes `path` with everything below it. Every directory is opened by
// handle relative to its parent without following a link; a symlink is
// unlinked, never followed; an entry that lies on another mount (another
// device, or a mount root such as a bind mount) stops the removal with EXDEV
// and the entry's path in the error. A missing `path` is success.
OsResult<> remove_tree(const std::filesystem::path& path);

// Flushes every file and directory of the tree at `path`, and the directory
// holding it, to stable storage; walks like `remove_tree` (links are not
// followed, other mounts are refused).
OsResult<> sync_tree(const std::filesystem::path& path);

}  // namespace vpntolvek::platform
