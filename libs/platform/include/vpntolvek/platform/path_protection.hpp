#pragma once
// Whether a place root relies on (the release store, the files it installs
// from) could have been changed by anyone but root: what lies there must be
// root's and writable by root alone, and so must every directory above it,
// or another account could swap it between a check and its use.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::platform {

// The first place that failed the check, and why ("owned by uid 65534",
// "writable by its group", "a symbolic link", ...).
struct UnprotectedPath {
  std::filesystem::path path;
  std::string reason;
};

// `dir` and every directory above it, up to "/", are directories (never a
// symlink) owned by uid 0 and not writable by group or others. A directory
// writable by everyone with the sticky bit set (such as /tmp) passes when the
// next component below it is root's. Relative paths are taken from the
// working directory.
std::expected<void, UnprotectedPath> check_protected_directory_chain(const std::filesystem::path& dir);

// `dir` alone: a directory, not a symlink, owned by uid 0, not writable by
// group or others.
std::expected<void, UnprotectedPath> check_protected_directory(const std::filesystem::path& dir);

// A regular file open for reading that can be inspected through its handle
// and read again from its first byte: what was checked and hashed is what is
// read afterwards, whatever happens to its name in between.
class InspectedFile {
 public:
  struct Status {
    std::uint64_t size = 0;
    std::uint32_t owner_uid = 0;
    std::uint32_t mode = 0;  // permission bits
  };

  InspectedFile() = default;
  ~InspectedFile();
  InspectedFile(InspectedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InspectedFile& operator=(InspectedFile&& other) noexcept;
  InspectedFile(const InspectedFile&) = delete;
  InspectedFile& operator=(const InspectedFile&) = delete;

  // Opens the regular file at `path`, following no link on the way or at
  // the name (ELOOP); anything but a regular file (a FIFO, a device, a
  // directory) is refused without blocking.
  static OsResult<InspectedFile> open(const std::filesystem::path& path);

  OsResult<Status> status() const;
  // One read of at most buffer.size() bytes; 0 at end of file.
  OsResult<std::size_t> read(std::span<std::uint8_t> buffer);
  // Back to the first byte.
  OsResult<> rewind();

  // Why the open file is not a root-owned file writable by root alone.
  OsResult<std::optional<std::string>> unprotected_reason() const;

 private:
  explicit InspectedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vpntolvek::platform
