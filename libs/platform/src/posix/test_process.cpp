/*
 * Starts child programs for tests and talks to them through pipes. One path runs a program to its
 * end, feeding its input and collecting both outputs under a deadline; the other keeps a child in
 * the background and reads its standard output line by line. Both start the child through the same
 * spawn helper. The private message bus is built on the background form, and it changes the
 * environment of the whole test process for as long as it lives.
 */
#include "vpntolvek/platform/test_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "child_descriptors.hpp"

extern char** environ;

namespace vpntolvek::platform::testing {
namespace {

// Owns both ends of a pipe. An end set to -1 is closed or handed on, and the destructor passes
// over it.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the child; only the copies made by dup2 onto 0,
    // 1 and 2 survive the exec. A child that kept a write end of its own input would never see
    // that input end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    close_fd(read_end);
    close_fd(write_end);
  }
};

// Starts `program` with `args`, the given environment (else ours) and the
// listed descriptors duplicated onto 0, 1 and 2 (-1 leaves one inherited).
// Returns the child's pid, or -1.
pid_t spawn_with_stdio(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::optional<Environment>& env, std::array<int, 3> stdio) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The pointers refer into argv_text, so that vector must be complete first: growing it later
  // could move the strings.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  // A given environment replaces ours entirely; nothing is merged.
  if (env) {
    for (const auto& [name, value] : *env) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they are added, so the pipe ends are duplicated
  // before the inherited descriptors are dealt with.
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdio[target], target);
  }
  // A peer or tool a test starts must not keep the test's connections open.
  (void)posix::close_inherited_descriptors(&actions);
  pid_t pid = -1;
  // posix_spawn takes the program as a path without searching PATH, and returns an error number
  // instead of setting errno.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace

ProgramOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::optional<Environment>& env, std::string_view stdin_text,
                           std::chrono::milliseconds deadline_after) {
  ProgramOutcome outcome;
  Pipe in;
  Pipe out;
  Pipe err;
  if (!in.open() || !out.open() || !err.open()) return outcome;

  const pid_t pid = spawn_with_stdio(program, args, env, {in.read_end, out.write_end, err.write_end});
  // The child has its own copies now. If ours of the two write ends stayed open, the reads below
  // would never reach end of file and each run would last until the deadline.
  Pipe::close_fd(in.read_end);
  Pipe::close_fd(out.write_end);
  Pipe::close_fd(err.write_end);
  if (pid < 0) return outcome;

  // Feed standard input without blocking (the child may be waiting for us to
  // read its output), and read both outputs until they close or the deadline passes.
  ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  // With nothing to send, closing at once gives the child its end of input.
  if (stdin_text.empty()) Pipe::close_fd(in.write_end);
  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  std::array<char, 4096> buffer{};
  while (out.read_end >= 0 || err.read_end >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one millisecond counts as
    // passed.
    if (left.count() <= 0) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores negative descriptors and reports no events for them, so closed streams can stay
    // in the array and the indexes stay fixed: 0 output, 1 errors, 2 input.
    std::array<pollfd, 3> fds{{{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}, {in.write_end, POLLOUT, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (in.write_end >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const auto n = ::write(in.write_end, stdin_text.data() + written, stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A full pipe or a signal leaves the input open for the next round. With 10000 bytes of
      // which 4096 were taken, written is 4096 and the next write offers the other 5904. Closing
      // after the last byte tells the child that no more comes.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text.size()) Pipe::close_fd(in.write_end);
    }
    const std::array<std::pair<int*, std::string*>, 2> sinks{{{&out.read_end, &outcome.out}, {&err.read_end, &outcome.err}}};
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      // A hang-up also leads to a read, because data may still be in the pipe; only a read of 0
      // bytes proves that it is drained.
      if (*sinks[i].first < 0 || (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      const auto n = ::read(*sinks[i].first, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i].second->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        Pipe::close_fd(*sinks[i].first);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, as by the kill at the deadline, has no exit code and gives -1.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

BackgroundProgram::BackgroundProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const std::optional<Environment>& env) {
  Pipe out;
  if (!out.open()) return;
  // Only standard output is piped; the child shares our standard input and error.
  const pid_t pid = spawn_with_stdio(program, args, env, {-1, out.write_end, -1});
  if (pid < 0) return;
  pid_ = pid;
  out_ = out.read_end;
  // The object owns the read end from here, so the Pipe must not close it. Its destructor still
  // closes our write end, without which read_line could not see the child's output end.
  out.read_end = -1;
}

BackgroundProgram::~BackgroundProgram() { stop(); }

// Returns the next line without its newline, or nothing when the limit passes or the output ends
// first. Bytes after the newline wait in buffered_: a read of "ab\ncd" returns "ab" and keeps "cd"
// for the next call.
std::optional<std::string> BackgroundProgram::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> buffer{};
  for (;;) {
    // The buffer comes before the descriptor and the clock, so lines already received are still
    // handed out after the output has closed.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    const auto n = ::read(out_, buffer.data(), buffer.size());
    if (n > 0) {
      buffered_.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      Pipe::close_fd(out_);
    }
  }
}

int BackgroundProgram::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be given to another process. Forgetting it makes a second stop()
  // return -1 instead of killing a stranger.
  pid_ = -1;
  Pipe::close_fd(out_);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateSystemBus::PrivateSystemBus(const std::filesystem::path& socket) {
  if (const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = a;
  // With --nofork the daemon stays our direct child, so stopping it by pid works. --print-address
  // makes it write its address to standard output, which is the line read below.
  daemon_.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address",
                                                                   "--address=unix:path=" + socket.string()});
  if (!daemon_->running()) return;
  auto address = daemon_->read_line();
  if (!address || address->empty()) return;
  // An empty address_ marks a bus that did not start. The variable is set only after the daemon
  // has answered, and services started later inherit it.
  address_ = *address;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
  daemon_.reset();
  if (saved_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

std::unique_ptr<BackgroundProgram> PrivateSystemBus::start_service(const std::filesystem::path& program,
                                                                   const std::vector<std::string>& args) const {
  if (address_.empty()) return nullptr;
  auto service = std::make_unique<BackgroundProgram>(program, args);
  // The service must print "ready" as its first line. A timeout or an early exit yields no line,
  // which also compares unequal, and the dropped object then stops the child.
  if (service->read_line() != "ready") return nullptr;
  return service;
}

}  // namespace vpntolvek::platform::testing
