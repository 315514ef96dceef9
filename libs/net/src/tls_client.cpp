/*
 * Makes the OpenSSL client context with its trusted roots, runs the client handshake over a
 * connected TCP socket, and gives the resulting stream its reads, writes and closing. The context
 * comes first: the handshake borrows it, pins the expected peer name, and hands out a stream when
 * it succeeds. Reads, writes, shutdown and handshake share one shape: a small coroutine makes the
 * asio call, and detail::on_strand runs it on the connection's strand against a deadline. Their
 * failures go through tls_error, which sorts them into closed, handshake and I/O.
 */
#include "vpntolvek/net/tls_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "detail/tcp_impl.hpp"
#include "detail/tls_impl.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/net/tls.hpp"

namespace vpntolvek::net {

namespace {

using detail::ErrorCode;

// Empty parts are dropped: "/a::/b" is cut at 2, then at 0, and gives "/a" and "/b".
std::vector<std::string> split_paths(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto colon = list.find(':');
    auto part = list.substr(0, colon);
    if (!part.empty()) out.emplace_back(part);
    // npos + 1 wraps to 0, so without this break the last part would be added forever.
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// Adds every PEM certificate of `path` to `store`; unreadable files add none.
void add_pem_file(X509_STORE* store, const std::filesystem::path& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the local one is released next.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  // The error queue belongs to the thread, and a leftover entry could be taken for the failure of
  // a later TLS call.
  ERR_clear_error();  // the end of the file reads as an error
}

void add_pem_directory(X509_STORE* store, const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing: the walk just
  // ends. Subdirectories are not entered.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so that one entry that cannot be examined does not end the walk.
    std::error_code kind_ec;
    if (it->is_regular_file(kind_ec)) add_pem_file(store, it->path());
  }
}

std::size_t load_roots(X509_STORE* store) {
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  // A variable that is set but empty still counts as an override. With the other one unset it
  // leaves nothing to load, and create() then reports NoRoots.
  if (file_env != nullptr || dir_env != nullptr) {
    // An override names the whole trust: the defaults are not mixed in.
    if (file_env != nullptr && *file_env != '\0') files.emplace_back(file_env);
    if (dir_env != nullptr) dirs = split_paths(dir_env);
  } else {
    files.emplace_back(X509_get_default_cert_file());
    dirs = split_paths(X509_get_default_cert_dir());
  }
  for (const auto& f : files) add_pem_file(store, f);
  for (const auto& d : dirs) add_pem_directory(store, d);
  // Counted from the store rather than while adding, so a certificate found in both the file and a
  // directory counts once, and CRL objects not at all.
  std::size_t count = 0;
  auto* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

// The error goes back unconverted, because tls_handshake still has to pair it with the session's
// verify result. The stream is borrowed and must outlive the operation.
asio::awaitable<ErrorCode> handshake_op(detail::TlsSocket* stream) {
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, detail::kTuple);
  detail::throw_if_aborted(ec);
  co_return ec;
}

asio::awaitable<std::expected<std::size_t, TlsError>> read_op(TlsStream::Impl* impl, std::span<std::uint8_t> into) {
  auto [ec, n] = co_await impl->stream.async_read_some(asio::buffer(into.data(), into.size()), detail::kTuple);
  detail::throw_if_aborted(ec);
  if (ec) co_return std::unexpected(detail::tls_error(ec, impl->stream.native_handle()));
  co_return n;
}

asio::awaitable<std::expected<void, TlsError>> write_op(TlsStream::Impl* impl, std::span<const std::uint8_t> bytes) {
  // async_write repeats partial writes until all bytes are taken or an error occurs, so n tells
  // nothing that ec does not.
  auto [ec, n] = co_await asio::async_write(impl->stream, asio::buffer(bytes.data(), bytes.size()), detail::kTuple);
  detail::throw_if_aborted(ec);
  (void)n;
  if (ec) co_return std::unexpected(detail::tls_error(ec, impl->stream.native_handle()));
  // The records of one write leave in as few sends as the kernel allows;
  // the write is done once they are all with it.
  const auto flushed = co_await detail::flush_records(impl->stream);
  if (flushed) co_return std::unexpected(detail::tls_error(flushed, impl->stream.native_handle()));
  co_return std::expected<void, TlsError>();
}

asio::awaitable<std::expected<void, TlsError>> shutdown_op(TlsStream::Impl* impl) {
  auto [ec] = co_await impl->stream.async_shutdown(detail::kTuple);
  detail::throw_if_aborted(ec);
  // A peer that closes without its own close_notify has still been told.
  if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
    co_return std::unexpected(detail::tls_error(ec, nullptr));
  }
  co_return std::expected<void, TlsError>();
}

}  // namespace

namespace detail {

// The order of the tests matters. An end of stream is Closed whatever else the session holds.
// Next, a failed certificate check wins over the error code, since its text names the cause, such
// as an expired certificate, where the code would give a general handshake failure. A null ssl
// skips that step.
TlsError tls_error(const ErrorCode& ec, const SSL* ssl) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return TlsError(TlsErrorKind::Closed);
  if (ssl != nullptr) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return TlsError::wrapping(TlsErrorKind::Handshake, base::Error(X509_verify_cert_error_string(verify)));
    }
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    return TlsError::wrapping(TlsErrorKind::Handshake, base::Error(describe(ec)));
  }
  return TlsError::wrapping(TlsErrorKind::Io, base::Error(describe(ec)));
}

// Must run before the handshake, which checks the certificate against what is set here. False
// means OpenSSL refused the name.
bool set_peer_name(SSL* ssl, const std::string& host) {
  ErrorCode ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    // IP literals carry no SNI (it is for names only) and must be an IP SAN.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.to_string().c_str()) == 1;
  }
  // "*.example.com" still matches a host, but "w*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

}  // namespace detail

std::expected<TlsClientContext, TlsError> TlsClientContext::create() {
  // Comes before Impl, whose SSL context needs a provider for its algorithms.
  install_tls_crypto_provider();
  auto impl = std::make_shared<Impl>();
  SSL_CTX* ctx = impl->ssl.native_handle();
  X509_STORE* store = X509_STORE_new();
  impl->roots = load_roots(store);
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
  // Tested after the store is handed over, so this return frees the store along with the context.
  if (impl->roots == 0) return std::unexpected(TlsError(TlsErrorKind::NoRoots));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With no callback OpenSSL's own verdict stands, and a chain that does not verify fails the
  // handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Idle connections give their record buffers back, which matters when many are open.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return TlsClientContext(std::move(impl));
}

std::size_t TlsClientContext::root_count() const { return impl_->roots; }

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The source is left with a null impl_, which the other methods dereference without a check: it
// may then only be assigned to or destroyed.
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

asio::awaitable<std::expected<std::size_t, TlsError>> TlsStream::read_some(std::span<std::uint8_t> into,
                                                                           const async::Clock& clock,
                                                                           async::SteadyTime deadline) {
  detail::begin_read(*impl_->readiness);
  // The result has two layers: a failure of the outer one is returned as TimedOut, while *r is
  // what read_op itself reported. The memory behind into must stay valid until this completes.
  auto r = co_await detail::on_strand(impl_->strand, clock, deadline, read_op(impl_.get(), into));
  CO_RETURN_IF_ERROR(r, TlsError(TlsErrorKind::TimedOut));
  co_return std::move(*r);
}

asio::awaitable<std::expected<void, TlsError>> TlsStream::write_all(std::span<const std::uint8_t> bytes,
                                                                    const async::Clock& clock,
                                                                    async::SteadyTime deadline) {
  auto r = co_await detail::on_strand(impl_->strand, clock, deadline, write_op(impl_.get(), bytes));
  CO_RETURN_IF_ERROR(r, TlsError(TlsErrorKind::TimedOut));
  co_return std::move(*r);
}

asio::awaitable<std::expected<void, TlsError>> TlsStream::shutdown(const async::Clock& clock,
                                                                   async::SteadyTime deadline) {
  auto r = co_await detail::on_strand(impl_->strand, clock, deadline, shutdown_op(impl_.get()));
  CO_RETURN_IF_ERROR(r, TlsError(TlsErrorKind::TimedOut));
  co_return std::move(*r);
}

void TlsStream::close(bool reset) {
  ErrorCode ignored;
  // A zero linger makes the close send a reset and drop unsent data. It has to be set while the
  // socket is still open.
  if (reset) impl_->stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  impl_->stream.lowest_layer().close(ignored);
}

asio::any_io_executor TlsStream::strand() const { return impl_->strand; }

// Ends the sending side at TCP level without a close_notify; receiving stays possible.
void TlsStream::shutdown_write() {
  ErrorCode ignored;
  impl_->stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

async::Branch when_readable(TlsStream& stream) {
  SSL* ssl = stream.impl_->stream.native_handle();
  // Bytes already taken from the kernel no longer make the socket readable. If a 16384-byte record
  // is read with a 4096-byte buffer, 12288 bytes wait in SSL_pending, and a wait on the socket
  // alone could hang.
  auto buffered = [ssl] { return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0; };
  return detail::readable_branch(stream.impl_->readiness, &stream.impl_->stream.next_layer().next_layer(), buffered);
}

std::optional<SocketAddress> TlsStream::peer_address() const {
  ErrorCode ec;
  // Fails once the socket is closed or disconnected, hence the empty result.
  auto ep = impl_->stream.lowest_layer().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return detail::to_address(ep);
}

// Takes the connection over: on failure the socket, by then moved into impl, is closed with it.
// The context and clock are references and must outlive the awaited operation.
asio::awaitable<std::expected<TlsStream, TlsError>> tls_handshake(TcpStream tcp, const TlsClientContext& context,
                                                                  std::string host, const async::Clock& clock,
                                                                  async::SteadyTime deadline) {
  auto& tcp_impl = tcp.impl();
  auto impl = std::make_unique<TlsStream::Impl>(tcp_impl.strand, std::move(tcp_impl.socket), context.impl());
  if (!detail::set_peer_name(impl->stream.native_handle(), host)) {
    co_return std::unexpected(TlsError::wrapping(TlsErrorKind::Handshake, base::Error("invalid server name")));
  }
  auto r = co_await detail::on_strand(impl->strand, clock, deadline, handshake_op(&impl->stream));
  CO_RETURN_IF_ERROR(r, TlsError(TlsErrorKind::TimedOut));
  if (*r) co_return std::unexpected(detail::tls_error(*r, impl->stream.native_handle()));
  co_return TlsStream(std::move(impl));
}

}  // namespace vpntolvek::net
