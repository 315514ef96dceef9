/*
 * Gathers what a caller needs to know about a path it means to remove, lists the accounts' home
 * directories, and makes a directory private to the effective user. The inspection never follows a
 * symlink in the last component, and for a directory it also compares devices with the parent and
 * looks for a first entry. System call failures come back as values holding the errno.
 */
#include "vpntolvek/platform/removal_root.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <dirent.h>

namespace vpntolvek::platform {

namespace fs = std::filesystem;

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

// Once `fdopendir` succeeds the stream owns `fd` and `closedir` closes it, so only the failure
// path closes it by hand.
OsResult<bool> directory_is_empty(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::last());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(OsError::from_errno(code));
  }
  bool empty = true;
  // `readdir` returns null both at the end and on failure; only `errno` tells them apart, so it
  // has to be zero beforehand.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return std::unexpected(OsError::from_errno(code));
  return empty;
}

}  // namespace

OsResult<std::optional<RemovalRootFacts>> inspect_removal_root(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_UID,
              &sx) != 0) {
    // A missing path is an answer, not a failure: the caller gets an empty optional.
    if (errno == ENOENT) return std::optional<RemovalRootFacts>{};
    return std::unexpected(OsError::last());
  }
  RemovalRootFacts facts;
  facts.kind = kind_of(sx.stx_mode);
  facts.owner = sx.stx_uid;
  // The mask tells whether the attribute was reported at all. A bind mount within one filesystem
  // keeps its parent's device number, so only this attribute can reveal it.
  facts.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  if (facts.kind == FileKind::directory) {
    struct stat parent {};
    if (::stat((path / "..").c_str(), &parent) != 0) return std::unexpected(OsError::last());
    // A directory on another device than its parent must be a mount point. For "/" the parent is
    // "/" itself, so the devices match and the attribute alone decides.
    if (::makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent.st_dev) facts.mount_root = true;
    auto empty = directory_is_empty(path);
    if (!empty) return std::unexpected(std::move(empty).error());
    facts.empty = *empty;
  }
  return facts;
}

std::vector<fs::path> account_home_directories() {
  // getpwent walks one shared cursor per process.
  static std::mutex cursor;
  std::lock_guard lock(cursor);
  std::vector<fs::path> homes;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    if (entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') homes.emplace_back(entry->pw_dir);
  }
  ::endpwent();
  return homes;
}

// `mkdir` fails on any existing name, even a dangling symlink, so going on means this call made
// the directory.
OsResult<> create_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(OsError::last());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(OsError::last());
  // Mode 0700 & 077 gives 0 and passes; 0750 & 077 gives 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    // Made in place: a moved-in error makes g++ 12 warn falsely
    // (-Warray-bounds) where the build has precompiled headers.
    return std::unexpected<OsError>(std::in_place, EACCES, "the new folder is not private to this user");
  }
  return {};
}

}  // namespace vpntolvek::platform
