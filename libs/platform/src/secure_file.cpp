/*
 * Opens, secures, reads and replaces files through directory handles, so that links on a path are
 * refused and changes reach the disk in a known order. Paths are walked from the root one
 * component at a time, each opened relative to the one before. Writing goes through a temporary
 * file that is secured, filled and synced before it is renamed over the target. Failures travel as
 * PathError, which records the operation, the OS code and whether the last component was at fault.
 */
#include "vpntolvek/platform/secure_file.hpp"

#include <array>

namespace vpntolvek::platform {
namespace {

constexpr std::string_view kAclAccess = "system.posix_acl_access";
constexpr std::string_view kAclDefault = "system.posix_acl_default";

std::unexpected<PathError> sys(FileOp op, int code, bool at_last = false) {
  return std::unexpected(PathError{PathErrorKind::Sys, op, code, at_last});
}
// For refusals decided by what was found on the path. The code stays 0 when no system call failed,
// as when a stat shows the wrong type.
std::unexpected<PathError> kind(PathErrorKind k, bool at_last, int code = 0) {
  return std::unexpected(PathError{k, FileOp::Open, code, at_last});
}

// After an open refused with ELOOP or ENOTDIR, tell a link from a non-directory.
PathError classify_refusal(FileOps& ops, Fd dir, std::string_view name, int open_error, bool at_last,
                           PathErrorKind not_dir_kind) {
  // The error alone does not say what was found, so the entry is looked at again by name. It may
  // have changed since the open; if it is a directory by now, the original open error is passed on
  // as a plain system error.
  auto st = ops.stat_at(dir, name);
  if (!st) return PathError{PathErrorKind::Sys, FileOp::StatAt, st.error(), at_last};
  if (st->type == FileType::Symlink) return PathError{PathErrorKind::Symlink, FileOp::Open, open_error, at_last};
  if (st->type != FileType::Directory) return PathError{not_dir_kind, FileOp::Open, open_error, at_last};
  return PathError{PathErrorKind::Sys, FileOp::Open, open_error, at_last};
}

}  // namespace

SystemError to_system_error(const PathError& error) {
  switch (error.kind) {
    case PathErrorKind::InvalidPath: return SystemError{sys_errno::kInvalid, "not a usable path"};
    case PathErrorKind::Symlink: return SystemError{sys_errno::kTooManyLinks, "a symbolic link on the path"};
    case PathErrorKind::NotDirectory: return SystemError{sys_errno::kNotDirectory, "not a directory"};
    case PathErrorKind::NotRegular: return SystemError{sys_errno::kInvalid, "not a regular file"};
    case PathErrorKind::NotFound: return SystemError::from_errno(sys_errno::kNotFound);
    case PathErrorKind::Sys: break;
  }
  // A Sys error without a code becomes an I/O error, so that a failure is not turned into error
  // number 0, which means success.
  return SystemError::from_errno(error.code != 0 ? error.code : sys_errno::kIo);
}

// "/var/./log/" gives "var" and "log"; a relative path is first resolved against the current
// directory. For "/" the list is empty, which is valid and stands for the root itself.
PathResult<std::vector<std::string>> path_components(const std::filesystem::path& path) {
  if (path.empty()) return kind(PathErrorKind::InvalidPath, true);
  const std::string& raw = path.native();
  // System calls take the path up to its first NUL, so a longer string would name another file
  // than the one checked here.
  if (raw.find('\0') != std::string::npos) return kind(PathErrorKind::InvalidPath, true);
  std::error_code ec;
  const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) return kind(PathErrorKind::InvalidPath, true, ec.value());
  std::vector<std::string> out;
  for (const auto& part : absolute) {
    const std::string& s = part.native();
    if (s == "/" || s.empty() || s == ".") continue;
    // Refused, not resolved: in a walk by handles ".." would climb to the parent, and dropping it
    // from the text gives a different result when a link comes before it.
    if (s == "..") return kind(PathErrorKind::InvalidPath, true);
    out.push_back(s);
  }
  return out;
}

// Without create_mode a missing component is NotFound. With it, missing directories are made on
// the way: the last with create_mode, those above it with ancestor_mode. Directories that exist
// keep their mode.
PathResult<UniqueFd> open_directory_path(FileOps& ops, const std::filesystem::path& path,
                                         std::optional<std::uint32_t> create_mode, std::uint32_t ancestor_mode) {
  auto components = path_components(path);
  if (!components) return std::unexpected(components.error());
  auto root = ops.open_at(kCurrentDirectory, "/", OpenKind::Directory);
  // With no components the root is itself the last part of the path, hence the flag.
  if (!root) return sys(FileOp::Open, root.error(), components->empty());
  UniqueFd current(ops, *root);
  for (std::size_t i = 0; i < components->size(); ++i) {
    const std::string& name = (*components)[i];
    const bool last = i + 1 == components->size();
    auto next = ops.open_at(current.get(), name, OpenKind::Directory);
    if (!next && next.error() == sys_errno::kNotFound && create_mode) {
      auto made = ops.mkdir_at(current.get(), name, last ? *create_mode : ancestor_mode);
      // Another process may create the directory between the failed open and this call. That is
      // accepted, and the second open then decides whether the entry is usable.
      if (!made && made.error() != sys_errno::kExists) return sys(FileOp::MkdirAt, made.error(), last);
      next = ops.open_at(current.get(), name, OpenKind::Directory);
    }
    if (!next) {
      const int e = next.error();
      if (e == sys_errno::kNotFound) return kind(PathErrorKind::NotFound, last, e);
      if (e == sys_errno::kTooManyLinks || e == sys_errno::kNotDirectory) {
        return std::unexpected(classify_refusal(ops, current.get(), name, e, last, PathErrorKind::NotDirectory));
      }
      return sys(FileOp::Open, e, last);
    }
    UniqueFd opened(ops, *next);
    auto st = ops.stat(opened.get());
    if (!st) return sys(FileOp::Stat, st.error(), last);
    // The type is checked on the handle, not by name, so what was checked is what is used.
    if (st->type != FileType::Directory) return kind(PathErrorKind::NotDirectory, last);
    // The child's handle takes the place of the parent's, so later steps stay on the directories
    // already opened even if one of them is renamed.
    current = std::move(opened);
  }
  return current;
}

// Opens a single name inside dir and does not walk a path, so a link further up is for whoever
// opened dir to rule out.
PathResult<UniqueFd> open_regular_at(FileOps& ops, Fd dir, std::string_view name, OpenKind open_kind) {
  auto fd = ops.open_at(dir, name, open_kind);
  if (!fd) {
    const int e = fd.error();
    if (e == sys_errno::kNotFound) return kind(PathErrorKind::NotFound, true, e);
    if (e == sys_errno::kTooManyLinks) {
      return std::unexpected(classify_refusal(ops, dir, name, e, true, PathErrorKind::NotRegular));
    }
    // Opening a directory for writing fails with EISDIR.
    if (e == sys_errno::kIsDirectory) return kind(PathErrorKind::NotRegular, true, e);
    return sys(FileOp::Open, e, true);
  }
  UniqueFd opened(ops, *fd);
  auto st = ops.stat(opened.get());
  if (!st) return sys(FileOp::Stat, st.error(), true);
  if (st->type == FileType::Symlink) return kind(PathErrorKind::Symlink, true);
  // Opening a directory for reading can succeed, so this check is what stops it there; devices and
  // pipes end here as well.
  if (st->type != FileType::Regular) return kind(PathErrorKind::NotRegular, true);
  return opened;
}

PathResult<void> secure_handle(FileOps& ops, Fd fd, std::uint32_t mode, bool directory) {
  // Ownership changes first, since a former owner could undo a mode set before it. On Linux a
  // chown may also clear mode bits, which the chmod then sets.
  if (auto r = ops.chown(fd, 0, 0); !r) return sys(FileOp::Chown, r.error(), true);
  if (auto r = ops.chmod(fd, mode); !r) return sys(FileOp::Chmod, r.error(), true);
  // An access ACL can grant more than the mode shows, so it has to go as well. Directories may
  // also carry a default ACL, which new entries would inherit.
  if (auto r = ops.remove_xattr(fd, kAclAccess); !r) return sys(FileOp::RemoveXattr, r.error(), true);
  if (directory) {
    if (auto r = ops.remove_xattr(fd, kAclDefault); !r) return sys(FileOp::RemoveXattr, r.error(), true);
  }
  auto present = ops.has_xattr(fd, kAclAccess);
  if (!present) return sys(FileOp::GetXattr, present.error(), true);
  // An ACL still present after its removal counts as a permission failure, so success means that
  // none was found at the end.
  if (*present) return sys(FileOp::GetXattr, sys_errno::kPermission, true);
  return {};
}

PathResult<ReadOutcome> read_all(FileOps& ops, Fd fd, std::size_t max_bytes) {
  ReadOutcome out;
  // One byte beyond the limit tells a full file from one too long. With a limit of 4, a 4-byte
  // file fills 4 and meets the end; a 5-byte file fills 5 and sets over_limit.
  out.bytes.resize(max_bytes + 1);
  std::size_t filled = 0;
  while (filled < max_bytes + 1) {
    auto n = ops.read(fd, out.bytes.data() + filled, max_bytes + 1 - filled);
    if (!n) return sys(FileOp::Read, n.error(), true);
    if (*n == 0) break;
    filled += *n;
  }
  out.over_limit = filled > max_bytes;
  // An oversized file is still returned, cut to max_bytes + 1 bytes, so callers must check
  // over_limit before using the content.
  out.bytes.resize(filled);
  return out;
}

PathResult<void> write_all(FileOps& ops, Fd fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (!n) return sys(FileOp::Write, n.error(), true);
    // A write that takes nothing would repeat forever, so it is reported as a full disk.
    if (*n == 0) return sys(FileOp::Write, sys_errno::kNoSpace, true);
    done += *n;
  }
  return {};
}

PathResult<std::string> temporary_name(FileOps& ops, std::string_view temp_kind) {
  std::array<std::uint8_t, 16> id{};
  if (auto r = ops.random_bytes(id.data(), id.size()); !r) return sys(FileOp::Random, r.error(), true);
  // Keeps the low four bits and sets the high ones: 0xA7 becomes 0x47. On the other marked byte
  // two bits are fixed, so 0xFF becomes 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // The 38 is two dots, 32 hex digits and the four characters of ".tmp".
  name.reserve(temp_kind.size() + 38);
  name += '.';
  name += temp_kind;
  name += '.';
  for (auto b : id) {
    name += kHex[b >> 4];
    name += kHex[b & 0x0f];
  }
  name += ".tmp";
  return name;
}

std::expected<void, AtomicWriteError> atomic_write_at(FileOps& ops, Fd dir, std::string_view name,
                                                      std::string_view temp_kind,
                                                      std::span<const std::uint8_t> bytes, std::uint32_t mode) {
  using Step = AtomicWriteError::Step;
  auto fail = [](Step step, PathError e) { return std::unexpected(AtomicWriteError{step, e}); };
  auto temp = temporary_name(ops, temp_kind);
  if (!temp) return fail(Step::Random, temp.error());
  // The temporary file sits in the target's directory because a rename cannot cross file systems.
  // Exclusive creation refuses an existing name, so another writer's file is not overwritten.
  auto created = ops.open_at(dir, *temp, OpenKind::CreateExclusive, mode);
  if (!created) return fail(Step::CreateTemporary, PathError{PathErrorKind::Sys, FileOp::Open, created.error(), true});
  UniqueFd fd(ops, *created);
  // For failures before the rename: the target is untouched and just the temporary file has to go.
  // The unlink result is dropped so the caller gets the first error.
  auto discard = [&] {
    fd.reset();
    (void)ops.unlink_at(dir, *temp, false);
  };
  // Secured while still empty, so the content is not exposed under a looser owner or mode.
  if (auto r = secure_handle(ops, fd.get(), mode, false); !r) {
    discard();
    return fail(Step::Secure, r.error());
  }
  if (auto r = write_all(ops, fd.get(), bytes); !r) {
    discard();
    return fail(Step::Write, r.error());
  }
  // Must come before the rename; otherwise a crash could leave the target's name on a file whose
  // data had not reached the disk.
  if (auto r = ops.sync(fd.get()); !r) {
    discard();
    return fail(Step::Sync, PathError{PathErrorKind::Sys, FileOp::Sync, r.error(), true});
  }
  fd.reset();
  if (auto r = ops.rename_at(dir, *temp, dir, name); !r) {
    (void)ops.unlink_at(dir, *temp, false);
    return fail(Step::Replace, PathError{PathErrorKind::Sys, FileOp::RenameAt, r.error(), true});
  }
  // By now the new content is visible under its name. A failure here means that the rename may not
  // survive a crash, not that the old file is still there.
  if (auto r = flush_directory(ops, dir); !r) return fail(Step::FlushDirectory, r.error());
  return {};
}

PathResult<void> flush_directory(FileOps& ops, Fd dir) {
  auto r = ops.sync(dir);
  if (!r) {
    const int e = r.error();
    // Some file systems do not support syncing a directory. These codes count as success, so there
    // a caller gets no promise that the entry is on disk.
    if (e == sys_errno::kInvalid || e == sys_errno::kAccess || e == sys_errno::kPermission) return {};
    return sys(FileOp::Sync, e, true);
  }
  return {};
}

PathResult<bool> same_object(FileOps& ops, Fd a, Fd b) {
  auto sa = ops.stat(a);
  if (!sa) return sys(FileOp::Stat, sa.error(), true);
  auto sb = ops.stat(b);
  if (!sb) return sys(FileOp::Stat, sb.error(), true);
  // Inode numbers are unique just within one device, so both are compared. Since both handles are
  // open, neither inode can be freed and reused in between.
  return sa->device == sb->device && sa->inode == sb->inode;
}

}  // namespace vpntolvek::platform
