#pragma once
// The file system calls of the secure-file layer, behind one interface so
// every step's failure path can be exercised: the real implementation calls
// the OS; FaultInjectingFileOps (fault_file_ops.hpp) fails a chosen call.
//
// Every call returns the OS error number on failure (errno values, always
// positive). Paths never pass through here: callers open one component at a
// time relative to a directory descriptor, so no link is ever followed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string_view>
#include <utility>

namespace vpntolvek::platform {

// A descriptor value; kCurrentDirectory stands for the working directory.
using Fd = int;
inline constexpr Fd kCurrentDirectory = -100;

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Fifo, CharDevice, BlockDevice, Socket, Other };

struct FileStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileType type = FileType::Other;
  std::uint32_t mode = 0;  // permission bits only (07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 1;  // hard links to the inode
};

// How a name is opened. Every kind refuses to follow a symbolic link in the
// last component and never blocks on a FIFO or device.
enum class OpenKind : std::uint8_t {
  Directory,        // read-only directory handle
  ReadExisting,     // read-only, must exist
  ReadWriteExisting,
  CreateExclusive,  // create a new file (mode given), fails when the name exists
  LockFile,         // read-write, created (mode given) when missing
};

// The operations, named for fault injection and for call logs.
enum class FileOp : std::uint8_t {
  Open, Close, Stat, StatAt, MkdirAt, Read, Write, Sync, RenameAt, UnlinkAt,
  Chown, Chmod, RemoveXattr, GetXattr, Lock, Random,
};
std::string_view file_op_name(FileOp op);

template <class T>
using SysResult = std::expected<T, int>;

class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual SysResult<Fd> open_at(Fd dir, std::string_view name, OpenKind kind, std::uint32_t mode = 0600) = 0;
  virtual void close(Fd fd) = 0;  // errors of close are not reported
  virtual SysResult<FileStat> stat(Fd fd) = 0;
  // The entry itself, links not followed.
  virtual SysResult<FileStat> stat_at(Fd dir, std::string_view name) = 0;
  virtual SysResult<void> mkdir_at(Fd dir, std::string_view name, std::uint32_t mode) = 0;
  virtual SysResult<std::size_t> read(Fd fd, void* buffer, std::size_t size) = 0;
  virtual SysResult<std::size_t> write(Fd fd, const void* buffer, std::size_t size) = 0;
  virtual SysResult<void> sync(Fd fd) = 0;
  virtual SysResult<void> rename_at(Fd from_dir, std::string_view from, Fd to_dir, std::string_view to) = 0;
  virtual SysResult<void> unlink_at(Fd dir, std::string_view name, bool directory) = 0;
  virtual SysResult<void> chown(Fd fd, std::uint32_t uid, std::uint32_t gid) = 0;
  virtual SysResult<void> chmod(Fd fd, std::uint32_t mode) = 0;
  // A missing attribute (or a file system without them) is success.
  virtual SysResult<void> remove_xattr(Fd fd, std::string_view name) = 0;
  // Whether the attribute is present.
  virtual SysResult<bool> has_xattr(Fd fd, std::string_view name) = 0;
  // Waits at most kLockWait for the advisory lock (then ETIMEDOUT), or until
  // `stop` is requested while another holds it (then kCanceled); released by
  // close. A default token never stops the wait.
  virtual SysResult<void> lock_exclusive(Fd fd, std::stop_token stop) = 0;
  static constexpr std::chrono::milliseconds kLockWait{10'000};
  // Bytes from the system's secure random source.
  virtual SysResult<void> random_bytes(void* buffer, std::size_t size) = 0;
};

// The operating system's calls.
FileOps& real_file_ops();

// Owns a descriptor and closes it through the FileOps that opened it.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(FileOps& ops, Fd fd) : ops_(&ops), fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : ops_(o.ops_), fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  Fd get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the caller closes it.
  Fd release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0 && ops_ != nullptr) ops_->close(fd_);
    fd_ = -1;
  }

 private:
  FileOps* ops_ = nullptr;
  Fd fd_ = -1;
};

// Error numbers the layers above compare against, without OS headers.
namespace sys_errno {
inline constexpr int kNotFound = 2;       // ENOENT
inline constexpr int kIo = 5;             // EIO
inline constexpr int kAccess = 13;        // EACCES
inline constexpr int kExists = 17;        // EEXIST
inline constexpr int kNotDirectory = 20;  // ENOTDIR
inline constexpr int kIsDirectory = 21;   // EISDIR
inline constexpr int kInvalid = 22;       // EINVAL
inline constexpr int kNoSpace = 28;       // ENOSPC
inline constexpr int kTooManyLinks = 40;  // ELOOP
inline constexpr int kPermission = 1;     // EPERM
inline constexpr int kCanceled = 125;     // ECANCELED: a wait ended by the caller's stop request
}  // namespace sys_errno

}  // namespace vpntolvek::platform
