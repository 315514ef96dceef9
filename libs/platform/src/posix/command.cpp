/*
 * Runs a program and collects its exit status and what it writes to standard output and error.
 * run_command checks and copies the strings, starts the child with a pipe on each output, then
 * reads both pipes in one poll loop until both end or the deadline passes. Only then does it wait
 * for the child, so a timeout or a read error first kills the child to let that wait finish.
 * Failures come back as an errno value in OsError.
 */
#include "vpntolvek/platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "child_descriptors.hpp"

namespace vpntolvek::platform {
namespace {

std::unexpected<OsError> fail(int code) { return std::unexpected(OsError::from_errno(code)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// With no line feed, find gives npos and substr keeps the whole text. "bad\r\nmore" gives "bad",
// and empty output gives an empty line.
std::string CommandOutput::first_err_line() const {
  const auto end = err.find('\n');
  std::string line = err.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

OsResult<CommandOutput> run_command(const std::filesystem::path& program, std::span<const std::string> args,
                                    std::span<const std::string> env, std::chrono::milliseconds deadline) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  for (const auto& a : argv_text) {
    // exec strings end at the first NUL, so the child would see a cut argument. The program path
    // is element 0 and is checked here too.
    if (has_nul(a)) return fail(EINVAL);
  }
  for (const auto& e : env) {
    if (has_nul(e)) return fail(EINVAL);
  }
  // These pointers lead into argv_text, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text(env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Close-on-exec keeps the pipes out of a child that another thread starts meanwhile. The copies
  // that dup2 makes at 1 and 2 lose the flag and stay open.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd out_read{out_pipe[0]};
  Fd out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd err_read{err_pipe[0]};
  Fd err_write{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return fail(e);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  if (int e = posix::close_inherited_descriptors(&actions); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(e);
  }
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // A signal mask and ignored signals survive exec, so the child gets an empty mask and default
  // handling.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return fail(spawned);
  // While we hold a write end, the read end never reports end of file and the loop below would run
  // to the deadline.
  out_write.reset();
  err_write.reset();

  CommandOutput output;
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool timed_out = false;
  int read_error = 0;
  while (out_read.fd >= 0 || err_read.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll skips a negative descriptor and leaves its revents at 0, so an ended pipe needs no
    // special case.
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1'000'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      read_error = errno;
      break;
    }
    Fd* ends[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&output.out, &output.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ends[i]->reset();
        continue;
      }
      // Output past the cap is read and dropped, so the child does not block on a full pipe. With
      // 10 bytes of room, a read of 4096 appends 10.
      const std::size_t room = kMaxCommandOutput - std::min(kMaxCommandOutput, sinks[i]->size());
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  if (timed_out || read_error != 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (timed_out) return fail(ETIMEDOUT);
  if (read_error != 0) return fail(read_error);
  output.status.signaled = WIFSIGNALED(status);
  // An exit with code 3 gives 3 with signaled false; a death by SIGKILL gives 9 with signaled
  // true.
  output.status.value = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  return output;
}

}  // namespace vpntolvek::platform
