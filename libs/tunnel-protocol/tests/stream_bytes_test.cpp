// A stream's payload kept where it was read: a part of a shared buffer
// keeps the buffer alive and is never written through; any change goes to
// storage of its own. Decoding a stream_data over a payload whose storage
// is shared leaves the bytes where they lie.

#include "vpntolvek/tunnel_protocol/stream_bytes.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "vpntolvek/tunnel_protocol/codec.hpp"

namespace vpntolvek::tunnel_protocol {
namespace {

std::shared_ptr<std::uint8_t[]> counting_buffer(std::size_t n) {
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(i);
  return buffer;
}

TEST(StreamBytes, PartsOfOneBufferKeepItAliveAndChangesGoToStorageOfTheirOwn) {
  std::vector<StreamBytes> parts;
  const std::uint8_t* base = nullptr;
  {
    auto buffer = counting_buffer(300);
    base = buffer.get();
    for (std::size_t at = 0; at < 300; at += 100) parts.emplace_back(buffer, buffer.get() + at, 100);
  }
  // The buffer's last holders are its parts: each still reads its bytes, where they lie.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    EXPECT_EQ(parts[k].data(), base + k * 100);
    ASSERT_EQ(parts[k].size(), 100u);
    EXPECT_EQ(parts[k][0], static_cast<std::uint8_t>(k * 100));
  }
  // Dropping the front stays in place; appending copies, and leaves the
  // neighbour that shares the buffer as it was.
  StreamBytes tail = parts[0];
  tail.drop_front(90);
  EXPECT_EQ(tail.data(), base + 90);
  EXPECT_EQ(tail, (StreamBytes{90, 91, 92, 93, 94, 95, 96, 97, 98, 99}));
  tail.append(parts[1].bytes().first(2));
  EXPECT_NE(tail.data(), base + 90);
  EXPECT_EQ(tail, (StreamBytes{90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101}));
  EXPECT_EQ(parts[1].data(), base + 100);
  EXPECT_EQ(parts[1][0], 100);
  // A part appended to itself reads its own bytes before letting them go.
  StreamBytes self = parts[2];
  self.append(self);
  ASSERT_EQ(self.size(), 200u);
  EXPECT_EQ(self[0], 200);
  EXPECT_EQ(self[100], 200);
  tail.drop_front(tail.size());
  EXPECT_TRUE(tail.empty());
}

TEST(StreamBytes, ADecodedStreamDataSharesTheStorageItWasReadIntoOnlyWhenTold) {
  const TunnelMessage sent{TunnelMessage::StreamData{1, 9, StreamBytes(20000, 0x5a)}};
  const auto encoded = encode_stream_data(sent, 1 << 20).value();
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(encoded.size());
  std::copy(encoded.begin(), encoded.end(), storage.get());
  const std::span<const std::uint8_t> wire(storage.get(), encoded.size());
  auto lies_in_wire = [&](const TunnelMessage& m) {
    const auto& data = std::get<TunnelMessage::StreamData>(m.value).data;
    return data.data() >= wire.data() && data.data() + data.size() <= wire.data() + wire.size();
  };

  const auto copied = decode_tunnel_message(wire, 1 << 20, true).value();
  EXPECT_FALSE(lies_in_wire(copied));
  auto shared = decode_tunnel_message(storage, wire, 1 << 20, true).value();
  EXPECT_TRUE(lies_in_wire(shared));
  EXPECT_EQ(shared, sent);
  EXPECT_EQ(copied, sent);
  // The payload keeps the storage alive after everyone else let go.
  storage.reset();
  EXPECT_EQ(shared, sent);
}

}  // namespace
}  // namespace vpntolvek::tunnel_protocol
