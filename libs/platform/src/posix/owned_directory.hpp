#pragma once
// The one rule for a directory this process writes files in: owned by its
// effective user and writable by nobody else, so that no other account can
// swap or plant an entry between our checks and our writes.

#include <sys/stat.h>
#include <unistd.h>

#include <expected>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform::posix {

inline constexpr const char* kNotOwnedDirectoryText =
    "the directory is not owned by this user or is writable by group or others";

// `fd` is an open directory.
inline std::expected<void, SystemError> check_owned_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SystemError::last());
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(SystemError{EACCES, kNotOwnedDirectoryText});
  }
  return {};
}

}  // namespace vpntolvek::platform::posix
