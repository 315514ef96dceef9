/*
 * Opens, creates and changes directories, and works on entries relative to an open directory
 * descriptor. Paths are resolved once, through open_directory_no_follow; after that a Directory
 * passes its descriptor to the *at calls, so renaming or replacing the path does not redirect
 * later operations. Each Directory owns its descriptor and closes it on destruction. Errors are
 * captured before any cleanup that could change errno.
 */
#include "vpntolvek/platform/directory.hpp"

#include <fcntl.h>
#include <linux/fs.h>  // RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "owned_directory.hpp"
#include "vpntolvek/platform/secure_file.hpp"

namespace vpntolvek::platform {
namespace {

// A string_view need not end in NUL, which the system calls require, so the name is copied.
std::string component(std::string_view name) { return std::string(name); }

// close is never retried: on Linux the descriptor is released even when it fails.
int close_fd(int fd) { return ::close(fd); }

}  // namespace

// The caller owns the returned descriptor and must close it. With a create_mode, missing
// directories may be created on the way.
std::expected<int, SystemError> open_directory_no_follow(const std::filesystem::path& path,
                                                         std::optional<std::uint32_t> create_mode) {
  auto opened = open_directory_path(real_file_ops(), path, create_mode);
  if (!opened) return std::unexpected(to_system_error(opened.error()));
  return opened->release();
}

std::expected<void, SystemError> create_directory_tree(const std::filesystem::path& path) {
  auto fd = open_directory_no_follow(path, 0755);
  if (!fd) return std::unexpected(std::move(fd).error());
  close_fd(*fd);
  return {};
}

// Works on the opened descriptor, so the mode goes to the directory that was opened, whatever the
// path names by then. The mask keeps the permission, setuid, setgid and sticky bits.
std::expected<void, SystemError> set_directory_mode(const std::filesystem::path& path, std::uint32_t mode) {
  auto fd = open_directory_no_follow(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  const int changed = ::fchmod(*fd, static_cast<mode_t>(mode & 07777));
  // Taken before close_fd, which may overwrite errno, and used only when fchmod failed.
  const auto error = SystemError::last();
  close_fd(*fd);
  if (changed != 0) return std::unexpected(error);
  return {};
}

std::expected<Directory, SystemError> Directory::open(const std::filesystem::path& path) {
  auto fd = open_directory_no_follow(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  return Directory(*fd);
}

std::expected<Directory, SystemError> Directory::open_owned(const std::filesystem::path& path) {
  auto dir = open(path);
  if (!dir) return dir;
  // Checks the open descriptor rather than the path, so the directory checked is the one returned.
  // On failure dir closes it.
  if (auto owned = posix::check_owned_directory(dir->fd_); !owned) return std::unexpected(std::move(owned).error());
  return dir;
}

// The tree is made first and then opened again, so a directory that already existed goes through
// the same ownership check.
std::expected<Directory, SystemError> Directory::create_owned(const std::filesystem::path& path) {
  if (auto made = create_directory_tree(path); !made) return std::unexpected(std::move(made).error());
  return open_owned(path);
}

// The source is left at -1, which its destructor skips; otherwise both objects would close the
// same descriptor.
Directory::Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) close_fd(fd_);
}

// Describes the entry itself, so a symlink is reported as one. Any failure gives nothing, not just
// a missing name; other types, such as a FIFO, keep the default kind of EntryInfo.
std::optional<EntryInfo> Directory::entry(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd_, component(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  EntryInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::Symlink;
  }
  return info;
}

std::expected<void, SystemError> Directory::remove_file(std::string_view name) const {
  // Without AT_REMOVEDIR, a directory is refused.
  if (::unlinkat(fd_, component(name).c_str(), 0) != 0) return std::unexpected(SystemError::last());
  return {};
}

// Fails with EEXIST when the target is there, checked and renamed in one kernel step so that no
// file can slip in between.
std::expected<void, SystemError> Directory::rename_no_replace(std::string_view from, std::string_view to) const {
  if (::renameat2(fd_, component(from).c_str(), fd_, component(to).c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(SystemError::last());
  }
  return {};
}

std::expected<void, SystemError> Directory::append(std::string_view name, std::string_view bytes,
                                                   std::uint32_t mode) const {
  // Non-blocking so that a FIFO planted under the name cannot stall the caller.
  const int fd = ::openat(fd_, component(name).c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                          static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(SystemError::last());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto error = SystemError::last();
    close_fd(fd);
    return std::unexpected(error);
  }
  // O_NOFOLLOW refuses symlinks only; a FIFO with a reader or a device would still open.
  if (!S_ISREG(st.st_mode)) {
    close_fd(fd);
    return std::unexpected(SystemError{EINVAL, "not a regular file"});
  }
  std::size_t written = 0;
  // write may take part of the bytes: if 100 of 300 are written, the next call starts at offset
  // 100. A later failure leaves the earlier part in the file.
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto error = SystemError::last();
      close_fd(fd);
      return std::unexpected(error);
    }
    if (n == 0) {
      close_fd(fd);
      return std::unexpected(SystemError{EIO, "write made no progress"});
    }
    written += static_cast<std::size_t>(n);
  }
  // An error such as a full disk quota may show up only at close. EINTR is let through, as the
  // descriptor is gone and the writes had succeeded.
  if (close_fd(fd) != 0 && errno != EINTR) return std::unexpected(SystemError::last());
  return {};
}

}  // namespace vpntolvek::platform
