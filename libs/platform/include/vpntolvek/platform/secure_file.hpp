#pragma once
// Root-only files and directories that no link can redirect.
//
// A path is opened one component at a time from "/" with O_NOFOLLOW, so a
// symbolic link anywhere on it is seen and refused, never followed. Files are
// opened non-blocking and judged by fstat on the open descriptor, so a FIFO
// or device in place of a file is refused without hanging. "Securing" a
// handle makes it owned by uid 0 with the given mode and removes POSIX ACL
// extended attributes, the analogue of applying a protected security
// descriptor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

inline constexpr std::uint32_t kSecureDirectoryMode = 0700;
inline constexpr std::uint32_t kSecureFileMode = 0600;

enum class PathErrorKind : std::uint8_t {
  InvalidPath,   // not a usable path (relative parts "..", empty, NUL)
  Symlink,       // a symbolic link on the path or at the target
  NotDirectory,  // something other than a directory where one belongs
  NotRegular,    // something other than a regular file where one belongs
  NotFound,
  Sys,           // a call failed; `op` and `code` say which and why
};

struct PathError {
  PathErrorKind kind = PathErrorKind::Sys;
  FileOp op = FileOp::Open;
  int code = 0;          // errno for Sys (and the observed errno otherwise, when known)
  bool at_last = false;  // the fault lies at the last component of the path
};

template <class T>
using PathResult = std::expected<T, PathError>;

// The error as the system call that met it would give it: a link on the
// path is ELOOP, a file where a directory belongs ENOTDIR, and so on.
SystemError to_system_error(const PathError& error);

// The components of an absolute (or working-directory relative) path, after
// lexical normalisation; ".." and empty paths are refused.
PathResult<std::vector<std::string>> path_components(const std::filesystem::path& path);

// Opens the directory at `path` without following links. With
// `create_mode`, missing components are created: ancestors with
// `ancestor_mode`, the last one with `create_mode`.
PathResult<UniqueFd> open_directory_path(FileOps& ops, const std::filesystem::path& path,
                                         std::optional<std::uint32_t> create_mode = std::nullopt,
                                         std::uint32_t ancestor_mode = 0755);

// Opens `name` in `dir` (never following a link) and checks that it is a
// regular file: a link is Symlink, a directory or anything else NotRegular.
PathResult<UniqueFd> open_regular_at(FileOps& ops, Fd dir, std::string_view name, OpenKind kind);

// Owner uid/gid 0, `mode`, no ACL attributes (checked afterwards).
PathResult<void> secure_handle(FileOps& ops, Fd fd, std::uint32_t mode, bool directory);

// Reads an open file to its end, at most `max_bytes` + 1 bytes, so a file
// that grew past the limit is seen as such.
struct ReadOutcome {
  base::SecretBytes bytes;
  bool over_limit = false;  // the file holds more than max_bytes
};
PathResult<ReadOutcome> read_all(FileOps& ops, Fd fd, std::size_t max_bytes);

PathResult<void> write_all(FileOps& ops, Fd fd, std::span<const std::uint8_t> bytes);

// A temporary file name in `dir` for `target`: ".{kind}.{32 hex digits}.tmp".
PathResult<std::string> temporary_name(FileOps& ops, std::string_view kind);

// Writes `bytes` to `name` in `dir` atomically: a secured temporary file in the
// same directory, fsync, rename over the target, fsync of the directory. The
// steps are reported so callers can tell "nothing changed" from "replaced
// but not known durable".
struct AtomicWriteError {
  enum class Step : std::uint8_t { Random, CreateTemporary, Secure, Write, Sync, Replace, FlushDirectory };
  Step step;
  PathError error;
  bool committed() const { return step == Step::FlushDirectory; }
};
std::expected<void, AtomicWriteError> atomic_write_at(FileOps& ops, Fd dir, std::string_view name,
                                                      std::string_view temp_kind,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::uint32_t mode = kSecureFileMode);

// fsync of a directory; EINVAL and EACCES/EPERM (file systems that refuse it)
// count as success.
PathResult<void> flush_directory(FileOps& ops, Fd dir);

// Two open handles name the same object (device and inode).
PathResult<bool> same_object(FileOps& ops, Fd a, Fd b);

}  // namespace vpntolvek::platform
