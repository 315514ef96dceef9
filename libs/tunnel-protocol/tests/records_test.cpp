// The record engine: write/read equality of every record and kind in both
// forms, and the reading rules on names, positions, codes, tags and kinds.

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vpntolvek/tunnel_protocol/msgpack_records.hpp"

namespace vpntolvek::tunnel_protocol {
namespace {

using testing::Bytes;
using testing::hex;
using testing::Raw;

// Passes no limits, so the default ones of the pre-check apply. A payload that breaks them gives
// an empty result, just like one the record engine refuses.
template <class T>
std::optional<T> read(std::span<const std::uint8_t> payload) {
  return mp::read_payload<T>(payload);
}

template <class T>
bool reads(std::span<const std::uint8_t> payload) {
  return read<T>(payload).has_value();
}

// Fills a value from a seeded generator, writes it as arrays and as maps, and reads each back. It
// returns void because the fatal assertion inside needs that. Such a failure ends just this call,
// and the calling test goes on with the next type.
template <class T>
void expect_round_trips(std::uint64_t seed, int rounds = 150) {
  testing::Generator gen(seed);
  for (int i = 0; i < rounds; ++i) {
    T value{};
    gen.fill(value);
    for (const bool as_maps : {false, true}) {
      const auto bytes = mp::write_payload(value, as_maps);
      // Generated texts and lists may pass the pre-check's limits; the
      // engine itself has none.
      const PrecheckLimits unbounded{1 << 20, 1 << 20, 1 << 20, 64};
      const auto back = mp::read_payload<T>(bytes.bytes(), unbounded);
      ASSERT_TRUE(back.has_value()) << "seed " << seed << " round " << i << (as_maps ? " map" : " array") << ": "
                                    << hex(bytes.bytes());
      EXPECT_TRUE(*back == value) << "seed " << seed << " round " << i << (as_maps ? " map" : " array");
    }
  }
}

TEST(RecordEngine, EveryRecordRoundTripsInBothForms) {
  // Each type has its own seed, which is printed on failure together with the round, so the
  // failing value can be found again.
  expect_round_trips<ResourceDesiredStateItem>(1);
  expect_round_trips<ResourceAckDisposition>(2);
  expect_round_trips<ResourceRestrictionOperation>(3);
  expect_round_trips<ResourceRestrictionResult>(4);
  expect_round_trips<ResourceManagementRestriction>(5);
  expect_round_trips<ResourceManagementActionDecision>(6);
  expect_round_trips<ResourceManagementActions>(7);
  expect_round_trips<ResourceManagementConfiguration>(8);
  expect_round_trips<ResourceManagementDeployment>(9);
  expect_round_trips<ResourceManagementPublication>(10);
  expect_round_trips<ResourceManagementPolicy>(11);
  expect_round_trips<ResourceManagementItem>(12);
  expect_round_trips<ResourceManagementSubject>(13);
  expect_round_trips<ResourceManagementNamespace>(14);
  // Runs 60 rounds instead of the default 150.
  expect_round_trips<ResourceManagementSnapshotPage>(15, 60);
  expect_round_trips<ResourceManagementMutation>(16);
  expect_round_trips<DralvexObservationStatus>(17);
  expect_round_trips<DralvexPublicAddressV1>(18);
  expect_round_trips<DralvexBaseResourceV1>(19);
  expect_round_trips<OverviewWire>(20);
}

TEST(RecordEngine, EveryKindRoundTripsInBothForms) {
  testing::Generator gen(99);
  // Counts how often each kind was generated, indexed by the kind number. Without this a kind that
  // never came up would pass unnoticed.
  std::vector<int> seen(tunnel_message_kind_count, 0);
  for (int i = 0; i < 1500; ++i) {
    TunnelMessage message;
    gen.fill(message);
    ++seen[message.kind()];
    for (const bool as_maps : {false, true}) {
      const auto bytes = mp::write_payload(message, as_maps);
      const PrecheckLimits unbounded{1 << 20, 1 << 20, 1 << 20, 64};
      const auto back = mp::read_payload<TunnelMessage>(bytes.bytes(), unbounded);
      ASSERT_TRUE(back.has_value()) << message.kind_name() << (as_maps ? " map: " : " array: ") << hex(bytes.bytes());
      EXPECT_TRUE(*back == message) << message.kind_name();
    }
  }
  // With the kinds numbered 0 to 29, 1500 rounds average 50 for each, so a count of zero points at
  // the generator and not at chance.
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_GT(seen[k], 0) << tunnel_message_kind_name(k);
}

TEST(RecordEngine, WrittenFormsOfTheExamples) {
  // A code is written as its bare name. The map form with a position is accepted when reading but
  // is not what gets written.
  EXPECT_EQ(hex(mp::write_payload(ResourceAccessMode::open).bytes()), "a4 6f 70 65 6e");
  // The absent reason is still written as nil, which keeps the array at two elements. The array
  // reader depends on that count.
  EXPECT_EQ(hex(mp::write_payload(ResourceManagementActionDecision{true, std::nullopt}).bytes()), "92 c3 c0");
  EXPECT_EQ(hex(mp::write_payload(ResourceManagementActionDecision{false, "locked"}).bytes()),
            "92 c2 a6 6c 6f 63 6b 65 64");
  const auto config = mp::write_payload(testing::sample_configuration());
  EXPECT_EQ(config.bytes()[0], 0x97);
  // 97 is an array of seven. The second byte is d9 because the first field is a 36 character UUID,
  // too long for the 31 that fit in a text marker.
  EXPECT_EQ(hex(config.bytes().subspan(0, 2)), "97 d9");
  ResourceManagementDeployment d{std::string(testing::uuid_a), 1, "a", "b", std::nullopt, "c",
                                 std::nullopt, std::nullopt, std::nullopt};
  const auto deployment = mp::write_payload(d);
  // Nine elements although four of the optional fields are absent, since each of them keeps its
  // place.
  EXPECT_EQ(deployment.bytes()[0], 0x99);
  const auto pause = mp::write_payload(ResourceManagementMutation{ResourceManagementMutation::Pause{"o", "r", 200}});
  // The tag and the fields share one array: "pause", "o", "r" and 200 make four elements, with 200
  // written as cc c8.
  EXPECT_EQ(hex(pause.bytes()), "94 a5 70 61 75 73 65 a1 6f a1 72 cc c8");
  // A choice without fields is still an array of one that holds its tag, not a bare text.
  EXPECT_EQ(hex(mp::write_payload(DralvexObservationStatus{DralvexObservationStatus::NotActivated{}}).bytes()),
            "91 ad 6e 6f 74 5f 61 63 74 69 76 61 74 65 64");
  // An absent optional keeps its place as nil.
  const auto error = mp::write_payload(TunnelMessage{TunnelMessage::TunnelError{1, std::nullopt,
                                                                                 StreamErrorCode::forbidden, "m"}});
  EXPECT_EQ(hex(error.bytes()), "95 ac 74 75 6e 6e 65 6c 5f 65 72 72 6f 72 01 c0 a9 66 6f 72 62 69 64 64 65 6e a1 6d");
}

TEST(RecordEngine, OmittedTrailingFields) {
  // The description is the one trailing field of this record that may be dropped when absent. The
  // record has 19 fields, so it is written with 18 (0x12), and a count above 15 needs the dc
  // header.
  auto item = testing::sample_item();
  item.description.reset();
  const auto without = mp::write_payload(item);
  EXPECT_EQ(hex(without.bytes().subspan(0, 3)), "dc 00 12");
  EXPECT_EQ(read<ResourceManagementItem>(without.bytes()), item);
  // An empty text is a value and not an absence, so all 19 elements are written.
  item.description = "";
  EXPECT_EQ(hex(mp::write_payload(item).bytes().subspan(0, 3)), "dc 00 13");

  // 19 elements with a nil description read as absent and write back as 18.
  Bytes nil_description = testing::to_bytes(without);
  // Byte 2 is the low byte of the 16-bit count. It is raised from 18 to 19 to match the nil added
  // at the end.
  nil_description[2] = 19;
  nil_description.push_back(0xc0);
  const auto back = read<ResourceManagementItem>(nil_description);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->description);
  EXPECT_EQ(hex(mp::write_payload(*back).bytes().subspan(0, 3)), "dc 00 12");

  // 17 and 20 elements fail.
  Bytes seventeen = testing::to_bytes(without);
  // The accepted counts run from 18 to 19. One below and one above are both refused.
  seventeen[2] = 17;
  EXPECT_FALSE(reads<ResourceManagementItem>(seventeen));
  Bytes twenty = nil_description;
  twenty[2] = 20;
  twenty.push_back(0xc0);
  EXPECT_FALSE(reads<ResourceManagementItem>(twenty));

  // server_welcome: the empty list is left out, and a short array reads.
  TunnelMessage welcome{TunnelMessage::ServerWelcome{1, "c", true, std::nullopt, 10, {}}};
  const auto w6 = mp::write_payload(welcome);
  // The tag and five fields make six elements. With a capability in the list the same message
  // takes seven.
  EXPECT_EQ(w6.bytes()[0], 0x96);
  EXPECT_EQ(read<TunnelMessage>(w6.bytes()), welcome);
  std::get<TunnelMessage::ServerWelcome>(welcome.value).accepted_capabilities = {"x"};
  EXPECT_EQ(mp::write_payload(welcome).bytes()[0], 0x97);

  // client_hello without its nonce fails.
  EXPECT_FALSE(reads<TunnelMessage>(Raw().array(5).str("client_hello").uint(1).str("t").nil().array(0)));
  // A nil in the last place is enough for the nonce. Leaving the place out is not, unlike the
  // capability list of server_welcome.
  EXPECT_TRUE(reads<TunnelMessage>(Raw().array(6).str("client_hello").uint(1).str("t").nil().array(0).nil()));
}

TEST(RecordEngine, MutationArrayCounts) {
  // Builds a create with the given number of fields, not counting the tag. Seven are written in
  // any case, so the argument must be at least 7: the eighth is a nil description and the ninth is
  // one too many.
  const auto create = [](int fields) {
    Raw r;
    r.array(fields + 1).str("create").str("op").uint(1).str("n").str("l").str("http").str("10.0.0.1").uint(80);
    if (fields >= 8) r.nil();
    if (fields >= 9) r.str("extra");
    return r;
  };
  // The description may be left off the end, so seven fields read as a create without one, and
  // eight with a nil read as well.
  const auto seven = read<ResourceManagementMutation>(create(7));
  ASSERT_TRUE(seven);
  EXPECT_FALSE(std::get<ResourceManagementMutation::Create>(seven->value).description);
  EXPECT_TRUE(reads<ResourceManagementMutation>(create(8)));
  // Nine fields are one more than a create has. The next case fails from the other side, with
  // origin_port missing.
  EXPECT_FALSE(reads<ResourceManagementMutation>(create(9)));
  EXPECT_FALSE(reads<ResourceManagementMutation>(Raw().array(7).str("create").str("op").uint(1).str("n").str("l")
                                                     .str("http").str("10.0.0.1")));
  // A delete has three fields. Even a nil in a fourth place is refused, so extra elements are not
  // ignored.
  EXPECT_FALSE(reads<ResourceManagementMutation>(Raw().array(5).str("delete").str("o").str("r").uint(1).nil()));
  EXPECT_FALSE(reads<ResourceManagementMutation>(Raw().array(0)));
  // Tag by index: 4 is pause, 6 names nothing; a capital letter is another name.
  const auto pause = read<ResourceManagementMutation>(Raw().array(4).uint(4).str("o").str("r").uint(1));
  ASSERT_TRUE(pause);
  EXPECT_TRUE(std::holds_alternative<ResourceManagementMutation::Pause>(pause->value));
  EXPECT_FALSE(reads<ResourceManagementMutation>(Raw().array(4).uint(6).str("o").str("r").uint(1)));
  EXPECT_FALSE(reads<ResourceManagementMutation>(Raw().array(4).str("Pause").str("o").str("r").uint(1)));
  // Map form: the tag anywhere, refused twice, unknown keys refused.
  const auto kind_last = read<ResourceManagementMutation>(
      Raw().map(4).str("operation_id").str("o").str("resource_id").str("r").str("expected_generation").uint(2)
          .str("kind").str("delete"));
  // The tag decides which fields are allowed, so the reader has to find it wherever it stands in
  // the map before it can settle the other entries.
  ASSERT_TRUE(kind_last);
  EXPECT_EQ((std::get<ResourceManagementMutation::Delete>(kind_last->value)),
            (ResourceManagementMutation::Delete{"o", "r", 2}));
  // The expected generation is missing here, and it has no default in the map form either.
  EXPECT_FALSE(reads<ResourceManagementMutation>(
      Raw().map(3).str("kind").str("delete").str("operation_id").str("o").str("resource_id").str("r")));
  EXPECT_FALSE(reads<ResourceManagementMutation>(Raw().map(2).str("kind").str("pause").str("kind").str("pause")));
  // The key display_name is not a field of pause. Keys are checked against the chosen kind, and
  // one that doesn't belong there fails the whole record.
  EXPECT_FALSE(reads<ResourceManagementMutation>(Raw().map(5).str("kind").str("pause").str("operation_id").str("o")
                                                     .str("resource_id").str("r").str("expected_generation").uint(2)
                                                     .str("display_name").str("x")));
  // Integer keys 0 to 6 read a create like the array form; 8 fails.
  Raw by_index;
  // Positions count the fields without the tag, so key 0 is the operation id and key 6 the origin
  // port. The eight entries are the tag and these seven fields. The tag's value is given as bin
  // here, which is accepted like str.
  by_index.map(8).str("kind").bin("create").uint(0).str("op").uint(1).uint(1).uint(2).str("n").uint(3).str("l")
      .uint(4).str("http").uint(5).str("10.0.0.1").uint(6).uint(80);
  const auto created = read<ResourceManagementMutation>(by_index);
  ASSERT_TRUE(created);
  EXPECT_EQ(std::get<ResourceManagementMutation::Create>(created->value).origin_port, 80);
  EXPECT_FALSE(reads<ResourceManagementMutation>(Raw().map(2).str("kind").str("create").uint(8).nil()));
}

TEST(RecordEngine, KeysByNameOrPositionFromTheAllowedWidthsOnly) {
  // Puts the given raw bytes where the key of protocol_version belongs and leaves the rest of the
  // message valid, so the result depends on the key alone.
  const auto flush = [](std::string_view key_hex) {
    return Raw().map(3).str("type").str("stream_flush").bytes(key_hex).uint(1).str("stream_id").uint(5);
  };
  // Position 0 stands for protocol_version. It is accepted as a fixint, as uint8 and as uint64.
  EXPECT_TRUE(reads<TunnelMessage>(flush("00")));
  EXPECT_TRUE(reads<TunnelMessage>(flush("cc 00")));
  EXPECT_TRUE(reads<TunnelMessage>(flush("cf 00 00 00 00 00 00 00 00")));
  // The same zero as uint16, uint32 or int8 is refused, and so is nil. This is why the value tree
  // has to keep the width and sign of an integer and not just its value.
  EXPECT_FALSE(reads<TunnelMessage>(flush("cd 00 00")));
  EXPECT_FALSE(reads<TunnelMessage>(flush("ce 00 00 00 00")));
  EXPECT_FALSE(reads<TunnelMessage>(flush("d0 00")));
  EXPECT_FALSE(reads<TunnelMessage>(flush("c0")));
  // The length 10 is hexadecimal for the 16 letters of protocol_version that follow.
  EXPECT_TRUE(reads<TunnelMessage>(flush("c4 10 70 72 6f 74 6f 63 6f 6c 5f 76 65 72 73 69 6f 6e")))
      << "a bin key holding the name";

  // Message level: an unknown name or a position past the last field is skipped.
  EXPECT_TRUE(reads<TunnelMessage>(
      Raw().map(5).str("stream_id").uint(5).str("foo").array(2).uint(1).uint(2).uint(9).nil().str("type")
          .str("stream_flush").str("protocol_version").uint(1)));
  EXPECT_FALSE(reads<TunnelMessage>(Raw().map(2).str("type").str("stream_flush").str("stream_id").uint(5)))
      << "protocol_version is required";
  // Position 0 and the name protocol_version resolve to one field, so repeats have to be detected
  // by field and not by comparing keys.
  EXPECT_FALSE(reads<TunnelMessage>(
      Raw().map(4).str("type").str("stream_flush").uint(0).uint(1).str("protocol_version").uint(1).str("stream_id")
          .uint(5)))
      << "a field given twice";
  // Nested: an unknown key fails.
  const auto decision = [](std::string_view key) {
    // The first entry is valid, so the result depends on whether the second key is known.
    return Raw().map(2).str("allowed").boolean(true).str(key).nil();
  };
  EXPECT_TRUE(reads<ResourceManagementActionDecision>(decision("reason")));
  EXPECT_FALSE(reads<ResourceManagementActionDecision>(decision("foo")));
  // Position 2 lies past allowed (0) and reason (1). A nested record refuses it, whereas a message
  // skips a position past its end.
  EXPECT_FALSE(reads<ResourceManagementActionDecision>(Raw().map(1).uint(2).nil()));
  // In map form an optional field may be left out altogether. The array form below needs its place
  // filled, so a single element is refused.
  const auto only_allowed = read<ResourceManagementActionDecision>(Raw().map(1).str("allowed").boolean(false));
  ASSERT_TRUE(only_allowed);
  EXPECT_FALSE(only_allowed->reason);
  EXPECT_FALSE(reads<ResourceManagementActionDecision>(Raw().array(1).boolean(true)));
  // A bool must be a real bool: the number 1 is not taken for true.
  EXPECT_FALSE(reads<ResourceManagementActionDecision>(Raw().array(2).uint(1).nil()));
}

TEST(RecordEngine, CodeValueForms) {
  struct Case {
    Raw payload;
    std::optional<ServerRejectCode> expected;
  };
  // A code reads as a bare str, or as a map with one entry whose key is the name or the position
  // and whose value is nil or an empty map. Inside the map the key follows the rules for record
  // keys, so bin and uint64 pass and uint16 fails. Outside it, a bare number or bin is refused.
  // Names must match exactly, including case and spaces.
  const Case cases[] = {
      {Raw().str("invalid_payload"), ServerRejectCode::invalid_payload},
      {Raw().map(1).str("invalid_payload").nil(), ServerRejectCode::invalid_payload},
      {Raw().map(1).bin("auth_failed").map(0), ServerRejectCode::auth_failed},
      {Raw().map(1).uint(0).nil(), ServerRejectCode::invalid_payload},
      {Raw().map(1).uint(3).nil(), ServerRejectCode::auth_failed},
      {Raw().map(1).bytes("cf 00 00 00 00 00 00 00 03").nil(), ServerRejectCode::auth_failed},
      {Raw().map(1).bytes("cd 00 03").nil(), std::nullopt},
      {Raw().map(1).uint(7).nil(), std::nullopt},
      {Raw().map(1).str("invalid_payload").uint(1), std::nullopt},
      {Raw().map(2).str("invalid_payload").nil().str("auth_failed").nil(), std::nullopt},
      {Raw().uint(0), std::nullopt},
      {Raw().bin("invalid_payload"), std::nullopt},
      {Raw().str("Invalid_payload"), std::nullopt},
      {Raw().str("invalid_payload "), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read<ServerRejectCode>(c.payload), c.expected) << hex(c.payload.get());
  // Positions are fixed numbers and need not be consecutive: in this type 1 is unassigned while 2
  // is contract. Turning a position into a code therefore takes a lookup, not just a range check.
  EXPECT_FALSE(reads<StateInvalidationScope>(Raw().map(1).uint(1).nil())) << "a gap in the table";
  EXPECT_EQ(read<StateInvalidationScope>(Raw().map(1).uint(2).nil()), StateInvalidationScope::contract);
  EXPECT_EQ(read<DralvexOverviewReason>(Raw().map(1).uint(10).nil()), DralvexOverviewReason::contract_not_configured);
  // Position 8 is unassigned although 10, checked just above, is valid.
  EXPECT_FALSE(reads<DralvexOverviewReason>(Raw().map(1).uint(8).nil()));
  EXPECT_EQ(read<ResourceRestrictionOutcome>(Raw().map(1).uint(5).nil()), ResourceRestrictionOutcome::retryable);
  EXPECT_FALSE(reads<ResourceRestrictionOutcome>(Raw().map(1).uint(6).nil()));
  EXPECT_FALSE(reads<ResourceAccessMode>(Raw().str("closed")));
  // Two similar outcome types differ in range: position 2 means rejected in a receipt but names
  // nothing in a mutation outcome.
  EXPECT_EQ(read<ResourceManagementReceiptOutcome>(Raw().map(1).uint(2).nil()),
            ResourceManagementReceiptOutcome::rejected);
  EXPECT_FALSE(reads<ResourceManagementMutationOutcome>(Raw().map(1).uint(2).nil()));
}

TEST(RecordEngine, KindTags) {
  // A message kind can also be given by number, and 29 is the highest. The message has one tag and
  // two fields, hence three elements.
  EXPECT_TRUE(reads<TunnelMessage>(Raw().array(3).uint(29).uint(1).str("all")));
  EXPECT_FALSE(reads<TunnelMessage>(Raw().array(3).uint(30).uint(1).str("all")));
  // The byte ff is -1. A negative number is refused as a tag and does not wrap to a large
  // position.
  EXPECT_FALSE(reads<TunnelMessage>(Raw().array(3).bytes("ff").uint(1).str("all")));
  EXPECT_TRUE(reads<TunnelMessage>(Raw().array(4).bin("stream_data").uint(1).uint(5).bin("abc")));
  // A capital letter, a hyphen for the underscore and a trailing space each make a different name.
  for (const auto tag : {"Stream_data", "stream-data", "stream_data "}) {
    EXPECT_FALSE(reads<TunnelMessage>(Raw().array(4).str(tag).uint(1).uint(5).bin("abc"))) << tag;
  }
  EXPECT_FALSE(reads<TunnelMessage>(Raw().array(0)));
  // A stream_flush has exactly two fields after its tag, so none is too few and three are too
  // many, even when the third is nil.
  EXPECT_FALSE(reads<TunnelMessage>(Raw().array(1).str("stream_flush")));
  EXPECT_FALSE(reads<TunnelMessage>(Raw().array(4).str("stream_flush").uint(1).uint(5).nil()));
  // All the fields are there but the type key is not, so nothing says which kind to build.
  EXPECT_FALSE(reads<TunnelMessage>(Raw().map(2).str("protocol_version").uint(1).str("stream_id").uint(5)));
  EXPECT_FALSE(reads<TunnelMessage>(Raw().uint(1)));
  // A field keyed by its position.
  const auto open = read<TunnelMessage>(Raw().map(5).str("type").str("stream_open").uint(0).uint(1)
                                            .str("stream_id").uint(5).uint(2).uint(443).str("initial_window_bytes")
                                            .uint(10));
  // Names and positions may be mixed in one map. Position 2 is target_port because
  // protocol_version is 0 and stream_id is 1, with the tag not counted.
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<TunnelMessage::StreamOpen>(open->value).target_port, 443);
}

TEST(RecordEngine, FieldKinds) {
  // Builds a stream_data message with the given value as its data field, the other fields being
  // valid.
  const auto data = [](Raw value) {
    Raw r = Raw().array(4).str("stream_data").uint(1).uint(5);
    r.append(value.get());
    return read<TunnelMessage>(r);
  };
  const StreamBytes abc{'a', 'b', 'c'};
  // Four encodings of the same three bytes. In the last, cd 00 61 is 97 as uint16, d0 62 is 98 as
  // int8 and 63 is 99 as a fixint: array elements are judged by value, not by width.
  for (auto form : {Raw().bin("abc"), Raw().str("abc"), Raw().array(3).uint(97).uint(98).uint(99),
                    Raw().array(3).bytes("cd 00 61 d0 62 63")}) {
    const auto m = data(form);
    ASSERT_TRUE(m) << hex(form.get());
    EXPECT_EQ(std::get<TunnelMessage::StreamData>(m->value).data, abc);
  }
  // Each array element has to fit in one byte, so 256 and -1 are both refused instead of being cut
  // down.
  EXPECT_FALSE(data(Raw().array(1).uint(256)));
  EXPECT_FALSE(data(Raw().array(1).bytes("ff")));
  // The data field takes a str's bytes as they are.
  EXPECT_TRUE(data(Raw().bytes("a1 ff")));

  // Texts: str or bin with valid UTF-8 only.
  EXPECT_EQ(read<std::string>(Raw().bin("h\xc3\xa9")), "h\xc3\xa9");
  // The byte ff cannot occur in UTF-8, and the pair c0 80 below is an overlong form of zero that
  // the standard forbids. The check applies to bin and str alike.
  EXPECT_FALSE(reads<std::string>(Raw().bytes("c4 01 ff")));
  EXPECT_FALSE(reads<std::string>(Raw().bytes("a1 ff")));
  EXPECT_FALSE(reads<std::string>(Raw().bytes("a2 c0 80")));
  EXPECT_FALSE(reads<std::string>(Raw().uint(1)));

  // Integers by value whatever their form; ranges per field.
  EXPECT_EQ(read<std::uint16_t>(Raw().bytes("cf 00 00 00 00 00 00 01 bb")), 443);
  // The value is 65536, one more than 16 bits hold. The case above stores 443 in eight bytes and
  // passes, so it is the value that counts and not its width.
  EXPECT_FALSE(reads<std::uint16_t>(Raw().bytes("ce 00 01 00 00")));
  // A signed form is accepted for an unsigned field as long as the number is not negative.
  EXPECT_EQ(read<std::uint64_t>(Raw().bytes("d0 05")), 5u);
  EXPECT_FALSE(reads<std::uint64_t>(Raw().bytes("ff")));
  // A float is refused even though its value is zero: no conversion between number types takes
  // place.
  EXPECT_FALSE(reads<std::uint64_t>(Raw().bytes("ca 00 00 00 00")));
  EXPECT_EQ(read<std::uint32_t>(Raw().bytes("ce ff ff ff ff")), 0xffffffffu);
  EXPECT_FALSE(reads<std::uint32_t>(Raw().bytes("cf 00 00 00 01 00 00 00 00")));
  EXPECT_EQ(read<std::int64_t>(Raw().bytes("cf 7f ff ff ff ff ff ff ff")), std::numeric_limits<std::int64_t>::max());
  // This is 2^63, one past the largest signed 64-bit number. Accepting it would turn it negative.
  EXPECT_FALSE(reads<std::int64_t>(Raw().bytes("cf 80 00 00 00 00 00 00 00")));
  EXPECT_FALSE(reads<bool>(Raw().uint(1)));
}

TEST(RecordEngine, TaggedChoicesWithoutFieldsAndDisposition) {
  // A choice without fields is strict about the length of an array but lenient about a map, where
  // the next case skips an unknown key.
  EXPECT_FALSE(reads<DralvexObservationStatus>(Raw().array(2).str("unavailable").nil()));
  EXPECT_TRUE(reads<DralvexObservationStatus>(Raw().map(2).str("type").str("unavailable").str("x").uint(1)));
  // The last value is 2^63, one past the signed 64-bit maximum.
  EXPECT_FALSE(reads<DralvexObservationStatus>(Raw().array(3).str("activated").uint(2).bytes("cf 80 00 00 00 00 00 00 00")));
  // The tag decides the set of fields: http with a host alone is refused, and so is https with a
  // port added.
  EXPECT_FALSE(reads<DralvexPublicAddressV1>(Raw().array(2).str("http").str("a.b")));
  EXPECT_FALSE(reads<DralvexPublicAddressV1>(Raw().map(3).str("type").str("https").str("host").str("a.b")
                                                 .str("port").uint(1)));
  EXPECT_FALSE(reads<DralvexPublicAddressV1>(Raw().array(3).str("tcp").str("a.b").uint(65536)));

  using D = ResourceAckDisposition;
  // Written out once to compare against both forms. In the map form the code comes before the
  // status, which must make no difference.
  const D rejected{D::Rejected{ResourceAckRejectCode::unsupported_access_mode}};
  EXPECT_EQ(read<D>(Raw().array(2).str("rejected").str("unsupported_access_mode")), rejected);
  EXPECT_EQ(read<D>(Raw().map(2).str("code").str("unsupported_access_mode").str("status").str("rejected")), rejected);
  // The accepted status has no fields and skips the unknown key. The deferred status below has a
  // field and refuses the same key.
  EXPECT_EQ(read<D>(Raw().map(2).str("status").str("accepted").str("zzz").uint(1)), D{D::Accepted{}});
  EXPECT_FALSE(reads<D>(Raw().array(2).str("accepted").nil()));
  EXPECT_FALSE(reads<D>(Raw().map(3).str("status").str("deferred").str("code").str("tls_unavailable").str("zzz")
                            .uint(1)));
  // Status number 2 is deferred, and 3 names nothing. The code after it must still follow the
  // rules for codes, so a bare number in its place fails.
  EXPECT_EQ(read<D>(Raw().array(2).uint(2).str("tls_unavailable")),
            D{D::Deferred{ResourceAckDeferCode::tls_unavailable}});
  EXPECT_FALSE(reads<D>(Raw().array(2).uint(2).uint(1)));
  EXPECT_FALSE(reads<D>(Raw().array(2).uint(3).str("tls_unavailable")));
  EXPECT_FALSE(reads<D>(Raw().map(1).str("code").str("tls_unavailable")));
  // A rejection has to carry its code. It cannot be left off the end of the array.
  EXPECT_FALSE(reads<D>(Raw().array(1).str("rejected")));
}

TEST(RecordEngine, OverviewIsCheckedWhileRead) {
  const auto overview = testing::sample_overview();
  EXPECT_TRUE(reads<OverviewWire>(mp::write_payload(overview).bytes()));
  auto bad = overview;
  // The writer does not check the value and encodes it as given. It is the reader that refuses
  // this contract id, so a test can build a bad payload simply by writing one.
  bad.contract_id = 1;
  EXPECT_FALSE(reads<OverviewWire>(mp::write_payload(bad).bytes()));
  EXPECT_FALSE(reads<OverviewWire>(Raw().map(3).str("contract_id").uint(2).str("policy_generation").uint(1)
                                       .str("note").nil()));
  // These two fields are enough for an overview in map form. The case above adds one unknown key
  // to the same two and is refused, even though its value is nil.
  EXPECT_TRUE(reads<OverviewWire>(Raw().map(2).str("contract_id").uint(2).str("policy_generation").uint(1)));
}

TEST(RecordEngine, NestedRecordMapForms) {
  // A configuration keyed 0 to 6 reads like the array form; the key 7 fails.
  Raw by_index;
  // Key 6 holds a code in its own map form, a one-entry map with position 0 and nil. Positions
  // therefore work at both levels, and the result must equal the sample built from named values.
  by_index.map(7).uint(0).str(testing::uuid_a).uint(1).uint(12).uint(2).str("my label").uint(3).str("https")
      .uint(4).str("192.168.1.10").uint(5).uint(8443).uint(6).map(1).uint(0).nil();
  EXPECT_EQ(read<ResourceManagementConfiguration>(by_index), testing::sample_configuration());
  EXPECT_FALSE(reads<ResourceManagementConfiguration>(Raw().map(1).uint(7).nil()));
  // A restriction without reconciled_at reads; an array of 5 fails.
  EXPECT_TRUE(reads<ResourceManagementRestriction>(Raw().map(5).str("operation_id").str("o").str("action")
                                                       .str("pause").str("status").str("s")
                                                       .str("resource_generation").uint(1).str("created_at")
                                                       .str("t")));
  // The array form has to hold a place for reconciled_at, so five elements fail where the map with
  // the same five fields reads.
  EXPECT_FALSE(reads<ResourceManagementRestriction>(Raw().array(5).str("o").str("pause").str("s").uint(1).str("t")));
  // Snapshot page: namespace and next_cursor may be left out; a subject keyed 4 fails.
  const auto page = testing::sample_page();
  BoundedTunnelWriter w(64, 1 << 20);
  // The form is a setting of the writer and has to be chosen before the value is written. This
  // goes one step below write_payload, straight to write_value on a buffer.
  w.set_records_as_maps(true);
  ASSERT_TRUE(mp::write_value(w, page));
  EXPECT_EQ(read<ResourceManagementSnapshotPage>(w.bytes()), page);
  EXPECT_FALSE(reads<ResourceManagementSubject>(Raw().map(1).uint(4).str("x")));
}

}  // namespace
}  // namespace vpntolvek::tunnel_protocol
