/*
 * Keeps one desktop instance per session and lets a later start wake the running one. The first
 * process takes the lock file and then starts an ActivationServer on a Unix socket. A later one
 * finds the lock held and calls send_activation, whose line, with an optional token, reaches the
 * on_activate callback on the server's thread. The lock must be held before the server starts,
 * because start removes a socket file left at its path. The remaining functions find the shared
 * directory, wait for another process to end and identify executables.
 */
#include "vpntolvek/platform/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <fstream>
#include <thread>

#include "vpntolvek/platform/env.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/peer_identity.hpp"
#include "vpntolvek/platform/thread_name.hpp"

namespace vpntolvek::platform {

namespace {

constexpr std::string_view kActivateWord = "activate";
constexpr std::size_t kLongestToken = 255;
// "activate" and a blank, the token and the line feed.
constexpr std::size_t kLongestActivation = kActivateWord.size() + 1 + kLongestToken + 1;

// Accepts 1 to 255 printable ASCII characters without blanks, so a token can't break the one-line
// request that carries it.
bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > kLongestToken) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// The token of a well-formed request line ("activate" or "activate TOKEN",
// without its line feed); nothing for anything else.
std::optional<std::string> read_activation(std::string_view line) {
  if (line == kActivateWord) return std::string();
  // The size test comes before the index, and the blank must follow the word directly: "activated"
  // is refused. "activate " passes here but fails below, because its token is empty.
  if (!line.starts_with(kActivateWord) || line.size() < kActivateWord.size() + 1 || line[kActivateWord.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view token = line.substr(kActivateWord.size() + 1);
  if (!valid_token(token)) return std::nullopt;
  return std::string(token);
}

// One line of at most kLongestActivation bytes, all of it within `limit`.
std::optional<std::string> receive_line(int fd, std::chrono::milliseconds limit) {
  // The end time is fixed once, so a peer that sends one byte at a time can't stretch the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  char buffer[kLongestActivation];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    // The room left is never 0 here, since a full line without a line feed has already returned
    // below. The longest request is 8 + 1 + 255 + 1 = 265 bytes.
    const ssize_t n = ::recv(fd, buffer, kLongestActivation - line.size(), 0);
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      if (end + 1 != line.size()) return std::nullopt;  // one line and nothing after it
      line.pop_back();
      return line;
    }
    if (line.size() >= kLongestActivation) return std::nullopt;
  }
}

std::expected<sockaddr_un, SystemError> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path needs room for its closing NUL, so one that fills sun_path exactly is refused instead
  // of being cut.
  if (text.size() >= sizeof address.sun_path) return std::unexpected(SystemError::from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::expected<std::uint32_t, SystemError> own_audit_session() {
  return process_audit_session(static_cast<std::uint32_t>(::getpid()));
}

uid_t real_uid() { return ::getuid(); }
pid_t own_pid() { return ::getpid(); }

// Gives the directory for the lock and the socket, creating its last component if needed, or
// nothing when there is no usable one.
std::optional<std::filesystem::path> desktop_session_dir() {
  std::filesystem::path dir;
  auto runtime = env_var_bytes("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is ignored: it would depend on the working directory, and two
  // instances could miss each other.
  if (runtime && !runtime->empty() && runtime->front() == '/') {
    dir = std::filesystem::path(*runtime) / "vpntolvek";
  } else {
    dir = user_runtime_dir(::getuid());
    struct stat st{};
    // mkdir below makes one level only, so the parent has to be there already.
    if (::stat(dir.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st{};
  // An existing name also passes mkdir's check, so this makes sure it is a directory. lstat does
  // not follow a link, so a symlink is refused even if it leads to a directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

// The session number keeps two sessions of one user apart: session 3 locks "desktop.s3.lock".
std::string instance_lock_name(std::uint32_t session_id) { return "desktop.s" + std::to_string(session_id) + ".lock"; }
std::string activation_socket_name(std::uint32_t session_id) {
  return "desktop.s" + std::to_string(session_id) + ".activate";
}

// Closing the descriptor releases the flock. The file stays, since removing it could let two
// processes hold locks on different files of the same name.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Has three outcomes: a lock, an empty optional when another holder has it, or an error. The
// kernel drops the lock when its holder dies, so a leftover file doesn't block a new start.
std::expected<std::optional<std::unique_ptr<InstanceLock>>, SystemError> try_instance_lock(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(SystemError::last());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<std::unique_ptr<InstanceLock>>{};
    return std::unexpected(SystemError::from_errno(error));
  }
  return std::optional<std::unique_ptr<InstanceLock>>{std::make_unique<InstanceLock>(fd)};
}

// State shared by the server object and its thread. It lives on the heap, so the pointer the
// thread holds stays good when the unique_ptr to it moves.
struct ActivationServer::Impl {
  std::filesystem::path path;
  int listener = -1;
  int stop = -1;
  std::function<void(const std::string&)> on_activate;
  std::thread thread;

  void run() {
    set_current_thread_name("vt-activation");
    // Clients are served one after another; a silent one holds up the next, and a stop, for up to
    // a second.
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop event is looked at before the listener, so a waiting client does not delay the
      // shutdown.
      if (fds[1].revents) return;
      Fd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.fd < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies the peer's credentials; a client of another user is dropped without an
      // answer.
      if (::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      // A short message from a peer of our own; never wait long for it.
      const auto line = receive_line(client.fd, std::chrono::milliseconds(1000));
      if (!line) continue;
      const auto token = read_activation(*line);
      if (!token) continue;
      // Runs before the "ok", so the sender gets its answer after the callback has returned.
      on_activate(*token);
      (void)::send(client.fd, "ok\n", 3, MSG_NOSIGNAL);
    }
  }
};

std::string activation_token() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* value = std::getenv(name);
    // The first variable that is set and not empty decides. If its value is malformed the result
    // is empty, and the second is not tried.
    if (value && *value) return valid_token(value) ? std::string(value) : std::string();
  }
  return {};
}

std::expected<std::unique_ptr<ActivationServer>, SystemError> ActivationServer::start(
    const std::filesystem::path& path, std::function<void(const std::string& token)> on_activate) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->on_activate = std::move(on_activate);
  impl->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listener < 0) return std::unexpected(SystemError::last());
  // The lock is ours, so a file left here belongs to an instance that died.
  struct stat st{};
  // bind fails on a name that exists, even when nobody listens there. Anything but a socket is
  // left in place and makes bind fail.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(impl->listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(impl->listener, 8) != 0) {
    const auto error = SystemError::last();
    ::close(impl->listener);
    return std::unexpected(error);
  }
  // An eventfd gives the destructor something to write that wakes the thread out of a poll without
  // a timeout.
  impl->stop = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop < 0) {
    const auto error = SystemError::last();
    ::close(impl->listener);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ActivationServer>(new ActivationServer(std::move(impl)));
}

ActivationServer::ActivationServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread must end before its descriptors are closed, as it may still be polling them. Don't
// destroy the server from within on_activate: the thread would then join itself.
ActivationServer::~ActivationServer() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->path.c_str());
  ::close(impl_->listener);
  ::close(impl_->stop);
}

// Tries a fresh connection about every 40 ms, since the running instance may hold the lock before
// its socket listens. It tries at least once, even with a deadline of 0.
bool send_activation(const std::filesystem::path& path, std::chrono::milliseconds deadline, const std::string& token) {
  auto address = socket_address(path);
  if (!address) return false;
  // A token that is not valid is left out and the request still goes: "a b" sends a bare
  // "activate".
  const std::string message = std::string(kActivateWord) + (valid_token(token) ? " " + token : std::string()) + "\n";
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd >= 0 && ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (::send(fd.fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
        // The answer tells that the running instance took the request.
        pollfd in{fd.fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // Waits at least 100 ms for the answer, so a connection made just before the deadline
        // still has a chance. The call can therefore end a little late.
        if (::poll(&in, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 100))) > 0) {
          char answer[4];
          if (::recv(fd.fd, answer, sizeof answer, 0) > 0) return true;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

std::expected<ProcessWait, SystemError> wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
  // A pidfd stays tied to this process even if its number is reused later, and it works for
  // processes that are not our children.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return ProcessWait::Gone;
    return std::unexpected(SystemError::last());
  }
  Fd owned(fd);
  pollfd p{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    // A pidfd becomes readable when its process ends. Gone above means that there was no such
    // process at the start.
    if (r > 0) return ProcessWait::Exited;
    if (r == 0) return ProcessWait::TimedOut;
    if (errno != EINTR) return std::unexpected(SystemError::last());
  }
}

std::expected<std::filesystem::path, SystemError> own_executable() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return std::unexpected(SystemError::last());
  // readlink cuts a long path without telling, so a full buffer counts as too long.
  if (n == sizeof buffer) return std::unexpected(SystemError::from_errno(ENAMETOOLONG));
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// Compares device and inode after following links, so a symlink or a hard link to the same file
// counts as equal.
std::expected<bool, SystemError> same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0) return std::unexpected(SystemError::last());
  if (::stat(b.c_str(), &sb) != 0) return std::unexpected(SystemError::last());
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace vpntolvek::platform
