#pragma once
// The server side of TLS, for test peers and local tools: a certificate and
// key from PEM files, and the server handshake on an accepted connection.
// The stream it gives reads and writes like a client's.
//
//   auto context = net::TlsServerContext::create(cert_pem, key_pem);
//   auto tls = co_await net::tls_accept(std::move(tcp), *context, clock, deadline);

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/net/tls_client.hpp"

namespace vpntolvek::net {

struct TlsServerOptions {
  // TLS 1.3 suites in the server's order of preference ("TLS_AES_128_GCM_SHA256:...");
  // empty: OpenSSL's defaults, chosen in the client's order.
  std::string tls13_ciphersuites{};
};

// A certificate chain and its key; cheap to copy (shared, immutable).
class TlsServerContext {
 public:
  // `Handshake` with OpenSSL's reason as cause when a file does not load,
  // the key does not match the certificate or a suite is unknown.
  static std::expected<TlsServerContext, TlsError> create(const std::filesystem::path& cert_chain_pem,
                                                          const std::filesystem::path& key_pem,
                                                          const TlsServerOptions& options = {});

  const std::shared_ptr<TlsClientContext::Impl>& impl() const { return impl_; }

 private:
  explicit TlsServerContext(std::shared_ptr<TlsClientContext::Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<TlsClientContext::Impl> impl_;
};

// The server handshake; the client is not asked for a certificate.
asio::awaitable<std::expected<TlsStream, TlsError>> tls_accept(TcpStream tcp, const TlsServerContext& context,
                                                               const async::Clock& clock, async::SteadyTime deadline);

}  // namespace vpntolvek::net
