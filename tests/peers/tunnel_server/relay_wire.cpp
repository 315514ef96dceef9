/*
 * Moves tunnel bytes between a connection and its users, in both directions. Inbound, fill()
 * appends what one read brings to a reused buffer, and buffered() cuts whole frames out of it
 * without copying their payloads. Outbound, tasks append finished frames to the outbox under its
 * mutex, and drain() swaps the whole buffer out and writes it in one go. The credit and the outbox
 * wait alike: the state is checked and a listener made under the lock, then awaited after the lock
 * is released. A stream_data head is built by hand here, so that the payload can follow it
 * straight into the outbox.
 */
#include "relay_wire.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/xor_mask.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"

// g++ 12 flags Asio's coroutine frame allocation as mismatched once a coroutine
// is inlined into its caller: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::testing {

namespace {

using boost::asio::awaitable;

const async::Clock& clock_() { return async::real_clock(); }
// The largest wait the clock's duration can express, so what ends a read or write here is data, an
// error or a close.
async::SteadyTime far() { return async::deadline_after(clock_(), async::Duration::max()); }

// The fixed part of every stream_data: an array of four, the type's name, version 1.
constexpr std::uint8_t kStreamDataStart[] = {0x94, 0xab, 's', 't', 'r', 'e', 'a', 'm',
                                             '_',  'd',  'a', 't', 'a', 0x01};

// Copies `n` bytes from `from` to `to` (the same place, or apart), XORed
// with the key from its byte `phase` on.
void copy_masked(std::uint8_t* to, const std::uint8_t* from, std::size_t n, const std::uint8_t key[4],
                 std::size_t phase) {
  // `phase` lets a payload be masked in pieces: a piece that starts at payload byte 18 continues
  // with key[2], since 18 % 4 is 2.
  base::xor_mask(to, from, n, {key[0], key[1], key[2], key[3]}, phase);
}

void mask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4], std::size_t phase) {
  copy_masked(data, data, n, key, phase);
}

void append(WireBytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

WireLink::WireLink(net::TcpStream s) : tcp_(std::move(s)) {}
WireLink::WireLink(net::TlsStream s) : tls_(std::move(s)) {}

awaitable<std::optional<std::size_t>> WireLink::read_some(std::span<std::uint8_t> into) {
  // The constructors set exactly one of tls_ and tcp_, so when tls_ is empty tcp_ can be used
  // without a check.
  if (tls_) {
    auto n = co_await tls_->read_some(into, clock_(), far());
    // The reason for a failure is dropped here; FrameReader::fill() takes nullopt and a count of 0
    // alike as the end.
    if (!n) co_return std::nullopt;
    co_return *n;
  }
  auto n = co_await tcp_->read_some(into, clock_(), far());
  if (!n) co_return std::nullopt;
  co_return *n;
}

awaitable<bool> WireLink::write_all(std::span<const std::uint8_t> bytes) {
  if (tls_) {
    auto w = co_await tls_->write_all(bytes, clock_(), far());
    co_return w.has_value();
  }
  auto w = co_await tcp_->write_all(bytes, clock_(), far());
  co_return w.has_value();
}

boost::asio::any_io_executor WireLink::strand() const { return tls_ ? tls_->strand() : tcp_->strand(); }

void WireLink::close() {
  if (tls_) tls_->close();
  if (tcp_) tcp_->close(false);
}

// ---------------------------------------------------------------- reading

FrameReader::FrameReader(WireLink* link) : link_(link), buf_(1U << 18) {}

awaitable<std::optional<std::string>> FrameReader::read_head() {
  for (;;) {
    // The search starts over from begin_ after each read, so an empty line split between two reads
    // is still found. Bytes after the head stay in the buffer, where buffered() finds them as the
    // first frames.
    std::string_view have(reinterpret_cast<const char*>(buf_.data()) + begin_, end_ - begin_);
    auto at = have.find("\r\n\r\n");
    if (at != std::string_view::npos) {
      std::string head(have.substr(0, at + 4));
      begin_ += at + 4;
      co_return head;
    }
    // Bounds how much is gathered for a head whose empty line does not come.
    if (end_ - begin_ > 65536) co_return std::nullopt;
    const bool more = co_await fill();
    if (!more) co_return std::nullopt;
  }
}

// Nothing is consumed until the frame is whole: begin_ stays at its first byte, and the header is
// parsed again after the next fill().
std::optional<FrameReader::Frame> FrameReader::buffered() {
  if (broken_) return std::nullopt;
  const std::size_t have = end_ - begin_;
  if (have < 2) return std::nullopt;
  const std::uint8_t* p = buf_.data() + begin_;
  const bool fin = (p[0] & 0x80) != 0;
  const std::uint8_t opcode = p[0] & 0x0F;
  const bool masked = (p[1] & 0x80) != 0;
  std::uint64_t len = p[1] & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    if (have < 4) return std::nullopt;
    // Big-endian: the bytes 0x01 0x2C give 300.
    len = (std::uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (len == 127) {
    if (have < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    at = 10;
  }
  // Checked before the length is used, so a 64-bit length can neither overflow `at + len` nor make
  // fill() grow the buffer for it.
  if (len > kMaxWireMessage || !fin) {  // both ends send whole frames only
    broken_ = true;
    return std::nullopt;
  }
  std::uint8_t key[4] = {0, 0, 0, 0};
  if (masked) {
    if (have < at + 4) return std::nullopt;
    std::memcpy(key, p + at, 4);
    at += 4;
  }
  if (have < at + len) {
    // Counted from begin_ and with the header: a masked frame of 200000 payload bytes wants 10 + 4
    // + 200000 = 200014.
    wanted_ = at + len;
    return std::nullopt;
  }
  std::uint8_t* payload = buf_.data() + begin_ + at;
  // Unmasking waits until the frame is whole, because this header may be parsed several times and
  // a second XOR with the same key would mask the bytes again.
  if (masked) mask(payload, static_cast<std::size_t>(len), key, 0);
  begin_ += at + len;
  wanted_ = 0;
  return Frame{opcode, {payload, static_cast<std::size_t>(len)}};
}

awaitable<bool> FrameReader::fill() {
  if (broken_) co_return false;
  // With nothing left unread the buffer restarts at its front, which saves the move below.
  if (begin_ == end_) begin_ = end_ = 0;
  // Room for the frame being read (or some more bytes), counted from its start.
  const std::size_t need = std::max(wanted_, end_ - begin_ + 4096);
  // Slides the unread bytes to the front when less than 64 KiB is free behind them or the frame
  // would not fit from where it starts. With 262144 bytes, begin_ 200000 and end_ 210000, only
  // 52144 are free, so 10000 bytes move. This is what ends the life of payload spans handed out
  // earlier.
  if (begin_ > 0 && (buf_.size() - end_ < 65536 || buf_.size() - begin_ < need)) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Since `need` is at least the unread bytes plus 4096, the read below gets room for 4096 bytes
  // or more.
  if (buf_.size() - begin_ < need) buf_.resize(begin_ + need + 65536);
  auto n = co_await link_->read_some({buf_.data() + end_, buf_.size() - end_});
  if (!n || *n == 0) co_return false;
  end_ += *n;
  read_ += *n;
  co_return true;
}

awaitable<std::optional<FrameReader::Frame>> FrameReader::next() {
  for (;;) {
    // Frames already in the buffer are handed out before the connection is read again, so a whole
    // frame does not wait for more bytes.
    if (auto f = buffered()) co_return f;
    if (broken_) co_return std::nullopt;
    const bool more = co_await fill();
    if (!more) co_return std::nullopt;
  }
}

// ---------------------------------------------------------------- stream_data

std::optional<StreamDataRef> stream_data_in_place(std::span<const std::uint8_t> payload) {
  // The codec reads no message over 1 MiB, whatever limit its caller gives.
  if (payload.size() > (1U << 20)) return std::nullopt;
  const auto seen = tunnel_protocol::stream_data_in_encoder_form(payload);
  // A zero stream or no bytes the codec refuses.
  if (!seen || seen->stream_id == 0 || seen->data.empty()) return std::nullopt;
  // The data still points into `payload` and is valid only as long as those bytes are.
  return StreamDataRef{seen->stream_id, seen->data};
}

// Takes the shortest MessagePack form for the id and the size, as the comparison with the codec
// needs. Id 300 with 16384 bytes gives the 14 fixed bytes, cd 01 2c and c5 40 00, 20 in all; the
// longest head is 14 + 9 + 5 = 28, which fits the array of 32.
StreamDataHeadBytes stream_data_head(std::uint64_t id, std::size_t size) {
  StreamDataHeadBytes h;
  std::size_t n = 0;
  auto put = [&](std::uint8_t b) { h.bytes[n++] = b; };
  auto put_be = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) put(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (auto b : kStreamDataStart) put(b);
  if (id <= 0x7f) {
    put(static_cast<std::uint8_t>(id));
  } else if (id <= 0xff) {
    put(0xcc);
    put_be(id, 1);
  } else if (id <= 0xffff) {
    put(0xcd);
    put_be(id, 2);
  } else if (id <= 0xffffffffULL) {
    put(0xce);
    put_be(id, 4);
  } else {
    put(0xcf);
    put_be(id, 8);
  }
  if (size <= 0xff) {
    put(0xc4);
    put_be(size, 1);
  } else if (size <= 0xffff) {
    put(0xc5);
    put_be(size, 2);
  } else {
    put(0xc6);
    put_be(size, 4);
  }
  h.size = n;
  return h;
}

// ---------------------------------------------------------------- credit

void SendCredit::grant(std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    available_ += n;
  }
  // Raised after the lock is released, so a woken take() does not run into a mutex still held
  // here.
  notify_.notify_waiters();
}

void SendCredit::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  notify_.notify_waiters();
}

// Wakes nobody: a take() already waiting applies the new least after the next grant() or close().
void SendCredit::set_least(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  least_ = std::max<std::uint64_t>(n, 1);
}

awaitable<std::size_t> SendCredit::take(std::size_t max) {
  for (;;) {
    std::optional<async::NotifyListener> listener;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return 0;
      // With a least of 8192, a take(20000) waits at 5000 available and gets 8192 once that much
      // is there, while a take(100) gets its 100 at once. take(0) also gives 0 when there is
      // credit, so 0 means closed only for a larger `max`.
      if (available_ > 0 && available_ >= std::min<std::uint64_t>(least_, max)) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available_, max));
        available_ -= n;
        co_return n;
      }
      // Made under the lock that grant() and close() change the state under, so a change right
      // after the check still reaches this listener.
      listener.emplace(notify_.listen());
    }
    co_await listener->wait();
  }
}

// ---------------------------------------------------------------- the outbox

Outbox::Outbox(Framing framing, std::size_t soft_limit)
    : framing_(framing),
      soft_limit_(soft_limit),
      key_state_(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) |
                 1) {}

// Call with mutex_ held. The state must not be zero, or the keys would all be zero; the
// constructor sets its lowest bit, and no xorshift step turns a nonzero state into zero.
void Outbox::next_key(std::uint8_t key[4]) {
  // xorshift: a key per frame that a reader cannot guess from the last.
  key_state_ ^= key_state_ << 13;
  key_state_ ^= key_state_ >> 7;
  key_state_ ^= key_state_ << 17;
  const auto k = static_cast<std::uint32_t>(key_state_);
  std::memcpy(key, &k, 4);
}

// Call with mutex_ held, and append exactly `size` payload bytes before releasing it. `key` is
// filled for a client only; append_as_framed() does not read it for a server. A masked binary
// frame of 300 bytes starts 82 fe 01 2c, then the four key bytes.
void Outbox::put_header(std::uint8_t opcode, std::size_t size, std::uint8_t key[4]) {
  const bool masked = framing_ == Framing::Client;
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  filling_.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  if (size < 126) {
    filling_.push_back(static_cast<std::uint8_t>(mask_bit | size));
  } else if (size < 65536) {
    filling_.push_back(static_cast<std::uint8_t>(mask_bit | 126));
    filling_.push_back(static_cast<std::uint8_t>(size >> 8));
    filling_.push_back(static_cast<std::uint8_t>(size));
  } else {
    filling_.push_back(static_cast<std::uint8_t>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) filling_.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i)));
  }
  if (masked) {
    next_key(key);
    filling_.insert(filling_.end(), key, key + 4);
  }
}

void Outbox::append_as_framed(std::span<const std::uint8_t> bytes, const std::uint8_t key[4], std::size_t phase) {
  if (framing_ == Framing::Server) {
    append(filling_, bytes);
    return;
  }
  const std::size_t at = filling_.size();
  filling_.resize(at + bytes.size());
  copy_masked(filling_.data() + at, bytes.data(), bytes.size(), key, phase);
}

bool Outbox::send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::uint8_t key[4];
    put_header(opcode, payload.size(), key);
    // Header and payload go in under one lock, so frames of different tasks cannot mix.
    append_as_framed(payload, key, 0);
  }
  filled_.notify_waiters();
  return true;
}

bool Outbox::send_stream_data(std::uint64_t id, std::span<const std::uint8_t> data) {
  const auto head = stream_data_head(id, data.size());
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::uint8_t key[4];
    put_header(0x2, head.size + data.size(), key);
    append_as_framed({head.bytes, head.size}, key, 0);
    // The head and the data are one payload to the mask, so the data continues the key where the
    // head stopped.
    append_as_framed(data, key, head.size);
  }
  filled_.notify_waiters();
  return true;
}

awaitable<bool> Outbox::wait_room() {
  for (;;) {
    std::optional<async::NotifyListener> listener;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      // Counts only what drain() has not taken yet; bytes in the write under way are not included.
      // The sends themselves do not check the limit, so senders hold to it by calling this.
      if (filling_.size() <= soft_limit_) co_return true;
      listener.emplace(drained_.listen());
    }
    co_await listener->wait();
  }
}

void Outbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  filled_.notify_waiters();
  drained_.notify_waiters();
}

std::size_t Outbox::queued() const {
  std::lock_guard lock(mutex_);
  return filling_.size();
}

awaitable<void> Outbox::drain(WireLink* link) {
  WireBytes sending;
  for (;;) {
    std::optional<async::NotifyListener> listener;
    {
      std::lock_guard lock(mutex_);
      if (filling_.empty()) {
        // closed_ matters only once the buffer is empty, which is how frames queued before close()
        // still leave.
        if (closed_) co_return;
        listener.emplace(filled_.listen());
      } else {
        // The buffers trade places, so neither is allocated anew per write.
        sending.clear();
        sending.swap(filling_);
      }
    }
    if (listener) {
      co_await listener->wait();
      continue;
    }
    // The queue has just been emptied, so waiting senders can fill it while this write runs.
    drained_.notify_waiters();
    const bool ok = co_await link->write_all(sending);
    if (!ok) {
      // Makes later sends return false and releases tasks in wait_room(), which would otherwise
      // wait for a writer that is gone.
      close();
      co_return;
    }
  }
}

}  // namespace vpntolvek::testing
