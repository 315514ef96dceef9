#pragma once
// TLS client contexts and streams, verified against the system's roots.
//
//   auto context = net::TlsClientContext::create();      // roots loaded now
//   if (!context) { /* NoRoots: no trusted certificate found */ }
//   auto tls = co_await net::tls_handshake(std::move(*tcp), *context, "example.com", clock, deadline);
//
// Roots come from OpenSSL's default file and directory; when SSL_CERT_FILE or
// SSL_CERT_DIR is set, only what they name is used. They are read anew by
// every create(), so a context made after a change sees it.
// A name gets SNI and a host-name check; an IP literal gets no SNI and must
// be among the certificate's IP addresses. A verification failure is the
// error's cause ("certificate has expired", "hostname mismatch", ...).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/kind_error.hpp"
#include "vpntolvek/net/tcp.hpp"

namespace vpntolvek::net {

enum class TlsErrorKind : std::uint8_t {
  NoRoots,    // no trusted root certificate could be loaded
  Handshake,  // the handshake failed (alert, verification, protocol)
  TimedOut,   // the deadline passed
  Io,         // the connection failed under TLS
  Closed,     // the peer closed the stream
};

inline constexpr std::array<base::KindText<TlsErrorKind>, 5> kTlsErrorTexts{{
    {TlsErrorKind::NoRoots, "NoRoots", "no trusted root certificates could be loaded"},
    {TlsErrorKind::Handshake, "Handshake", "the TLS handshake failed"},
    {TlsErrorKind::TimedOut, "TimedOut", "the TLS operation timed out"},
    {TlsErrorKind::Io, "Io", "network input/output failed under TLS"},
    {TlsErrorKind::Closed, "Closed", "the TLS connection was closed by the peer"},
}};

using TlsError = base::KindError<TlsErrorKind, kTlsErrorTexts>;

// Trusted roots and client settings; cheap to copy (shared, immutable).
class TlsClientContext {
 public:
  static std::expected<TlsClientContext, TlsError> create();
  // How many root certificates were loaded.
  std::size_t root_count() const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  explicit TlsClientContext(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class TlsStream {
 public:
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // Reads at least one byte of plaintext; `Closed` at the end of the stream.
  asio::awaitable<std::expected<std::size_t, TlsError>> read_some(std::span<std::uint8_t> into,
                                                                  const async::Clock& clock,
                                                                  async::SteadyTime deadline);
  asio::awaitable<std::expected<void, TlsError>> write_all(std::span<const std::uint8_t> bytes,
                                                           const async::Clock& clock, async::SteadyTime deadline);
  // Sends close_notify and waits for the peer's, up to the deadline.
  asio::awaitable<std::expected<void, TlsError>> shutdown(const async::Clock& clock, async::SteadyTime deadline);
  // Closes the socket without close_notify; with a reset if `reset`.
  void close(bool reset = false);

  std::optional<SocketAddress> peer_address() const;
  // The strand of the stream's operations (see TcpStream::strand()).
  asio::any_io_executor strand() const;
  // Shuts down the sending direction of the TCP connection under the TLS
  // session, without close_notify: the peer reads the end of the stream.
  void shutdown_write();

  // For select(): ready when plaintext is decrypted already, records wait
  // undecrypted, or the socket is readable (a read may still find only a
  // handshake record and wait). Same rules as TcpStream's.
  friend async::Branch when_readable(TlsStream& stream);

  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs the client handshake over `tcp` for `host` (a name, or an IP literal
// without brackets).
asio::awaitable<std::expected<TlsStream, TlsError>> tls_handshake(TcpStream tcp, const TlsClientContext& context,
                                                                  std::string host, const async::Clock& clock,
                                                                  async::SteadyTime deadline);

}  // namespace vpntolvek::net
