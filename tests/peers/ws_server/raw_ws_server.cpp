/*
 * Speaks the server half of the WebSocket protocol by hand over a plain TCP or a TLS stream, so
 * that a test sees and controls single frames. Incoming bytes gather in pending_: read_upgrade
 * takes the request head off its front, and read_frame then takes one frame per call from what is
 * left, so the upgrade has to be read first. Outgoing data is built as a string by the free
 * functions and leaves through send_raw. Only read_some, send_raw, close and finish choose between
 * the two transports; the rest works the same over both.
 */
#include "raw_ws_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vpntolvek::testing {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The first match wins when a header is repeated. An absent header and one with an empty value
// give the same result.
std::string UpgradeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

// Appends the fixed GUID of the WebSocket standard to the key as sent, without decoding it, then
// takes SHA-1 and base64. The 20-byte digest becomes 28 characters; EVP_EncodeBlock also writes a
// terminating NUL, which its return value leaves out.
std::string websocket_accept(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::array<unsigned char, 64> out{};
  int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::string encode_frame(const RawFrame& frame) {
  std::string out;
  out.push_back(static_cast<char>((frame.fin ? 0x80 : 0) | (frame.opcode & 0x0f)));
  std::uint8_t mask_bit = frame.masked ? 0x80 : 0;
  std::size_t n = frame.payload.size();
  // The shortest length form that fits is used, in network order: 125 bytes give the single byte
  // 125, 300 give 126 then 01 2c, and 70000 give 127 then 00 00 00 00 00 01 11 70.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  const std::array<char, 4> key{'\x12', '\x34', '\x56', '\x78'};
  if (frame.masked) out.append(key.data(), key.size());
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(frame.masked ? static_cast<char>(frame.payload[i] ^ key[i % 4]) : frame.payload[i]);
  }
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(reason);
  return out;
}

boost::asio::awaitable<RawWebSocketPeer::Read> RawWebSocketPeer::read_some(std::span<std::uint8_t> into,
                                                                         const async::Clock& clock,
                                                                         async::SteadyTime deadline) {
  if (tls_) {
    auto n = co_await tls_->read_some(into, clock, deadline);
    // timed_out is what tells a passed deadline from any other failure; wait_end relies on it.
    if (!n) co_return Read{.timed_out = n.error().kind() == net::TlsErrorKind::TimedOut};
    co_return Read{.bytes = *n, .ok = true};
  }
  auto n = co_await stream_->read_some(into, clock, deadline);
  if (!n) co_return Read{.timed_out = n.error().kind() == net::TcpErrorKind::TimedOut};
  co_return Read{.bytes = *n, .ok = true};
}

void RawWebSocketPeer::close(bool reset) {
  if (tls_) {
    tls_->close(reset);
  } else {
    stream_->close(reset);
  }
}

boost::asio::awaitable<void> RawWebSocketPeer::finish(const async::Clock& clock, async::SteadyTime deadline) {
  if (tls_) {
    // The outcome is dropped on purpose: the stream is closed below whether or not the TLS
    // shutdown completed in time.
    auto done = co_await tls_->shutdown(clock, deadline);
    (void)done;
  }
  close();
}

// `want` is the total size pending_ must reach, not a number of extra bytes, so nothing is read if
// it is already there. A read may bring more than asked; the surplus stays for the next caller, as
// do bytes that arrived before a failure.
boost::asio::awaitable<bool> RawWebSocketPeer::fill(std::size_t want, const async::Clock& clock,
                                                    async::SteadyTime deadline) {
  std::array<std::uint8_t, 16384> buf{};
  while (pending_.size() < want) {
    auto n = co_await read_some(buf, clock, deadline);
    if (!n.ok) co_return false;
    total_ += n.bytes;
    pending_.append(reinterpret_cast<const char*>(buf.data()), n.bytes);
  }
  co_return true;
}

boost::asio::awaitable<std::optional<UpgradeRequest>> RawWebSocketPeer::read_upgrade(const async::Clock& clock,
                                                                                     async::SteadyTime deadline) {
  std::size_t end = 0;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    // Asks for at least one more byte. The search then starts over from the front, so an empty
    // line split between two reads is still found.
    const bool filled = co_await fill(pending_.size() + 1, clock, deadline);
    if (!filled) co_return std::nullopt;
  }
  std::string head = pending_.substr(0, end);
  // Bytes behind the head stay in pending_, since frames may arrive in the same read as the
  // request.
  pending_.erase(0, end + 4);
  UpgradeRequest request;
  std::size_t pos = head.find("\r\n");
  request.request_line = head.substr(0, pos);
  // pos stands on the CRLF before the next header line, and npos ends the loop. A line is split at
  // its first colon, so "Host: a:80" gives "Host" and "a:80"; a line without a colon is skipped.
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    pos = next;
  }
  co_return request;
}

boost::asio::awaitable<bool> RawWebSocketPeer::accept(const UpgradeRequest& request, const async::Clock& clock,
                                                      async::SteadyTime deadline) {
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      websocket_accept(request.header("Sec-WebSocket-Key")) + "\r\n\r\n";
  co_return co_await send_raw(std::move(response), clock, deadline);
}

// `bytes` is taken by value so that the coroutine owns the data while the write is suspended;
// bytes_of only makes a view of it.
boost::asio::awaitable<bool> RawWebSocketPeer::send_raw(std::string bytes, const async::Clock& clock,
                                                        async::SteadyTime deadline) {
  if (tls_) {
    auto r = co_await tls_->write_all(bytes_of(bytes), clock, deadline);
    co_return r.has_value();
  }
  auto r = co_await stream_->write_all(bytes_of(bytes), clock, deadline);
  co_return r.has_value();
}

boost::asio::awaitable<bool> RawWebSocketPeer::send_frame(const RawFrame& frame, const async::Clock& clock,
                                                          async::SteadyTime deadline) {
  co_return co_await send_raw(encode_frame(frame), clock, deadline);
}

// Nothing is removed from pending_ until the whole frame is there, so a call that timed out midway
// can be repeated and parses the same frame from its start. Fragments are not joined: each comes
// back as its own frame with its fin and opcode.
boost::asio::awaitable<std::optional<RawFrame>> RawWebSocketPeer::read_frame(const async::Clock& clock,
                                                                             async::SteadyTime deadline) {
  const bool head = co_await fill(2, clock, deadline);
  if (!head) co_return std::nullopt;
  RawFrame frame;
  auto b0 = static_cast<std::uint8_t>(pending_[0]);
  auto b1 = static_cast<std::uint8_t>(pending_[1]);
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0f;
  frame.masked = (b1 & 0x80) != 0;
  std::uint64_t n = b1 & 0x7f;
  std::size_t header = 2;
  // 126 and 127 are markers for a length in the next 2 or 8 bytes, high byte first: 01 2c is read
  // as 1 * 256 + 44 = 300.
  if (n == 126 || n == 127) {
    std::size_t extra = n == 126 ? 2 : 8;
    const bool length = co_await fill(2 + extra, clock, deadline);
    if (!length) co_return std::nullopt;
    n = 0;
    for (std::size_t i = 0; i < extra; ++i) n = (n << 8) | static_cast<std::uint8_t>(pending_[2 + i]);
    header += extra;
  }
  // The mask key sits between the length and the payload, so its offset is kept before header
  // moves past it. A masked 5-byte payload has its key at 2 and its data at 6.
  std::size_t key_at = header;
  if (frame.masked) header += 4;
  const bool whole = co_await fill(header + n, clock, deadline);
  if (!whole) co_return std::nullopt;
  frame.payload = pending_.substr(header, n);
  if (frame.masked) {
    for (std::size_t i = 0; i < n; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ pending_[key_at + i % 4]);
  }
  pending_.erase(0, header + n);
  co_return frame;
}

// Bytes read here are counted but thrown away, so frames arriving meanwhile are lost to
// read_frame. Any failure other than a timeout counts as the end, and since the deadline is a
// fixed point in time, incoming data does not extend the wait.
boost::asio::awaitable<bool> RawWebSocketPeer::wait_end(const async::Clock& clock, async::SteadyTime deadline) {
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await read_some(buf, clock, deadline);
    if (!n.ok) co_return !n.timed_out;
    total_ += n.bytes;
  }
}

}  // namespace vpntolvek::testing
