#pragma once
// Other processes of the machine, named through pidfds: the process list of
// `/proc`, one process pinned with the facts the uninstaller and the release
// transition judge it by, signals sent through the pidfd (never by a pid that
// may have been reused meanwhile), and waits on the pidfd.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

// The audit session of a process that has none (the services' session).
inline constexpr std::uint32_t kNoAuditSession = 4294967295u;

// The signals the uninstaller and the release transition send.
inline constexpr int kSignalTerminate = 15;  // SIGTERM
inline constexpr int kSignalKill = 9;        // SIGKILL

// Device and inode of what `path` leads to (links followed).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::expected<FileIdentity, SystemError> file_identity(const std::filesystem::path& path);

// Every numeric entry of `/proc`, in the order the kernel lists them.
std::expected<std::vector<pid_t>, SystemError> list_process_ids();

// The executable of a process as the kernel names it, and the file it has
// open. A link text ending in " (deleted)" whose file has no links left is
// named by the path without that suffix.
struct ProcessImage {
  std::filesystem::path path;  // the link text, suffix stripped when deleted
  bool deleted = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// A process held by a pidfd, with what was read about it while the pidfd
// showed it alive. Dropping it closes the pidfd and leaves the process alone.
class PinnedProcess {
 public:
  PinnedProcess() = default;
  ~PinnedProcess();
  PinnedProcess(PinnedProcess&& other) noexcept;
  PinnedProcess& operator=(PinnedProcess&& other) noexcept;
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint64_t start_time() const { return start_time_; }
  std::uint32_t audit_session() const { return audit_session_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::vector<gid_t>& groups() const { return groups_; }
  // None for a process without an executable (a kernel thread).
  const std::optional<ProcessImage>& image() const { return image_; }

  // The process has ended (the pidfd is readable).
  bool exited() const;
  // Waits at most `timeout` for the end; true once it ended.
  std::expected<bool, SystemError> wait_exit(std::chrono::milliseconds timeout) const;
  // A signal through the pidfd; a process already gone is no error.
  std::expected<void, SystemError> send_signal(int signal) const;
  // The named variables of its environment (those present), read now.
  std::expected<std::map<std::string, std::string>, SystemError> environment(
      std::span<const std::string_view> names) const;

 private:
  friend std::expected<std::optional<PinnedProcess>, SystemError> pin_process(pid_t pid);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::uint64_t start_time_ = 0;
  std::uint32_t audit_session_ = kNoAuditSession;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  std::optional<ProcessImage> image_;
};

// Opens a pidfd for `pid`, reads its start time (field 22 of stat, after the
// last ")"), audit session, real ids, groups and executable, then confirms
// the pidfd has not signalled an exit. None when the process is gone before
// that (no such process, a zombie, an exit during the reads); other failures
// are errors.
std::expected<std::optional<PinnedProcess>, SystemError> pin_process(pid_t pid);

// The text of `/proc/<pid>/exe` as it stands, unpinned: the cheap first look
// of a process-list pass. None when the process is gone or has no executable.
std::expected<std::optional<std::string>, SystemError> process_image_link(pid_t pid);

// The file name of the process's executable, " (deleted)" stripped; none
// when no live process has the pid or it has no executable.
std::expected<std::optional<std::string>, SystemError> process_image_name(pid_t pid);

}  // namespace vpntolvek::platform
