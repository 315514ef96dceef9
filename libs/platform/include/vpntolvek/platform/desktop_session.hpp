#pragma once
// What the desktop app needs of its login session and its own process: the
// per-session instance lock and activation socket, the wait for an earlier
// process to end, and the files it starts.
//
//   auto dir = desktop_session_dir(session_id);               // $XDG_RUNTIME_DIR/vpntolvek, else /run/user/<uid>/vpntolvek
//   auto lock = acquire_desktop_instance_lock(*dir, session_id); // nullopt: another instance holds it
//   ActivationServer::start(*dir / activation_socket_name(sid), on_activate);
//   send_activation(path, 2s, activation_token());             // the second start

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vpntolvek/platform/process_table.hpp"  // kNoAuditSession
#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

// The audit session of this process (kNoAuditSession when it has none).
std::expected<std::uint32_t, SystemError> own_audit_session();

uid_t real_uid();
pid_t own_pid();

// The folder of the instance lock and the activation socket: "vpntolvek" in
// $XDG_RUNTIME_DIR, else in the uid's runtime directory when that exists;
// created (0700) when missing. Nothing when neither is there.
std::optional<std::filesystem::path> desktop_session_dir();

std::string instance_lock_name(std::uint32_t session_id);      // "desktop.s<sid>.lock"
std::string activation_socket_name(std::uint32_t session_id);  // "desktop.s<sid>.activate"

// An exclusive lock on the session's lock file, released by the kernel when
// the process ends (or on destruction).
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(InstanceLock&&) = delete;
  InstanceLock& operator=(InstanceLock&&) = delete;

 private:
  int fd_;
};

// The lock, or nullopt while another process holds it.
std::expected<std::optional<std::unique_ptr<InstanceLock>>, SystemError> try_instance_lock(
    const std::filesystem::path& path);

// The startup notification id or activation token this process was started
// with (DESKTOP_STARTUP_ID, else XDG_ACTIVATION_TOKEN), for the running
// instance to show itself with: a window manager that prevents focus
// stealing raises a window shown under the launch's own token. Empty when
// there is none or it is not 1 to 255 printable ASCII characters without
// blanks.
std::string activation_token();

// Listens on a stream socket at `path` (a stale file replaced) and runs
// `on_activate` on its own thread for each client of the same uid that
// writes "activate\n" or "activate TOKEN\n" (the token as above, handed
// over; empty for the first form); other clients are dropped. Stops on
// destruction.
class ActivationServer {
 public:
  static std::expected<std::unique_ptr<ActivationServer>, SystemError> start(
      const std::filesystem::path& path, std::function<void(const std::string& token)> on_activate);
  ~ActivationServer();
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;

  struct Impl;

 private:
  explicit ActivationServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asks the running instance to show itself, under `token` when it is a
// valid one (see activation_token): retries every 40 ms while no listener
// answers, until `deadline` has passed (false then).
bool send_activation(const std::filesystem::path& path, std::chrono::milliseconds deadline,
                     const std::string& token = {});

enum class ProcessWait { Exited, Gone, TimedOut };
// Waits for the process `pid` to end (a pidfd, never a signal). `Gone` when
// no such process exists.
std::expected<ProcessWait, SystemError> wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

// readlink of /proc/self/exe.
std::expected<std::filesystem::path, SystemError> own_executable();
// Both names reach the same file (device and inode).
std::expected<bool, SystemError> same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vpntolvek::platform
