#pragma once
// Whole directory trees of the release store (staging folders, release
// folders): removal as root that can be trusted with a tree someone else may
// have planted links or mounts in, and flushing a new tree to stable storage.
// The folders on the way to every path these functions remove, flush or
// write are reached without following a link (ELOOP), as the primitives of
// release_fs.hpp reach theirs; the source of a copy is only read.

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

// Flushes one file (what `path` names, a link not followed) to stable storage.
OsResult<> sync_file(const std::filesystem::path& path);
// Flushes a directory's entries (after a rename or an unlink in it).
OsResult<> sync_directory(const std::filesystem::path& path);

// Puts a copy of `source` at `target` without ever writing into `target`: a
// new sibling of `target` (mode 0644, or 0755 when `source` is executable by
// its owner) receives the bytes and is flushed, then renamed over `target`,
// so a running program at `target` keeps its old image and a symlink there
// is replaced, not followed; then the directory is flushed. The sibling is
// removed when anything fails.
OsResult<> replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the regular file `source` to a new file `target` (which must not
// exist; a link there is not followed) with the source's mode masked by
// `mode_mask`, owned by this process. The source is opened without blocking
// (a FIFO cannot hang the copy) and, unless `follow_source_link`, without
// following a link (ELOOP). EINVAL for a source that is not a regular file.
// Not flushed: flush the finished tree with sync_tree.
OsResult<> copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& target,
                            unsigned mode_mask, bool follow_source_link = false);

}  // namespace vpntolvek::platform
