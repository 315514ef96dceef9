/*
 * Reads, writes, links, renames and locks files on POSIX. Most operations open the parent folder
 * without following links and then work relative to that handle, so a later change of the path
 * cannot redirect them. New contents go to a temporary file that is flushed before it takes the
 * final name, and the folder is flushed after that; a failure of this last flush is reported
 * inside Placed, because the entry is already there. AdvisoryLock, ReadFile, WriteFile and
 * SafeDirectory each own one descriptor and close it when destroyed.
 */
#include "vpntolvek/platform/release_fs.hpp"

#include "flock_wait.hpp"
#include "owned_directory.hpp"
#include "parent_directory.hpp"
#include "vpntolvek/base/bytes.hpp"
#include "vpntolvek/platform/secure_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vpntolvek::platform {
namespace fs = std::filesystem;

namespace {

OsError last_error() { return OsError::from_errno(errno); }

std::unexpected<OsError> fail() { return std::unexpected(last_error()); }
std::unexpected<OsError> fail(int code) { return std::unexpected(OsError::from_errno(code)); }

// Resets the handle to -1, so calling it again does nothing. The number may already belong to
// another open file by then, and a second close would hit that one.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Closes the descriptor on each early return. release() hands it to the caller and leaves -1
// behind, so the destructor then has nothing to close.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { close_fd(fd); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// A name for a temporary sibling of `target` that no other writer picks.
std::string temp_name(std::string_view target) {
  // Eight random bytes become 16 hex digits: "app" gives ".app.tmp-" and 16 digits. The result is
  // 22 bytes longer than the target's name, which counts toward the file system's limit on name
  // length.
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) std::abort();
  std::string suffix;
  for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
  return fmt::format(".{}.tmp-{}", target, suffix);
}

// An errno value that fsync_directory() returns in place of flushing; 0 means flush normally. It
// is shared by the whole process, so it affects every thread that flushes a folder through this
// code.
std::atomic<int> directory_flush_fault{0};

// Flushing the folder is what makes a new or renamed entry last through a power loss; flushing the
// file alone covers its contents, not its name.
OsResult<> fsync_directory(int dir) {
  if (const int fault = directory_flush_fault.load(std::memory_order_relaxed); fault != 0) return fail(fault);
  if (::fsync(dir) != 0) return fail();
  return {};
}

// Loops because write may take fewer bytes than offered: if 4 of 10 are taken, the span shrinks to
// the last 6. Empty input succeeds without a system call. After an error, part of the data may
// already be in the file.
OsResult<> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    // Zero bytes written with data left would repeat forever, so it counts as an I/O error.
    if (n == 0) return fail(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates `name` in `dir` afresh (an entry there, a link included, is
// EEXIST), never through a link.
OsResult<int> create_new_at(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail();
  return fd;
}

// Writes a complete, flushed temporary file beside the target in its folder;
// returns its name there.
OsResult<std::string> write_temp_sibling(const posix::ParentDirectory& target, std::string_view bytes) {
  auto temp = temp_name(target.name());
  auto created = create_new_at(target.fd(), temp);
  if (!created) return std::unexpected(created.error());
  OwnedFd fd(*created);
  // Each step runs only if those before it succeeded, so result keeps the first error. The flush
  // must come before the rename or link in the callers, or a crash could leave the final name on
  // incomplete contents.
  auto result = write_all_fd(fd.fd, base::byte_span(bytes));
  if (result && ::fsync(fd.fd) != 0) result = fail();
  // The descriptor is released before closing, so the destructor does not close it again even when
  // close reports an error.
  if (result && ::close(fd.release()) != 0) result = fail();
  if (!result) {
    ::unlinkat(target.fd(), temp.c_str(), 0);
    return std::unexpected(result.error());
  }
  return temp;
}

// The entry is in place whatever the flush gave.
OsResult<Placed> placed(OsResult<> flushed) {
  if (flushed) return Placed{};
  return Placed{std::move(flushed.error())};
}

// Gives a value for any type; sockets, FIFOs and devices are all "other". The optional is there
// for the inspect functions, where empty means that no entry exists.
std::optional<FileKind> kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  if (S_ISLNK(st.st_mode)) return FileKind::symlink;
  return FileKind::other;
}

// Opens a regular file for reading without blocking on a FIFO, following no
// link on its path.
OsResult<int> open_regular_for_read(const fs::path& path) {
  auto opened = posix::open_for_read_no_follow(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  OwnedFd fd(*opened);
  // The type is read from the open handle and not from the path, so what is checked is also what
  // gets read.
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail();
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Non-blocking mode mattered only while the type was unknown. It is cleared so that callers get
  // ordinary blocking reads.
  const int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail();
  return fd.release();
}

// A path with an embedded NUL would be cut short by every system call.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Accepts one plain name. "..", "a/b" and an empty name are refused, so the openat, mkdirat and
// unlinkat calls made with it stay inside the directory they are given.
bool valid_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace


// Reports the entry itself, so a link shows as a symlink even if its target is gone. Only the last
// component is spared from following; links earlier in the path are followed. Just ENOENT means
// absent, and other failures, such as a denied folder, stay errors.
OsResult<std::optional<FileKind>> inspect_no_follow(const fs::path& path) {
  if (has_nul(path)) return fail(EINVAL);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileKind>{};
    return fail();
  }
  return kind_of(st);
}

// Reports what the path leads to, so it never answers symlink. A link whose target is missing
// counts as absent, because stat gives ENOENT for it.
OsResult<std::optional<FileKind>> inspect_follow(const fs::path& path) {
  if (has_nul(path)) return fail(EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileKind>{};
    return fail();
  }
  return kind_of(st);
}

// Every component has to exist, the last one included; otherwise realpath fails and its error is
// returned.
OsResult<fs::path> resolve_path(const fs::path& path) {
  if (has_nul(path)) return fail(EINVAL);
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return fail();
  return fs::path(buffer);
}

// A missing file is an error here, and so is a directory, since unlinkat is called without
// AT_REMOVEDIR.
OsResult<> remove_file(const fs::path& path) {
  auto parent = posix::open_parent_no_follow(path);
  if (!parent) return std::unexpected(std::move(parent).error());
  // unlinkat removes a link itself, never what it points at.
  if (::unlinkat(parent->fd(), parent->name().c_str(), 0) != 0) return fail();
  return {};
}

// A missing file gives an empty optional, while an existing file without contents gives an empty
// string. Callers must keep the two apart.
OsResult<std::optional<std::string>> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = open_regular_for_read(path);
  if (!opened) {
    if (opened.error().not_found()) return std::optional<std::string>{};
    return std::unexpected(opened.error());
  }
  OwnedFd fd(*opened);
  std::string out;
  char buffer[65536];
  while (true) {
    const auto n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    // Counts the bytes read rather than trusting the file's size, so a file that grows during the
    // read is still bounded. With a limit of 10, a file of 10 bytes passes and one of 11 fails
    // with EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail(EFBIG);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

OsResult<std::int64_t> modified_unix_seconds(const fs::path& path) {
  auto parent = posix::open_parent_no_follow(path);
  if (!parent) return std::unexpected(std::move(parent).error());
  struct stat st {};
  // For a link this is the time of the link itself, not of its target. The fraction of a second is
  // dropped.
  if (::fstatat(parent->fd(), parent->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Readers see the old contents or the new, never a mix. An error means the old file was left
// alone; once the rename is done the call succeeds, and a failed folder flush is carried in
// Placed.
OsResult<Placed> write_file_atomic(const fs::path& path, std::string_view bytes) {
  auto parent = posix::open_parent_no_follow(path);
  if (!parent) return std::unexpected(std::move(parent).error());
  auto temp = write_temp_sibling(*parent, bytes);
  if (!temp) return std::unexpected(temp.error());
  // The rename replaces a link at the name itself; it never writes through one.
  if (::renameat(parent->fd(), temp->c_str(), parent->fd(), parent->name().c_str()) != 0) {
    // Saved before the cleanup, because unlinkat may overwrite errno.
    const auto error = last_error();
    ::unlinkat(parent->fd(), temp->c_str(), 0);
    return std::unexpected(error);
  }
  return placed(fsync_directory(parent->fd()));
}

// Like write_file_atomic(), but the caller names the temporary file and learns which step failed.
// An entry already at temp fails the Create step with EEXIST. Both paths must be on one file
// system, as a rename cannot cross to another.
std::expected<Placed, ReplaceFailure> replace_file_through(const fs::path& path, const fs::path& temp,
                                                           std::string_view bytes) {
  const auto failed = [](ReplaceStep step, OsError error) { return std::unexpected(ReplaceFailure{step, error}); };
  if (has_nul(path)) return failed(ReplaceStep::Create, OsError::from_errno(EINVAL));
  auto temp_parent = posix::open_parent_no_follow(temp);
  if (!temp_parent) return failed(ReplaceStep::Create, std::move(temp_parent).error());
  const auto& temp_name_there = temp_parent->name();
  auto created = create_new_at(temp_parent->fd(), temp_name_there);
  if (!created) return failed(ReplaceStep::Create, created.error());
  OwnedFd fd(*created);
  if (auto written = write_all_fd(fd.fd, base::byte_span(bytes)); !written) {
    return failed(ReplaceStep::Write, written.error());
  }
  if (::fsync(fd.fd) != 0) return failed(ReplaceStep::Flush, last_error());
  // Some file systems report a delayed write error only at close, so it counts as part of the
  // flush step.
  if (::close(fd.release()) != 0) return failed(ReplaceStep::Flush, last_error());
  const auto discard = [&] { ::unlinkat(temp_parent->fd(), temp_name_there.c_str(), 0); };
  auto parent = posix::open_parent_no_follow(path);
  if (!parent) {
    discard();
    return failed(ReplaceStep::Rename, std::move(parent).error());
  }
  if (::renameat(temp_parent->fd(), temp_name_there.c_str(), parent->fd(), parent->name().c_str()) != 0) {
    const auto error = last_error();
    discard();
    return failed(ReplaceStep::Rename, error);
  }
  // placed() returns a value in both of its branches, so it can be dereferenced without a check.
  return *placed(fsync_directory(parent->fd()));
}

// Writes the contents in full under a temporary name and then links that file to the final one. A
// rename would silently replace an existing entry; a link fails instead, so of two callers racing
// for a name just one wins, and nobody sees a partly written file.
OsResult<Placed> create_file_exclusive(const fs::path& path, std::string_view bytes) {
  auto parent = posix::open_parent_no_follow(path);
  if (!parent) return std::unexpected(std::move(parent).error());
  auto temp = write_temp_sibling(*parent, bytes);
  if (!temp) return std::unexpected(temp.error());
  // Without AT_SYMLINK_FOLLOW, and an entry at the name (a link included) is EEXIST.
  const int linked = ::linkat(parent->fd(), temp->c_str(), parent->fd(), parent->name().c_str(), 0);
  // Read at once, since the unlink below may change errno. The value means something only if
  // linking failed. On success the unlink removes the second name and leaves the file under its
  // final one.
  const auto error = last_error();
  ::unlinkat(parent->fd(), temp->c_str(), 0);
  if (linked != 0) return std::unexpected(error);
  return placed(fsync_directory(parent->fd()));
}

// An existing file at the destination is replaced. The two paths must be on one file system,
// otherwise the rename fails with EXDEV and nothing has moved.
OsResult<Placed> rename_file(const fs::path& from, const fs::path& to) {
  auto source = posix::open_parent_no_follow(from);
  if (!source) return std::unexpected(std::move(source).error());
  auto parent = posix::open_parent_no_follow(to);
  if (!parent) return std::unexpected(std::move(parent).error());
  if (::renameat(source->fd(), source->name().c_str(), parent->fd(), parent->name().c_str()) != 0) return fail();
  return placed(fsync_directory(parent->fd()));
}

// symlinkat cannot overwrite, so the new link is made under a temporary name and renamed into
// place; the name is never missing meanwhile. The target is stored as given and need not exist,
// and a relative one is resolved from the folder that holds the link.
OsResult<Placed> replace_symlink(const fs::path& link, const fs::path& target) {
  if (has_nul(target)) return fail(EINVAL);
  auto parent = posix::open_parent_no_follow(link);
  if (!parent) return std::unexpected(std::move(parent).error());
  const auto temp = temp_name(parent->name());
  if (::symlinkat(target.c_str(), parent->fd(), temp.c_str()) != 0) return fail();
  if (::renameat(parent->fd(), temp.c_str(), parent->fd(), parent->name().c_str()) != 0) {
    const auto error = last_error();
    ::unlinkat(parent->fd(), temp.c_str(), 0);
    return std::unexpected(error);
  }
  return placed(fsync_directory(parent->fd()));
}

namespace testing {
FailDirectoryFlush::FailDirectoryFlush(int error_code) { directory_flush_fault.store(error_code); }
// Sets the fault to 0 rather than to its earlier value, so these objects must not be nested.
FailDirectoryFlush::~FailDirectoryFlush() { directory_flush_fault.store(0); }
}  // namespace testing

// Closing the descriptor is also what gives up the lock; there is no separate unlock step.
AdvisoryLock::~AdvisoryLock() { close_fd(fd_); }

// A lock already held here is given up before the other is taken over. The source is left with -1,
// so its destructor does not drop the lock that was just moved.
AdvisoryLock& AdvisoryLock::operator=(AdvisoryLock&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// A lock file no other account can open: ours, no access for group or
// others, and no second name through which it could be reached.
bool private_lock_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

// An inode number is unique only within one device, so both have to match.
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts a fresh private file in place of the lock file `seen` was read from.
// Changing the old file's mode would not do: whoever opened it while others
// could still holds a handle, and with it the lock. A rename leaves that
// handle on a file no one else uses, and the name never goes missing, so a
// process that opens it meanwhile finds either file and re-checks it.
OsResult<> replace_lock_file(int dir, const std::string& name, const struct stat& seen) {
  const auto temp = temp_name(name);
  OwnedFd fresh(::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fresh.fd < 0) return fail();
  // The mode given to openat is narrowed by the umask, so it is set again to be exactly 0600.
  auto result = ::fchmod(fresh.fd, 0600) == 0 ? OsResult<>{} : fail();
  struct stat now {};
  // Replaced by another of ours since it was seen: that one is the lock now.
  const bool still_there = ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, seen);
  if (result && still_there && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) return {};
  if (result && still_there) result = fail();
  ::unlinkat(dir, temp.c_str(), 0);
  // If another process has already replaced the file, this returns success without having put its
  // own in place. The caller opens the name again and judges what it finds there.
  return result;
}

// Opens the lock file, created or replaced so that it is private.
OsResult<int> open_private_lock_file(int dir, const std::string& name) {
  // Another process can change the entry between the look and the open, so the whole sequence is
  // tried up to four times before giving up with EAGAIN.
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st {};
    // A missing file fails this test and is created by the open below. A link fails it too, and
    // the open then refuses it because of O_NOFOLLOW.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && !private_lock_file(st)) {
      if (auto replaced = replace_lock_file(dir, name, st); !replaced) return std::unexpected(replaced.error());
    }
    OwnedFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.fd < 0) return fail();
    if (::fstat(fd.fd, &st) != 0) return fail();
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    // Judges the opened file and not the name, so a file swapped in after the first look is caught
    // here and leads to another round.
    if (private_lock_file(st)) return fd.release();
  }
  return fail(EAGAIN);
}

}  // namespace

// Waits for an exclusive lock on a private file and returns an object that holds it. The loop is
// needed because a lock belongs to the file that was opened, while other processes find the file
// by its name; if the two have drifted apart, the lock excludes nobody.
OsResult<AdvisoryLock> AdvisoryLock::acquire(const fs::path& lock_file, std::chrono::milliseconds timeout,
                                             std::stop_token stop) {
  auto parent = posix::open_parent_no_follow(lock_file);
  if (!parent) return std::unexpected(std::move(parent).error());
  const int dir = parent->fd();
  const std::string& name = parent->name();
  // Only a folder no one else may write keeps the lock file what it is
  // checked to be: anyone else could rename another file into its place.
  if (auto owned = posix::check_owned_directory(dir); !owned) return std::unexpected(std::move(owned).error());
  // The deadline is fixed once and shared by all rounds. The steady clock keeps it unaffected by
  // changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int attempt = 0;; ++attempt) {
    auto opened = open_private_lock_file(dir, name);
    if (!opened) return std::unexpected(opened.error());
    OwnedFd fd(*opened);
    // With a timeout of 500 ms, a first round that took 300 ms leaves 200 ms for the next. Past
    // the deadline the value is held at 0 and does not turn negative.
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 deadline - std::chrono::steady_clock::now()));
    if (const int error = posix::flock_exclusive_within(fd.fd, left, stop); error != 0) return fail(error);
    // The file may have been replaced while this one waited: only the lock on
    // the file under the name counts.
    struct stat held {}, named {};
    if (::fstat(fd.fd, &held) != 0) return fail();
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(held, named)) {
      return AdvisoryLock(fd.release());
    }
    // Rounds 0 to 3 make four tries. A round that ends here or repeats closes its descriptor, and
    // with it drops the lock on the outdated file.
    if (attempt == 3) return fail(EAGAIN);
  }
}

ReadFile::~ReadFile() { close_fd(fd_); }

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OsResult<ReadFile> ReadFile::open(const fs::path& path) {
  if (has_nul(path)) return fail(EINVAL);
  auto fd = open_regular_for_read(path);
  if (!fd) return std::unexpected(fd.error());
  return ReadFile(*fd);
}

// Returns after one successful read, which may fill only part of the buffer, so callers must loop.
// Zero means the end of the file, or that the buffer was empty.
OsResult<std::size_t> ReadFile::read(std::span<std::uint8_t> buffer) {
  while (true) {
    const auto n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail();
  }
}

WriteFile::~WriteFile() { close_fd(fd_); }

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OsResult<> WriteFile::write_all(std::span<const std::uint8_t> bytes) { return write_all_fd(fd_, bytes); }

// Unlike the destructor, this reports an error from close, so a writer who needs to know calls it
// explicitly. The handle is given up even if closing fails, and a second call succeeds without
// doing anything.
OsResult<> WriteFile::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return fail();
  return {};
}

SafeDirectory::~SafeDirectory() { close_fd(fd_); }

SafeDirectory& SafeDirectory::operator=(SafeDirectory&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OsResult<SafeDirectory> SafeDirectory::create_and_open(const fs::path& path) {
  if (has_nul(path)) return fail(EINVAL);
  auto fd = open_directory_no_follow(path, 0755);
  if (!fd) return std::unexpected(std::move(fd).error());
  // Takes ownership before the check below, so the descriptor is closed if the directory is
  // refused.
  SafeDirectory dir(*fd);
  if (auto owned = posix::check_owned_directory(*fd); !owned) return std::unexpected(std::move(owned).error());
  return dir;
}

OsResult<SafeDirectory> SafeDirectory::create_child_directory(std::string_view name) const {
  if (!valid_component(name)) return fail(EINVAL);
  const std::string child(name);
  // An existing entry is accepted at this point. The open that follows refuses it if it is a file
  // or a link, and the ownership check then judges a directory that was already there.
  if (::mkdirat(fd_, child.c_str(), 0755) != 0 && errno != EEXIST) return fail();
  const int fd = ::openat(fd_, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail();
  SafeDirectory dir(fd);
  if (auto owned = posix::check_owned_directory(fd); !owned) return std::unexpected(std::move(owned).error());
  return dir;
}

OsResult<WriteFile> SafeDirectory::create_file(std::string_view name, unsigned mode) const {
  if (!valid_component(name)) return fail(EINVAL);
  const std::string child(name);
  // Removing the old entry first means a new file is made and not the old one rewritten: a process
  // with the old file open, or another hard link to it, keeps the old contents. A directory under
  // this name makes the call fail.
  if (::unlinkat(fd_, child.c_str(), 0) != 0 && errno != ENOENT) return fail();
  // O_EXCL makes this fail if the name was taken again since the unlink. The mode is still
  // narrowed by the umask.
  const int fd = ::openat(fd_, child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) return fail();
  return WriteFile(fd);
}

}  // namespace vpntolvek::platform
