/*
 * Builds a server context from a certificate chain and key, and turns accepted TCP connections
 * into the same TlsStream the client side uses. A context is returned when chain and key have
 * loaded and match; tls_accept then runs the server handshake on the connection's strand within
 * the deadline.
 */
#include "vpntolvek/net/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "detail/tcp_impl.hpp"
#include "detail/tls_impl.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/net/tls.hpp"

namespace vpntolvek::net {

namespace {

using detail::ErrorCode;

// Takes the oldest queued OpenSSL error, usually the root cause, and clears the rest so they
// cannot colour a later call. Without a reason text, what stands alone.
TlsError load_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string reason(what);
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    if (text != nullptr) reason += std::string(": ") + text;
  }
  return TlsError::wrapping(TlsErrorKind::Handshake, base::Error(std::move(reason)));
}

asio::awaitable<ErrorCode> server_handshake_op(detail::TlsSocket* stream) {
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, detail::kTuple);
  detail::throw_if_aborted(ec);
  co_return ec;
}

}  // namespace

std::expected<TlsServerContext, TlsError> TlsServerContext::create(const std::filesystem::path& cert_chain_pem,
                                                                   const std::filesystem::path& key_pem,
                                                                   const TlsServerOptions& options) {
  install_tls_crypto_provider();
  auto impl = std::make_shared<TlsClientContext::Impl>();
  // The stream keeps one holder of its context for both sides; only the method differs.
  impl->ssl = asio::ssl::context(asio::ssl::context::tls_server);
  // Fetched after the assignment above, which replaces the SSL_CTX that Impl was built with.
  SSL_CTX* ctx = impl->ssl.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_chain_pem.c_str()) != 1) {
    return std::unexpected(load_error("the certificate did not load"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(load_error("the key did not load"));
  }
  // Needs both loads above, as it compares the key with the certificate in the context.
  if (SSL_CTX_check_private_key(ctx) != 1) return std::unexpected(load_error("the key does not match"));
  // An empty list keeps OpenSSL's default suites, and the client's order of preference with them.
  if (!options.tls13_ciphersuites.empty()) {
    if (SSL_CTX_set_ciphersuites(ctx, options.tls13_ciphersuites.c_str()) != 1) {
      return std::unexpected(load_error("the cipher suites are not known"));
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
  return TlsServerContext(std::move(impl));
}

asio::awaitable<std::expected<TlsStream, TlsError>> tls_accept(TcpStream tcp, const TlsServerContext& context,
                                                               const async::Clock& clock, async::SteadyTime deadline) {
  auto& tcp_impl = tcp.impl();
  auto impl = std::make_unique<TlsStream::Impl>(tcp_impl.strand, std::move(tcp_impl.socket), context.impl());
  auto r = co_await detail::on_strand(impl->strand, clock, deadline, server_handshake_op(&impl->stream));
  CO_RETURN_IF_ERROR(r, TlsError(TlsErrorKind::TimedOut));
  // No client certificate was verified, so the error code alone decides the kind.
  if (*r) co_return std::unexpected(detail::tls_error(*r, nullptr));
  co_return TlsStream(std::move(impl));
}

}  // namespace vpntolvek::net
