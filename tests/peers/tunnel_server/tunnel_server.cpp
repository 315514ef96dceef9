/*
 * Plays the server end of a tunnel for tests, one scripted step at a time. A server binds a TCP
 * listener with a certificate shared by the whole process, and accept() adds TLS and gives back a
 * connection. On that, upgrade() comes first, then reads that classify and log each frame, and
 * sends that log before they write. The server and its connections share one event log, which
 * tests search by prefix. Limits are given as durations and turned into deadlines when a step
 * starts.
 */
#include "tunnel_server.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include "vpntolvek/platform/testing.hpp"

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"

namespace vpntolvek::testing {
namespace {

const async::Clock& peer_clock() { return async::real_clock(); }
// Counted from the moment of the call, so a step that calls it twice gets the limit twice.
async::SteadyTime until(milliseconds limit) { return peer_clock().steady_now() + limit; }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

// Locked because tasks on different threads may log at once; the time is taken under the same
// lock, so the lines stand in the order of their times.
void TunnelEventLog::add(std::string line) {
  std::lock_guard lock(mutex_);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  // The time is padded to 7 characters and followed by a space, which makes the 8 that count()
  // skips. Change the two together.
  lines_.push_back(fmt::format("{:>7} {}", ms, line));
}

std::vector<std::string> TunnelEventLog::lines() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can go through it while others keep adding.
  return lines_;
}

std::size_t TunnelEventLog::count(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) {
    // Matches from the start of the event text, past the time: "close" finds "close 1000 bye" but
    // not "send close 1000".
    if (std::string_view(line).substr(8).starts_with(prefix)) ++n;
  }
  return n;
}

bool TunnelEventLog::contains(std::string_view prefix) const { return count(prefix) > 0; }

// With 101 the result tells whether the tunnel was accepted; with another status it tells whether
// the refusal was sent, and no WebSocket follows. The limit applies to reading the request and
// again to the answer.
boost::asio::awaitable<bool> TunnelPeerConnection::upgrade(int status, milliseconds limit) {
  auto request = co_await raw_.read_upgrade(peer_clock(), until(limit));
  if (!request) {
    log_->add("upgrade missing");
    co_return false;
  }
  request_ = *request;
  log_->add(fmt::format("upgrade {}", request_.request_line));
  if (status == 101) {
    const bool accepted = co_await raw_.accept(request_, peer_clock(), until(limit));
    co_return accepted;
  }
  // The zero length tells the client that no body follows, so it need not wait for one.
  std::string refusal = fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\n\r\n", status);
  auto deadline = until(limit);
  co_return co_await raw_.send_raw(refusal, peer_clock(), deadline);
}

namespace {

PeerRead describe(const RawFrame& frame, TunnelEventLog& log) {
  PeerRead out;
  // Kept for every kind of frame, so a test can look at the raw bytes of one that did not decode.
  out.payload = frame.payload;
  switch (frame.opcode) {
    case 0x2: {
      auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.payload.data()), frame.payload.size());
      auto decoded = tunnel_protocol::decode_tunnel_message(bytes, 1048576, false);
      if (decoded) {
        out.kind = PeerRead::Message;
        // Logged before the message is moved out below. A client has to mask its frames, so one
        // that did not is marked in the log.
        log.add(fmt::format("recv {}{}", decoded->kind_name(), frame.masked ? "" : " unmasked"));
        out.message = std::move(*decoded);
      } else {
        // An undecodable message is reported as a frame like others, so read() does not mistake it
        // for the end of the connection.
        out.kind = PeerRead::Other;
        log.add("recv undecodable");
      }
      break;
    }
    case 0x8:
      out.kind = PeerRead::Close;
      // A close payload is a big-endian code and then the reason: 0x03 0xE8 is 1000. The casts
      // keep a byte such as 0xE8 from turning negative where char is signed. With fewer than two
      // bytes the code and reason keep their defaults.
      if (frame.payload.size() >= 2) {
        out.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                                                    static_cast<std::uint8_t>(frame.payload[1]));
        out.close_reason = frame.payload.substr(2);
      }
      log.add(fmt::format("close {} {}", out.close_code, out.close_reason));
      break;
    // Pings are reported, not answered here; a test that wants a pong sent can use send_frame().
    case 0x9:
      out.kind = PeerRead::Ping;
      log.add(fmt::format("ping {}", frame.payload.size()));
      break;
    case 0xA:
      out.kind = PeerRead::Pong;
      log.add(fmt::format("pong {}", frame.payload.size()));
      break;
    case 0x1:
      out.kind = PeerRead::Text;
      log.add("text");
      break;
    default:
      out.kind = PeerRead::Other;
      log.add(fmt::format("frame {}", frame.opcode));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<PeerRead> TunnelPeerConnection::read(milliseconds limit) {
  auto frame = co_await raw_.read_frame(peer_clock(), until(limit));
  // Whatever kept a frame from coming, the result is the same: an "end" line and a default
  // PeerRead.
  if (!frame) {
    log_->add("end");
    co_return PeerRead{};
  }
  co_return describe(*frame, *log_);
}

// One deadline covers the whole wait, so pings and pongs skipped on the way do not extend it: with
// a limit of 5000 ms and a ping after 1200, the next read gets about 3800.
boost::asio::awaitable<std::optional<TunnelMessage>> TunnelPeerConnection::read_message(milliseconds limit) {
  auto deadline = until(limit);
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - peer_clock().steady_now());
    // The cast drops fractions, so less than a millisecond left counts as none.
    if (left.count() <= 0) co_return std::nullopt;
    PeerRead r = co_await read(left);
    if (r.kind == PeerRead::Ping || r.kind == PeerRead::Pong) continue;
    // A close, a text frame, an undecodable message and the end all give nullopt. The frame is
    // used up by then, and the log tells which it was.
    if (r.kind != PeerRead::Message) co_return std::nullopt;
    co_return std::move(r.message);
  }
}

boost::asio::awaitable<std::optional<TunnelMessage::ClientHello>> TunnelPeerConnection::read_hello(
    milliseconds limit) {
  auto m = co_await read_message(limit);
  if (!m) co_return std::nullopt;
  // The first message has to be the hello; another one is taken off the connection and dropped.
  auto* hello = std::get_if<TunnelMessage::ClientHello>(&m->value);
  if (!hello) co_return std::nullopt;
  // Of the nonce only its presence is logged, not its value.
  log_->add(fmt::format("hello caps={} version={} nonce={}", join(hello->capabilities),
                        hello->client_version.value_or("none"), hello->nonce ? "set" : "none"));
  co_return std::move(*hello);
}

boost::asio::awaitable<bool> TunnelPeerConnection::send(const TunnelMessage& message, milliseconds limit) {
  // Logged before the write, so the line shows an attempt even when the send fails.
  log_->add(fmt::format("send {}", message.kind_name()));
  // Named locals: g++ 12 destroys some temporaries of a co_await expression twice.
  RawFrame frame{.fin = true, .opcode = 0x2, .payload = encode(message), .masked = false};
  auto deadline = until(limit);
  co_return co_await raw_.send_frame(frame, peer_clock(), deadline);
}

// The frame goes on as the caller built it, with its own fin, opcode and mask flag, so tests can
// send what send() would not.
boost::asio::awaitable<bool> TunnelPeerConnection::send_frame(const RawFrame& frame, milliseconds limit) {
  log_->add(fmt::format("send frame {}", frame.opcode));
  co_return co_await raw_.send_frame(frame, peer_clock(), until(limit));
}

// Puts bytes on the connection without building a frame around them, and logs nothing.
boost::asio::awaitable<bool> TunnelPeerConnection::send_raw(std::string bytes, milliseconds limit) {
  co_return co_await raw_.send_raw(std::move(bytes), peer_clock(), until(limit));
}

boost::asio::awaitable<bool> TunnelPeerConnection::ping(std::string payload, milliseconds limit) {
  log_->add(fmt::format("send ping {}", payload.size()));
  RawFrame frame{.fin = true, .opcode = 0x9, .payload = std::move(payload), .masked = false};
  auto deadline = until(limit);
  co_return co_await raw_.send_frame(frame, peer_clock(), deadline);
}

// Sends the close frame and leaves the connection open, so the client's answer can still be read;
// finish() and wait_end() are separate steps.
boost::asio::awaitable<bool> TunnelPeerConnection::close(std::uint16_t code, std::string reason, milliseconds limit) {
  log_->add(fmt::format("send close {}", code));
  RawFrame frame{.fin = true, .opcode = 0x8, .payload = close_payload(code, reason), .masked = false};
  auto deadline = until(limit);
  co_return co_await raw_.send_frame(frame, peer_clock(), deadline);
}

boost::asio::awaitable<void> TunnelPeerConnection::finish(milliseconds limit) {
  co_await raw_.finish(peer_clock(), until(limit));
}

boost::asio::awaitable<bool> TunnelPeerConnection::wait_end(milliseconds limit) {
  co_return co_await raw_.wait_end(peer_clock(), until(limit));
}

namespace {

// One CA and one certificate for every server of the process (made in a
// folder removed at exit), so each test pays for the keys only once.
struct ServerIdentity {
  // A failure leaves `cert` empty instead of throwing, and bind() then gives nullopt.
  ServerIdentity() {
    if (auto opened = TestCa::open(dir.path() / "ca")) {
      ca.emplace(std::move(*opened));
      CertificateRequest request = TestCa::loopback();
      request.ips.push_back("10.200.0.1");  // the private address tests bind in their own namespace
      if (auto issued = ca->issue("tunnel-server", request)) cert.emplace(std::move(*issued));
    }
  }
  // Declared first and so destroyed last, after the CA whose files lie in it.
  platform::testing::TempDir dir{"vt-tunnel-peer-ca"};
  std::optional<TestCa> ca;
  std::optional<IssuedCertificate> cert;
};

const ServerIdentity& server_identity() {
  // Made at the first call, once even if threads race for it, and destroyed at exit.
  static const ServerIdentity identity;
  return identity;
}

}  // namespace

// Also changes the environment of the whole process: SSL_CERT_FILE points OpenSSL's default roots
// at the test CA, and SSL_CERT_DIR is cleared. A client that relies on those defaults has to load
// them after a bind().
boost::asio::awaitable<std::optional<TunnelTestServer>> TunnelTestServer::bind(std::shared_ptr<TunnelEventLog> log,
                                                                               std::string ip) {
  const auto& identity = server_identity();
  if (!identity.cert) co_return std::nullopt;
  auto tls = net::TlsServerContext::create(identity.cert->cert, identity.cert->key);
  if (!tls) co_return std::nullopt;
  ::setenv("SSL_CERT_FILE", identity.ca->root_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  auto listener = co_await net::TcpListener::bind(ip);
  if (!listener) co_return std::nullopt;
  co_return TunnelTestServer(std::move(*listener), std::move(ip), std::move(*tls), std::move(log));
}

std::optional<IssuedCertificate> TunnelTestServer::certificate() { return server_identity().cert; }

std::string TunnelTestServer::url(std::string_view path) const {
  // `path` is put right after the port, so it has to bring its own leading slash.
  return fmt::format("wss://{}:{}{}", host_, port(), path);
}

boost::asio::awaitable<std::optional<TunnelPeerConnection>> TunnelTestServer::accept(milliseconds limit) {
  // One deadline for the TCP accept and the TLS handshake together.
  const auto deadline = until(limit);
  auto stream = co_await listener_.accept(peer_clock(), deadline);
  if (!stream) co_return std::nullopt;
  // Logged before the handshake, so the log tells a client that did not connect (no line) from one
  // whose handshake failed ("accept", then the failure).
  log_->add("accept");
  auto tls = co_await net::tls_accept(std::move(*stream), tls_, peer_clock(), deadline);
  if (!tls) {
    log_->add("tls handshake failed");
    co_return std::nullopt;
  }
  co_return TunnelPeerConnection(std::move(*tls), log_);
}

// A welcome that allows traffic and gives no reason for blocking it; a test that needs other
// values can change the returned message.
TunnelMessage welcome(std::string connection_id, std::uint64_t heartbeat_ms, std::vector<std::string> accepted) {
  return TunnelMessage{TunnelMessage::ServerWelcome{.protocol_version = 1,
                                                    .connection_id = std::move(connection_id),
                                                    .traffic_allowed = true,
                                                    .traffic_blocked_reason = std::nullopt,
                                                    .heartbeat_interval_ms = heartbeat_ms,
                                                    .accepted_capabilities = std::move(accepted)}};
}

TunnelMessage reject(tunnel_protocol::ServerRejectCode code, std::string message) {
  return TunnelMessage{TunnelMessage::ServerReject{.protocol_version = 1, .code = code, .message = std::move(message)}};
}

std::string encode(const TunnelMessage& message) {
  // The same 1048576-byte limit that describe() decodes with. A message the codec does not encode
  // becomes an empty string.
  auto bytes = tunnel_protocol::encode_tunnel_message(message, 1048576);
  if (!bytes) return {};
  return std::string(bytes->view());
}

}  // namespace vpntolvek::testing
