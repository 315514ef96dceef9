#pragma once
// Private to libs/net: a TLS client or server session over a TCP socket,
// driven by hand through OpenSSL with a BIO of our own, so that the socket
// is read and written in runs rather than a record at a time.
//
// - Reads: one socket read takes whatever the socket has, up to
//   kTlsReadBytes once the connection has shown it bursts, into the
//   session's own buffer; OpenSSL decrypts from
//   there, and a read is served from what is decrypted or decryptable
//   already, records after records until the caller's buffer is full,
//   without touching the socket. Only once every byte read is used does a
//   read go to the socket again.
// - Writes: the records of everything one write hands over are encrypted
//   straight into the write-behind queue beneath (WriteBehindSocket), which
//   sends them in one call once the writer stops writing; a write waits for
//   room there when the queue is full. The records the session writes on
//   its own (handshake flights, alerts, close_notify, key updates) are
//   queued as OpenSSL makes them, so every record leaves in the order it
//   was made.
// - Errors are those of asio::ssl::stream, code for code (the OpenSSL
//   reason in the SSL category, eof after the peer's close_notify,
//   stream_truncated for an end without it), so every caller's mapping
//   holds as it is.
// - One read and one write may be outstanding at once, plus a handshake or
//   shutdown; an operation that needs input while another reads the socket
//   waits for that read and tries again. Every operation completes through
//   its handler's executor and is cancellable; one that needs no wait
//   completes in its own call when its caller runs on the session's strand
//   (up to kInlineDepth in a row, then one is posted), else it is posted.
//
// All operations run on the connection's strand. Destroying the transport
// closes the socket, which ends whatever is outstanding.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/ssl.h>

#include "detail/strand.hpp"
#include "detail/write_behind_socket.hpp"

namespace vpntolvek::net::detail {

// What one socket read takes at first: two records of the largest size. A
// read that fills it shows a connection that bursts (the tunnel), whose
// buffer grows once to kTlsReadBytes; the many quiet ones (origins, the
// HTTP client) keep the small one.
inline constexpr std::size_t kTlsFirstReadBytes = 2 * 17 * 1024;
// The most one socket read takes.
inline constexpr std::size_t kTlsReadBytes = 262144;
// How many operations in a row complete in their own call before one is
// posted.
inline constexpr int kInlineDepth = 16;

class TlsTransport {
 public:
  using next_layer_type = WriteBehindSocket;
  using lowest_layer_type = WriteBehindSocket::lowest_layer_type;
  using executor_type = WriteBehindSocket::executor_type;
  using ErrorCode = boost::system::error_code;

  // What a step of OpenSSL asks for next, as asio's engine has it.
  enum class Want { nothing, output, input_and_retry, output_and_retry };

  struct Core {
    Core(asio::ip::tcp::socket socket, SSL_CTX* context);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // One OpenSSL call with asio's mapping of its outcome.
    template <class Call>
    Want perform(Call call, ErrorCode& ec, std::size_t* transferred);
    // Plaintext into `into`, as much as is there without the socket.
    Want read_step(asio::mutable_buffer into, ErrorCode& ec, std::size_t& n);
    // read_step() while an HTTP head is read: one record's bytes at most,
    // none past the head's end.
    Want read_head_step(std::uint8_t* p, std::size_t size, ErrorCode& ec, std::size_t& n);
    // Whether a read could give nothing but a wish for input: no ciphertext
    // is left for OpenSSL, which holds no record and no plaintext, and the
    // session is past its handshake (or failed: it is in one again) and
    // short of the peer's close_notify, the states in which a call without
    // input may still change or report something. Such a call costs as much
    // as one that decrypts a small record, for nothing; the tunnel made one
    // per message.
    bool starved() const;
    // asio's mapping of the socket's end of stream.
    void map_end(ErrorCode& ec) const;

    WriteBehindSocket next;
    SSL* ssl = nullptr;
    std::unique_ptr<std::uint8_t[]> in;  // ciphertext read, [in_begin, in_end) not yet taken by OpenSSL
    std::size_t in_capacity = kTlsFirstReadBytes;
    bool in_filled = false;  // the last socket read filled `in`: the next one goes into a larger buffer
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    std::uint64_t out_bytes = 0;  // every byte OpenSSL has written, to see whether a call wrote
    bool reading = false;         // a socket read is outstanding
    asio::steady_timer read_gate;  // what waits for that read
    ErrorCode deferred;            // a read's failure met after plaintext, reported by the next read
    int inline_depth = 0;          // answers given in the call, one inside the other
    // While an HTTP head is read (see stop_reads_at_head_end()): how much of
    // its closing CR LF CR LF the last bytes served matched; -1 otherwise.
    int head_end_matched = -1;
  };

  TlsTransport(asio::ip::tcp::socket socket, SSL_CTX* context);
  TlsTransport(TlsTransport&&) noexcept = default;
  TlsTransport& operator=(TlsTransport&& other) noexcept;
  ~TlsTransport();

  executor_type get_executor() { return core_->next.get_executor(); }
  next_layer_type& next_layer() { return core_->next; }
  const next_layer_type& next_layer() const { return core_->next; }
  lowest_layer_type& lowest_layer() { return core_->next.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return core_->next.lowest_layer(); }
  SSL* native_handle() { return core_->ssl; }
  // Ciphertext read from the socket that OpenSSL has not taken yet.
  std::size_t buffered() const { return core_->in_end - core_->in_begin; }

  // A write in the caller's own call, for a writer on the session's strand
  // that needs no completion: what the queue beneath takes before a write
  // would wait for room, and the records of `bytes` encrypted into it now
  // (sent by the next try_flush() beneath, or by the send outstanding).
  // Only while no asynchronous write waits for room: records would go out
  // of the order they were made in.
  std::size_t room() const;
  ErrorCode write_now(const std::uint8_t* bytes, std::size_t n);

  // Plaintext the session can give without the socket (records read
  // already), in the caller's call: as much as fits `into`, or 0 when the
  // socket must be read first (async_read_some() does that). A failure, or
  // the peer's end, comes as `ec`. On the strand.
  std::size_t read_now(asio::mutable_buffer into, ErrorCode& ec);

  // Until the empty line that ends an HTTP head has been served, no read
  // gives a byte past it: what the peer sent after its head stays in the
  // session for whoever reads next (an upgrade's reader stops at the head,
  // and the frames behind it are read by another).
  void stop_reads_at_head_end() { core_->head_end_matched = 0; }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    const bool client = type == asio::ssl::stream_base::client;
    return run_unsized(
        [client](Core& c, ErrorCode& ec, std::size_t&) {
          return c.perform([&] { return client ? SSL_connect(c.ssl) : SSL_accept(c.ssl); }, ec, nullptr);
        },
        std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run_unsized(
        [](Core& c, ErrorCode& ec, std::size_t&) {
          return c.perform(
              [&] {
                int r = SSL_shutdown(c.ssl);
                if (r == 0) r = SSL_shutdown(c.ssl);
                return r;
              },
              ec, nullptr);
        },
        std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer b = *it;
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return run([first](Core& c, ErrorCode& ec, std::size_t& n) { return c.read_step(first, ec, n); },
               std::forward<Token>(token));
  }

  // Encrypts every buffer now (once the queue beneath has room) and
  // completes with their whole size: a write is never partial.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return core_->next.async_produce(
        [core = core_, buffers]() -> std::pair<ErrorCode, std::size_t> {
          std::size_t total = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer piece = *it;
            std::size_t at = 0;
            while (at < piece.size()) {
              ErrorCode ec;
              std::size_t n = 0;
              const auto* p = static_cast<const std::uint8_t*>(piece.data()) + at;
              const int chunk = static_cast<int>(std::min<std::size_t>(piece.size() - at, 1 << 30));
              core->perform([&] { return SSL_write(core->ssl, p, chunk); }, ec, &n);
              if (ec) return {ec, total};
              if (n == 0) return {asio::ssl::error::unexpected_result, total};
              at += n;
              total += n;
            }
          }
          return {ErrorCode{}, total};
        },
        std::forward<Token>(token));
  }

 private:
  // Drives `step` until it needs nothing more: input is read from the
  // socket (or awaited from the read outstanding), output is queued and
  // sent as it is made.
  template <class Step, bool Sized>
  struct Op {
    std::shared_ptr<Core> core;
    Step step;
    enum class Phase { start, reading, waiting, posted } phase = Phase::start;
    ErrorCode ec{};
    std::size_t n = 0;

    template <class Self>
    void operator()(Self& self, ErrorCode io_ec = {}, std::size_t got = 0) {
      Core& c = *core;
      bool waited = true;
      switch (phase) {
        case Phase::start: waited = false; break;
        case Phase::posted:
          c.inline_depth = 0;
          finish(self, ec, n);
          return;
        case Phase::waiting: break;  // the read ended (or we were cancelled): try again
        case Phase::reading:
          c.reading = false;
          c.read_gate.cancel();
          if (io_ec) {
            c.map_end(io_ec);
            finish(self, io_ec, 0);
            return;
          }
          c.in_begin = 0;
          c.in_end = got;
          c.in_filled = got == c.in_capacity;
          break;
      }
      if (phase == Phase::waiting) {
        // A cancellation meets us here as operation_aborted too; the wait
        // ends either way, and a cancelled caller is told so.
        if (io_ec == asio::error::operation_aborted && self.cancelled() != asio::cancellation_type::none) {
          finish(self, io_ec, 0);
          return;
        }
      }
      for (;;) {
        const Want want = step(c, ec, n);
        c.next.kick();
        if (want == Want::output_and_retry && !ec) continue;
        if (want == Want::input_and_retry && !ec) {
          // A cancellation that came while nothing of ours was waiting (our
          // last wait had ended, its answer not yet run) reaches no wait we
          // start now: it ends the operation here instead.
          if (waited && self.cancelled() != asio::cancellation_type::none) {
            finish(self, asio::error::operation_aborted, 0);
            return;
          }
          if (c.reading) {
            phase = Phase::waiting;
            c.read_gate.expires_at(asio::steady_timer::time_point::max());
            c.read_gate.async_wait(std::move(self));
            return;
          }
          phase = Phase::reading;
          c.reading = true;
          // Every byte of the last read is used by now, so nothing is lost.
          if (c.in_filled && c.in_capacity < kTlsReadBytes) {
            c.in = std::make_unique_for_overwrite<std::uint8_t[]>(kTlsReadBytes);
            c.in_capacity = kTlsReadBytes;
          }
          c.next.next_layer().async_read_some(asio::buffer(c.in.get(), c.in_capacity), std::move(self));
          return;
        }
        break;
      }
      if (!waited) {
        // Done without waiting for anything. A caller on the session's own
        // strand is answered in the call, a few deep at most, so that a run
        // of records already read costs no trip through the scheduler per
        // read; beyond that depth (or for a caller elsewhere) the answer is
        // posted, which unwinds the stack.
        if (c.inline_depth < kInlineDepth && on_own_strand(self)) {
          ++c.inline_depth;
          finish(self, ec, n);
          return;
        }
        phase = Phase::posted;
        asio::post(std::move(self));
        return;
      }
      c.inline_depth = 0;  // a real wait unwound every call before it
      finish(self, ec, n);
    }

    template <class Self>
    bool on_own_strand(Self& self) const {
      auto own = core->next.get_executor();
      const auto* strand = own.template target<Strand>();
      return strand != nullptr && strand->running_in_this_thread() && self.get_executor() == own;
    }

    template <class Self>
    static void finish(Self& self, ErrorCode ec, std::size_t n) {
      if constexpr (Sized) {
        self.complete(ec, n);
      } else {
        (void)n;
        self.complete(ec);
      }
    }
  };

  template <class Step, class Token>
  auto run(Step step, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(Op<Step, true>{core_, std::move(step)}, token,
                                                                     core_->next.get_executor());
  }
  template <class Step, class Token>
  auto run_unsized(Step step, Token&& token) {
    return asio::async_compose<Token, void(ErrorCode)>(Op<Step, false>{core_, std::move(step)}, token,
                                                       core_->next.get_executor());
  }

  std::shared_ptr<Core> core_;
};

template <class Call>
TlsTransport::Want TlsTransport::Core::perform(Call call, ErrorCode& ec, std::size_t* transferred) {
  const std::uint64_t before = out_bytes;
  // What the call reports must be its own error. Clearing walks every slot
  // of the thread's error queue, which is nearly always empty already.
  if (ERR_peek_error() != 0) ERR_clear_error();
  const int result = call();
  const int ssl_error = SSL_get_error(ssl, result);
  const bool wrote = out_bytes > before;
  // The queue is read only for a failure: every look at it costs a lookup
  // of the thread's state. Whatever a call that did not fail left there is
  // cleared before the next call.
  if (ssl_error == SSL_ERROR_SSL) {
    ec = ErrorCode(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    return wrote ? Want::output : Want::nothing;
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    const int sys_error = static_cast<int>(ERR_get_error());
    ec = sys_error == 0 ? ErrorCode(asio::ssl::error::unspecified_system_error)
                        : ErrorCode(sys_error, asio::error::get_ssl_category());
    return wrote ? Want::output : Want::nothing;
  }
  if (result > 0 && transferred != nullptr) *transferred = static_cast<std::size_t>(result);
  ec = {};
  if (ssl_error == SSL_ERROR_WANT_WRITE) return Want::output_and_retry;
  if (wrote) return result > 0 ? Want::output : Want::output_and_retry;
  if (ssl_error == SSL_ERROR_WANT_READ) return Want::input_and_retry;
  if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
    return Want::nothing;
  }
  if (ssl_error == SSL_ERROR_NONE) return Want::nothing;
  ec = asio::ssl::error::unexpected_result;
  return Want::nothing;
}

// The WebSocket closing handshake over TLS: close_notify, then the TCP
// teardown beneath (which sends what is still queued first).
void teardown(boost::beast::role_type role, TlsTransport& stream, boost::beast::error_code& ec);

void teardown(boost::beast::role_type role, WriteBehindSocket& socket, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, WriteBehindSocket& socket, Handler&& handler) {
  auto ex = asio::get_associated_executor(handler, socket.get_executor());
  socket.async_flush(asio::bind_executor(
      ex, [role, &socket, h = std::forward<Handler>(handler)](const boost::system::error_code&) mutable {
        boost::beast::websocket::async_teardown(role, socket.next_layer(), std::move(h));
      }));
}

struct TlsTeardownOp {
  TlsTransport* stream;
  boost::beast::role_type role;
  int step = 0;
  boost::system::error_code first{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    switch (step) {
      case 0:
        step = 1;
        self.reset_cancellation_state(asio::enable_total_cancellation());
        stream->async_shutdown(std::move(self));
        return;
      case 1:
        step = 2;
        first = ec;
        async_teardown(role, stream->next_layer(), std::move(self));
        return;
      default:
        self.complete(first ? first : ec);
    }
  }
};

template <class Token>
auto async_teardown(boost::beast::role_type role, TlsTransport& stream, Token&& token) {
  return asio::async_compose<Token, void(boost::system::error_code)>(TlsTeardownOp{&stream, role}, token,
                                                                     stream.get_executor());
}

}  // namespace vpntolvek::net::detail
