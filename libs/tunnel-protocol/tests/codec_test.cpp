// The codec's entry points: size limits, pre-check, trailing bytes, reading,
// direction and validation, in that order.

#include "vpntolvek/tunnel_protocol/codec.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vpntolvek/base/error.hpp"

namespace vpntolvek::tunnel_protocol {
namespace {

using testing::Bytes;
using testing::hex;
using testing::Raw;
using Kind = TunnelProtocolError::Kind;

using testing::mib;

// Gives a direction in which the kind may be decoded. Kinds that either side may send count as
// coming from the server.
bool from_server_for(const TunnelMessage& m) { return tunnel_message_senders[m.kind()] != Sender::agent; }

// Round trip for the whole set of kinds: encode, decode from a permitted side, compare.
TEST(Codec, EveryKindEncodesAndDecodesFromItsSender) {
  const auto samples = testing::sample_messages();
  // Together with the kind check in the loop this proves that the samples cover each kind once and
  // in order, so a new kind without a sample fails here.
  ASSERT_EQ(samples.size(), tunnel_message_kind_count);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const auto& message = samples[k];
    ASSERT_EQ(message.kind(), k);
    const auto bytes = encode_tunnel_message(message, mib);
    ASSERT_TRUE(bytes) << message.kind_name() << ": " << bytes.error().diagnostic();
    const auto back = decode_tunnel_message(bytes->bytes(), mib, from_server_for(message));
    ASSERT_TRUE(back) << message.kind_name() << ": " << back.error().diagnostic();
    EXPECT_TRUE(*back == message) << message.kind_name();

    // Written as an array of the field count plus one, the name first.
    const auto checked = check_payload(bytes->bytes());
    ASSERT_TRUE(checked);
    // Node 0 is the outer array, node 1 the name and node 2 the protocol version, which is 1 in
    // every sample.
    const ValueTree tree(bytes->bytes(), *checked);
    EXPECT_EQ(tree.node(0).type, NodeType::array);
    EXPECT_EQ(tree.text(tree.node(1)), message.kind_name());
    EXPECT_EQ(tree.node(2).value, 1u);
  }
}

// Pins the exact bytes of requests that start a fetch, where token and cursor are both absent and
// are written as nil rather than left out.
TEST(Codec, FirstRequestsOfAFetch) {
  const auto desired = encode_tunnel_message({TunnelMessage::ResourceDesiredStatePageRequest{1, {}, {}}}, mib);
  ASSERT_TRUE(desired);
  // 94 is an array of four. The name has 35 characters, more than the 31 a short string header can
  // hold, so it is written as d9 followed by the length 0x23. Then come version 1 and two nils.
  EXPECT_EQ(hex(desired->bytes()), "94 d9 23 " + hex(std::span(reinterpret_cast<const std::uint8_t*>(
                                                           "resource_desired_state_page_request"), 35)) +
                                       " 01 c0 c0");
  const auto snapshot = encode_tunnel_message(
      {TunnelMessage::ResourceManagementSnapshotRequest{1, std::string(testing::uuid_a), {}, {}, 32}}, mib);
  ASSERT_TRUE(snapshot);
  const auto tail = snapshot->bytes().last(3);
  // 0x96 is an array of six: name, version, request id, token, cursor and limit. The last three
  // bytes are the two nils and the limit 32, which is 0x20.
  EXPECT_EQ(snapshot->bytes()[0], 0x96);
  EXPECT_EQ(hex(tail), "c0 c0 20");
}

// Decodes each sample from both sides. A kind with one fixed sender must be refused from the other
// side, and a kind open to both must pass twice.
TEST(Codec, Direction) {
  for (const auto& message : testing::sample_messages()) {
    const auto bytes = encode_tunnel_message(message, mib);
    ASSERT_TRUE(bytes);
    const Sender sender = tunnel_message_senders[message.kind()];
    for (const bool from_server : {true, false}) {
      const auto decoded = decode_tunnel_message(bytes->bytes(), mib, from_server);
      // Worked out from the sender table, so the test follows the table and needs no list of
      // kinds.
      const bool refused = (sender == Sender::agent && from_server) || (sender == Sender::server && !from_server);
      if (refused) {
        ASSERT_FALSE(decoded) << message.kind_name();
        EXPECT_EQ(decoded.error(),
                  TunnelProtocolError::unexpected_direction(message.kind_name(), from_server));
      } else {
        EXPECT_TRUE(decoded) << message.kind_name();
      }
    }
  }
  // The hello also has an encoder of its own; its output must meet the same direction check, and
  // the diagnostic text is pinned as well.
  const auto hello = encode_client_hello("tok", std::nullopt, {}, std::nullopt, mib);
  ASSERT_TRUE(hello);
  const auto refused = decode_tunnel_message(hello->bytes(), mib, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic(), "UnexpectedDirection(client_hello, true)");
}

// The message breaks two rules when it comes from the agent, wrong side and wrong version, which
// shows which one is reported.
TEST(Codec, DirectionBeforeValidation) {
  const Raw welcome_v2 = Raw().array(6).str("server_welcome").uint(2).str("c").boolean(true).nil().uint(10);
  const auto as_agent = decode_tunnel_message(welcome_v2, mib, false);
  ASSERT_FALSE(as_agent);
  EXPECT_EQ(as_agent.error().diagnostic(), "UnexpectedDirection(server_welcome, false)");
  // From the proper side the same bytes get past the direction check, and then the version is what
  // fails.
  const auto as_server = decode_tunnel_message(welcome_v2, mib, true);
  ASSERT_FALSE(as_server);
  EXPECT_EQ(as_server.error(), TunnelProtocolError::unsupported_version(2));
}

// Walks through the stages of decoding in turn, with an input made to fail at each.
TEST(Codec, SizeLimitTrailingBytesAndDecodeFailure) {
  const Bytes hundred(100, 0xc0);
  Bytes hundred_one(101, 0xc0);
  // The limit is inclusive: 100 bytes at a limit of 100 go on to a later error, while 101 are
  // refused for their size.
  EXPECT_NE(decode_tunnel_message(hundred, 100, true).error().kind(), Kind::PayloadTooLarge);
  EXPECT_EQ(decode_tunnel_message(hundred_one, 100, true).error(), TunnelProtocolError::payload_too_large(101, 100));
  // A caller cannot raise the ceiling: with a limit of 5,000,000 one byte over mib is still
  // refused, and the error gives mib as the limit.
  const Bytes too_big(mib + 1, 0xc0);
  EXPECT_EQ(decode_tunnel_message(too_big, 5'000'000, true).error(),
            TunnelProtocolError::payload_too_large(mib + 1, mib));

  // Empty input counts as truncated and has no error of its own.
  EXPECT_EQ(decode_tunnel_message(Bytes{}, mib, true).error(), TunnelProtocolError::decode("truncated payload"));
  const auto flush = encode_tunnel_message({TunnelMessage::StreamFlush{1, 5}}, mib);
  ASSERT_TRUE(flush);
  Bytes trailing = testing::to_bytes(*flush);
  // One complete message followed by a nil. The extra byte must be refused, not ignored.
  trailing.push_back(0xc0);
  EXPECT_EQ(decode_tunnel_message(trailing, mib, true).error(), TunnelProtocolError::decode("trailing bytes"));
  // Well-formed MessagePack with a string where the stream id belongs: it passes the pre-check and
  // fails in the reading, which reports one general text.
  EXPECT_EQ(decode_tunnel_message(Raw().array(3).str("stream_flush").uint(1).str("x"), mib, true).error(),
            TunnelProtocolError::decode("messagepack decode failed"));
  // MessagePack leaves the byte c1 unused, so the pre-check stops at it inside the array of two.
  EXPECT_EQ(decode_tunnel_message(Raw().bytes("92 c1 00"), mib, true).error(),
            TunnelProtocolError::decode("reserved marker"));
}

// Every proper prefix of every sample, the empty one included, must fail as a decode error. The
// direction is a permitted one, so it cannot be the cause of the failure.
TEST(Codec, EveryTruncationFailsToDecode) {
  for (const auto& message : testing::sample_messages()) {
    const auto bytes = encode_tunnel_message(message, mib);
    ASSERT_TRUE(bytes);
    for (std::size_t n = 0; n < bytes->size(); ++n) {
      const auto r = decode_tunnel_message(bytes->bytes().subspan(0, n), mib, from_server_for(message));
      ASSERT_FALSE(r) << message.kind_name() << " at " << n;
      EXPECT_EQ(r.error().kind(), Kind::Decode) << message.kind_name() << " at " << n;
    }
  }
}

TEST(Codec, EncodeLimits) {
  const TunnelMessage flush{TunnelMessage::StreamFlush{1, 5}};
  // The array header is the first write and takes one byte, so the size reported is 1 although the
  // message is longer.
  EXPECT_EQ(encode_tunnel_message(flush, 0).error(), TunnelProtocolError::payload_too_large(1, 0));
  // The size reported is the length at the first refused write.
  const TunnelMessage data{TunnelMessage::StreamData{1, 7, StreamBytes(1000, 1)}};
  const auto refused = encode_tunnel_message(data, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::PayloadTooLarge);
  EXPECT_EQ(refused.error().limit(), 100u);
  // Header 1, name 12 with its length byte, version 1, id 1, bin header 3 and 1000 data bytes make
  // 1018. The first 18 bytes fit the limit of 100, so the refused write is the data itself.
  EXPECT_EQ(refused.error().number(), 1u + 12 + 1 + 1 + 3 + 1000);
  EXPECT_TRUE(encode_tunnel_message(data, 5'000'000));
  // Validation comes first.
  EXPECT_EQ(encode_tunnel_message({TunnelMessage::StreamFlush{1, 0}}, 0).error().kind(), Kind::ZeroStreamId);
  // A text that is not UTF-8 is never put on the wire.
  const auto bad_text = encode_tunnel_message({TunnelMessage::ServerReject{1, ServerRejectCode::auth_failed, "\xff"}},
                                              mib);
  // The byte ff passes the text rule, which looks at blankness and length, so it is the encoder
  // that has to refuse it.
  EXPECT_EQ(bad_text.error(), TunnelProtocolError::encode("messagepack encode failed"));
}

// encode_stream_data must match encode_tunnel_message byte for byte, so that a receiver cannot
// tell which one was used.
TEST(Codec, StreamDataInPlainStorageIsTheSameBytes) {
  // Across every bin length form and every width of id.
  const std::uint64_t ids[] = {1, 127, 128, 255, 256, 65535, 65536, 0xffffffffULL, 0x100000000ULL,
                               0xffffffffffffffffULL};
  // The pairs 255 and 256, and 65535 and 65536, lie on either side of the change from one bin
  // header to the next. The ids above do the same for the integer forms.
  const std::size_t sizes[] = {1, 255, 256, 16384, 65535, 65536, 1'000'000};
  for (const auto id : ids) {
    for (const auto n : sizes) {
      std::vector<std::uint8_t> payload(n);
      // The content depends on both position and id, so shifted or misplaced bytes show up in the
      // comparison.
      for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + id);
      const TunnelMessage message{TunnelMessage::StreamData{1, id, StreamBytes(payload.begin(), payload.end())}};
      const auto wiped = encode_tunnel_message(message, 2 * mib);
      const auto plain = encode_stream_data(message, 2 * mib);
      ASSERT_TRUE(wiped && plain) << id << " " << n;
      const auto expected = wiped->bytes();
      EXPECT_TRUE(std::equal(plain->begin(), plain->end(), expected.begin(), expected.end())) << id << " " << n;
    }
  }
  // The same limit, the whole size reported.
  const TunnelMessage data{TunnelMessage::StreamData{1, 7, StreamBytes(1000, 1)}};
  // The data message from the limits test again, 1018 bytes, and the same size is reported.
  EXPECT_EQ(encode_stream_data(data, 100).error(), TunnelProtocolError::payload_too_large(1 + 12 + 1 + 1 + 3 + 1000, 100));
  // A limit equal to the exact size is enough.
  EXPECT_TRUE(encode_stream_data(data, 1 + 12 + 1 + 1 + 3 + 1000));
  // Validation first; every other kind goes through the wiping encoder.
  EXPECT_EQ(encode_stream_data({TunnelMessage::StreamData{1, 0, StreamBytes(1, 1)}}, mib).error().kind(),
            Kind::ZeroStreamId);
  // Both encoders share the validation rules, so a data message without bytes is refused here too.
  EXPECT_EQ(encode_stream_data({TunnelMessage::StreamData{1, 3, {}}}, mib).error().kind(), Kind::EmptyStreamData);
  // Any kind but stream data gives an error here, even a valid message.
  EXPECT_FALSE(encode_stream_data({TunnelMessage::StreamFlush{1, 5}}, mib));
}

TEST(Codec, StreamDataReadsTheSameInEveryFormAndFromEitherSide) {
  // The encoder's form is read on a path of its own; every other form goes
  // through the full reading. Both must give the same message, and refuse
  // with the same error.
  const TunnelMessage abc{TunnelMessage::StreamData{1, 5, StreamBytes{'a', 'b', 'c'}}};
  const std::string name_hex = hex(std::span(reinterpret_cast<const std::uint8_t*>("stream_data"), 11));
  // Builds the message with the id and data given as raw hex, which allows forms the encoder does
  // not produce, such as a small id in a wide integer.
  auto with = [](std::string_view id_hex, std::string_view data_hex) {
    return Raw().array(4).str("stream_data").uint(1).bytes(id_hex).bytes(data_hex).get();
  };
  // At most one of the two optionals is set. Validation cases compare just the kind of the error,
  // the others the whole error.
  struct Case {
    const char* name;
    Bytes payload;
    // Neither: read as `abc`.
    std::optional<TunnelProtocolError> error = std::nullopt;  // refused with exactly this
    std::optional<Kind> kind = std::nullopt;                  // refused by validation
  };
  // The valid forms all spell id 5 and the bytes abc: cd 00 05 is 5 in sixteen bits, a3 starts a
  // string of three bytes and 93 an array of three small integers. Changing the length byte c4 03
  // to c4 04 claims a byte that is not there, and c4 02 leaves one over.
  const Case cases[] = {
      {"the encoder's form", testing::to_bytes(*encode_tunnel_message(abc, mib))},
      {"a wide id", with("cd 00 05", "c4 03 61 62 63")},
      {"the widest id", with("cf 00 00 00 00 00 00 00 05", "c4 03 61 62 63")},
      {"bin 16", with("05", "c5 00 03 61 62 63")},
      {"bin 32", with("05", "c6 00 00 00 03 61 62 63")},
      {"the bytes as a string", with("05", "a3 61 62 63")},
      {"the bytes as an array", with("05", "93 61 62 63")},
      {"the name as str 8", Raw().array(4).bytes("d9 0b").bytes(name_hex).uint(1).uint(5).bin("abc").get()},
      {"stream 0", with("00", "c4 03 61 62 63"), std::nullopt, Kind::ZeroStreamId},
      {"no bytes", with("05", "c4 00"), std::nullopt, Kind::EmptyStreamData},
      {"version 2", Raw().array(4).str("stream_data").uint(2).uint(5).bin("abc").get(),
       TunnelProtocolError::unsupported_version(2)},
      {"a length past the end", with("05", "c4 04 61 62 63"),
       TunnelProtocolError::decode("truncated payload")},
      {"a byte after the bytes", with("05", "c4 02 61 62 63"),
       TunnelProtocolError::decode("trailing bytes")},
      {"a fifth field", Raw().array(5).str("stream_data").uint(1).uint(5).bin("abc").nil().get(),
       TunnelProtocolError::decode("messagepack decode failed")},
      {"an id cut short", with("cd 05", ""), TunnelProtocolError::decode("truncated payload")},
  };
  for (const auto& c : cases) {
    // Stream data may come from either side, so the direction must make no difference to the
    // outcome.
    for (const bool from_server : {true, false}) {
      const auto got = decode_tunnel_message(c.payload, mib, from_server);
      if (!c.error && !c.kind) {
        ASSERT_TRUE(got) << c.name << ": " << got.error().diagnostic();
        EXPECT_TRUE(*got == abc) << c.name;
      } else if (c.error) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), *c.error) << c.name << ": " << got.error().diagnostic();
      } else {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), *c.kind) << c.name << ": " << got.error().diagnostic();
      }
    }
  }
  // Seen where it lies, only the form counts: a zero stream or no bytes come
  // as they are (validation refuses them), a string of bytes is not the form.
  const Bytes zero = with("00", "c4 03 61 62 63");
  // The value 0 comes back unjudged: this function recognises a form and does not validate.
  EXPECT_EQ(stream_data_in_encoder_form(zero)->stream_id, 0u);
  // The data is a view into the payload, not a copy: it starts three bytes before the end of the
  // buffer. The payload must therefore outlive the view.
  EXPECT_EQ(stream_data_in_encoder_form(zero)->data.data(), zero.data() + zero.size() - 3);
  EXPECT_TRUE(stream_data_in_encoder_form(with("05", "c4 00"))->data.empty());
  // The full reading accepts a string as data, but the quick path must turn it down and leave it
  // to that reading.
  EXPECT_FALSE(stream_data_in_encoder_form(with("05", "a3 61 62 63")));
  // The limit comes before either reading.
  const auto encoded = testing::to_bytes(*encode_tunnel_message(abc, mib));
  // A valid payload with a limit one byte too small, so size is the sole reason for the refusal.
  EXPECT_EQ(decode_tunnel_message(encoded, encoded.size() - 1, true).error(),
            TunnelProtocolError::payload_too_large(encoded.size(), encoded.size() - 1));
}

// The counterpart of the stream data test for window updates, whose plain encoder must also give
// identical bytes.
TEST(Codec, WindowUpdateInPlainStorageIsTheSameBytes) {
  // Across every unsigned form of both fields.
  const std::uint64_t ids[] = {1, 127, 128, 255, 256, 65536, 0xffffffffffffffffULL};
  // Counts are 32 bits wide, so the largest one is 0xffffffff. The values sit at the edges of the
  // integer forms.
  const std::uint32_t counts[] = {1, 127, 128, 65535, 65536, 0xffffffffU};
  for (const auto id : ids) {
    for (const auto n : counts) {
      const TunnelMessage update{TunnelMessage::StreamWindowUpdate{1, id, n}};
      const auto wiped = encode_tunnel_message(update, mib);
      const auto plain = encode_stream_window_update(update, mib);
      ASSERT_TRUE(wiped && plain) << id << " " << n;
      const auto expected = wiped->bytes();
      // The result is reached through view, which gives the bytes in use.
      const auto got = plain->view();
      EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end())) << id << " " << n;
    }
  }
  // The same refusals as the wiping encoder.
  const TunnelMessage update{TunnelMessage::StreamWindowUpdate{1, 9, 4096}};
  const std::size_t size = encode_tunnel_message(update, mib)->bytes().size();
  // Compares the two errors with each other rather than with a fixed value, so both encoders must
  // report the same size and limit.
  EXPECT_EQ(encode_stream_window_update(update, size - 1).error(), encode_tunnel_message(update, size - 1).error());
  EXPECT_TRUE(encode_stream_window_update(update, size));
  EXPECT_EQ(encode_stream_window_update({TunnelMessage::StreamWindowUpdate{1, 0, 5}}, mib).error().kind(),
            Kind::ZeroStreamId);
  // A valid flush is refused because this encoder takes window updates alone.
  EXPECT_FALSE(encode_stream_window_update({TunnelMessage::StreamFlush{1, 5}}, mib));
}

// encode_client_hello takes loose arguments instead of a message. It must write the same bytes as
// the general encoder and apply the same rules.
TEST(Codec, ClientHello) {
  const std::string_view caps[] = {"state_invalidation.v1", "dralvex_base"};
  const auto hello = encode_client_hello("tok", "1.2.3", caps, std::nullopt, mib);
  ASSERT_TRUE(hello);
  TunnelMessage same{TunnelMessage::ClientHello{1, base::SecretString("tok"), "1.2.3",
                                                {"state_invalidation.v1", "dralvex_base"}, std::nullopt}};
  const auto general = encode_tunnel_message(same, mib);
  ASSERT_TRUE(general);
  EXPECT_EQ(hex(hello->bytes()), hex(general->bytes()));
  EXPECT_EQ(hello->bytes().back(), 0xc0) << "the nonce is nil";

  // Blank, not empty: three spaces fail the token rule because the text is trimmed before the
  // test.
  EXPECT_EQ(encode_client_hello("   ", std::nullopt, {}, std::nullopt, mib).error(),
            TunnelProtocolError::empty_field("token"));
  // One byte over the limit of 512.
  EXPECT_EQ(encode_client_hello(std::string(513, 't'), std::nullopt, {}, std::nullopt, mib).error(),
            TunnelProtocolError::field_too_long(512, "token"));
  // An empty version differs from none: nullopt is accepted in the calls above and the empty
  // string is refused.
  EXPECT_EQ(encode_client_hello("t", "", {}, std::nullopt, mib).error(),
            TunnelProtocolError::empty_field("client_version"));
  // All 65 entries are empty as well, so the error shows that the count is tested before the
  // entries.
  std::vector<std::string_view> many(65, "");
  EXPECT_EQ(encode_client_hello("t", std::nullopt, many, std::nullopt, mib).error(),
            TunnelProtocolError::with_limit(Kind::TooManyCapabilities, 64));
  // Shrinks the list to three entries and then fills them. Just the last one is blank, which
  // proves that the check goes past the first entry.
  many.resize(3, "c");
  many[0] = "a";
  many[1] = "b";
  many[2] = " ";
  EXPECT_EQ(encode_client_hello("t", std::nullopt, many, std::nullopt, mib).error(),
            TunnelProtocolError::empty_field("capability"));
  // Three bytes cannot hold even the name, so a valid hello fails on size.
  EXPECT_EQ(encode_client_hello("t", std::nullopt, {}, std::nullopt, 3).error().kind(), Kind::PayloadTooLarge);
}

// The same 65 capabilities are refused at different stages: in the array form by validation with
// the limit 64, in the map form already by the pre-check.
TEST(Codec, CapabilitiesLimitedInPrecheckOnlyInTheMapForm) {
  Raw array_form = Raw().array(6).str("client_hello").uint(1).str("t").nil().array(65);
  for (int i = 0; i < 65; ++i) array_form.str("c");
  array_form.nil();
  EXPECT_EQ(decode_tunnel_message(array_form, mib, false).error(),
            TunnelProtocolError::with_limit(Kind::TooManyCapabilities, 64));
  // No version is given, and it does not matter, since the pre-check fails before the fields are
  // read.
  Raw map_form = Raw().map(3).str("type").str("client_hello").str("token").str("t").str("capabilities").array(65);
  for (int i = 0; i < 65; ++i) map_form.str("c");
  EXPECT_EQ(decode_tunnel_message(map_form, mib, false).error(),
            TunnelProtocolError::decode("container limit exceeded"));
}

// Pins both texts of an error: the diagnostic gives the kind with its arguments in brackets, the
// message is a sentence for people.
TEST(Codec, ErrorForms) {
  EXPECT_EQ(TunnelProtocolError::field_too_long(512, "token").diagnostic(), "FieldTooLong(512, token)");
  EXPECT_EQ(TunnelProtocolError::field_too_long(512, "token").message(), "tunnel message field token is longer than 512");
  EXPECT_EQ(TunnelProtocolError::payload_too_large(101, 100).diagnostic(), "PayloadTooLarge(101, 100)");
  // A decode error has its own text as the whole message, with no prefix.
  EXPECT_EQ(TunnelProtocolError::decode("trailing bytes").message(), "trailing bytes");
  EXPECT_EQ(TunnelProtocolError::of(Kind::ZeroWindow).diagnostic(), "ZeroWindow");
  EXPECT_EQ(TunnelProtocolError::unsupported_version(2).diagnostic(), "UnsupportedProtocolVersion(2)");
  // Relies on the implicit conversion to base::Error and checks that the message survives it.
  const base::Error lifted = TunnelProtocolError::zero_number("resource_generation");
  EXPECT_EQ(lifted.message(), "tunnel message field resource_generation is zero");
}

}  // namespace
}  // namespace vpntolvek::tunnel_protocol
