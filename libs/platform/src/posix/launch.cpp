/*
 * Starts child processes and follows them through a pidfd held by a ChildProcess. Plain and
 * detached starts meet in spawn_argv, which uses posix_spawn; a start under a user's ids forks by
 * hand, since groups and ids must change between fork and exec. That fork reports a failed setup
 * or exec through a pipe, so the caller gets an error instead of a child that has already ended. A
 * wait that collects the exit status ends the object's hold on the child.
 */
#include "vpntolvek/platform/launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "child_descriptors.hpp"
#include "vpntolvek/platform/locations.hpp"

extern char** environ;

namespace vpntolvek::platform {
namespace fs = std::filesystem;

namespace {

std::unexpected<OsError> fail(int code) { return std::unexpected(OsError::from_errno(code)); }

// c_str() ends at the first NUL, so such text would reach the child cut short; spawn_argv refuses
// it with EINVAL instead.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// waitid() on a pidfd (P_PIDFD of <linux/wait.h>).
constexpr int kPidfdIdType = 3;

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::string ExitStatus::text() const {
  return signaled ? fmt::format("signal: {}", value) : fmt::format("exit code: {}", value);
}

// Only the descriptor is closed: the child is neither killed nor reaped here.
ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

OsResult<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (pidfd_ < 0) return fail(ECHILD);
  pollfd p{pidfd_, POLLIN, 0};
  // poll() takes an int: 3,000,000,000 ms would overflow it, so the wait is capped at
  // 2,000,000,000 ms, about 23 days.
  const int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 2'000'000'000));
  while (true) {
    // A negative timeout means forever to poll(), so it becomes a single look without waiting.
    const int r = ::poll(&p, 1, ms < 0 ? 0 : ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno);
    if (r == 0) return std::optional<ExitStatus>{};
    break;
  }
  siginfo_t info{};
  // The pidfd turns readable once the child has ended, so this reaps it without blocking.
  while (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  ::close(pidfd_);
  // The status can be collected only once: from here wait_for() gives ECHILD and kill() succeeds
  // without doing anything.
  pidfd_ = -1;
  ExitStatus status;
  status.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  status.value = info.si_status;
  return std::optional<ExitStatus>(status);
}

OsResult<> ChildProcess::kill() {
  if (pidfd_ < 0) return {};
  // ESRCH counts as success, as the child has already ended. A killed child still has to be
  // collected with wait_for().
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return fail(errno);
  return {};
}

namespace {

OsResult<ChildProcess> spawn_argv(const fs::path& program, const std::vector<std::string>& argv_text,
                                  bool new_session) {
  if (has_nul(program.native())) return fail(EINVAL);
  for (const auto& a : argv_text) {
    if (has_nul(a)) return fail(EINVAL);
  }
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return fail(e);
  if (int e = posix::close_inherited_descriptors(&actions); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(e);
  }
  posix_spawnattr_t attr;
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(e);
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Blocked and ignored signals survive exec, so the child starts with an empty mask and default
  // actions whatever this process has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return fail(e);
  // The child is not reaped yet, so the pid cannot name another process.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // A child without a pidfd cannot be followed, so it is killed and reaped; errno is kept first
    // because both calls may change it.
    const int saved = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(saved);
  }
  return ChildProcess(pid, pidfd);
}

}  // namespace

OsResult<ChildProcess> spawn_process(const fs::path& program, std::span<const std::string> args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_argv(program, argv, false);
}

OsResult<ChildProcess> spawn_as_user(const fs::path& program, std::span<const std::string> args,
                                     const UserLaunch& user) {
  if (user.uid == 0 || user.gid == 0) return std::unexpected(OsError::from_errno(EPERM));
  // Everything the child needs is built before the fork: after it only
  // system calls run.
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = user.environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path = program.string();
  int status_pipe[2];
  // Both ends close on exec, so a successful execve shows the parent an end of file, while a
  // failed step writes its errno value first.
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(OsError::last());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const auto error = OsError::last();
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::unexpected(error);
  }
  // Groups and gid change before the uid, because giving up root takes away the right to change
  // them. Setting the real, effective and saved ids leaves none to switch back to.
  if (pid == 0) {
    ::close(status_pipe[0]);
    int code = 0;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
      code = errno;
    } else if (const int e = posix::close_inherited_descriptors_on_exec(); e != 0) {
      code = e;
    } else if (::setsid() < 0 || ::setgroups(user.groups.size(), user.groups.data()) != 0 ||
               ::setresgid(user.gid, user.gid, user.gid) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0) {
      code = errno;
    } else {
      for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path.c_str(), argv.data(), envp.data());
      code = errno;
    }
    // A pipe takes a write as small as an int whole, so the parent reads a full code or nothing.
    [[maybe_unused]] const auto ignored = ::write(status_pipe[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  int code = 0;
  ssize_t n;
  // Blocks until the child execs or ends; with the parent's own write end still open, the end of
  // file would never come.
  do {
    n = ::read(status_pipe[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  const int pidfd = pidfd_open(pid);
  if (n == static_cast<ssize_t>(sizeof code)) {
    ::waitpid(pid, nullptr, 0);
    if (pidfd >= 0) ::close(pidfd);
    return std::unexpected(OsError::from_errno(code));
  }
  if (pidfd < 0) return std::unexpected(OsError::last());
  return ChildProcess(pid, pidfd);
}

DetachOptions DetachOptions::for_system(std::string unit_name) {
  const auto root = system_root();
  return DetachOptions{root / "run/systemd/system", root / "usr/bin/systemd-run", std::move(unit_name)};
}

OsResult<ChildProcess> spawn_detached(const fs::path& program, std::span<const std::string> args,
                                      const DetachOptions& options) {
  struct stat st {};
  const bool service_manager = ::stat(options.service_manager_marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!service_manager) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_argv(program, argv, true);
  }
  // systemd-run --scope registers the scope and then becomes the program by exec, so the returned
  // ChildProcess follows the program itself. The "--" ends the runner's own options.
  std::vector<std::string> argv{options.scope_runner.string(), "--scope", "--collect", "--quiet",
                                fmt::format("--unit={}", options.unit_name), "--", program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_argv(options.scope_runner, argv, false);
}

}  // namespace vpntolvek::platform
