#pragma once
// A FileOps for tests: passes every call to another FileOps (the real one by
// default), logs it, and fails chosen calls with a chosen error number:
// either the N-th call of all, or the N-th call of one operation.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vpntolvek/platform/file_ops.hpp"

namespace vpntolvek::platform {

class FaultInjectingFileOps final : public FileOps {
 public:
  struct Call {
    FileOp op;
    std::string name;  // the name argument, when the call has one
    bool failed = false;
  };

  explicit FaultInjectingFileOps(FileOps& inner = real_file_ops()) : inner_(inner) {}

  // Fails the `n`-th call (1-based) counted over all operations.
  void fail_call(std::size_t n, int error = sys_errno::kIo) {
    fail_any_ = n;
    error_ = error;
  }
  // Fails the `n`-th call (1-based) of `op`.
  void fail_op(FileOp op, std::size_t n, int error = sys_errno::kIo) {
    fail_op_ = op;
    fail_op_n_ = n;
    error_ = error;
  }
  void clear_faults() {
    fail_any_.reset();
    fail_op_.reset();
  }
  // Forgets the log and restarts the counters; the faults stay armed.
  void reset_log() {
    calls_.clear();
    per_op_.assign(per_op_.size(), 0);
  }

  const std::vector<Call>& calls() const { return calls_; }
  bool any_failed() const;

  SysResult<Fd> open_at(Fd dir, std::string_view name, OpenKind kind, std::uint32_t mode) override;
  void close(Fd fd) override;
  SysResult<FileStat> stat(Fd fd) override;
  SysResult<FileStat> stat_at(Fd dir, std::string_view name) override;
  SysResult<void> mkdir_at(Fd dir, std::string_view name, std::uint32_t mode) override;
  SysResult<std::size_t> read(Fd fd, void* buffer, std::size_t size) override;
  SysResult<std::size_t> write(Fd fd, const void* buffer, std::size_t size) override;
  SysResult<void> sync(Fd fd) override;
  SysResult<void> rename_at(Fd from_dir, std::string_view from, Fd to_dir, std::string_view to) override;
  SysResult<void> unlink_at(Fd dir, std::string_view name, bool directory) override;
  SysResult<void> chown(Fd fd, std::uint32_t uid, std::uint32_t gid) override;
  SysResult<void> chmod(Fd fd, std::uint32_t mode) override;
  SysResult<void> remove_xattr(Fd fd, std::string_view name) override;
  SysResult<bool> has_xattr(Fd fd, std::string_view name) override;
  SysResult<void> lock_exclusive(Fd fd, std::stop_token stop) override;
  SysResult<void> random_bytes(void* buffer, std::size_t size) override;

 private:
  // Logs the call; returns the error number when this call is to fail.
  std::optional<int> enter(FileOp op, std::string_view name = {});

  FileOps& inner_;
  std::vector<Call> calls_;
  std::vector<std::size_t> per_op_ = std::vector<std::size_t>(16, 0);
  std::optional<std::size_t> fail_any_;
  std::optional<FileOp> fail_op_;
  std::size_t fail_op_n_ = 0;
  int error_ = sys_errno::kIo;
};

}  // namespace vpntolvek::platform
