/*
 * Gives tests their surroundings: files and temporary directories, forked children, locks held by
 * this process or by another user, and a check that the network namespace is the test's own.
 * Several helpers are scope objects whose destructors undo the setup, by removing the directory,
 * restoring the variable or letting the lock go. The locks are flock locks, which belong to an
 * open file and end when its last descriptor closes.
 */
#include "vpntolvek/platform/testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vpntolvek::platform::testing {

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();  // a test without its directory cannot mean anything
  }
  // Resolves links in the temporary path, so path_ matches paths that other code has resolved.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, which would be fatal in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// TempDir takes its place from TMPDIR, so those created during this object's life lie in /dev/shm
// if it exists.
MemoryBackedTempDirs::MemoryBackedTempDirs() {
  if (const char* old = std::getenv("TMPDIR")) saved_ = old;
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
}

MemoryBackedTempDirs::~MemoryBackedTempDirs() {
  if (saved_) {
    ::setenv("TMPDIR", saved_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

int fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_child(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The group goes first, because after the user change the process may no longer set it. Setting
// the real, effective and saved ids together leaves no way back.
bool drop_root(unsigned uid) { return ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0; }

// Forks a child that becomes uid, takes the lock and reports one short text through a pipe:
// "held", or the failed step with its error number. The constructor returns once that text is in
// outcome_ or the wait is over.
LockHolderAs::LockHolderAs(const std::filesystem::path& path, unsigned uid) {
  int report[2];
  // The child sleeps on the read end while the parent keeps the write end. Closing the latter is
  // the signal to let go of the lock.
  int hold[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    outcome_ = "pipe";
    return;
  }
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    outcome_ = "pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls in the child of a threaded test.
    ::close(report[0]);
    ::close(hold[1]);
    char line[32];
    // Builds the text by hand, since formatting and allocation are not async-signal-safe. For
    // "open" and 13 the loop stores the digits '3' and '1' and then copies them backwards, giving
    // "open: 13". The longest case, "setuid: " with ten digits, takes 18 of the 32 bytes.
    const auto say = [&](const char* step, int error) {
      int n = 0;
      for (const char* c = step; *c != '\0'; ++c) line[n++] = *c;
      if (error != 0) {
        line[n++] = ':';
        line[n++] = ' ';
        char digits[12];
        int d = 0;
        for (; error > 0; error /= 10) digits[d++] = static_cast<char>('0' + error % 10);
        while (d > 0) line[n++] = digits[--d];
      }
      (void)!::write(report[1], line, static_cast<std::size_t>(n));
      ::close(report[1]);
    };
    if (!drop_root(uid)) {
      say("setuid", errno);
      ::_exit(1);
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO, and reading access is enough for flock.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      say("open", errno);
      ::_exit(1);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      say("flock", errno);
      ::_exit(1);
    }
    say("held", 0);
    char byte;
    // Nothing is written to this pipe: the read blocks until the parent closes its end and then
    // returns 0. The exit drops the lock.
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  release_fd_ = hold[1];
  if (pid_ < 0) {
    ::close(report[0]);
    outcome_ = "fork";
    return;
  }
  pollfd ready{report[0], POLLIN, 0};
  // A child that dies without a word closes its end, which also wakes poll; the read then gives 0
  // bytes and the outcome becomes "no answer".
  if (::poll(&ready, 1, 10'000) == 1) {
    char buffer[64];
    const auto n = ::read(report[0], buffer, sizeof buffer);
    if (n > 0) outcome_.assign(buffer, static_cast<std::size_t>(n));
  }
  if (outcome_.empty()) outcome_ = "no answer";
  ::close(report[0]);
}

LockHolderAs::~LockHolderAs() {
  if (release_fd_ >= 0) ::close(release_fd_);
  if (pid_ > 0) {
    // A child that does not hold the lock may be stuck before its wait loop, so it is killed;
    // otherwise waitpid could block forever.
    if (!holding()) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

unsigned effective_uid() { return ::geteuid(); }

NetworkNamespaceCheck require_private_network_namespace() {
  const auto refuse = [](std::string why) { return NetworkNamespaceCheck{false, std::move(why)}; };
  // /proc/self/ns/net names the namespace; the init process's is the host's
  // (or the container's the tests run in).
  struct stat ours {};
  if (::stat("/proc/self/ns/net", &ours) != 0) return refuse("cannot read /proc/self/ns/net");
  struct stat init {};
  // Device and inode together identify a namespace. If process 1's entry cannot be read, this test
  // is passed over and the interface list decides.
  if (::stat("/proc/1/ns/net", &init) == 0 && init.st_dev == ours.st_dev && init.st_ino == ours.st_ino) {
    return refuse("this is the network namespace of process 1, not one of the test's own");
  }
  // /proc/self/net follows the network namespace; /sys/class/net may still
  // list the host's interfaces inside `unshare -n`.
  std::ifstream devices("/proc/self/net/dev");
  if (!devices) return refuse("cannot read /proc/self/net/dev");
  std::vector<std::string> others;
  bool loopback = false;
  for (std::string line; std::getline(devices, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || start >= colon) continue;
    // In "  eth0: 123" the name starts at 2 and the colon is at 6, so four characters are taken:
    // "eth0".
    const auto name = line.substr(start, colon - start);
    if (name == "lo") {
      loopback = true;
    } else {
      others.push_back(name);
    }
  }
  if (!others.empty()) {
    std::string list;
    for (const auto& name : others) list += (list.empty() ? "" : ", ") + name;
    return refuse("the network namespace has interfaces besides lo: " + list);
  }
  if (!loopback) return refuse("/proc/self/net/dev lists no lo");
  return {true, {}};
}

namespace {
// Tries the path as a directory first, because a directory cannot be opened for writing. Anything
// else is opened as a file and created if missing, even when the caller only asks about a lock.
int open_for_lock(const std::filesystem::path& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) return dir;
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}
}  // namespace

HeldLock::HeldLock(const std::filesystem::path& path) : fd_(open_for_lock(path)) {
  // A lock that is already taken leaves fd_ at -1, the same as a failed open.
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) release();
}

HeldLock::~HeldLock() { release(); }

void HeldLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool lock_is_held(const std::filesystem::path& path) {
  const int fd = open_for_lock(path);
  if (fd < 0) return false;
  // This is a new open file, so a lock held elsewhere in this same process counts as busy too. If
  // the lock was free, it is taken for a moment and dropped by the close.
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return busy;
}

}  // namespace vpntolvek::platform::testing
