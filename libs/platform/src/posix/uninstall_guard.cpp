/*
 * Keeps one root-owned lock file for each installation, whose write lock tells that an uninstall
 * is running. Provisioning creates the folders and the file, probing asks whether the lock is
 * held, acquiring takes it, and releasing gives it up and removes the file with its folder. The
 * path comes from the device and inode of the install root, and owner, mode and ACL of both
 * folders and the file are checked before the lock is asked for or taken. The locks belong to the
 * open file and not to the process, so they last as long as the descriptor that took them.
 */
#include "vpntolvek/platform/uninstall_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "vpntolvek/platform/locations.hpp"

namespace vpntolvek::platform {
namespace {

namespace fs = std::filesystem;

// The attribute that carries an access ACL beyond the mode bits.
constexpr const char* kAccessAclAttribute = "system.posix_acl_access";

UninstallGuardError guard_error(std::string_view code) { return UninstallGuardError{std::string(code), std::nullopt}; }

// Takes the error number as a value, so building the string here cannot change it.
UninstallGuardError guard_error_errno(std::string_view code, int error) {
  return UninstallGuardError{std::string(code), SystemError::from_errno(error)};
}

// Owns one descriptor. It can be neither copied nor moved, so there is exactly one close unless
// release() hands the descriptor on.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

enum class GuardKind { Directory, File };

// Owner 0:0, exactly the expected mode, and no access ACL attribute.
GuardResult<void> verify_protection(int fd, const struct stat& st, GuardKind kind) {
  const unsigned expected = kind == GuardKind::Directory ? kUninstallGuardDirectoryMode : kUninstallGuardFileMode;
  // The mask drops the file type but keeps the set-id and sticky bits, so an extra special bit is
  // a mismatch too.
  if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & 07777) != expected) {
    return std::unexpected(guard_error("uninstall_guard_acl_mismatch"));
  }
  // A size of 0 only asks for the attribute's length; any success, even length 0, means that the
  // attribute exists.
  const ssize_t acl = ::fgetxattr(fd, kAccessAclAttribute, nullptr, 0);
  if (acl >= 0) return std::unexpected(guard_error("uninstall_guard_acl_mismatch"));
  // ENODATA means no such attribute and ENOTSUP a file system without them; both leave the mode
  // bits as the whole truth. Any other error leaves the question open and is refused.
  if (errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected(guard_error_errno("uninstall_guard_acl_unavailable", errno));
  }
  return {};
}

// The file behind `fd` is a regular file with the guard's protection.
GuardResult<void> check_guard_file(int fd) {
  // Checks the open descriptor and not the path, so the file checked is the very file whose lock
  // is used afterwards.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(guard_error_errno("uninstall_guard_file_metadata_failed", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(guard_error("uninstall_guard_not_regular_file"));
  return verify_protection(fd, st, GuardKind::File);
}

// Opens the guard file itself, never a link in its place.
GuardResult<Fd> open_guard_file(const fs::path& path, int access, std::string_view failure) {
  // O_NOFOLLOW turns a link in the last place into ELOOP, and O_NONBLOCK keeps a FIFO there from
  // blocking the open before its type can be checked.
  const int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(guard_error("uninstall_guard_not_regular_file"));
    return std::unexpected(guard_error_errno(failure, errno));
  }
  // Built in place because Fd cannot be moved into the result.
  return GuardResult<Fd>(std::in_place, fd);
}

// Computes the guard file's path and checks the folders above it, but creates nothing and does not
// look at the file itself.
GuardResult<fs::path> checked_guard_path(const fs::path& install_root) {
  auto directory = uninstall_guard_directory();
  if (!directory) return std::unexpected(std::move(directory).error());
  auto file = uninstall_guard_file_path(install_root, *directory);
  if (!file) return std::unexpected(std::move(file).error());
  auto root = check_uninstall_guard_root(*file);
  if (!root) return std::unexpected(std::move(root).error());
  return file;
}

}  // namespace

std::optional<base::Error> UninstallGuardError::cause() const {
  if (!reason) return std::nullopt;
  return base::Error(*reason);
}

GuardResult<fs::path> uninstall_guard_directory() { return location(Location::UninstallGuardsDir); }

GuardResult<fs::path> uninstall_guard_file_path(const fs::path& install_root, const fs::path& guard_directory) {
  struct stat st {};
  // stat follows links, so every path that leads to the same folder gives the same guard, and a
  // rename within the file system keeps it.
  if (::stat(install_root.c_str(), &st) != 0) {
    return std::unexpected(guard_error_errno("uninstall_guard_install_root_unavailable", errno));
  }
  // Device 2049 and inode 131 give "0000000000000801-0000000000000083". The fixed width makes
  // every name equally long.
  const auto name = fmt::format("{:016x}-{:016x}", static_cast<unsigned long long>(st.st_dev),
                                static_cast<unsigned long long>(st.st_ino));
  return guard_directory / name / kUninstallGuardFileName;
}

GuardResult<void> check_uninstall_guard_root(const fs::path& guard_file) {
  if (!guard_file.has_parent_path()) return std::unexpected(guard_error("uninstall_guard_parent_missing"));
  const auto installation = guard_file.parent_path();
  // Two levels must exist above the file. For "a/file" the folder "a" has no parent, and for
  // "/file" the parent of "/" is "/" itself; both are refused.
  if (!installation.has_parent_path() || installation.parent_path() == installation) {
    return std::unexpected(guard_error("uninstall_guard_root_missing"));
  }
  // The outer folder comes first: whoever can write there could replace the inner one, so checking
  // the inner alone would prove little.
  auto root = check_uninstall_guard_directory(installation.parent_path());
  if (!root) return root;
  return check_uninstall_guard_directory(installation);
}

GuardResult<void> check_uninstall_guard_directory(const fs::path& folder) {
  // Opened without O_DIRECTORY, so that a plain file in this place reaches the type check below
  // and is reported as invalid, not as a failed open.
  const int raw = ::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A link in the folder's place is a folder of the wrong kind, not one that
  // could not be opened: the link itself is what the check found.
  if (raw < 0 && errno == ELOOP) return std::unexpected(guard_error("uninstall_guard_directory_invalid"));
  if (raw < 0) return std::unexpected(guard_error_errno("uninstall_guard_directory_open_failed", errno));
  const Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(guard_error_errno("uninstall_guard_directory_metadata_failed", errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(guard_error("uninstall_guard_directory_invalid"));
  return verify_protection(fd.get(), st, GuardKind::Directory);
}

// Creates one level if it is missing. A folder that already exists is never repaired: it must pass
// the check as it is.
GuardResult<void> ensure_uninstall_guard_directory(const fs::path& folder) {
  if (::mkdir(folder.c_str(), kUninstallGuardDirectoryMode) == 0) {
    // The umask and a set-group-id parent may have changed what mkdir made.
    const int raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return std::unexpected(guard_error_errno("uninstall_guard_directory_create_failed", errno));
    const Fd fd(raw);
    if (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), kUninstallGuardDirectoryMode) != 0) {
      return std::unexpected(guard_error_errno("uninstall_guard_directory_create_failed", errno));
    }
  } else if (errno != EEXIST) {
    return std::unexpected(guard_error_errno("uninstall_guard_directory_create_failed", errno));
  }
  // Fresh folders are checked too, since an ACL inherited from the parent would survive the change
  // of owner and mode.
  return check_uninstall_guard_directory(folder);
}

GuardResult<void> provision_uninstall_guard(const fs::path& install_root) {
  auto directory = uninstall_guard_directory();
  if (!directory) return std::unexpected(std::move(directory).error());
  // From the outside in, because mkdir makes only one level at a time.
  auto made = ensure_uninstall_guard_directory(*directory);
  if (!made) return made;
  auto file = uninstall_guard_file_path(install_root, *directory);
  if (!file) return std::unexpected(std::move(file).error());
  if (!file->has_parent_path()) return std::unexpected(guard_error("uninstall_guard_parent_missing"));
  made = ensure_uninstall_guard_directory(file->parent_path());
  if (!made) return made;

  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL shows whether this call made the file. Only then are owner and mode set below; a file
  // found in place is left unchanged and has to pass the check.
  int raw = ::open(file->c_str(), flags | O_CREAT | O_EXCL, kUninstallGuardFileMode);
  bool created = raw >= 0;
  if (!created && errno == EEXIST) raw = ::open(file->c_str(), flags);
  if (raw < 0) {
    if (errno == ELOOP) return std::unexpected(guard_error("uninstall_guard_not_regular_file"));
    return std::unexpected(guard_error_errno("uninstall_guard_file_create_failed", errno));
  }
  const Fd fd(raw);
  if (created && (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), kUninstallGuardFileMode) != 0)) {
    return std::unexpected(guard_error_errno("uninstall_guard_file_create_failed", errno));
  }
  auto checked = check_guard_file(fd.get());
  if (!checked) return checked;
  // An install or repair never runs beside an uninstall: the write lock of
  // its second phase refuses the provisioning, as a probe would answer yes.
  // Only the question is asked; a user's read lock does not count.
  struct flock query {};
  query.l_type = F_RDLCK;
  query.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &query) != 0) {
    return std::unexpected(guard_error_errno("uninstall_guard_file_create_failed", errno));
  }
  // F_UNLCK in the answer means that nothing conflicts. Otherwise the kernel has filled in the
  // conflicting lock, which is reported as EAGAIN, the error a refused lock attempt would give.
  if (query.l_type != F_UNLCK) return std::unexpected(guard_error_errno("uninstall_guard_file_create_failed", EAGAIN));
  return {};
}

// Answers true while a write lock is held, false when none is, and an error when the guard cannot
// be judged. Callers must keep the error apart from false.
GuardResult<bool> probe_uninstall_guard(const fs::path& install_root) {
  auto file = checked_guard_path(install_root);
  if (!file) return std::unexpected(std::move(file).error());
  auto fd = open_guard_file(*file, O_RDONLY, "uninstall_guard_probe_failed");
  if (!fd) {
    // A missing file is an error too: the guard's state is unknown.
    return std::unexpected(std::move(fd).error());
  }
  // The lock is evidence only on the protected file: on any other, someone
  // who is not root could fake an uninstall.
  auto checked = check_guard_file(fd->get());
  if (!checked) return std::unexpected(std::move(checked).error());
  // The zeroed structure matters: these lock commands require l_pid to be 0. A start and length of
  // 0 cover the whole file, however long it grows.
  struct flock query {};
  query.l_type = F_RDLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  if (::fcntl(fd->get(), F_OFD_GETLK, &query) != 0) {
    return std::unexpected(guard_error_errno("uninstall_guard_probe_failed", errno));
  }
  // A read lock is asked about, and that conflicts only with write locks. A guard held by this
  // same process also shows, because the probe uses its own open file.
  return query.l_type != F_UNLCK;
}

AcquiredUninstallGuard::AcquiredUninstallGuard(AcquiredUninstallGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AcquiredUninstallGuard& AcquiredUninstallGuard::operator=(AcquiredUninstallGuard&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and lose the lock.
  if (this != &other) {
    close_handle();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

AcquiredUninstallGuard::~AcquiredUninstallGuard() { close_handle(); }

void AcquiredUninstallGuard::close_handle() {
  // Closing the descriptor is what gives up the lock; the swap to -1 makes further calls do
  // nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

GuardResult<AcquiredUninstallGuard> acquire_uninstall_guard(const fs::path& install_root) {
  auto file = checked_guard_path(install_root);
  if (!file) return std::unexpected(std::move(file).error());
  // A write lock needs a descriptor open for writing, unlike the probe, which only reads.
  auto fd = open_guard_file(*file, O_RDWR, "uninstall_guard_acquire_failed");
  if (!fd) return std::unexpected(std::move(fd).error());
  auto checked = check_guard_file(fd->get());
  if (!checked) return std::unexpected(std::move(checked).error());
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  // The variant that does not wait: if another open file holds any lock here, even a read lock, it
  // fails at once.
  if (::fcntl(fd->get(), F_OFD_SETLK, &lock) != 0) {
    return std::unexpected(guard_error_errno("uninstall_guard_acquire_failed", errno));
  }
  // Ownership passes on only now; on the error returns above, Fd closes the file.
  return AcquiredUninstallGuard(fd->release(), std::move(*file));
}

// Takes the guard by value, so the caller has to move it in and the lock is given up even when the
// cleanup below fails.
GuardResult<void> release_uninstall_guard(AcquiredUninstallGuard guard) {
  guard.close_handle();
  if (::unlink(guard.path_.c_str()) != 0) {
    return std::unexpected(guard_error_errno("uninstall_guard_file_cleanup_failed", errno));
  }
  if (!guard.path_.has_parent_path()) return std::unexpected(guard_error("uninstall_guard_parent_missing"));
  // rmdir removes only an empty folder, so anything else left in it makes this step fail after the
  // file is already gone. The outer folder shared by the installations stays.
  if (::rmdir(guard.path_.parent_path().c_str()) != 0) {
    return std::unexpected(guard_error_errno("uninstall_guard_directory_cleanup_failed", errno));
  }
  return {};
}

}  // namespace vpntolvek::platform
