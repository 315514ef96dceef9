#pragma once
// File-system primitives of the release store, the update lock and the
// bundle extractor: atomic whole-file writes, exclusive creation with the
// content already in place, advisory locks, atomic symlink switches, and
// directory handles that never follow a symlink below them.
//
// Every function here that takes a file's path and writes, creates,
// removes, reads or dates it (all but the inspect_ functions and
// resolve_path, which only look) reaches it through its folder, opened one
// component at a time from "/" without following a link, and then by its
// name in that folder: a link anywhere on the path is refused (ELOOP)
// rather than followed, so whoever may swap a folder on the way for a link
// never redirects the call. A link as the last component is the entry
// itself: replaced or removed where the function says so, refused where a
// file is read. A path whose last component is empty, "." or ".." is EINVAL.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "vpntolvek/base/error.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

// The operating-system error of these primitives (errno and its text).
using OsError = SystemError;

template <class T = void>
using OsResult = std::expected<T, OsError>;

enum class FileKind { regular, directory, symlink, other };

// The kind of the entry itself (a symlink is not followed); nullopt when the
// path does not exist.
OsResult<std::optional<FileKind>> inspect_no_follow(const std::filesystem::path& path);
// The kind of what the path leads to (symlinks followed); nullopt when missing.
OsResult<std::optional<FileKind>> inspect_follow(const std::filesystem::path& path);

// The final path (every link followed); the path must exist.
OsResult<std::filesystem::path> resolve_path(const std::filesystem::path& path);

// (mkdir -p is platform::create_directory_tree of directory.hpp.)

// Removes a file or a symlink (never a directory); a missing entry is the
// not-found error, so callers decide whether that counts.
OsResult<> remove_file(const std::filesystem::path& path);

// Reads a whole regular file (a FIFO or device is refused without blocking,
// a link at the name with ELOOP); nullopt when it does not exist. Refuses
// files above `max_bytes`.
OsResult<std::optional<std::string>> read_regular_file(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes = 16 * 1024 * 1024);

// Modification time of the entry itself, whole Unix seconds.
OsResult<std::int64_t> modified_unix_seconds(const std::filesystem::path& path);

// The outcome of a step that put an entry in place (the rename or link
// happened): it is done, and other processes see it. `flush_error` is set when
// the directory could not be flushed afterwards, so the step is not known to
// survive a power loss. Callers treat it as done (a created lock is held).
struct Placed {
  std::optional<OsError> flush_error;
  bool durable() const { return !flush_error.has_value(); }
};

// Replaces the whole file: a temporary file in the same directory, fsync,
// rename over the target, fsync of the directory. Readers see the old or the
// new content, never a mix or a torn file. An error means nothing changed.
OsResult<Placed> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same replacement through a temporary file the caller names, with
// each step's failure told apart. The temporary is created exclusively (an
// entry there, a symlink included, fails the creation); after a failed
// write or flush it stays where it is, after a failed rename it is removed.
enum class ReplaceStep { Create, Write, Flush, Rename };
struct ReplaceFailure {
  ReplaceStep step;
  OsError error;
};
std::expected<Placed, ReplaceFailure> replace_file_through(const std::filesystem::path& path,
                                                           const std::filesystem::path& temp, std::string_view bytes);

// Creates `path` only when nothing is there, with its whole content at once:
// a complete, flushed temporary file is hard-linked into place, so no other
// process can ever see the file empty or half-written. EEXIST when taken; an
// error means nothing was created.
OsResult<Placed> create_file_exclusive(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to` in one step (whatever file or link is at `to` is
// replaced, never written through) and flushes the folder of `to`. An error
// means nothing moved.
OsResult<Placed> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Points `link` at `target` in one step: a new symlink beside it renamed over
// it. Whatever symlink was at `link` (even a dangling one) is replaced. An
// error means the link is unchanged.
OsResult<Placed> replace_symlink(const std::filesystem::path& link, const std::filesystem::path& target);

namespace testing {
// While alive, every directory flush of the primitives above fails with
// `error_code` (a failing disk, for tests of the "durability uncertain" outcome).
class FailDirectoryFlush {
 public:
  explicit FailDirectoryFlush(int error_code);
  ~FailDirectoryFlush();
  FailDirectoryFlush(const FailDirectoryFlush&) = delete;
  FailDirectoryFlush& operator=(const FailDirectoryFlush&) = delete;
};
}  // namespace testing

// An exclusive advisory lock (flock) on a lock file, held until destroyed.
class AdvisoryLock {
 public:
  AdvisoryLock() = default;
  ~AdvisoryLock();
  AdvisoryLock(AdvisoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AdvisoryLock& operator=(AdvisoryLock&& other) noexcept;
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;

  // Creates the lock file when missing and waits at most `timeout` for it
  // (then ETIMEDOUT), or until `stop` is requested while another holds it
  // (then ECANCELED, sys_errno::kCanceled).
  static OsResult<AdvisoryLock> acquire(const std::filesystem::path& lock_file, std::chrono::milliseconds timeout,
                                        std::stop_token stop = {});

 private:
  explicit AdvisoryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file open for reading.
class ReadFile {
 public:
  ReadFile() = default;
  ~ReadFile();
  ReadFile(ReadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  // Opens a regular file (a FIFO or device is refused without blocking, a
  // link at the name with ELOOP).
  static OsResult<ReadFile> open(const std::filesystem::path& path);

  // One read of at most buffer.size() bytes; 0 at end of file.
  OsResult<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  explicit ReadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A new file open for writing.
class WriteFile {
 public:
  WriteFile() = default;
  ~WriteFile();
  WriteFile(WriteFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WriteFile& operator=(WriteFile&& other) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;

  // Writes every byte, continuing after partial writes.
  OsResult<> write_all(std::span<const std::uint8_t> bytes);
  // Closes and reports a failed close (delayed write errors).
  OsResult<> close();

 private:
  friend class SafeDirectory;
  explicit WriteFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A directory handle under which names are resolved one component at a
// time, never following a symlink: a symlink planted where a directory or a
// file is expected is refused or replaced, never written through.
class SafeDirectory {
 public:
  SafeDirectory() = default;
  ~SafeDirectory();
  SafeDirectory(SafeDirectory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SafeDirectory& operator=(SafeDirectory&& other) noexcept;
  SafeDirectory(const SafeDirectory&) = delete;
  SafeDirectory& operator=(const SafeDirectory&) = delete;

  // Creates the directory with its missing parents and opens it; the last
  // component must not be a symlink, and the directory (even one that
  // existed) must be owned by this process's user and not writable by group
  // or others (EACCES), as Directory::open_owned() requires.
  static OsResult<SafeDirectory> create_and_open(const std::filesystem::path& path);

  // Creates (when missing) and opens the child directory `name`, a single
  // component; a symlink there is refused, and so is a directory the rule of
  // create_and_open() refuses.
  OsResult<SafeDirectory> create_child_directory(std::string_view name) const;

  // Creates the child file `name` afresh: an entry already there (a file or
  // a symlink, never followed) is unlinked first, then a new file is created
  // exclusively, so neither a symlink nor a hard link is written through.
  OsResult<WriteFile> create_file(std::string_view name, unsigned mode) const;

 private:
  explicit SafeDirectory(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vpntolvek::platform
