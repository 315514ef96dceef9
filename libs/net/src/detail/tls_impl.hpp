#pragma once
// Private to libs/net: what a TLS context and stream hold.

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "detail/readiness.hpp"
#include "detail/tls_transport.hpp"
#include "detail/write_behind_socket.hpp"
#include "detail/strand.hpp"
#include "vpntolvek/net/tls_client.hpp"

namespace vpntolvek::net {

struct TlsClientContext::Impl {
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::size_t roots = 0;
};

namespace detail {
// A TLS session that reads the socket in runs and whose records leave in as
// few sends as its writes allow.
using TlsSocket = TlsTransport;

// Waits until every record written to `tls` is with the kernel; a
// cancellation ends the wait as an exception, like every other operation.
inline asio::awaitable<ErrorCode> flush_records(TlsSocket& tls) {
  if (auto done = tls.next_layer().try_flush()) co_return *done;
  auto [ec] = co_await tls.next_layer().async_flush(kTuple);
  throw_if_aborted(ec);
  co_return ec;
}
}  // namespace detail

struct TlsStream::Impl {
  Impl(detail::Strand s, asio::ip::tcp::socket socket, std::shared_ptr<TlsClientContext::Impl> c)
      : strand(s), context(std::move(c)), stream(std::move(socket), context->ssl.native_handle()) {}
  detail::Strand strand;
  std::shared_ptr<TlsClientContext::Impl> context;  // outlives the stream
  detail::TlsSocket stream;
  std::shared_ptr<detail::ReadReadiness> readiness = std::make_shared<detail::ReadReadiness>();
};

namespace detail {
// A TLS failure with the verification result or OpenSSL's reason as cause.
TlsError tls_error(const ErrorCode& ec, const SSL* ssl);
// Prepares `ssl` for `host`: SNI and a host check for names, an IP check for literals.
bool set_peer_name(SSL* ssl, const std::string& host);
}  // namespace detail

}  // namespace vpntolvek::net
