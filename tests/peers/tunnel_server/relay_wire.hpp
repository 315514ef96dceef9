#pragma once
// What a relay peer moves bytes with, a turn at a time, on either end of the
// tunnel: the connection (plain or TLS), a reader that takes every whole
// WebSocket frame a read brought before it reads again, stream_data found
// and written where its bytes lie, and an outbox of whole frames that one
// writer hands to the connection in one write.
//
//   FrameReader reader(&link);
//   for (;;) {
//     while (auto f = reader.buffered()) handle(*f);        // everything one read brought
//     end_of_turn();                                        // e.g. wake each stream once
//     if (!co_await reader.fill()) break;
//   }
//
//   Outbox out(Outbox::Framing::Client);                    // a client's frames are masked
//   out.send_stream_data(id, bytes);                         // any thread, one copy
//   co_await out.drain(&link);                               // the one writer, until close()

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/notify.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/net/tls_client.hpp"

namespace vpntolvek::testing {

using WireBytes = std::vector<std::uint8_t>;

// The largest frame either end reads.
inline constexpr std::size_t kMaxWireMessage = 1U << 21;

// A tunnel connection, plain or TLS. Reads and writes wait without a deadline:
// the peer that owns it ends it by closing.
class WireLink {
 public:
  explicit WireLink(net::TcpStream s);
  explicit WireLink(net::TlsStream s);
  boost::asio::awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> into);
  boost::asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes);
  // Tasks spawned here read and write without a hop.
  boost::asio::any_io_executor strand() const;
  void close();

 private:
  std::optional<net::TcpStream> tcp_;
  std::optional<net::TlsStream> tls_;
};

// Frames read into one buffer that is reused; masked frames are unmasked in
// place. Fragmented or oversized frames break the stream.
class FrameReader {
 public:
  struct Frame {
    std::uint8_t opcode = 0;
    std::span<const std::uint8_t> payload;  // valid until the next fill()
  };

  explicit FrameReader(WireLink* link);

  // The HTTP head (up to the empty line) of a request or a response.
  boost::asio::awaitable<std::optional<std::string>> read_head();
  // The next whole frame among the bytes read so far; nullopt when none is
  // whole yet (or the stream broke).
  std::optional<Frame> buffered();
  // Reads once more; false at the end of the connection or once broken.
  boost::asio::awaitable<bool> fill();
  // buffered(), reading as often as it takes.
  boost::asio::awaitable<std::optional<Frame>> next();
  bool broken() const { return broken_; }
  // Every byte the reads brought so far.
  std::uint64_t read_so_far() const { return read_; }

 private:
  WireLink* link_;
  WireBytes buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t wanted_ = 0;
  std::uint64_t read_ = 0;
  bool broken_ = false;
};

// What ends a stream's bytes towards one side, after the bytes queued before it.
enum class WireEnd { Close, Reset };

// One writer's side of the bytes other tasks queue for it under `mutex`:
// everything queued moves into `batch` (the two buffers trade places, so no
// write allocates); once nothing is queued and `end` is set, that end;
// otherwise it waits for `wake`, which the queuing side raises after it
// queued bytes or set the end.
inline boost::asio::awaitable<std::optional<WireEnd>> take_queued(std::mutex& mutex, WireBytes& queued,
                                                                  const std::optional<WireEnd>& end,
                                                                  async::Notify& wake, WireBytes& batch) {
  for (;;) {
    std::optional<async::NotifyListener> listener;
    {
      std::lock_guard lock(mutex);
      batch.clear();
      batch.swap(queued);
      if (!batch.empty()) co_return std::nullopt;
      if (end) co_return end;
      listener.emplace(wake.listen());
    }
    co_await listener->wait();
  }
}

// A stream_data payload in its usual form (what the codec writes), seen where
// it lies: the stream and its bytes. Anything else, also a stream_data the
// codec would refuse, is nullopt and is left to decode_tunnel_message.
struct StreamDataRef {
  std::uint64_t stream_id = 0;
  std::span<const std::uint8_t> data;
};
std::optional<StreamDataRef> stream_data_in_place(std::span<const std::uint8_t> payload);

// The bytes of a stream_data message for `id` and `size` payload bytes that
// come before the payload: the same as the codec's head.
struct StreamDataHeadBytes {
  std::uint8_t bytes[32];
  std::size_t size = 0;
};
StreamDataHeadBytes stream_data_head(std::uint64_t id, std::size_t size);

// What one end may still send on one stream, as the other end's window and
// updates grant it.
class SendCredit {
 public:
  void grant(std::uint64_t n);
  // Every take() from now on gives 0.
  void close();
  // The least a send waits for: half the other end's first window, at most
  // a chunk. Credit handed back a write at a time would otherwise keep the
  // size of whatever small sends came first (the silly window): a sender
  // that waits for a useful share loses nothing, since the other end never
  // holds back more than half its window.
  void set_least(std::uint64_t n);
  // Between the least (or `max`, when smaller) and `max`; 0 once closed.
  boost::asio::awaitable<std::size_t> take(std::size_t max);

 private:
  std::mutex mutex_;
  std::uint64_t available_ = 0;
  std::uint64_t least_ = 1;
  bool closed_ = false;
  async::Notify notify_;
};

// Whole frames waiting for the connection. Any task may add to it; one
// writer (drain) takes everything queued in one write. A client's frames are
// masked, each with a key of its own.
//
// A reader that holds credit and finds bytes waiting suspends only at the
// soft limit: on a thread it shares with the writer, nothing is sent before
// it gets there.
class Outbox {
 public:
  enum class Framing { Server, Client };
  explicit Outbox(Framing framing, std::size_t soft_limit = 4U << 20);

  // One frame of `opcode` around `payload`; false once closed.
  bool send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
  bool send(std::span<const std::uint8_t> message) { return send_frame(0x2, message); }
  // A stream_data of `data` as one binary message, written straight into the
  // outbox: the one copy its bytes take on the way out.
  bool send_stream_data(std::uint64_t id, std::span<const std::uint8_t> data);
  // Waits while more than the soft limit is queued; false once closed.
  boost::asio::awaitable<bool> wait_room();
  // No more frames are taken; the writer sends what is queued, then ends.
  void close();
  // The writer: until closed and empty, or a write fails (which closes).
  boost::asio::awaitable<void> drain(WireLink* link);
  std::size_t queued() const;

 private:
  void put_header(std::uint8_t opcode, std::size_t size, std::uint8_t key[4]);
  void next_key(std::uint8_t key[4]);
  // Payload bytes as they go on the wire: masked, for a client, from the
  // frame's byte `phase` on.
  void append_as_framed(std::span<const std::uint8_t> bytes, const std::uint8_t key[4], std::size_t phase);

  Framing framing_;
  std::size_t soft_limit_;
  mutable std::mutex mutex_;
  WireBytes filling_;
  bool closed_ = false;
  std::uint64_t key_state_;
  async::Notify filled_;
  async::Notify drained_;
};

}  // namespace vpntolvek::testing
