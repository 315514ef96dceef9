#include "vpntolvek/platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "parent_directory.hpp"

namespace vpntolvek::platform {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<sockaddr_un, SystemError> socket_address(const std::string& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return std::unexpected(SystemError::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

int try_bind(int fd, const sockaddr_un& addr) {
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  return errno;
}

// Whether a listener answers at `addr`: 0 when one does, else the connect error.
int probe(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  return errno;
}

SystemError from_ec(const boost::system::error_code& ec) { return SystemError::from_errno(ec.value()); }

}  // namespace

std::string LocalBindError::diagnostic() const {
  return fmt::format("{}({})", stage == Stage::Initial ? "Initial" : "Rebind", error.diagnostic());
}

std::expected<LocalListener, LocalBindError> LocalListener::bind(const asio::any_io_executor& executor,
                                                                 const std::filesystem::path& path) {
  auto fail = [](LocalBindError::Stage stage, int code) {
    return std::unexpected(LocalBindError{stage, SystemError::from_errno(code)});
  };
  if (auto named = socket_address(path.native()); !named) {
    return std::unexpected(LocalBindError{LocalBindError::Stage::Initial, named.error()});
  }
  // A bind takes a path, not a folder's descriptor, and a path is looked up
  // anew by the kernel: checking the folder first and binding its path
  // afterwards would leave a moment in which a link swapped into a folder on
  // the way sends the socket elsewhere. So the folder is opened without
  // following a link, and the socket bound as /proc/self/fd/<fd>/<name>: the
  // kernel takes that descriptor's link to the very folder it holds and
  // looks up no name above it again. Peers still connect by the real path.
  auto parent = posix::open_parent_no_follow(path);
  if (!parent) return std::unexpected(LocalBindError{LocalBindError::Stage::Initial, parent.error()});
  const auto through = fmt::format("/proc/self/fd/{}/{}", parent->fd(), parent->name());
  auto addr = socket_address(through);
  if (!addr) return std::unexpected(LocalBindError{LocalBindError::Stage::Initial, addr.error()});
  const char* name = parent->name().c_str();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(LocalBindError::Stage::Initial, errno);
  int err = try_bind(fd.get(), *addr);
  if (err == EADDRINUSE) {
    // Only a socket file whose connect is refused is stale; a live listener
    // (which sees the probe as a client that closes at once) and any file
    // that is not a socket are left alone.
    struct stat st{};
    const bool socket_file = ::fstatat(parent->fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
    if (!socket_file || probe(*addr) != ECONNREFUSED) return fail(LocalBindError::Stage::Initial, EADDRINUSE);
    if (::unlinkat(parent->fd(), name, 0) != 0 && errno != ENOENT) return fail(LocalBindError::Stage::Rebind, errno);
    err = try_bind(fd.get(), *addr);
    if (err != 0) return fail(LocalBindError::Stage::Rebind, err);
  } else if (err != 0) {
    return fail(LocalBindError::Stage::Initial, err);
  }
  // Every local user may connect; who is served is decided per peer.
  if (::fchmodat(parent->fd(), name, 0666, AT_SYMLINK_NOFOLLOW) != 0) return fail(LocalBindError::Stage::Initial, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(LocalBindError::Stage::Initial, errno);
  stream::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(stream(), fd.get(), ec);
  if (ec) return fail(LocalBindError::Stage::Initial, ec.value());
  fd.release();
  return LocalListener(std::move(acceptor), path);
}

asio::awaitable<std::expected<LocalConnection, SystemError>> LocalListener::accept() {
  boost::system::error_code ec;
  // The reactor accepts only once a client is ready and then completes, so
  // a cancelled wait has taken nobody from the backlog.
  stream::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(from_ec(ec));
  co_return LocalConnection(std::move(socket));
}

async::Branch LocalListener::when_acceptable() {
  auto* acceptor = &acceptor_;
  return async::Branch{
      [acceptor] {
        pollfd p{acceptor->native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
      },
      [acceptor]() -> asio::awaitable<void> { co_await acceptor->async_wait(stream::acceptor::wait_read, asio::use_awaitable); }};
}

std::expected<LocalConnection, SystemError> LocalListener::try_accept() {
  const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return std::unexpected(SystemError::last());
  stream::socket socket(acceptor_.get_executor());
  boost::system::error_code ec;
  socket.assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(from_ec(ec));
  }
  return LocalConnection(std::move(socket));
}

void LocalListener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

namespace detail {

// The one socket wait a select on when_readable leaves behind. It stays
// armed across selects (at most one per connection) and wakes whoever waits
// when the socket next reports readiness.
struct SocketReadiness {
  std::mutex mutex;
  async::detail::WaitList waiting;
  bool armed = false;
};

}  // namespace detail

LocalConnection::LocalConnection(Socket socket)
    : socket_(std::move(socket)), readable_(std::make_shared<detail::SocketReadiness>()) {}

asio::awaitable<std::expected<std::size_t, SystemError>> LocalConnection::read_some(std::span<char> buffer) {
  // While a select's readiness wait is armed, a read would queue behind it
  // and wait for the next arrival even with bytes there (their event may
  // have been taken by another thread before the wait was armed): those
  // bytes are taken at once.
  bool armed = false;
  {
    std::lock_guard lock(readable_->mutex);
    armed = readable_->armed;
  }
  if (armed && !buffer.empty()) {
    const ssize_t now = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (now >= 0) co_return static_cast<std::size_t>(now);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return std::unexpected(SystemError::last());
  }
  boost::system::error_code ec;
  const std::size_t n =
      co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(from_ec(ec));
  co_return n;
}

asio::awaitable<std::expected<void, SystemError>> LocalConnection::write_all(std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(from_ec(ec));
  co_return std::expected<void, SystemError>{};
}

std::expected<std::size_t, SystemError> LocalConnection::try_write(std::string_view bytes) {
  const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
  return std::unexpected(SystemError::last());
}

async::Branch LocalConnection::when_readable() {
  auto* socket = &socket_;
  auto readiness = readable_;
  auto ready_now = [socket] {
    pollfd p{socket->native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  return async::Branch{
      ready_now,
      [socket]() -> asio::awaitable<void> { co_await socket->async_wait(stream::socket::wait_read, asio::use_awaitable); },
      [socket, readiness, ready_now](const std::shared_ptr<async::detail::SelectCore>& core) {
        std::lock_guard lock(readiness->mutex);
        if (!readiness->armed) {
          readiness->armed = true;
          socket->async_wait(stream::socket::wait_read,
                             [weak = std::weak_ptr<detail::SocketReadiness>(readiness)](const boost::system::error_code&) {
                               auto r = weak.lock();
                               if (!r) return;
                               async::detail::Wakeups wake;  // runs after the unlock
                               std::lock_guard lock(r->mutex);
                               r->armed = false;
                               r->waiting.wake_all(wake);
                             });
        }
        // Checked once armed: bytes that came before the wait was armed
        // bring it no event of their own.
        if (ready_now()) return async::detail::Ticket{};
        return readiness->waiting.enlist_select(readiness->mutex, readiness, core);
      }};
}

async::Branch LocalConnection::when_writable() {
  auto* socket = &socket_;
  return async::Branch{
      [socket] {
        pollfd p{socket->native_handle(), POLLOUT, 0};
        return ::poll(&p, 1, 0) > 0;
      },
      [socket]() -> asio::awaitable<void> { co_await socket->async_wait(stream::socket::wait_write, asio::use_awaitable); }};
}

void LocalConnection::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

asio::awaitable<std::expected<LocalConnection, SystemError>> connect_local(std::filesystem::path path) {
  auto executor = co_await asio::this_coro::executor;
  stream::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect(stream::endpoint(path.native()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(from_ec(ec));
  co_return LocalConnection(std::move(socket));
}

std::expected<LocalConnection, SystemError> connect_local_now(const asio::any_io_executor& executor,
                                                              const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return std::unexpected(SystemError::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(SystemError::last());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    auto error = SystemError::last();
    ::close(fd);
    return std::unexpected(error);
  }
  boost::system::error_code ec;
  stream::socket socket(executor);
  socket.assign(stream(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(from_ec(ec));
  }
  return LocalConnection(std::move(socket));
}

std::string SocketDirectoryError::message() const {
  switch (kind) {
    case Kind::System: return error.message();
    case Kind::Symlink: return "the socket directory is a symbolic link";
    case Kind::NotDirectory: return "the socket directory is not a directory";
    case Kind::NotRootOwned: return "the socket directory is not owned by root";
    case Kind::Writable: return "the socket directory is writable by group or others";
  }
  return "the socket directory is refused";
}

std::string SocketDirectoryError::diagnostic() const {
  switch (kind) {
    case Kind::System: return error.diagnostic();
    case Kind::Symlink: return "Symlink";
    case Kind::NotDirectory: return "NotDirectory";
    case Kind::NotRootOwned: return "NotRootOwned";
    case Kind::Writable: return "Writable";
  }
  return "Refused";
}

std::expected<void, SocketDirectoryError> prepare_socket_directory(const std::filesystem::path& dir, bool create) {
  using Kind = SocketDirectoryError::Kind;
  const auto system = [] { return std::unexpected(SocketDirectoryError{Kind::System, SystemError::last()}); };
  auto parent = posix::open_parent_no_follow(dir);
  if (!parent) return std::unexpected(SocketDirectoryError{Kind::System, parent.error()});
  const char* name = parent->name().c_str();
  if (create) {
    if (::mkdirat(parent->fd(), name, 0755) == 0) {
      // The mode asked of mkdir is narrowed by the umask.
      if (::fchmodat(parent->fd(), name, 0755, AT_SYMLINK_NOFOLLOW) != 0) return system();
    } else if (errno != EEXIST) {
      return system();
    }
  }
  struct stat st{};
  if (::fstatat(parent->fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return system();
  if (S_ISLNK(st.st_mode)) return std::unexpected(SocketDirectoryError{Kind::Symlink, {}});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SocketDirectoryError{Kind::NotDirectory, {}});
  if (st.st_uid != 0) return std::unexpected(SocketDirectoryError{Kind::NotRootOwned, {}});
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(SocketDirectoryError{Kind::Writable, {}});
  return {};
}

}  // namespace vpntolvek::platform
