// The relay peers' wire pieces against the project's codec and each other
// over loopback: stream_data seen and written in place as the codec reads
// and writes it, frames read whole however the reads cut them, and an
// outbox that many tasks fill arriving whole and in order.
#include "relay_wire.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "vpntolvek/async/async.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/tunnel_protocol/codec.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using tunnel_protocol::TunnelMessage;
namespace msg = tunnel_protocol::messages;

const async::Clock& real() { return async::real_clock(); }
// Counted from each call, so every step that asks for it gets ten seconds of its own.
async::SteadyTime soon() { return async::deadline_after(real(), 10s); }

// The `i >> 8` term keeps the bytes from repeating every 256, so data shifted by a whole block
// shows: with seed 1, byte 0 is 1 and byte 256 is 2.
WireBytes pattern(std::size_t n, std::uint8_t seed) {
  WireBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

TEST(RelayWire, StreamDataIsReadAndWrittenInPlaceAsTheCodecDoes) {
  // The ids stand on both sides of each change in the integer's encoded width, and the sizes below
  // do the same for the bin length at 255/256 and 65535/65536.
  const std::uint64_t ids[] = {1, 3, 127, 128, 255, 256, 65535, 65536, 0xffffffffULL, 0x100000000ULL};
  const std::size_t sizes[] = {1, 255, 256, 16320, 16384, 65535, 65536, 70000};
  for (auto id : ids) {
    for (auto size : sizes) {
      SCOPED_TRACE(::testing::Message() << "id " << id << ", " << size << " bytes");
      const auto bytes = pattern(size, static_cast<std::uint8_t>(id));
      const TunnelMessage m{msg::StreamData{1, id, tunnel_protocol::StreamBytes(bytes.begin(), bytes.end())}};
      auto wire = tunnel_protocol::encode_stream_data(m, kMaxWireMessage);
      ASSERT_TRUE(wire.has_value());
      const auto head = stream_data_head(id, size);
      // Stops the test before the comparison below could read past the end of a shorter message.
      ASSERT_LE(head.size, wire->size());
      EXPECT_TRUE(std::equal(head.bytes, head.bytes + head.size, wire->begin()));
      auto seen = stream_data_in_place(*wire);
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->stream_id, id);
      EXPECT_EQ(seen->data.data(), wire->data() + head.size);  // not copied
      EXPECT_TRUE(std::ranges::equal(seen->data, std::get<msg::StreamData>(m.value).data));
    }
  }
}

TEST(RelayWire, WhatIsNotAStreamDataInItsUsualFormIsLeftToTheCodec) {
  const auto bytes = pattern(300, 1);
  const TunnelMessage data{msg::StreamData{1, 5, tunnel_protocol::StreamBytes(bytes.begin(), bytes.end())}};
  // Id 5 with 300 bytes has a head of 18: 14 fixed bytes with the version last at 13, the id at
  // 14, the bin marker at 15 and the length at 16 and 17. The edits below rely on these offsets,
  // so another id or size may shift them.
  const WireBytes usual = tunnel_protocol::encode_stream_data(data, kMaxWireMessage).value();
  // Each edit changes a fresh copy of the valid message, so a refusal comes from that one change.
  auto edit = [&](auto change) {
    WireBytes b = usual;
    change(b);
    return b;
  };
  const auto update = tunnel_protocol::encode_tunnel_message(
                          TunnelMessage{msg::StreamWindowUpdate{1, 5, 4096}}, kMaxWireMessage).value();
  // Taken from the named `update`, which has to outlive the view while the cases copy its bytes.
  const auto update_view = update.view();
  struct Case {
    const char* name;
    WireBytes payload;
  } cases[] = {
      {"a window update", WireBytes(update_view.begin(), update_view.end())},
      {"nothing", {}},
      {"a byte more than its bin holds", edit([](WireBytes& b) { b.push_back(0); })},
      {"a byte short", edit([](WireBytes& b) { b.pop_back(); })},
      {"only its head", WireBytes(usual.begin(), usual.begin() + 18)},
      {"stream 0", edit([](WireBytes& b) { b[14] = 0; })},
      {"version 2", edit([](WireBytes& b) { b[13] = 2; })},
      {"its bytes as str", edit([](WireBytes& b) { b[15] = 0xda; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(stream_data_in_place(c.payload).has_value());
  }
  // One over the codec's 1 MiB is left to it, and it refuses it.
  {
    // The data alone is exactly 1 MiB, and its head of 14 + 1 + 5 = 20 bytes takes the message
    // over the limit. The decoder is offered 2 MiB below, so its refusal comes from its own bound.
    const WireBytes data = pattern(1U << 20, 3);
    const auto head = stream_data_head(5, data.size());
    WireBytes over(head.bytes, head.bytes + head.size);
    over.insert(over.end(), data.begin(), data.end());
    ASSERT_GT(over.size(), 1U << 20);
    EXPECT_FALSE(stream_data_in_place(over).has_value());
    EXPECT_FALSE(tunnel_protocol::decode_tunnel_message(over, kMaxWireMessage, false).has_value());
  }
  // An empty stream_data, which the codec refuses to write, is refused here too.
  WireBytes empty(usual.begin(), usual.begin() + 15);
  // The first 15 bytes are the fixed part and the id; c4 00 then is a bin of length 0.
  empty.insert(empty.end(), {0xc4, 0x00});
  EXPECT_FALSE(stream_data_in_place(empty).has_value());
  EXPECT_FALSE(tunnel_protocol::decode_tunnel_message(empty, kMaxWireMessage, false).has_value());
}

// A connected pair on loopback: `near` is the side the test writes raw bytes on.
struct Pair {
  // connected_pair() sets both sides or neither, so callers check `near` alone.
  std::optional<net::TcpStream> near;
  std::optional<net::TcpStream> far;
};
awaitable<Pair> connected_pair() {
  auto listener = co_await net::TcpListener::bind("127.0.0.1");
  EXPECT_TRUE(listener.has_value());
  Pair p;
  if (!listener) co_return p;
  // Connecting before accepting works within one coroutine because the system completes the TCP
  // handshake for a listening socket and keeps the connection until accept() picks it up.
  auto near = co_await net::connect_tcp("127.0.0.1", listener->port(), {}, real(), soon());
  auto far = co_await listener->accept(real(), soon());
  EXPECT_TRUE(near.has_value() && far.has_value());
  if (near && far) {
    p.near.emplace(std::move(*near));
    p.far.emplace(std::move(*far));
  }
  co_return p;
}

struct Seen {
  std::uint8_t opcode;
  WireBytes payload;
  // Lets the test compare whole vectors of frames, opcode and payload together.
  bool operator==(const Seen&) const = default;
};

// The frames of `messages` as the outbox writes them, as bytes.
awaitable<WireBytes> outbox_bytes(Outbox::Framing framing, const std::vector<Seen>& messages) {
  auto pair = co_await connected_pair();
  if (!pair.near) co_return WireBytes{};
  WireLink link(std::move(*pair.near));
  Outbox out(framing);
  std::size_t expected = 0;
  for (const auto& m : messages) {
    EXPECT_TRUE(out.send_frame(m.opcode, m.payload));
    expected += m.payload.size();
  }
  // Closing first is what lets drain() return: it writes what is queued and ends, where an open
  // outbox would keep it waiting for more frames.
  out.close();
  co_await out.drain(&link);
  // Brings the reading loop below to its end, as it runs until a read gives no value.
  link.close();
  WireBytes all;
  WireBytes buf(1 << 16);
  for (;;) {
    auto n = co_await pair.far->read_some(buf, real(), soon());
    if (!n) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // The headers make the wire bytes more than the payloads alone, even though one payload is
  // empty.
  EXPECT_GT(all.size(), expected);
  co_return all;
}

// Writes `bytes` cut at each of `cuts`, every piece read before the next is
// sent, and gives back the frames the reader saw.
awaitable<std::vector<Seen>> read_cut(const WireBytes& bytes, const std::vector<std::size_t>& cuts) {
  auto pair = co_await connected_pair();
  std::vector<Seen> seen;
  if (!pair.near) co_return seen;
  WireLink link(std::move(*pair.far));
  FrameReader reader(&link);
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    // The round after the last cut sends whatever remains up to the end.
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    // Skips a cut that adds nothing, such as a repeated one or the final round when the last cut
    // is already the end. Cuts have to come in ascending order.
    if (to <= at) continue;
    auto w = co_await pair.near->write_all({bytes.data() + at, to - at}, real(), soon());
    EXPECT_TRUE(w.has_value());
    // Waiting until all bytes up to `to` are read keeps TCP from joining this piece with the next,
    // which would undo the cut. Payloads are copied out before the next fill(), which may move or
    // overwrite them.
    while (reader.read_so_far() < to) {
      if (!co_await reader.fill()) co_return seen;
      while (auto f = reader.buffered()) seen.push_back({f->opcode, WireBytes(f->payload.begin(), f->payload.end())});
    }
    at = to;
  }
  EXPECT_FALSE(reader.broken());
  co_return seen;
}

TEST(RelayWire, FramesCutAtEveryByteArriveWhole) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
  // Every length form of a frame: 7 bits, 16 and 64.
  const std::vector<Seen> messages{{0x9, pattern(0, 1)},     {0x2, pattern(5, 2)},     {0x2, pattern(125, 3)},
                                   {0x2, pattern(126, 4)},   {0xA, pattern(300, 5)},   {0x2, pattern(65535, 6)},
                                   {0x2, pattern(65536, 7)}, {0x2, pattern(200000, 8)}, {0x8, pattern(2, 9)}};
  // Server framing leaves the payloads as they are, client framing adds a key to each header and
  // masks them; the reader has to give back the same frames for both.
  for (auto framing : {Outbox::Framing::Server, Outbox::Framing::Client}) {
    SCOPED_TRACE(framing == Outbox::Framing::Client ? "masked" : "unmasked");
    const WireBytes bytes = runtime.block_on(outbox_bytes(framing, messages)).value();
    // Every byte of the small frames, every byte of the large ones' heads and
    // a few inside their payloads.
    std::vector<std::size_t> cuts;
    std::size_t frame_at = 0;
    for (const auto& m : messages) {
      // Two, four or ten header bytes by length form, plus four for a client's key: 300 bytes
      // masked have a head of 8.
      const std::size_t head = (m.payload.size() < 126 ? 2 : m.payload.size() < 65536 ? 4 : 10) +
                               (framing == Outbox::Framing::Client ? 4 : 0);
      const std::size_t size = head + m.payload.size();
      for (std::size_t i = 1; i <= size; ++i) {
        // Frames under 512 bytes are cut after every byte. The larger ones are cut throughout the
        // head and two bytes beyond, at the last bytes, and at multiples of 9973 between.
        if (size < 512 || i <= head + 2 || i + 2 >= size || i % 9973 == 0) cuts.push_back(frame_at + i);
      }
      frame_at += size;
    }
    // Confirms the header sizes worked out above; if they were off, the cuts would miss the places
    // they are meant for.
    ASSERT_EQ(frame_at, bytes.size());
    const auto seen = runtime.block_on(read_cut(bytes, cuts)).value();
    EXPECT_EQ(seen, messages);
  }
}

TEST(RelayWire, TheOutboxCarriesEveryTasksMessagesWholeAndInOrder) {
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 4});
  constexpr int kStreams = 8;
  constexpr int kEach = 400;
  auto run = [&]() -> awaitable<std::map<std::uint64_t, int>> {
    auto pair = co_await connected_pair();
    std::map<std::uint64_t, int> counted;
    if (!pair.near) co_return counted;
    auto link = std::make_shared<WireLink>(std::move(*pair.near));
    // A limit of 256 KiB, which eight tasks with messages of up to 20000 bytes can reach, so
    // wait_room() has a chance to suspend them.
    auto out = std::make_shared<Outbox>(Outbox::Framing::Client, 256U << 10);
    // The writer gets a plain pointer to the link, so `link` has to stay alive until the join at
    // the end.
    auto writer = runtime.spawn_on(link->strand(), out->drain(link.get()));
    std::vector<async::JoinHandle<void>> senders;
    for (int s = 0; s < kStreams; ++s) {
      // The outbox and the id are parameters, not captures: parameters are kept in the coroutine's
      // frame, while captures would go with the temporary lambda.
      senders.push_back(runtime.spawn([](std::shared_ptr<Outbox> out, std::uint64_t id) -> awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          // Each message names its place in the stream; sizes vary around the chunk.
          WireBytes data = pattern(1 + (i * 4099) % 20000, static_cast<std::uint8_t>(i));
          data[0] = static_cast<std::uint8_t>(i);
          if (!out->send_stream_data(id, data) || !co_await out->wait_room()) co_return;
        }
      }(out, 2 * s + 1)));
    }
    WireLink far(std::move(*pair.far));
    FrameReader reader(&far);
    int total = 0;
    while (total < kStreams * kEach) {
      auto f = co_await reader.next();
      if (!f) break;
      auto d = stream_data_in_place(f->payload);
      EXPECT_TRUE(d.has_value());
      if (!d) break;
      // The count so far is the index the next message of this stream must have. Its size and
      // first byte are worked out again from it, so a lost, doubled or reordered message shows:
      // index 1 has 4100 bytes, index 5 has 496.
      const int i = counted[d->stream_id]++;
      EXPECT_EQ(d->data.size(), 1 + (static_cast<std::size_t>(i) * 4099) % 20000);
      EXPECT_EQ(d->data[0], static_cast<std::uint8_t>(i));
      ++total;
    }
    // The senders must be done before the closing frame is queued, so that nothing of theirs can
    // come after it.
    for (auto& s : senders) (void)co_await s.join();
    // What is queued at the close still leaves; nothing is taken after it.
    EXPECT_TRUE(out->send_frame(0x8, {}));
    out->close();
    EXPECT_FALSE(out->send_frame(0x9, {}));
    // Getting the closing frame next also shows that no message beyond the counted ones was sent.
    auto last = co_await reader.next();
    EXPECT_TRUE(last.has_value() && last->opcode == 0x8);
    (void)co_await writer.join();
    co_return counted;
  };
  const auto counted = runtime.block_on(run()).value();
  // A damaged id would add another entry or leave one out.
  ASSERT_EQ(counted.size(), static_cast<std::size_t>(kStreams));
  for (const auto& [id, n] : counted) EXPECT_EQ(n, kEach) << "stream " << id;
}

}  // namespace
}  // namespace vpntolvek::testing
