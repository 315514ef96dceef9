/*
 * Removes and flushes whole directory trees and copies single files into place. locate() turns a
 * path into an open parent folder and a last name; remove_tree() and sync_tree() start there and
 * descend one open directory at a time, refusing links and other mounts on the way down. Removal
 * treats an entry that is already gone as done, while flushing treats it as an error. The two copy
 * functions share copy_fd(), and differ in whether the target is replaced or must not exist yet.
 */
#include "vpntolvek/platform/release_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "parent_directory.hpp"
#include "vpntolvek/base/context.hpp"

namespace vpntolvek::platform {
namespace fs = std::filesystem;

namespace {

// Can be moved, so that Located can be returned by value, but not assigned; code that fills one
// later sets fd directly. Zero is a valid descriptor, hence the test for >= 0.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::unexpected<OsError> fail_errno() { return std::unexpected(OsError::from_errno(errno)); }

// Keeps the numeric code, so callers can still test for it, and adds a text with the action, the
// path and the system's message.
std::unexpected<OsError> fail_at(int code, const fs::path& where, std::string_view what) {
  auto error = OsError::from_errno(code);
  error.detail = fmt::format("{} {}: {}", what, base::display(where), OsError::from_errno(code).message());
  return std::unexpected(std::move(error));
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// What an entry is, without following it, and whether it starts another mount.
struct Entry {
  mode_t mode = 0;
  dev_t dev = 0;
  bool mount_root = false;
};

OsResult<Entry> stat_entry(int dir_fd, const char* name) {
  struct statx sx {};
  // AT_NO_AUTOMOUNT keeps a mere look from mounting something at the name.
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE, &sx) != 0) {
    return fail_errno();
  }
  Entry entry;
  entry.mode = sx.stx_mode;
  entry.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  // The mask tells whether the kernel reports this attribute at all. Where it does not, mount_root
  // stays false and the device comparison in check_same_mount() is what remains.
  entry.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return entry;
}

OsResult<> check_same_mount(const Entry& entry, dev_t parent_dev, const fs::path& where) {
  // Both tests are needed: a bind mount of the same file system has the same device number and
  // shows only as a mount root, while the device number still works where that attribute is not
  // reported.
  if (entry.mount_root || entry.dev != parent_dev) return fail_at(EXDEV, where, "refusing to cross the mount point");
  return {};
}

// If the entry was swapped for a link after it was inspected, the open fails instead of following
// it. Returns -1 with errno set on failure.
int open_dir_at(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in an open directory (the handle itself stays usable), with
// whether the directory listing already says the entry is no directory.
struct Name {
  std::string name;
  bool known_non_directory = false;
};

OsResult<std::vector<Name>> list_entries(int dir_fd) {
  // closedir() closes the descriptor it was given, so it gets a copy. The copy shares its read
  // position with dir_fd, so a listing needs a freshly opened handle, which is what both tree
  // walks pass in.
  const int copy = ::dup(dir_fd);
  if (copy < 0) return fail_errno();
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // When fdopendir fails it has not taken over the copy, which must be closed here; errno is
    // saved first because close may change it.
    const int saved = errno;
    ::close(copy);
    return std::unexpected(OsError::from_errno(saved));
  }
  std::vector<Name> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, since work in the loop body may have set it.
  errno = 0;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    // Some file systems do not report a type. DT_UNKNOWN therefore does not count as a known
    // non-directory, and such an entry is inspected on its own.
    if (name != "." && name != "..") names.push_back(Name{std::string(name), ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN});
    errno = 0;
  }
  const int saved = errno;
  ::closedir(dir);
  if (saved != 0) return std::unexpected(OsError::from_errno(saved));
  return names;
}

OsResult<std::vector<std::string>> list_names(int dir_fd) {
  auto entries = list_entries(dir_fd);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

// Empties the open directory `dir_fd` (on device `dev`), shown as `where`.
// An entry the listing calls a non-directory is unlinked without a look of
// its own: unlinkat never follows a link, and a file that is a mount point
// refuses to go (EBUSY), so nothing beyond the tree is touched.
OsResult<> empty_directory(int dir_fd, dev_t dev, const fs::path& where) {
  auto names = list_entries(dir_fd);
  if (!names) return std::unexpected(names.error());
  // The names were all collected beforehand, so deleting entries does not disturb a listing still
  // in progress. The first error stops the walk and leaves the rest in place; a later call carries
  // on with what remains.
  for (const auto& [name, non_directory] : *names) {
    if (non_directory) {
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // Linux answers EISDIR for a directory and POSIX names EPERM, which can also mean that
      // deletion is forbidden. In that second case the entry is inspected below, is no directory,
      // and the unlink there reports the error.
      if (errno != EISDIR && errno != EPERM) return fail_at(errno, where / name, "failed to remove");
      // It became a directory since the listing: look at it below.
    }
    auto entry = stat_entry(dir_fd, name.c_str());
    if (!entry) {
      if (entry.error().not_found()) continue;
      return fail_at(entry.error().code, where / name, "failed to inspect");
    }
    if (S_ISDIR(entry->mode)) {
      const auto child = where / name;
      TRY(check_same_mount(*entry, dev, child));
      Fd sub(open_dir_at(dir_fd, name.c_str()));
      if (sub.fd < 0) return fail_at(errno, child, "failed to open directory");
      // Each level keeps its directory open while the one below is emptied, so a tree uses one
      // descriptor per level of depth.
      TRY(empty_directory(sub.fd, dev, child));
      // Works only on an empty directory, so an entry added by someone else in the meantime ends
      // in an error and is not deleted unseen.
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return fail_at(errno, child, "failed to remove directory");
      }
    } else {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail_at(errno, where / name, "failed to remove");
      }
    }
  }
  return {};
}

// Flushes the entries first and the directory holding them last. Links and special files are not
// opened; flushing their directory covers the entries themselves.
OsResult<> sync_directory_tree(int dir_fd, dev_t dev, const fs::path& where) {
  auto names = list_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const auto child = where / name;
    auto entry = stat_entry(dir_fd, name.c_str());
    if (!entry) return fail_at(entry.error().code, child, "failed to inspect");
    if (S_ISDIR(entry->mode)) {
      TRY(check_same_mount(*entry, dev, child));
      Fd sub(open_dir_at(dir_fd, name.c_str()));
      if (sub.fd < 0) return fail_at(errno, child, "failed to open directory");
      TRY(sync_directory_tree(sub.fd, dev, child));
    } else if (S_ISREG(entry->mode)) {
      // O_NONBLOCK keeps the open from hanging if the file was swapped for a FIFO after it was
      // inspected.
      Fd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.fd < 0) return fail_at(errno, child, "failed to open");
      if (::fsync(file.fd) != 0) return fail_at(errno, child, "failed to flush");
    }
  }
  if (::fsync(dir_fd) != 0) return fail_at(errno, where, "failed to flush directory");
  return {};
}

// The parent of `path` opened without following a link on the way (ELOOP),
// and the last component's name.
struct Located {
  Fd parent;
  std::string name;
  dev_t parent_dev = 0;
};

OsResult<Located> locate(const fs::path& path) {
  if (has_nul(path)) return std::unexpected(OsError::from_errno(EINVAL));
  // "a/b/" has no last name after cleaning, so the trailing slash is dropped, giving parent "a"
  // and name "b". A bare "b" gets the parent ".".
  auto clean = path.lexically_normal();
  if (!clean.has_filename()) clean = clean.parent_path();
  const auto name = clean.filename().string();
  // An empty path, the root and paths ending in ".." have no entry name that could be removed or
  // replaced within a parent, so they are refused.
  if (name.empty() || name == "." || name == ".." || clean == clean.root_path()) {
    return fail_at(EINVAL, path, "refusing to walk");
  }
  auto parent = clean.parent_path();
  if (parent.empty()) parent = ".";
  Located out;
  auto opened = open_directory_no_follow(parent);
  if (!opened) return std::unexpected(std::move(opened).error());
  out.parent.fd = *opened;
  struct stat st {};
  if (::fstat(out.parent.fd, &st) != 0) return fail_errno();
  // Kept so that callers can tell whether the entry itself lies on another file system than its
  // parent.
  out.parent_dev = st.st_dev;
  out.name = name;
  return out;
}

}  // namespace

// Succeeds if the path or its parent does not exist, so it can be repeated after an interrupted
// run. The directory is emptied through an open handle and then removed by name from its parent.
OsResult<> remove_tree(const fs::path& path) {
  auto located = locate(path);
  if (!located) {
    if (located.error().not_found()) return {};
    return std::unexpected(located.error());
  }
  const char* name = located->name.c_str();
  auto entry = stat_entry(located->parent.fd, name);
  if (!entry) {
    if (entry.error().not_found()) return {};
    return fail_at(entry.error().code, path, "failed to inspect");
  }
  if (!S_ISDIR(entry->mode)) {
    // A link or file where the tree was: the entry itself goes, nothing it points at.
    if (::unlinkat(located->parent.fd, name, 0) != 0 && errno != ENOENT) return fail_at(errno, path, "failed to remove");
    return {};
  }
  // The top directory must not be a mount point either. Checking before anything is opened means
  // that a refusal leaves the tree untouched.
  TRY(check_same_mount(*entry, located->parent_dev, path));
  Fd dir(open_dir_at(located->parent.fd, name));
  if (dir.fd < 0) return fail_at(errno, path, "failed to open directory");
  TRY(empty_directory(dir.fd, entry->dev, path));
  if (::unlinkat(located->parent.fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail_at(errno, path, "failed to remove directory");
  }
  return {};
}

OsResult<> sync_tree(const fs::path& path) {
  auto located = locate(path);
  if (!located) return std::unexpected(located.error());
  const char* name = located->name.c_str();
  auto entry = stat_entry(located->parent.fd, name);
  if (!entry) return fail_at(entry.error().code, path, "failed to inspect");
  if (!S_ISDIR(entry->mode)) return fail_at(ENOTDIR, path, "failed to flush");
  TRY(check_same_mount(*entry, located->parent_dev, path));
  Fd dir(open_dir_at(located->parent.fd, name));
  if (dir.fd < 0) return fail_at(errno, path, "failed to open directory");
  TRY(sync_directory_tree(dir.fd, entry->dev, path));
  // The tree's own name is stored in its parent, so without this flush a new tree could be
  // complete on disk and still missing after a crash.
  if (::fsync(located->parent.fd) != 0) return fail_at(errno, path.parent_path(), "failed to flush directory");
  return {};
}

// Covers the file's contents; for a newly made name, the folder needs sync_directory() as well. A
// read-only handle is enough for fsync.
OsResult<> sync_file(const fs::path& path) {
  auto opened = posix::open_for_read_no_follow(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  Fd fd(*opened);
  if (::fsync(fd.fd) != 0) return fail_errno();
  return {};
}

OsResult<> sync_directory(const fs::path& path) {
  auto opened = open_directory_no_follow(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  Fd fd(*opened);
  if (::fsync(fd.fd) != 0) return fail_errno();
  return {};
}

namespace {

std::string sibling_name(const std::string& target) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) std::abort();
  std::string suffix;
  for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
  return fmt::format(".{}.new-{}", target, suffix);
}

// Copies from the current position to the end. A write may be short: of 100 bytes read, 60 may go
// out first, then done is 60 and the other 40 follow. On an error the target keeps what was
// written, and the caller has to remove it.
OsResult<> copy_fd(int from, int to) {
  std::vector<char> buffer(256 * 1024);
  while (true) {
    const auto n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return {};
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const auto w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      if (w == 0) return std::unexpected(OsError::from_errno(EIO));
      done += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

OsResult<> replace_with_copy(const fs::path& source, const fs::path& target) {
  if (has_nul(source) || has_nul(target)) return std::unexpected(OsError::from_errno(EINVAL));
  // Links to the source are followed. O_NONBLOCK keeps the open from waiting on a FIFO until the
  // type check below can refuse it.
  Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return fail_errno();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EINVAL));
  if (::fcntl(in.fd, F_SETFL, O_RDONLY) != 0) return fail_errno();
  auto located = locate(target);
  if (!located) return std::unexpected(located.error());
  const auto temp = sibling_name(located->name);
  // Only the owner's execute bit of the source counts: 0700 becomes 0755, and 0600 becomes 0644.
  const mode_t mode = (st.st_mode & S_IXUSR) ? 0755 : 0644;
  Fd out(::openat(located->parent.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return fail_errno();
  // The steps run in a lambda so that a failure in any of them reaches the one cleanup below. Mode
  // and contents are final and flushed before the rename shows the file under its target name.
  auto result = [&]() -> OsResult<> {
    TRY(copy_fd(in.fd, out.fd));
    if (::fchmod(out.fd, mode) != 0) return fail_errno();
    if (::fsync(out.fd) != 0) return fail_errno();
    if (::renameat(located->parent.fd, temp.c_str(), located->parent.fd, located->name.c_str()) != 0) {
      return fail_errno();
    }
    return {};
  }();
  if (!result) {
    ::unlinkat(located->parent.fd, temp.c_str(), 0);
    return result;
  }
  // The rename has happened by now, so an error from here on does not mean that the old target is
  // still there.
  if (::fsync(located->parent.fd) != 0) return fail_errno();
  return {};
}

// Creates the target and never replaces one: an existing entry fails with EEXIST and is left as it
// was. Neither the file nor its folder is flushed here; sync_file() and sync_directory() do that.
OsResult<> copy_to_new_file(const fs::path& source, const fs::path& target, unsigned mode_mask,
                            bool follow_source_link) {
  if (has_nul(source) || has_nul(target)) return std::unexpected(OsError::from_errno(EINVAL));
  // O_NOFOLLOW concerns only the last component, so links among the source's parent folders are
  // followed either way.
  const int follow = follow_source_link ? 0 : O_NOFOLLOW;
  Fd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow));
  if (in.fd < 0) return fail_errno();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError::from_errno(EINVAL));
  if (::fcntl(in.fd, F_SETFL, O_RDONLY) != 0) return fail_errno();
  // A source of 0775 with a mask of 0755 gives 0755. The 07777 removes the file type bits that
  // st_mode also holds.
  const mode_t mode = st.st_mode & static_cast<mode_t>(mode_mask) & 07777;
  auto parent = posix::open_parent_no_follow(target);
  if (!parent) return std::unexpected(std::move(parent).error());
  const char* name = parent->name().c_str();
  // Only the owner has access while the bytes are being written; the final mode is set once they
  // are all there.
  Fd out(::openat(parent->fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail_errno();
  auto result = [&]() -> OsResult<> {
    TRY(copy_fd(in.fd, out.fd));
    // After the bytes: the umask must not decide what others may read.
    if (::fchmod(out.fd, mode) != 0) return fail_errno();
    return {};
  }();
  // Reached only after this call created the file, so the unlink cannot remove a target that
  // existed before.
  if (!result) ::unlinkat(parent->fd(), name, 0);
  return result;
}

}  // namespace vpntolvek::platform
