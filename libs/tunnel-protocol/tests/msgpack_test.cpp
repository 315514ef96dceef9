/*
 * Pins down the wire bytes that the MessagePack writer functions produce, the limits of the
 * bounded buffer they write into, and the check that runs over a payload before it is decoded. The
 * writer tests go through two small helpers that run a write against a fresh buffer and return its
 * bytes as spaced hex, so expectations read like a byte dump. The pre-check tests build payloads
 * by hand, often broken on purpose, and compare the error text. The value tree comes last because
 * it is built from a payload together with the result of a successful pre-check. The tests share
 * no state.
 */
#include "vpntolvek/tunnel_protocol/msgpack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vpntolvek::tunnel_protocol {
namespace {

using testing::from_hex;
using testing::hex;
using testing::Raw;

// Takes a plain function pointer, so it suits a writer function that needs no argument besides the
// buffer, such as write_nil. The limit of 1 MiB is far above what such a call writes, so a refusal
// here means a real failure.
std::string written(bool (*write)(BoundedTunnelWriter&)) {
  BoundedTunnelWriter w(16, 1 << 20);
  EXPECT_TRUE(write(w));
  return hex(w.bytes());
}

// Accepts a callable, so a lambda can capture the value under test or chain several writes with
// &&. A chain stops at the first refused write and then fails the expectation.
template <class F>
std::string written_with(F&& write) {
  BoundedTunnelWriter w(16, 1 << 24);
  EXPECT_TRUE(write(w));
  return hex(w.bytes());
}

TEST(MsgpackWriter, IntegersInSmallestForm) {
  struct Case {
    std::uint64_t value;
    std::string bytes;
  };
  // Values sit on both sides of each change of width: 127 is the last to fit in the marker byte,
  // 128 needs cc and one byte, 256 needs cd and two. 70000 is 0x11170, so it takes ce and is
  // padded to 00 01 11 70.
  const Case cases[] = {{0, "00"},
                        {5, "05"},
                        {127, "7f"},
                        {128, "cc 80"},
                        {200, "cc c8"},
                        {255, "cc ff"},
                        {256, "cd 01 00"},
                        {65535, "cd ff ff"},
                        {70000, "ce 00 01 11 70"},
                        {0xffffffffu, "ce ff ff ff ff"},
                        {0x100000000u, "cf 00 00 00 01 00 00 00 00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(written_with([&](auto& w) { return write_uint(w, c.value); }), c.bytes) << c.value;
  }
  struct SignedCase {
    std::int64_t value;
    std::string bytes;
  };
  // Negative values use the shortest two's complement form: -32 still fits in the marker as e0,
  // -33 becomes d0 df, and -129 no longer fits one byte and becomes d1 ff 7f. Non-negative values
  // take the unsigned forms even through write_int, so 200 gives cc c8 and not the longer signed
  // d1 00 c8.
  const SignedCase signed_cases[] = {{-1, "ff"},
                                     {-32, "e0"},
                                     {-33, "d0 df"},
                                     {-128, "d0 80"},
                                     {-129, "d1 ff 7f"},
                                     {-32769, "d2 ff ff 7f ff"},
                                     {std::numeric_limits<std::int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
                                     {5, "05"},
                                     {200, "cc c8"}};
  for (const auto& c : signed_cases) {
    EXPECT_EQ(written_with([&](auto& w) { return write_int(w, c.value); }), c.bytes) << c.value;
  }
}

TEST(MsgpackWriter, TextBytesAndContainerHeaders) {
  // Writes a text of n letters and returns just its header, so that a 65536 byte body doesn't end
  // up in the expected string.
  const auto str_head = [](std::size_t n) {
    BoundedTunnelWriter w(16, 1 << 24);
    EXPECT_TRUE(write_str(w, std::string(n, 'x')));
    // The header takes 1, 2, 3 or 5 bytes, depending on whether the length fits in the marker, in
    // 8, in 16 or in 32 bits. For n = 32 the total is 34 bytes.
    EXPECT_EQ(w.size(), n + (n < 32 ? 1 : n <= 255 ? 2 : n <= 65535 ? 3 : 5));
    return hex(w.bytes().subspan(0, std::min<std::size_t>(w.size(), n < 32 ? 1 : n <= 255 ? 2 : n <= 65535 ? 3 : 5)));
  };
  EXPECT_EQ(str_head(31), "bf");
  EXPECT_EQ(str_head(32), "d9 20");
  EXPECT_EQ(str_head(255), "d9 ff");
  EXPECT_EQ(str_head(256), "da 01 00");
  EXPECT_EQ(str_head(65536), "db 00 01 00 00");
  EXPECT_EQ(written_with([](auto& w) { return write_str(w, "https"); }), "a5 68 74 74 70 73");
  const std::uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(written_with([&](auto& w) { return write_bin(w, three); }), "c4 03 01 02 03");
  EXPECT_EQ(written(write_nil), "c0");
  EXPECT_EQ(written_with([](auto& w) { return write_bool(w, true) && write_bool(w, false); }), "c3 c2");
  // A count of 15 is the largest that fits in the low half of the marker (9f). With 16 the count
  // moves into two bytes of its own after dc.
  EXPECT_EQ(written_with([](auto& w) { return write_array_header(w, 15) && write_array_header(w, 16); }),
            "9f dc 00 10");
  EXPECT_EQ(written_with([](auto& w) { return write_array_header(w, 65536); }), "dd 00 01 00 00");
  // Maps change form at the same point as arrays: 2 gives 82, and 300, which is 0x012c, gives de
  // 01 2c.
  EXPECT_EQ(written_with([](auto& w) { return write_map_header(w, 2) && write_map_header(w, 300); }),
            "82 de 01 2c");
}

TEST(BoundedTunnelWriter, RefusesPastTheLimitAndRecordsTheAttempt) {
  // Starts with 4 bytes of storage and may grow to 10. The first write of eight forces growth, and
  // the second then fills the buffer exactly to the limit.
  BoundedTunnelWriter w(4, 10);
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t two[2] = {9, 10};
  const std::uint8_t one[1] = {11};
  EXPECT_TRUE(w.write(eight));
  EXPECT_EQ(w.capacity(), 10u) << "growth stops at the limit";
  EXPECT_TRUE(w.write(two));
  EXPECT_EQ(w.capacity(), 10u);
  EXPECT_FALSE(w.overflowed());
  // An empty write needs no room, so it succeeds on a full buffer and must not count as an
  // overflow.
  EXPECT_TRUE(w.write(std::span<const std::uint8_t>{}));
  EXPECT_FALSE(w.write(one));
  EXPECT_TRUE(w.overflowed());
  // The attempted size is what the buffer would have held: 10 bytes kept plus the 1 refused.
  EXPECT_EQ(w.attempted_size(), 11u);
  EXPECT_EQ(w.failure(), "bounded tunnel writer limit exceeded");
  EXPECT_EQ(w.size(), 10u) << "nothing of a refused write is appended";
  // Taking the bytes after an overflow still hands out the 10 that were accepted and leaves the
  // writer with size zero.
  const auto taken = w.take();
  EXPECT_EQ(taken.size(), 10u);
  EXPECT_EQ(w.size(), 0u);
}

TEST(BoundedTunnelWriter, ManySmallWritesGrowTheStorageGeometricallyUpToTheLimit) {
  // The odd 3 bytes keep the limit off a power of two, so a capacity that simply doubles past 1
  // MiB would break the bound checked in the loop.
  constexpr std::size_t kLimit = 1024 * 1024 + 3;
  BoundedTunnelWriter w(0, kLimit);
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::size_t growths = 0;
  std::size_t capacity = w.capacity();
  for (std::size_t i = 0; i < 1024 * 1024 / 8; ++i) {
    ASSERT_TRUE(w.write(eight));
    if (w.capacity() != capacity) ++growths;
    capacity = w.capacity();
    ASSERT_LE(capacity, kLimit);
  }
  // Doubling from 8 bytes to 1 MiB takes 17 steps, so 20 leaves some slack for the first
  // allocations. Growing by a fixed amount on each of the 131072 writes would go far beyond it.
  EXPECT_LE(growths, 20u);
  EXPECT_EQ(w.size(), 1024u * 1024u);
  EXPECT_EQ(w.bytes()[w.size() - 1], 8);
}

TEST(BoundedTunnelWriter, ZeroLimitTakesNoStorage) {
  BoundedTunnelWriter w(0, 0);
  EXPECT_EQ(w.capacity(), 0u);
  // Even a one-byte header is refused at limit zero, and the attempt is recorded as size 1.
  EXPECT_FALSE(write_array_header(w, 1));
  EXPECT_EQ(w.attempted_size(), 1u);
}

TEST(BoundedTunnelWriter, OverARoomWritesThereAndTellsNoRoomFromTheLimit) {
  struct Case {
    const char* name;
    std::size_t room;
    std::size_t limit;
    std::size_t writes;  // of three bytes each
    std::size_t kept;
    bool overflowed;
    std::string_view failure;
  };
  // Each write is three bytes, so a third one would bring the size to 9. With room 8 and limit 100
  // that is reported as a failed allocation and is not an overflow. With room 16 and limit 7 the
  // limit is hit first, and the overflow flag is set.
  const Case cases[] = {
      {"fits", 8, 100, 2, 6, false, ""},
      {"fills the room exactly", 6, 100, 2, 6, false, ""},
      {"no room left within the limit", 8, 100, 3, 6, false, "bounded tunnel writer allocation failed"},
      {"the limit before the room", 16, 7, 3, 6, true, "bounded tunnel writer limit exceeded"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> room(c.room + 1, 0xee);  // one guard byte past the room
    BoundedTunnelWriter w(std::span<std::uint8_t>(room).first(c.room), c.limit);
    const std::uint8_t three[3] = {1, 2, 3};
    // Results are dropped because the third write is meant to fail in two of the cases. The checks
    // below look at the state left behind.
    for (std::size_t i = 0; i < c.writes; ++i) (void)w.write(three);
    EXPECT_EQ(w.size(), c.kept) << c.name;
    EXPECT_EQ(w.overflowed(), c.overflowed) << c.name;
    EXPECT_EQ(w.failure(), c.failure) << c.name;
    // A writer over caller storage keeps the capacity it was given and does not move to a larger
    // buffer.
    EXPECT_EQ(w.capacity(), c.room) << c.name;
    EXPECT_EQ(w.bytes().data(), room.data()) << c.name << ": the bytes are in the room";
    EXPECT_EQ(room.back(), 0xee) << c.name << ": nothing is written past the room";
    // A refused write leaves no partial bytes: with limit 7 there is still one byte free after
    // six, yet none of the third write is stored.
    EXPECT_TRUE(std::ranges::equal(w.bytes(), std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3})) << c.name;
  }
}

// ------------------------------------------------------------- pre-check

std::string precheck_failure(std::span<const std::uint8_t> payload) {
  // Turns success into "ok", so a case that should pass and one that should fail are compared the
  // same way and a mismatch shows the actual error text.
  const auto r = check_payload(payload);
  if (r) return "ok";
  return r.error().text();
}

Raw nested_arrays(int depth) {
  Raw r;
  // Every level but the innermost holds one element, and the innermost is empty. A depth of 3
  // gives the bytes 91 91 90.
  for (int i = 0; i < depth; ++i) r.array(i + 1 < depth ? 1 : 0);
  return r;
}

TEST(Precheck, LimitsAtTheirEdges) {
  EXPECT_EQ(precheck_failure(Raw().str(std::string(512, 'a'))), "ok");
  EXPECT_EQ(precheck_failure(Raw().str(std::string(513, 'a'))), "text limit exceeded");
  // As a map key and as the kind tag.
  EXPECT_EQ(precheck_failure(Raw().map(1).str(std::string(513, 'k')).nil()), "text limit exceeded");
  EXPECT_EQ(precheck_failure(Raw().array(2).str(std::string(513, 't')).uint(1)), "text limit exceeded");
  // The length 00 01 86 a0 is 100000. A bin value is not held to the 512 byte text limit.
  EXPECT_EQ(precheck_failure(Raw().bytes("c6 00 01 86 a0").append(testing::Bytes(100000, 0))), "ok");

  Raw a256, a257;
  a256.array(256);
  a257.array(257);
  for (int i = 0; i < 256; ++i) a256.nil();
  for (int i = 0; i < 257; ++i) a257.nil();
  EXPECT_EQ(precheck_failure(a256), "ok");
  EXPECT_EQ(precheck_failure(a257), "container limit exceeded");
  // No entries follow this header, yet the error is the container limit and not truncation, so the
  // declared count is judged before the contents are read.
  Raw m257;
  m257.map(257);
  EXPECT_EQ(precheck_failure(m257), "container limit exceeded");
  Raw m15;
  m15.map(15);
  for (int i = 0; i < 15; ++i) m15.uint(i).nil();
  EXPECT_EQ(precheck_failure(m15), "ok");

  // The empty innermost array counts as a level too, which makes 16 the deepest accepted nesting.
  EXPECT_EQ(precheck_failure(nested_arrays(16)), "ok");
  EXPECT_EQ(precheck_failure(nested_arrays(17)), "nesting limit exceeded");
}

TEST(Precheck, CapabilitiesOfATopLevelMap) {
  // With nested set, the map that holds the capabilities becomes the value of an outer key, one
  // level below the top.
  const auto with_caps = [](int n, bool nested) {
    Raw r;
    if (nested) r.map(1).str("inner");
    r.map(1).str("capabilities").array(n);
    for (int i = 0; i < n; ++i) r.str("c");
    return r;
  };
  EXPECT_EQ(precheck_failure(with_caps(64, false)), "ok");
  EXPECT_EQ(precheck_failure(with_caps(65, false)), "container limit exceeded");
  EXPECT_EQ(precheck_failure(with_caps(65, true)), "ok") << "only the top level is limited to 64";
  // The same list of 65 inside an array has no key in front of it, so it is held just to the
  // general limit of 256.
  Raw array_form;
  array_form.array(1).array(65);
  for (int i = 0; i < 65; ++i) array_form.str("c");
  EXPECT_EQ(precheck_failure(array_form), "ok");
}

TEST(Precheck, MarkersTruncationAndHugeDeclarations) {
  EXPECT_EQ(precheck_failure(Raw()), "truncated payload");
  EXPECT_EQ(precheck_failure(Raw().bytes("c1")), "reserved marker");
  // The reserved marker is found as the second element, so the check walks into containers and
  // does not stop at the first byte.
  EXPECT_EQ(precheck_failure(Raw().bytes("92 00 c1")), "reserved marker");
  EXPECT_EQ(precheck_failure(Raw().bytes("dc 00")), "truncated payload");
  // A declared count of 4294967295 is refused from the header alone. A bin of that length has no
  // such limit, so the next case reports missing bytes instead.
  EXPECT_EQ(precheck_failure(Raw().bytes("dd ff ff ff ff")), "container limit exceeded");
  EXPECT_EQ(precheck_failure(Raw().bytes("c6 ff ff ff ff 00")), "truncated payload");
  EXPECT_EQ(precheck_failure(Raw().bytes("db ff ff ff ff")), "text limit exceeded");
  EXPECT_EQ(precheck_failure(Raw().bytes("c9 ff ff ff ff 01")), "truncated payload");
  EXPECT_EQ(precheck_failure(Raw().bytes("d8 01 00")), "truncated payload");
  // Every other marker of the table is accepted in its complete form.
  EXPECT_EQ(precheck_failure(Raw().bytes("dc 00 10 c0 c2 c3 ca 00 00 00 00 cb 00 00 00 00 00 00 00 00 d0 ff d1 ff ff "
                                         "d2 ff ff ff ff d3 00 00 00 00 00 00 00 00 d4 01 00 d5 01 00 00 "
                                         "c7 01 05 00 e0 d9 00 c4 00 80")),
            "ok");
}

TEST(Precheck, EveryTruncationOfAValidValueFails) {
  const auto full = mp::write_payload(testing::sample_page());
  // Covers each cut from zero bytes up to one short of the whole. A cut must be reported as
  // truncation and not as some other error, wherever it falls.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto r = check_payload(full.bytes().subspan(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "truncated payload") << n;
  }
  const auto r = check_payload(full.bytes());
  ASSERT_TRUE(r);
  // The end offset shows that the check consumed the entire payload.
  EXPECT_EQ(r->end_offset, full.size());
}

TEST(ValueTree, KeepsIntegerWidthsAndPointsIntoThePayload) {
  // An array of five: the number 5 as a fixint, as uint8 and as uint16, then -5 as int8 (fb), then
  // the text "hi".
  const Raw r = Raw().bytes("95 05 cc 05 cd 00 05 d0 fb a2 68 69");
  const auto checked = check_payload(r);
  ASSERT_TRUE(checked);
  const ValueTree tree(r, *checked);
  ASSERT_EQ(tree.size(), 6u);
  EXPECT_EQ(tree.node(0).type, NodeType::array);
  // The next index after a node skips its whole subtree. The root covers all six nodes, so its
  // next is one past the last.
  EXPECT_EQ(tree.next(0), 6u);
  // A fixint and a uint8 both report width 1, while uint16 reports 2 for the same value. Record
  // keys depend on this difference, since they accept some widths and refuse others.
  EXPECT_EQ(tree.node(1).width, 1);
  EXPECT_EQ(tree.node(2).width, 1);
  EXPECT_EQ(tree.node(3).width, 2);
  EXPECT_EQ(tree.node(3).value, 5u);
  EXPECT_EQ(tree.node(4).type, NodeType::sint);
  // The node stores a signed number in an unsigned field, so it has to be cast back to give -5.
  EXPECT_EQ(static_cast<std::int64_t>(tree.node(4).value), -5);
  EXPECT_EQ(tree.text(tree.node(5)), "hi");
}

}  // namespace
}  // namespace vpntolvek::tunnel_protocol
