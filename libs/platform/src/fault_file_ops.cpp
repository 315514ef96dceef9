/*
 * Forwards file operations to a wrapped implementation and makes a chosen call fail with a preset
 * error instead. Each forwarding method except close first passes through enter, which logs the
 * call and decides its fate. An error from there is returned at once, so the wrapped
 * implementation never sees that call and nothing on disk changes. The log and the per-operation
 * counters are shared by these methods, so the order of calls decides which one fails.
 */
#include "vpntolvek/platform/fault_file_ops.hpp"

#include <utility>

namespace vpntolvek::platform {

// Counts injected failures only; an error from the wrapped implementation leaves its log entry
// unmarked.
bool FaultInjectingFileOps::any_failed() const {
  for (const auto& c : calls_) {
    if (c.failed) return true;
  }
  return false;
}

std::optional<int> FaultInjectingFileOps::enter(FileOp op, std::string_view name) {
  // Logged before the decision, so the size of the log is this call's 1-based number. The name is
  // copied because the view may not outlive the call.
  calls_.push_back(Call{op, std::string(name), false});
  const std::size_t nth_of_op = ++per_op_[static_cast<std::size_t>(op)];
  // Either trigger is enough, and both compare for equality, so a retry gets through. With
  // fail_any_ at 3, the third logged call fails and the fourth, at size 4, is forwarded unless the
  // other trigger matches.
  const bool fail = (fail_any_ && *fail_any_ == calls_.size()) || (fail_op_ && *fail_op_ == op && fail_op_n_ == nth_of_op);
  if (!fail) return std::nullopt;
  calls_.back().failed = true;
  return error_;
}

SysResult<Fd> FaultInjectingFileOps::open_at(Fd dir, std::string_view name, OpenKind kind, std::uint32_t mode) {
  if (auto e = enter(FileOp::Open, name)) return std::unexpected(*e);
  return inner_.open_at(dir, name, kind, mode);
}
// Closing is never failed: the layers above cannot observe it.
void FaultInjectingFileOps::close(Fd fd) { inner_.close(fd); }
SysResult<FileStat> FaultInjectingFileOps::stat(Fd fd) {
  if (auto e = enter(FileOp::Stat)) return std::unexpected(*e);
  return inner_.stat(fd);
}
SysResult<FileStat> FaultInjectingFileOps::stat_at(Fd dir, std::string_view name) {
  if (auto e = enter(FileOp::StatAt, name)) return std::unexpected(*e);
  return inner_.stat_at(dir, name);
}
SysResult<void> FaultInjectingFileOps::mkdir_at(Fd dir, std::string_view name, std::uint32_t mode) {
  if (auto e = enter(FileOp::MkdirAt, name)) return std::unexpected(*e);
  return inner_.mkdir_at(dir, name, mode);
}
// An injected failure leaves the buffer untouched.
SysResult<std::size_t> FaultInjectingFileOps::read(Fd fd, void* buffer, std::size_t size) {
  if (auto e = enter(FileOp::Read)) return std::unexpected(*e);
  return inner_.read(fd, buffer, size);
}
SysResult<std::size_t> FaultInjectingFileOps::write(Fd fd, const void* buffer, std::size_t size) {
  if (auto e = enter(FileOp::Write)) return std::unexpected(*e);
  return inner_.write(fd, buffer, size);
}
SysResult<void> FaultInjectingFileOps::sync(Fd fd) {
  if (auto e = enter(FileOp::Sync)) return std::unexpected(*e);
  return inner_.sync(fd);
}
// The log keeps the destination name only, not the source.
SysResult<void> FaultInjectingFileOps::rename_at(Fd from_dir, std::string_view from, Fd to_dir, std::string_view to) {
  if (auto e = enter(FileOp::RenameAt, to)) return std::unexpected(*e);
  return inner_.rename_at(from_dir, from, to_dir, to);
}
SysResult<void> FaultInjectingFileOps::unlink_at(Fd dir, std::string_view name, bool directory) {
  if (auto e = enter(FileOp::UnlinkAt, name)) return std::unexpected(*e);
  return inner_.unlink_at(dir, name, directory);
}
SysResult<void> FaultInjectingFileOps::chown(Fd fd, std::uint32_t uid, std::uint32_t gid) {
  if (auto e = enter(FileOp::Chown)) return std::unexpected(*e);
  return inner_.chown(fd, uid, gid);
}
SysResult<void> FaultInjectingFileOps::chmod(Fd fd, std::uint32_t mode) {
  if (auto e = enter(FileOp::Chmod)) return std::unexpected(*e);
  return inner_.chmod(fd, mode);
}
SysResult<void> FaultInjectingFileOps::remove_xattr(Fd fd, std::string_view name) {
  if (auto e = enter(FileOp::RemoveXattr, name)) return std::unexpected(*e);
  return inner_.remove_xattr(fd, name);
}
SysResult<bool> FaultInjectingFileOps::has_xattr(Fd fd, std::string_view name) {
  if (auto e = enter(FileOp::GetXattr, name)) return std::unexpected(*e);
  return inner_.has_xattr(fd, name);
}
// An injected failure returns before any waiting for the lock, whatever the stop token says.
SysResult<void> FaultInjectingFileOps::lock_exclusive(Fd fd, std::stop_token stop) {
  if (auto e = enter(FileOp::Lock)) return std::unexpected(*e);
  return inner_.lock_exclusive(fd, std::move(stop));
}
SysResult<void> FaultInjectingFileOps::random_bytes(void* buffer, std::size_t size) {
  if (auto e = enter(FileOp::Random)) return std::unexpected(*e);
  return inner_.random_bytes(buffer, size);
}

}  // namespace vpntolvek::platform
