#pragma once
// The connection behind one tunnel stream: a TCP connection (local targets,
// http and tcp origins) or a TLS session over TCP (https origins). The read
// pump and the write pump of the stream share it; it closes when both have
// let it go.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/branch.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_client.hpp"

namespace vpntolvek::tunnel {

class StreamConnection {
 public:
  explicit StreamConnection(net::TcpStream tcp) : stream_(std::move(tcp)) {}
  explicit StreamConnection(net::TlsStream tls) : stream_(std::move(tls)) {}

  bool is_tls() const { return stream_.index() == 1; }
  // The strand of the connection's operations; its pumps run there.
  boost::asio::any_io_executor strand() const;
  // Whether the caller runs on that strand: then it may call the
  // connection's non-waiting operations directly.
  bool runs_here() const;
  // Ready when a read would not wait for the network (see net's when_readable).
  async::Branch readable();

  // Bytes read (at least one), 0 at the end of input, or the error's text.
  boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> into,
                                                                            const async::Clock& clock);
  // A TCP connection's read of what is already there: as read_some, or
  // nullopt when nothing is there yet. nullopt always for TLS, whose reads
  // go through read_some.
  std::optional<std::expected<std::size_t, std::string>> try_read_some(std::span<std::uint8_t> into);
  boost::asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes,
                                                                     const async::Clock& clock);
  // The pieces in order, as one stream of bytes: over TCP one gathered
  // send for what the kernel takes at once (no payload is copied to join
  // them), over TLS one write of their join, so that records stay full.
  boost::asio::awaitable<std::expected<void, std::string>> write_all(
      std::span<const std::span<const std::uint8_t>> pieces, const async::Clock& clock);
  // A TCP connection's gathered send of what the kernel takes now, without
  // waiting: the bytes taken (0 when it has no room), or the error's text.
  // nullopt always for TLS, whose writes go through write_all.
  std::optional<std::expected<std::size_t, std::string>> try_write(
      std::span<const std::span<const std::uint8_t>> pieces);
  // The peer reads the end of input; an already broken connection is no error.
  void shutdown_write();
  // Closes at once (a reset for TCP when `reset`).
  void close(bool reset = false);

 private:
  std::variant<net::TcpStream, net::TlsStream> stream_;
};

}  // namespace vpntolvek::tunnel
