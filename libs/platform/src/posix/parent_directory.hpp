#pragma once
// Reaching a file by its path without following a link anywhere on it.
//
// The folder holding the file is opened one component at a time from "/"
// (open_directory_no_follow); the file itself is then reached by its name
// in that folder with the *at calls, each told not to follow a link there
// either (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW, or calls that never follow one:
// renameat, unlinkat, linkat without AT_SYMLINK_FOLLOW). Whoever may swap a
// folder on the way for a link therefore never sends a write, a removal or
// a read elsewhere.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform::posix {

class ParentDirectory {
 public:
  ParentDirectory(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~ParentDirectory();
  ParentDirectory(ParentDirectory&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
  ParentDirectory& operator=(ParentDirectory&&) = delete;
  ParentDirectory(const ParentDirectory&) = delete;
  ParentDirectory& operator=(const ParentDirectory&) = delete;

  // The folder, open for reading (fsync works on it).
  int fd() const { return fd_; }
  // The last component of the path, a single valid name.
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens the folder `path` names its last component in. A path with a NUL,
// or whose last component is empty, "." or "..", is EINVAL; a link on the
// way is ELOOP, a missing folder ENOENT, a file where a folder belongs
// ENOTDIR.
std::expected<ParentDirectory, SystemError> open_parent_no_follow(const std::filesystem::path& path);

// The error for a link met at the last component (O_NOFOLLOW's ELOOP).
SystemError link_at_last_component();

// Opens `name` in `dir` for reading: never through a link (ELOOP, as
// link_at_last_component()), and non-blocking, so a FIFO there cannot stall
// the caller. The caller judges what it opened and closes it.
std::expected<int, SystemError> open_for_read_at(int dir, const std::string& name);

// The same for a whole path: no link followed in any component.
std::expected<int, SystemError> open_for_read_no_follow(const std::filesystem::path& path);

}  // namespace vpntolvek::platform::posix
