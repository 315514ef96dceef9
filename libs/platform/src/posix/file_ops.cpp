/*
 * Implements the FileOps interface with Linux system calls, and names the operations as text. Each
 * method makes one kind of call, mostly relative to a directory descriptor, and turns a failure
 * into an errno value inside SysResult. Descriptors are plain numbers here: what open_at returns
 * stays open until the caller passes it to close. The object holds no state, so real_file_ops
 * hands the same instance to everyone.
 */
#include "vpntolvek/platform/file_ops.hpp"

#include "flock_wait.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vpntolvek::platform {
// Errors here are plain errno values, so the shared constant must equal the system's own number or
// a comparison with it would miss a cancelled operation.
static_assert(ECANCELED == sys_errno::kCanceled);

namespace {

// Names reach the kernel NUL-terminated; an embedded NUL would cut them.
bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  if (S_ISFIFO(mode)) return FileType::Fifo;
  if (S_ISCHR(mode)) return FileType::CharDevice;
  if (S_ISBLK(mode)) return FileType::BlockDevice;
  if (S_ISSOCK(mode)) return FileType::Socket;
  return FileType::Other;
}

FileStat convert(const struct stat& st) {
  FileStat out;
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.type = type_of(st.st_mode);
  // Drops the type bits, which type_of has already read: 0100644 becomes 0644. Setuid, setgid and
  // sticky stay.
  out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  return out;
}

// Must be called right after the failed call, before anything else sets errno. The fallback to EIO
// keeps an error from carrying 0, which reads as success.
std::unexpected<int> last_error() { return std::unexpected(errno != 0 ? errno : EIO); }

class RealFileOps final : public FileOps {
 public:
  SysResult<Fd> open_at(Fd dir, std::string_view name, OpenKind kind, std::uint32_t mode) override {
    if (has_nul(name) || name.empty()) return std::unexpected(EINVAL);
    const std::string n(name);
    // These apply to every kind. O_NOFOLLOW refuses a symlink as the last component, O_NONBLOCK
    // keeps a FIFO from stalling the open, and O_NOCTTY keeps a terminal from becoming our
    // controlling one.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    switch (kind) {
      case OpenKind::Directory: flags |= O_RDONLY | O_DIRECTORY; break;
      case OpenKind::ReadExisting: flags |= O_RDONLY; break;
      case OpenKind::ReadWriteExisting: flags |= O_RDWR; break;
      // O_EXCL fails with EEXIST if the name exists in any form, so success means that this call
      // made the file.
      case OpenKind::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
      // Without O_EXCL, the first process creates the lock file and later ones open the same one.
      case OpenKind::LockFile: flags |= O_RDWR | O_CREAT; break;
    }
    int fd;
    do {
      // The mode matters only for the kinds with O_CREAT, and the umask is taken off it.
      fd = ::openat(dir == kCurrentDirectory ? AT_FDCWD : dir, n.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    return fd;
  }

  // Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit
  // one that another thread just opened.
  void close(Fd fd) override { ::close(fd); }

  SysResult<FileStat> stat(Fd fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    return convert(st);
  }

  SysResult<FileStat> stat_at(Fd dir, std::string_view name) override {
    if (has_nul(name)) return std::unexpected(EINVAL);
    struct stat st {};
    const std::string n(name);
    // Describes a symlink itself and not its target, in line with open_at, which refuses to follow
    // one.
    if (::fstatat(dir == kCurrentDirectory ? AT_FDCWD : dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return last_error();
    }
    return convert(st);
  }

  SysResult<void> mkdir_at(Fd dir, std::string_view name, std::uint32_t mode) override {
    if (has_nul(name) || name.empty()) return std::unexpected(EINVAL);
    const std::string n(name);
    if (::mkdirat(dir == kCurrentDirectory ? AT_FDCWD : dir, n.c_str(), static_cast<mode_t>(mode)) != 0) {
      return last_error();
    }
    return {};
  }

  // May return fewer bytes than asked for; 0 for a non-empty buffer means end of file.
  SysResult<std::size_t> read(Fd fd, void* buffer, std::size_t size) override {
    ssize_t n;
    do {
      n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  // May write fewer bytes than given, so the caller has to go on from the returned count.
  SysResult<std::size_t> write(Fd fd, const void* buffer, std::size_t size) override {
    ssize_t n;
    do {
      n = ::write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  // For a new or renamed file to outlast a crash, its directory needs a sync as well as the file.
  SysResult<void> sync(Fd fd) override {
    if (::fsync(fd) != 0) return last_error();
    return {};
  }

  SysResult<void> rename_at(Fd from_dir, std::string_view from, Fd to_dir, std::string_view to) override {
    if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
    const std::string f(from), t(to);
    // Replaces an existing target in one step: others see the old file or the new one. Both
    // directories must be on the same file system, or it fails with EXDEV.
    if (::renameat(from_dir, f.c_str(), to_dir, t.c_str()) != 0) return last_error();
    return {};
  }

  SysResult<void> unlink_at(Fd dir, std::string_view name, bool directory) override {
    if (has_nul(name)) return std::unexpected(EINVAL);
    const std::string n(name);
    // The caller has to say which it is: each form refuses the other type, and a directory must be
    // empty.
    if (::unlinkat(dir, n.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return last_error();
    return {};
  }

  // The kernel may clear setuid and setgid on a change of owner, so a mode with those bits has to
  // be set afterwards.
  SysResult<void> chown(Fd fd, std::uint32_t uid, std::uint32_t gid) override {
    if (::fchown(fd, uid, gid) != 0) return last_error();
    return {};
  }

  SysResult<void> chmod(Fd fd, std::uint32_t mode) override {
    // Unlike the mode given to open_at, this one is not reduced by the umask.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
  }

  SysResult<void> remove_xattr(Fd fd, std::string_view name) override {
    const std::string n(name);
    if (::fremovexattr(fd, n.c_str()) != 0) {
      // The goal is that the attribute is absent, so a missing one, or a file system without
      // attributes, is success.
      if (errno == ENODATA || errno == ENOTSUP) return {};
      return last_error();
    }
    return {};
  }

  SysResult<bool> has_xattr(Fd fd, std::string_view name) override {
    const std::string n(name);
    // A size of 0 asks for the length alone, so no buffer is needed. An attribute with an empty
    // value returns 0 and still counts as present.
    if (::fgetxattr(fd, n.c_str(), nullptr, 0) < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return false;
      return last_error();
    }
    return true;
  }

  SysResult<void> lock_exclusive(Fd fd, std::stop_token stop) override {
    // Waits no longer than kLockWait and takes a stop token. The helper returns its error as a
    // number, so errno is not read here.
    if (const int error = posix::flock_exclusive_within(fd, kLockWait, std::move(stop)); error != 0) {
      return std::unexpected(error);
    }
    return {};
  }

  SysResult<void> random_bytes(void* buffer, std::size_t size) override {
    auto* p = static_cast<unsigned char*>(buffer);
    // getrandom may fill part of a large buffer, so the pointer and the size move on until nothing
    // is left. On an error the buffer may be partly filled.
    while (size > 0) {
      const ssize_t n = ::getrandom(p, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

// Without a default branch, the compiler can warn when a new FileOp lacks a name. The last return
// covers a value outside the enum.
std::string_view file_op_name(FileOp op) {
  switch (op) {
    case FileOp::Open: return "open";
    case FileOp::Close: return "close";
    case FileOp::Stat: return "stat";
    case FileOp::StatAt: return "stat_at";
    case FileOp::MkdirAt: return "mkdir_at";
    case FileOp::Read: return "read";
    case FileOp::Write: return "write";
    case FileOp::Sync: return "sync";
    case FileOp::RenameAt: return "rename_at";
    case FileOp::UnlinkAt: return "unlink_at";
    case FileOp::Chown: return "chown";
    case FileOp::Chmod: return "chmod";
    case FileOp::RemoveXattr: return "remove_xattr";
    case FileOp::GetXattr: return "get_xattr";
    case FileOp::Lock: return "lock";
    case FileOp::Random: return "random";
  }
  return "unknown";
}

FileOps& real_file_ops() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program exits.
  // Callers must not delete it.
  static RealFileOps ops;
  return ops;
}

}  // namespace vpntolvek::platform
