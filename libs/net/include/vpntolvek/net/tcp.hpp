#pragma once
// TCP connections and loopback listeners with deadlines.
//
//   auto stream = co_await net::connect_tcp("example.com", 443, {}, clock, deadline);
//   if (!stream) { /* stream.error().kind(): TimedOut, Resolve, Connect */ }
//   auto n = co_await stream->read_some(buffer, clock, deadline);
//
// - Every wait takes a deadline on the given clock; a passed deadline is
//   `TimedOut`, never confused with a failure.
// - Names are resolved off the event loop and every address is tried in turn;
//   the error then carries the last connect failure.
// - Each connection has its own strand on the runtime's io_context: the
//   stream can be read by one task and written by another.
// - Operations are safe to cancel (task abort, timeout()); a cancelled read or
//   write leaves the stream unusable for further writes of the same message.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/kind_error.hpp"

namespace vpntolvek::net {

namespace asio = boost::asio;

enum class TcpErrorKind : std::uint8_t {
  TimedOut,  // the deadline passed
  Resolve,   // the name gave no address
  Connect,   // every address refused or failed
  Io,        // a read or write failed (reset, broken pipe, ...)
  Closed,    // the peer ended the stream (read of zero bytes)
  Bind,      // a listener could not be opened
};

inline constexpr std::array<base::KindText<TcpErrorKind>, 6> kTcpErrorTexts{{
    {TcpErrorKind::TimedOut, "TimedOut", "the network operation timed out"},
    {TcpErrorKind::Resolve, "Resolve", "could not resolve to any address"},
    {TcpErrorKind::Connect, "Connect", "could not connect"},
    {TcpErrorKind::Io, "Io", "network input/output failed"},
    {TcpErrorKind::Closed, "Closed", "the connection was closed by the peer"},
    {TcpErrorKind::Bind, "Bind", "could not open a listening socket"},
}};

// The kind and, as cause, the system's text of the last failure.
using TcpError = base::KindError<TcpErrorKind, kTcpErrorTexts>;

struct TcpOptions {
  bool no_delay = true;
  // TCP_USER_TIMEOUT: how long sent data may stay unacknowledged before the
  // kernel drops the connection. Clamped to what the option accepts.
  std::optional<std::chrono::milliseconds> user_timeout;
  // The connection runs on the strand of the task that connects, when that
  // task runs on one, instead of a strand of its own: for a connection with
  // one user task, whose calls then need no hop to another strand and back.
  bool on_caller_strand = false;
};

// An address and port, as text ("127.0.0.1", "::1") for messages and checks.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool is_loopback = false;
  bool operator==(const SocketAddress&) const = default;
};

class TcpStream {
 public:
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();

  // Reads at least one byte; `Closed` at the end of the stream.
  asio::awaitable<std::expected<std::size_t, TcpError>> read_some(std::span<std::uint8_t> into,
                                                                  const async::Clock& clock,
                                                                  async::SteadyTime deadline);
  // Writes every byte.
  asio::awaitable<std::expected<void, TcpError>> write_all(std::span<const std::uint8_t> bytes,
                                                           const async::Clock& clock, async::SteadyTime deadline);
  // What a read or a write takes without waiting, for the stream's own task
  // on its strand: the bytes moved, or 0 when the kernel has none to give
  // (or no room to take any) right now. The end of the stream is `Closed`.
  // They hand nothing to the event loop, so a relay that finds its socket
  // ready moves bytes at the cost of the system call alone. A read that
  // finds nothing, or less than it asked for, is the readiness probe:
  // when_readable() then waits for the next bytes without asking the socket
  // again.
  std::expected<std::size_t, TcpError> try_read_some(std::span<std::uint8_t> into);
  std::expected<std::size_t, TcpError> try_write_some(std::span<const std::uint8_t> bytes);
  // Several buffers, in order, as one stream of bytes: one system call
  // (a gathered send) for what the kernel takes now, of at most the first
  // kMaxGatheredPieces that are not empty; the awaitable writes every byte.
  std::expected<std::size_t, TcpError> try_write_gathered(std::span<const std::span<const std::uint8_t>> pieces);
  asio::awaitable<std::expected<void, TcpError>> write_all_gathered(
      std::span<const std::span<const std::uint8_t>> pieces, const async::Clock& clock, async::SteadyTime deadline);
  static constexpr std::size_t kMaxGatheredPieces = 64;
  // Half-closes: the peer reads the end of the stream, reading goes on.
  std::expected<void, TcpError> shutdown_write();
  // Closes at once; the peer sees a reset when `reset` is set.
  void close(bool reset = false);

  std::optional<SocketAddress> peer_address() const;
  std::optional<SocketAddress> local_address() const;

  // The strand the stream's operations run on: tasks spawned there (the
  // reader and the writer of one connection) share it without hops.
  asio::any_io_executor strand() const;

  // For select(): ready when a read_some would not wait for the network
  // (bytes, the end of the stream or an error are there). Takes nothing, so
  // a reader allocates its buffer only after it. The stream must outlive
  // the branch; only the reading task should select on it.
  friend async::Branch when_readable(TcpStream& stream);

  struct Impl;
  explicit TcpStream(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to `host` (a name or an IP literal, IPv6 without brackets) and `port`.
asio::awaitable<std::expected<TcpStream, TcpError>> connect_tcp(std::string host, std::uint16_t port,
                                                                TcpOptions options, const async::Clock& clock,
                                                                async::SteadyTime deadline);

// A listening socket on a loopback address, for local callbacks and tests.
class TcpListener {
 public:
  // `ip` must be a loopback literal ("127.0.0.1", "::1"); port 0 picks one.
  // Inside a test's own network namespace any local address may be given.
  static asio::awaitable<std::expected<TcpListener, TcpError>> bind(std::string ip, std::uint16_t port = 0);

  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  std::uint16_t port() const;
  // Waits for the next connection. Safe to cancel: a connection that arrives
  // after the cancel stays queued for the next accept().
  asio::awaitable<std::expected<TcpStream, TcpError>> accept(const async::Clock& clock, async::SteadyTime deadline);

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vpntolvek::net
