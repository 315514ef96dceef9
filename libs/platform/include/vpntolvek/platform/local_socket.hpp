#pragma once
// Local stream sockets (AF_UNIX) on the asynchronous runtime's io_context:
// the listening socket of a local service and the connections on it.
//
// Binding follows one rule for a socket file left behind: `bind`; when the
// name is taken, a `connect` probe decides. A refused connect means nobody
// listens, so the stale file is unlinked and bound again; a live listener is
// never unlinked (the bind fails). The socket file is made 0666 before
// `listen`, so no client connects before its mode is set. The socket goes
// into the folder its path names, reached without following a link in any
// component (ELOOP), and no link swapped into a folder on the way later can
// send the bind elsewhere.
//
//   auto listener = TRY(LocalListener::bind(runtime.executor(), path));
//   auto conn = co_await listener.accept();        // cancel-safe
//   auto n = co_await conn->read_some(buffer);     // 0: the peer closed
//
// The directory holding a service's socket must be root-owned and writable
// by its owner only; `check_socket_directory` refuses anything else.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

// Why binding failed: the first bind (also when a live listener holds the
// name), or the bind again after a stale file was unlinked.
struct LocalBindError {
  enum class Stage : std::uint8_t { Initial, Rebind };
  Stage stage = Stage::Initial;
  SystemError error;

  std::string message() const { return error.message(); }
  std::string diagnostic() const;
  bool operator==(const LocalBindError&) const = default;
};

namespace detail {
struct SocketReadiness;
}  // namespace detail

class LocalConnection {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  explicit LocalConnection(Socket socket);

  // Up to `buffer.size()` bytes; 0 when the peer has closed its end.
  boost::asio::awaitable<std::expected<std::size_t, SystemError>> read_some(std::span<char> buffer);
  // All of `bytes`, or the error that stopped it.
  boost::asio::awaitable<std::expected<void, SystemError>> write_all(std::string_view bytes);
  // Without waiting: the bytes written now (possibly fewer, 0 when the
  // socket buffer is full), or the error.
  std::expected<std::size_t, SystemError> try_write(std::string_view bytes);

  // Ready when a read would not wait (data, end of stream or an error).
  // A select on it leaves one waiter on the connection instead of spawning
  // a wait of its own; take what it announced with read_some.
  async::Branch when_readable();
  // Ready when a write would take at least one byte (or fail at once).
  async::Branch when_writable();

  void close();
  int native_handle() { return socket_.native_handle(); }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  std::shared_ptr<detail::SocketReadiness> readable_;
};

class LocalListener {
 public:
  // Binds `path`, stale files replaced as above, mode 0666, then listens.
  static std::expected<LocalListener, LocalBindError> bind(const boost::asio::any_io_executor& executor,
                                                           const std::filesystem::path& path);

  // The next client. Cancelling the wait loses no client: one that has
  // connected stays queued for the next accept.
  boost::asio::awaitable<std::expected<LocalConnection, SystemError>> accept();
  // Ready when a client waits to be accepted.
  async::Branch when_acceptable();
  // Without waiting: the next client, or EAGAIN when none waits.
  std::expected<LocalConnection, SystemError> try_accept();

  const std::filesystem::path& path() const { return path_; }
  // Stops listening; the socket file stays (the next bind replaces it).
  void close();

 private:
  LocalListener(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path)
      : acceptor_(std::move(acceptor)), path_(std::move(path)) {}

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
};

// A client's connection to the socket at `path`.
boost::asio::awaitable<std::expected<LocalConnection, SystemError>> connect_local(std::filesystem::path path);

// The same without ever waiting: a listener whose backlog is full gives
// EAGAIN at once, a missing socket ENOENT, a stale one ECONNREFUSED.
std::expected<LocalConnection, SystemError> connect_local_now(const boost::asio::any_io_executor& executor,
                                                              const std::filesystem::path& path);

// Why a socket directory is refused.
struct SocketDirectoryError {
  enum class Kind : std::uint8_t { System, Symlink, NotDirectory, NotRootOwned, Writable };
  Kind kind = Kind::System;
  SystemError error;  // for System

  std::string message() const;
  std::string diagnostic() const;
  bool operator==(const SocketDirectoryError&) const = default;
};

// Creates `dir` root-owned with mode 0755 when it is missing (the parent must
// exist), then checks it: refused when it is a symlink, not a directory, not
// owned by root, or writable by group or others. Its parent is reached
// without following a link (a link on the way is a System error, ELOOP).
std::expected<void, SocketDirectoryError> prepare_socket_directory(const std::filesystem::path& dir, bool create);

}  // namespace vpntolvek::platform
