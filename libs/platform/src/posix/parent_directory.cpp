/*
 * Splits a path into its folder and its last component, opens the folder through
 * open_directory_no_follow, and hands both on as a ParentDirectory that owns the folder's
 * descriptor. open_for_read_no_follow chains that step with open_for_read_at, where the openat
 * call ties the name to the folder already opened. Failures travel back as SystemError.
 */
#include "parent_directory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/secure_file.hpp"

namespace vpntolvek::platform::posix {
namespace {

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

ParentDirectory::~ParentDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ParentDirectory, SystemError> open_parent_no_follow(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(SystemError::from_errno(EINVAL));
  std::string name = path.filename().string();
  // A trailing slash leaves an empty filename, so "a/b/" is EINVAL, while "a/b" gives the name "b"
  // and the parent "a".
  if (!valid_name(name)) return std::unexpected(SystemError::from_errno(EINVAL));
  const auto parent = path.parent_path();
  auto fd = open_directory_no_follow(parent.empty() ? std::filesystem::path(".") : parent);
  if (!fd) return std::unexpected(std::move(fd).error());
  return ParentDirectory(*fd, std::move(name));
}

SystemError link_at_last_component() { return to_system_error(PathError{PathErrorKind::Symlink}); }

std::expected<int, SystemError> open_for_read_at(int dir, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno == ELOOP) return std::unexpected(link_at_last_component());
  return std::unexpected(SystemError::last());
}

std::expected<int, SystemError> open_for_read_no_follow(const std::filesystem::path& path) {
  auto parent = open_parent_no_follow(path);
  if (!parent) return std::unexpected(std::move(parent).error());
  // The folder's descriptor closes when `parent` goes out of scope; the file's own descriptor
  // stays valid without it.
  return open_for_read_at(parent->fd(), parent->name());
}

}  // namespace vpntolvek::platform::posix
