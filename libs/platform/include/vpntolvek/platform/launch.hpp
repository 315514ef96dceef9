#pragma once
// Starting programs that outlive the starter's plans for them: an argv (no
// shell), the inherited environment, working directory and standard streams,
// and a process handle (pidfd) that names exactly this child until it is
// reaped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::platform {

// How a child ended: "exit code: N" or "signal: N".
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the signal number
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Letting it go (destruction) closes the handle and neither
// waits for nor stops the process.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Adopts a started child and its pidfd.
  ChildProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  int pid() const { return pid_; }

  // Waits at most `timeout` for the child to end and reaps it; nullopt while
  // it still runs. After an answer the child is gone and may not be waited again.
  OsResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL through the handle (a child that already ended is no error).
  OsResult<> kill();

 private:
  int pid_ = -1;
  int pidfd_ = -1;
};

// posix_spawn of `program` with argv `program, args...`: the inherited
// environment, standard input, output and error and no other descriptor, no
// new session, no scope of its own. Signal dispositions and the signal mask
// are reset to the defaults in the child.
OsResult<ChildProcess> spawn_process(const std::filesystem::path& program, std::span<const std::string> args);

// The identity and environment a program is started with on behalf of a
// user: never root's, whoever starts it.
struct UserLaunch {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  // "NAME=value" entries, the whole environment of the program.
  std::vector<std::string> environment;
};

// Starts `program` with `args` as that user (groups, then gid, then uid set
// for real, effective and saved), in a new session, with standard input,
// output and error on /dev/null and no other descriptor of ours. Refuses uid
// 0 (EPERM) before starting.
OsResult<ChildProcess> spawn_as_user(const std::filesystem::path& program, std::span<const std::string> args,
                                     const UserLaunch& user);

// Where the service manager is looked for.
struct DetachOptions {
  // Present when the service manager runs as PID 1.
  std::filesystem::path service_manager_marker;
  // The scope runner (systemd-run), started by absolute path.
  std::filesystem::path scope_runner;
  // The transient unit's name ("vpntolvek-install-<uuid>").
  std::string unit_name;

  // "run/systemd/system" and "usr/bin/systemd-run" under the system root.
  static DetachOptions for_system(std::string unit_name);
};

// Starts `program` so that it survives the end of the starter's service:
// when the service manager is PID 1, in a transient scope of its own through
// `systemd-run --scope --collect --quiet --unit=<name> -- program args...`
// (the scope runner execs the program, which stays a direct child with its
// exact exit status); otherwise in a new session (setsid).
OsResult<ChildProcess> spawn_detached(const std::filesystem::path& program, std::span<const std::string> args,
                                      const DetachOptions& options);

}  // namespace vpntolvek::platform
