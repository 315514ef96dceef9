#include "vpntolvek/platform/testing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vpntolvek::platform::testing {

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
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();  // a test without its directory cannot mean anything
  }
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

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
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_child(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool drop_root(unsigned uid) { return ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0; }

unsigned effective_uid() { return ::geteuid(); }

NetworkNamespaceCheck require_private_network_namespace() {
  const auto refuse = [](std::string why) { return NetworkNamespaceCheck{false, std::move(why)}; };
  // /proc/self/ns/net names the namespace; the init process's is the host's
  // (or the container's the tests run in).
  struct stat ours {};
  if (::stat("/proc/self/ns/net", &ours) != 0) return refuse("cannot read /proc/self/ns/net");
  struct stat init {};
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
int open_for_lock(const std::filesystem::path& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) return dir;
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}
}  // namespace

HeldLock::HeldLock(const std::filesystem::path& path) : fd_(open_for_lock(path)) {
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
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return busy;
}

}  // namespace vpntolvek::platform::testing
