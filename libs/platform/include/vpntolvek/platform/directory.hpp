#pragma once
// A handle on one directory and the file operations relative to it. Names
// passed here are single path components; the final component is never
// followed when it is a symbolic link.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

enum class EntryKind { Regular, Directory, Symlink, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
};

// Opens the directory `path` without following a link in any component:
// each is opened from the one above it with O_NOFOLLOW, starting at "/", so
// whoever may change a folder on the way cannot send the caller elsewhere.
// With `create_mode`, missing components are made on the way (the last one
// with that mode, those above it 0755), never through a link either. The
// caller closes the descriptor.
std::expected<int, SystemError> open_directory_no_follow(const std::filesystem::path& path,
                                                         std::optional<std::uint32_t> create_mode = std::nullopt);

// Creates `path` and every missing parent, following no link on the way; an
// existing directory is success.
std::expected<void, SystemError> create_directory_tree(const std::filesystem::path& path);

// Sets the permission bits of the directory `path`, reached as
// open_directory_no_follow() reaches it (a link on the way is ELOOP).
std::expected<void, SystemError> set_directory_mode(const std::filesystem::path& path, std::uint32_t mode);

class Directory {
 public:
  // Every open follows no link in any component of the path (ELOOP).
  static std::expected<Directory, SystemError> open(const std::filesystem::path& path);
  // Opens a directory that files are written in: a symbolic link anywhere on
  // the path is refused (ELOOP), and so is a directory not owned by this
  // process's user or writable by group or others (EACCES, with a text that
  // says why), so that nothing is written where another user could swap it.
  static std::expected<Directory, SystemError> open_owned(const std::filesystem::path& path);
  // Creates `path` and its missing parents, then opens it as open_owned()
  // does: a directory that existed already must pass the same checks.
  static std::expected<Directory, SystemError> create_owned(const std::filesystem::path& path);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // What the entry `name` is, the entry itself when it is a link;
  // nullopt when its metadata cannot be read.
  std::optional<EntryInfo> entry(std::string_view name) const;

  // Removes the file (or link) `name`; a directory is refused.
  std::expected<void, SystemError> remove_file(std::string_view name) const;

  // Renames `from` to `to` in this directory, failing (already_exists)
  // instead of replacing an existing `to`.
  std::expected<void, SystemError> rename_no_replace(std::string_view from, std::string_view to) const;

  // Opens `name` for appending (created with `mode` when missing), writes all
  // of `bytes` at the end of the file, and closes it. A link, or anything but
  // a regular file, is refused without writing.
  std::expected<void, SystemError> append(std::string_view name, std::string_view bytes,
                                          std::uint32_t mode) const;

 private:
  explicit Directory(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vpntolvek::platform
