#include "detail/tls_transport.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace vpntolvek::net::detail {

namespace {

using Core = TlsTransport::Core;

// OpenSSL's BIO for the session: it reads the ciphertext the socket gave
// (and asks to be retried when that is used up), and writes records
// straight into the send queue.
int bio_write(BIO* bio, const char* data, std::size_t n, std::size_t* written) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  core->next.append(data, n);
  core->out_bytes += n;
  *written = n;
  return 1;
}

int bio_read(BIO* bio, char* into, std::size_t n, std::size_t* read) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t have = core->in_end - core->in_begin;
  if (have == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  const std::size_t take = std::min(have, n);
  std::memcpy(into, core->in.get() + core->in_begin, take);
  core->in_begin += take;
  *read = take;
  return 1;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* core = static_cast<Core*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(core->in_end - core->in_begin);
    case BIO_CTRL_WPENDING: return 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vpntolvek tls runs");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

TlsTransport::Core::Core(asio::ip::tcp::socket socket, SSL_CTX* context)
    : next(std::move(socket)),
      ssl(SSL_new(context)),
      in(std::make_unique_for_overwrite<std::uint8_t[]>(kTlsFirstReadBytes)),
      read_gate(next.get_executor()) {
  if (ssl == nullptr) throw std::bad_alloc();
  // The modes asio's engine sets, so that the session behaves as before.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  BIO* bio = BIO_new(bio_method());
  if (bio == nullptr) {
    SSL_free(ssl);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
}

TlsTransport::Core::~Core() { SSL_free(ssl); }

bool TlsTransport::Core::starved() const {
  return in_begin == in_end && SSL_has_pending(ssl) == 0 && SSL_is_init_finished(ssl) == 1 &&
         (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0;
}

TlsTransport::Want TlsTransport::Core::read_step(asio::mutable_buffer into, ErrorCode& ec, std::size_t& n) {
  n = 0;
  ec = {};
  if (deferred) {
    ec = std::exchange(deferred, ErrorCode{});
    return Want::nothing;
  }
  if (into.size() == 0) return Want::nothing;
  auto* p = static_cast<std::uint8_t*>(into.data());
  if (head_end_matched >= 0) return read_head_step(p, into.size(), ec, n);
  if (starved()) return Want::input_and_retry;
  std::size_t got = 0;
  // Record after record while the buffer has room and the ciphertext read
  // holds whole ones: one completion for all of them.
  while (got < into.size()) {
    std::size_t k = 0;
    ErrorCode step_ec;
    const Want want = perform(
        [&] {
          const int r = SSL_read_ex(ssl, p + got, into.size() - got, &k);
          return r == 1 ? static_cast<int>(std::max<std::size_t>(k, 1)) : r;
        },
        step_ec, nullptr);
    if (!step_ec && k > 0) {
      got += k;
      if (starved()) break;
      continue;
    }
    if (want == Want::input_and_retry || want == Want::output_and_retry) {
      if (got > 0) break;
      return want;
    }
    if (got > 0) {
      deferred = step_ec;  // the plaintext first; its end or failure with the next read
      break;
    }
    ec = step_ec;
    return want;
  }
  n = got;
  return Want::nothing;
}

TlsTransport::Want TlsTransport::Core::read_head_step(std::uint8_t* p, std::size_t size, ErrorCode& ec,
                                                     std::size_t& n) {
  // What the next record holds, looked at without taking it; then only the
  // part up to the head's end is taken.
  std::size_t seen = 0;
  const Want want = perform(
      [&] {
        const int r = SSL_peek_ex(ssl, p, size, &seen);
        return r == 1 ? static_cast<int>(std::max<std::size_t>(seen, 1)) : r;
      },
      ec, nullptr);
  if (ec || seen == 0) return want;
  std::size_t take = seen;
  static constexpr std::array<std::uint8_t, 4> kEnd{'\r', '\n', '\r', '\n'};
  for (std::size_t i = 0; i < seen; ++i) {
    if (p[i] == kEnd[static_cast<std::size_t>(head_end_matched)]) {
      ++head_end_matched;
    } else {
      head_end_matched = p[i] == '\r' ? 1 : 0;
    }
    if (head_end_matched == 4) {
      take = i + 1;
      head_end_matched = -1;
      break;
    }
  }
  std::size_t got = 0;
  perform(
      [&] {
        const int r = SSL_read_ex(ssl, p, take, &got);
        return r == 1 ? static_cast<int>(std::max<std::size_t>(got, 1)) : r;
      },
      ec, nullptr);
  n = ec ? 0 : got;
  return Want::nothing;
}

std::size_t TlsTransport::read_now(asio::mutable_buffer into, ErrorCode& ec) {
  Core& c = *core_;
  for (;;) {
    std::size_t n = 0;
    const Want want = c.read_step(into, ec, n);
    c.next.kick();
    if (want == Want::output_and_retry && !ec) continue;
    return ec ? 0 : n;
  }
}

void TlsTransport::Core::map_end(ErrorCode& ec) const {
  if (ec != asio::error::eof) return;
  // The peer must have ended its side with close_notify first, and left
  // nothing half sent.
  if (in_end > in_begin || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) {
    ec = asio::ssl::error::stream_truncated;
  }
}

TlsTransport::TlsTransport(asio::ip::tcp::socket socket, SSL_CTX* context)
    : core_(std::make_shared<Core>(std::move(socket), context)) {}

TlsTransport& TlsTransport::operator=(TlsTransport&& other) noexcept {
  if (this != &other) {
    if (core_) {
      ErrorCode ignored;
      core_->next.lowest_layer().close(ignored);
    }
    core_ = std::move(other.core_);
  }
  return *this;
}

std::size_t TlsTransport::room() const {
  const std::size_t unsent = core_->next.unsent();
  return unsent >= kWriteBehindBytes ? 0 : kWriteBehindBytes - unsent;
}

boost::system::error_code TlsTransport::write_now(const std::uint8_t* bytes, std::size_t n) {
  Core& c = *core_;
  std::size_t at = 0;
  while (at < n) {
    ErrorCode ec;
    std::size_t done = 0;
    const int chunk = static_cast<int>(std::min<std::size_t>(n - at, 1 << 30));
    c.perform([&] { return SSL_write(c.ssl, bytes + at, chunk); }, ec, &done);
    if (ec) return ec;
    // Our BIO takes every byte, so OpenSSL never has to wait for room: a
    // write that did not complete is a session in no state to write.
    if (done == 0) return asio::ssl::error::unexpected_result;
    at += done;
  }
  return {};
}

TlsTransport::~TlsTransport() {
  if (!core_) return;
  // Outstanding operations hold the session: closing the socket ends them.
  ErrorCode ignored;
  core_->next.lowest_layer().close(ignored);
  core_->read_gate.cancel();
}

void teardown(boost::beast::role_type role, WriteBehindSocket& socket, boost::beast::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

void teardown(boost::beast::role_type role, TlsTransport& stream, boost::beast::error_code& ec) {
  // Only the asynchronous closing handshake is used; a synchronous one
  // ends the connection without close_notify.
  teardown(role, stream.next_layer(), ec);
}

}  // namespace vpntolvek::net::detail
