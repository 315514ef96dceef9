// Reading client messages on the agent, writing server messages, and reading
// them back as the desktop app does.

#include "vpntolvek/desktop_protocol/envelopes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpntolvek/json/reader.hpp"

namespace vpntolvek::desktop_protocol {
namespace {

// Checks client and server messages in both directions: which JSON texts the message readers take,
// which bytes the writers give, and whether written events read back equal. Table texts pass
// through the JSON parser first and a message reader second, so a refusal comes from the message
// rules and not from bad syntax. Texts built with $ID and $RES must go through fill before they
// are parsed. Write tests compare exact text after the four-byte length, so member order and
// spacing count.
constexpr std::string_view kId = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";
constexpr std::string_view kRes = "0b5d7c1e-3f7a-4e0e-9d2a-6c7d8e9fa0b1";

// The text must be a valid identifier, because the parse result is dereferenced without a check.
base::Uuid id(std::string_view text) { return *base::parse_uuid(text); }

// A text that does not parse marks the test as failed but does not stop it; the caller goes on
// with a default value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text, kPipeReadOptions);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

// Each search starts again at the front of the text. The loop ends because neither identifier
// contains a placeholder, so every replacement leaves one fewer to find. A text without
// placeholders comes back unchanged.
std::string fill(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"$ID", kId}, {"$RES", kRes}}) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from)) text.replace(pos, from.size(), to);
  }
  return text;
}

// The payload is pasted in as raw JSON, which lets a case pass null or an array where an object
// belongs. For example, get_status with null gives
// {"type":"command","payload":{"type":"get_status","payload":null}}. Placeholders stay in the
// result until fill is called.
std::string command(std::string_view type, std::string_view payload) {
  return R"({"type":"command","payload":{"type":")" + std::string(type) + R"(","payload":)" + std::string(payload) +
         "}}";
}
// Same two-level nesting as command, under the outer type resource_command.
std::string resource(std::string_view type, std::string_view payload) {
  return R"({"type":"resource_command","payload":{"type":")" + std::string(type) + R"(","payload":)" +
         std::string(payload) + "}}";
}

// The closing brace is left off on purpose: a case appends either "}" or further members and then
// the brace. The empty texts and port 0 are part of the accepted case, so they show that the
// reader sets no minimum on these fields.
const std::string kCreate =
    R"({"request_id":"$ID","expected_namespace_generation":3,"display_name":"","label":"","origin_scheme":"http","origin_host":"","origin_port":0)";
// Also left open at the end. The generation is the largest unsigned 64-bit number and the port the
// largest 16-bit one, so the accepted case covers both upper limits.
const std::string kReplace =
    R"({"request_id":"$ID","resource_id":"$RES","expected_generation":18446744073709551615,"expected_desired_revision_number":1,"display_name":"n","label":"l","origin_scheme":"tcp","origin_host":"10.0.0.1","origin_port":65535)";

// The verdict is that of the message reader alone; the JSON parser has to take the text in either
// case.
struct ReadCase {
  std::string name;
  std::string text;
  bool accepted;
};

// The agent's reading is strict: an extra, missing or misspelled member, a type in other capitals,
// or an array in place of an object is refused. The one exception among these rows is member
// order, since the payload may come before the type.
TEST(ClientMessageV3, ReadsOnlyWhatTheRulesAllow) {
  // Numbers are tested at the edge of their range and by the way they are written. Version 65535
  // passes and 65536 does not; cursor 4294967295 passes and 4294967296 does not. 5.0, 8e1 and -0
  // are refused although their values are whole numbers in range. Rows that edit a template look
  // up the offset in a second filled copy, which is identical, and the replaced length is the
  // exact length of the old text: 15 for "origin_port":0, 6 for "http" with its quotes, 37 for the
  // revision member with its comma.
  const std::vector<ReadCase> cases = {
      {"hello", R"({"type":"client_hello","payload":{"protocol_version":5,"binary_version":"0.1.101"}})", true},
      {"payload before type", R"({"payload":{"binary_version":"x","protocol_version":65535},"type":"client_hello"})", true},
      {"hello version 5.0", R"({"type":"client_hello","payload":{"protocol_version":5.0,"binary_version":"x"}})", false},
      {"hello version 65536", R"({"type":"client_hello","payload":{"protocol_version":65536,"binary_version":"x"}})", false},
      {"hello version -1", R"({"type":"client_hello","payload":{"protocol_version":-1,"binary_version":"x"}})", false},
      {"hello version -0", R"({"type":"client_hello","payload":{"protocol_version":-0,"binary_version":"x"}})", false},
      {"hello extra member", R"({"type":"client_hello","payload":{"protocol_version":5,"binary_version":"x","os":1}})", false},
      {"hello missing member", R"({"type":"client_hello","payload":{"protocol_version":5}})", false},
      {"hello as array", R"({"type":"client_hello","payload":[5,"x"]})", false},
      {"third member", R"({"type":"client_hello","payload":{"protocol_version":5,"binary_version":"x"},"x":1})", false},
      {"payload missing", R"({"type":"client_hello"})", false},
      {"type missing", R"({"payload":{}})", false},
      {"empty object", "{}", false},
      {"type not a string", R"({"type":3,"payload":{}})", false},
      {"unknown type", R"({"type":"server_hello","payload":{"protocol_version":5,"binary_version":"x"}})", false},
      {"envelope as array", R"(["client_hello",{"protocol_version":5,"binary_version":"x"}])", false},
      {"string in place of object", R"("client_hello")", false},
      {"null", "null", false},
      {"get_status", command("get_status", R"({"request_id":"$ID"})"), true},
      {"get_status with refresh", command("get_status", R"({"request_id":"$ID","refresh":true})"), false},
      {"get_status request_id null", command("get_status", R"({"request_id":null})"), false},
      {"get_status payload array", command("get_status", R"(["$ID"])"), false},
      {"get_status payload null", command("get_status", "null"), false},
      {"command type in capitals", command("GET_STATUS", R"({"request_id":"$ID"})"), false},
      {"get_dralvex_status false", command("get_dralvex_status", R"({"request_id":"$ID","refresh":false})"), true},
      {"get_dralvex_status no refresh", command("get_dralvex_status", R"({"request_id":"$ID"})"), false},
      {"get_dralvex_status refresh null", command("get_dralvex_status", R"({"request_id":"$ID","refresh":null})"), false},
      {"confirm max revision",
       command("confirm_dralvex", R"({"request_id":"$ID","expected_revision":18446744073709551615})"), true},
      {"confirm revision -1", command("confirm_dralvex", R"({"request_id":"$ID","expected_revision":-1})"), false},
      {"confirm revision -0", command("confirm_dralvex", R"({"request_id":"$ID","expected_revision":-0})"), false},
      {"confirm revision 1.0", command("confirm_dralvex", R"({"request_id":"$ID","expected_revision":1.0})"), false},
      {"confirm revision \"1\"", command("confirm_dralvex", R"({"request_id":"$ID","expected_revision":"1"})"), false},
      {"confirm revision 2^64", command("confirm_dralvex", R"({"request_id":"$ID","expected_revision":18446744073709551616})"), false},
      {"page minimal", resource("get_management_page", R"({"request_id":"$ID","refresh":false})"), true},
      {"page full", resource("get_management_page", R"({"request_id":"$ID","refresh":true,"expected_projection_generation":null,"cursor":4294967295})"), true},
      {"page cursor 2^32", resource("get_management_page", R"({"request_id":"$ID","refresh":true,"cursor":4294967296})"), false},
      {"page cursor -1", resource("get_management_page", R"({"request_id":"$ID","refresh":true,"cursor":-1})"), false},
      {"page generation 1.0", resource("get_management_page", R"({"request_id":"$ID","refresh":true,"expected_projection_generation":1.0})"), false},
      {"pause", resource("pause", R"({"request_id":"$ID","resource_id":"$RES","expected_generation":7})"), true},
      {"Pause", resource("Pause", R"({"request_id":"$ID","resource_id":"$RES","expected_generation":7})"), false},
      {"pause with revision", resource("pause", R"({"request_id":"$ID","resource_id":"$RES","expected_generation":7,"expected_desired_revision_number":1})"), false},
      {"pause resource_id null", resource("pause", R"({"request_id":"$ID","resource_id":null,"expected_generation":7})"), false},
      {"resource type integer", R"({"type":"resource_command","payload":{"type":3,"payload":{}}})", false},
      {"create", resource("create", kCreate + "}"), true},
      {"create null description", resource("create", kCreate + R"(,"description":null})"), true},
      {"create empty description", resource("create", kCreate + R"(,"description":""})"), true},
      {"create description number", resource("create", kCreate + R"(,"description":1})"), false},
      {"create port 80.0", resource("create", fill(kCreate).replace(fill(kCreate).find("\"origin_port\":0"), 15, "\"origin_port\":80.0") + "}"), false},
      {"create port 8e1", resource("create", fill(kCreate).replace(fill(kCreate).find("\"origin_port\":0"), 15, "\"origin_port\":8e1") + "}"), false},
      {"create port 65536", resource("create", fill(kCreate).replace(fill(kCreate).find("\"origin_port\":0"), 15, "\"origin_port\":65536") + "}"), false},
      {"create scheme HTTP", resource("create", fill(kCreate).replace(fill(kCreate).find("\"http\""), 6, "\"HTTP\"") + "}"), false},
      {"create scheme ws", resource("create", fill(kCreate).replace(fill(kCreate).find("\"http\""), 6, "\"ws\"") + "}"), false},
      {"create scheme object", resource("create", fill(kCreate).replace(fill(kCreate).find("\"http\""), 6, "{\"http\":null}") + "}"), false},
      {"create access_mode", resource("create", kCreate + R"(,"access_mode":"open"})"), false},
      {"create Label", resource("create", kCreate + R"(,"Label":"x"})"), false},
      {"create with revision", resource("create", kCreate + R"(,"expected_desired_revision_number":1})"), false},
      {"create as array", resource("create", R"(["$ID",3,"",null,"","http","",0])"), false},
      {"replace", resource("replace", kReplace + "}"), true},
      {"replace without revision", resource("replace", fill(kReplace).replace(fill(kReplace).find(",\"expected_desired_revision_number\":1"), 37, "") + "}"), false},
  };
  for (const auto& c : cases) {
    // Rows that were filled while the table was built pass through unchanged.
    const std::string text = fill(c.text);
    auto value = json::parse(text, kPipeReadOptions);
    // Even the row with 2^64 must parse as JSON here. Without this check, a parser failure could
    // pass for the refusal the row is meant to show. A failure ends the whole test, so later rows
    // are not run.
    ASSERT_TRUE(value) << c.name << ": " << text;
    auto message = ClientMessageV3::from_value(*value);
    // The error text is read only when there is no message, since a successful result holds no
    // error.
    EXPECT_EQ(message.has_value(), c.accepted) << c.name << ": " << text
                                                << (message ? "" : " -> " + message.error().message());
  }
}

// Gives one and the same text to both readers, so the only difference is the protocol version.
TEST(ClientMessage, VersionTwoHasNoResourceCommands) {
  const std::string text = fill(resource("pause", R"({"request_id":"$ID","resource_id":"$RES","expected_generation":7})"));
  EXPECT_TRUE(ClientMessageV3::from_value(parse(text)));
  EXPECT_FALSE(ClientMessage::from_value(parse(text)));
  // Shows that the older reader still takes an ordinary command, so the refusal above is not a
  // reader that refuses everything.
  EXPECT_TRUE(ClientMessage::from_value(parse(fill(command("get_status", R"({"request_id":"$ID"})")))));
}

// Looks at the values that come out, which the accept-or-refuse table cannot show.
TEST(ClientMessageV3, ReadsTheValuesGiven) {
  // A repeated member counts with its last value (the label and the cursor).
  auto replace = ClientMessageV3::from_value(parse(fill(resource("replace", kReplace + R"(,"label":"second"})"))));
  ASSERT_TRUE(replace);
  // Two variants are nested: the message holds a command family, and that holds the single
  // command. std::get throws if either holds another alternative, which fails the test.
  const auto& r = std::get<ResourceDesktopCommandV3::Replace>(std::get<ResourceDesktopCommandV3>(replace->value).value);
  EXPECT_EQ(r.label, "second");
  // A double cannot hold this number and would round it up to 2^64, so equality shows that the
  // reader keeps all 64 bits.
  EXPECT_EQ(r.expected_generation, 18446744073709551615ull);
  EXPECT_EQ(r.origin_scheme, ResourceOriginScheme::tcp);
  EXPECT_EQ(r.origin_port, 65535);
  EXPECT_EQ(r.resource_id, id(kRes));
  // The text has no description member, and that must come out as no value. The last check of this
  // test covers the other case, an empty text.
  EXPECT_FALSE(r.description);

  auto page = ClientMessageV3::from_value(
      parse(fill(resource("get_management_page", R"({"request_id":"$ID","refresh":true,"cursor":5,"cursor":0})"))));
  ASSERT_TRUE(page);
  const auto& p =
      std::get<ResourceDesktopCommandV3::GetManagementPage>(std::get<ResourceDesktopCommandV3>(page->value).value);
  // The text gives the cursor as 5 and then 0; a reader that kept the first would show 5.
  EXPECT_EQ(p.cursor, 0u);
  EXPECT_FALSE(p.expected_projection_generation);
  // The request identifier can be read from the command without naming which alternative it holds.
  EXPECT_EQ(std::get<ResourceDesktopCommandV3>(page->value).request_id(), id(kId));

  auto empty = ClientMessageV3::from_value(parse(fill(resource("create", kCreate + R"(,"description":""})"))));
  ASSERT_TRUE(empty);
  // An empty description is a value and must stay distinct from a missing one, hence the
  // comparison with an optional that holds "".
  EXPECT_EQ(std::get<ResourceDesktopCommandV3::Create>(std::get<ResourceDesktopCommandV3>(empty->value).value).description,
            std::optional<std::string>(""));
}

// Cuts off the four length bytes. A failed encoding is recorded here and gives an empty text, so
// the comparison in the caller fails too instead of dereferencing nothing.
std::string body(const EncodedFrame& frame) {
  EXPECT_TRUE(frame);
  return frame ? frame->substr(4) : std::string();
}

// Compares whole texts, so a changed member order, an added space or a renamed code breaks the
// test even where a JSON reader would see the same value.
TEST(ServerMessages, WriteTypeFirstAndCompact) {
  EXPECT_EQ(body(encode_server_hello(3, "0.1.101")),
            R"({"type":"server_hello","payload":{"protocol_version":3,"binary_version":"0.1.101"}})");
  DesktopEvent rejected{DesktopEvent::CommandRejected{id(kId), CommandErrorCode::NotAttemptOwner}};
  EXPECT_EQ(body(encode_event_frame(rejected)),
            fill(R"({"type":"event","payload":{"type":"command_rejected","payload":{"request_id":"$ID","code":"not_attempt_owner"}}})"));
  // A missing request identifier is written as null and not left out, while a state without data
  // is written without any payload member.
  DesktopEvent pushed{DesktopEvent::StateChanged{std::nullopt, ServiceAuthState{ServiceAuthState::Unauthenticated{}}}};
  EXPECT_EQ(body(encode_event_frame(pushed)),
            R"({"type":"event","payload":{"type":"state_changed","payload":{"request_id":null,"state":{"type":"unauthenticated"}}}})");
  ResourceDesktopEventV3 changed{ManagementChanged{7, true, true}};
  // Unlike the event writer, this one takes the protocol version of the connection, here 3.
  EXPECT_EQ(body(encode_server_frame(changed, 3)),
            R"({"type":"resource_event","payload":{"type":"management_changed","payload":{"projection_generation":7,"online":true,"capable":true}}})");
  // Goes the other way: this is the frame a client sends, written by the same type that reads
  // client messages.
  ClientMessageV3 hello{ClientHello{5, "0.1.101"}};
  EXPECT_EQ(body(hello.encode_frame()),
            R"({"type":"client_hello","payload":{"protocol_version":5,"binary_version":"0.1.101"}})");
}

// The byte 0xff cannot occur in UTF-8. The writer must report an error for such a text and give no
// frame.
TEST(ServerMessages, AnInvalidTextIsNeverFramed) {
  DesktopEvent started{DesktopEvent::LoginStarted{id(kId), "https://x/\xff"}};
  EXPECT_EQ(encode_event_frame(started).error(), DesktopFrameError::Serialize);
}

// Each event is written once and the same bytes are read by the readers of versions 2, 3 and 4, so
// an event must mean the same in all three.
TEST(ServerMessages, DesktopReadsBackWhatTheAgentWrites) {
  // The values are picked to expose mix-ups: two different identifiers in the authorized state
  // would show a swap, events come both with and without a request identifier, and one number is
  // the 64-bit maximum.
  const std::vector<DesktopEvent> events = {
      DesktopEvent{DesktopEvent::StateSnapshot{id(kId), ServiceAuthState{ServiceAuthState::Authorized{id(kRes), id(kId)}}}},
      DesktopEvent{DesktopEvent::StateChanged{std::nullopt, ServiceAuthState{ServiceAuthState::Waiting{42}}}},
      DesktopEvent{DesktopEvent::StateChanged{id(kId), ServiceAuthState{ServiceAuthState::RecoverableError{ErrorCode::network_unavailable, id(kRes)}}}},
      DesktopEvent{DesktopEvent::DralvexStateChanged{
          std::nullopt, DralvexLifecycleSnapshot{3, DralvexLifecycleState{DralvexLifecycleState::Restricted{
                                                        1042, DralvexRestrictionView::quarantined}}}}},
      DesktopEvent{DesktopEvent::DralvexSnapshot{
          id(kId), DralvexSnapshot{ActivationState{ActivationState::IdentityChanged{9}}, ResourceHealth::reachable, true,
                                   false, true, 18446744073709551615ull}}},
      DesktopEvent{DesktopEvent::LoginStarted{id(kId), "https://example.test/authorize?x=1"}},
      DesktopEvent{DesktopEvent::CommandRejected{id(kId), CommandErrorCode::AuthenticationSourceConflict}},
  };
  for (const auto& e : events) {
    auto frame = encode_event_frame(e);
    ASSERT_TRUE(frame);
    // A new decoder for each event, so no state carries over from one to the next.
    DesktopFrameDecoder decoder;
    auto values = decoder.next_frame(*frame);
    ASSERT_TRUE(values);
    // One whole frame in one chunk must give exactly one value; the reads below rely on the first
    // element being there.
    ASSERT_EQ(values->size(), 1u);
    for (int version = 2; version <= 4; ++version) {
      // The three readers return different types, so the event is taken out into a common variable
      // before the comparison.
      std::optional<DesktopEvent> back;
      if (version == 2) {
        auto m = ServerMessage::deserialize(values->front());
        ASSERT_TRUE(m) << m.error().message();
        back = std::get<DesktopEvent>(m->value);
      } else if (version == 3) {
        auto m = ServerMessageV3::deserialize(values->front());
        ASSERT_TRUE(m) << m.error().message();
        back = std::get<DesktopEvent>(m->value);
      } else {
        auto m = ServerMessageV4::deserialize(values->front());
        ASSERT_TRUE(m) << m.error().message();
        back = std::get<DesktopEvent>(m->value);
      }
      // Compares the whole event, nested state included, and prints the frame when they differ.
      EXPECT_EQ(*back, e) << *frame;
    }
  }
}

// The desktop's reading is looser than the agent's. A hello or an envelope may be an array with
// exactly the right number of elements, and a name may be an object with that name as its single
// key, forms the agent refuses in client messages.
TEST(ServerMessages, DesktopReadingRules) {
  // The looseness has limits. The first row has type event and then server_hello, and the payload
  // is read as a hello because the last one counts. A state without data may carry a null payload
  // but not {}, and a state with data must have one. An unknown member is ignored in the lifecycle
  // state but refused in the authentication state.
  const std::vector<ReadCase> cases = {
      {"later type wins", R"({"type":"event","type":"server_hello","payload":{"protocol_version":4,"binary_version":"x"}})", true},
      {"hello as array", R"({"type":"server_hello","payload":[4,"x"]})", true},
      {"hello array too short", R"({"type":"server_hello","payload":[4]})", false},
      {"envelope as array", R"(["server_hello",{"protocol_version":4,"binary_version":"x"}])", true},
      {"envelope array of three", R"(["server_hello",{"protocol_version":4,"binary_version":"x"},1])", false},
      {"tag as single-key object", R"({"type":{"server_hello":null},"payload":{"protocol_version":4,"binary_version":"x"}})", true},
      {"unit variant with null payload", R"({"type":"event","payload":{"type":"state_changed","payload":{"request_id":null,"state":{"type":"unauthenticated","payload":null}}}})", true},
      {"unit variant with object payload", R"({"type":"event","payload":{"type":"state_changed","payload":{"request_id":null,"state":{"type":"unauthenticated","payload":{}}}}})", false},
      {"data variant without payload", R"({"type":"event","payload":{"type":"state_changed","payload":{"request_id":null,"state":{"type":"waiting"}}}})", false},
      {"event payload as array", R"({"type":"event","payload":{"type":"state_changed","payload":[null,{"type":"unauthenticated"}]}})", false},
      {"resource event in version 2", R"({"type":"resource_event","payload":{"type":"management_changed","payload":{"projection_generation":1,"online":true,"capable":true}}})", false},
      {"tolerant lifecycle state", R"({"type":"event","payload":{"type":"dralvex_state_changed","payload":{"request_id":null,"snapshot":{"revision":1,"state":{"type":"connected","payload":{"contract_id":5,"new":[1]},"extra":true}}}}})", true},
      {"strict auth state", R"({"type":"event","payload":{"type":"state_changed","payload":{"request_id":null,"state":{"type":"unauthenticated","extra":1}}}})", false},
      {"enum as single-key object in payload", R"({"type":"event","payload":{"type":"command_rejected","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc964ff","code":{"invalid_command":{}}}}})", true},
  };
  for (const auto& c : cases) {
    // These texts are parsed as they stand, without fill, so a new row has to spell out its
    // identifiers.
    auto v = json::parse(c.text, kPipeReadOptions);
    ASSERT_TRUE(v) << c.name;
    // This is the version 2 reader, which is why the row with a resource event is refused.
    auto m = ServerMessage::deserialize(*v);
    EXPECT_EQ(m.has_value(), c.accepted) << c.name << (m ? "" : " -> " + m.error().message());
  }
}

// Pins the written form of a snapshot and the first version whose reader takes it.
TEST(ServerMessages, OperationalSnapshotOnlyFromVersionFour) {
  OperationalSnapshot snapshot;
  // Only the name is set. The expected text below therefore also fixes the defaults: state idle,
  // counters at 0, and null for each part that has no value.
  snapshot.machine_name = "host";
  auto frame = encode_operational_snapshot(snapshot);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(4),
            R"({"type":"operational_snapshot","payload":{"snapshot":{"machine_name":"host","local":null,"transport":{"state":"idle","attempts":0,"transitions":0,"last_backoff_ms":null,"last_error_category":null,"latest_rtt_ms":null},"remote":null}}})");
  // The readers take a parsed value and not a frame, so the length bytes are cut off first.
  auto value = parse(frame->substr(4));
  // The same value goes to both readers; version 3 must refuse what version 4 takes.
  EXPECT_FALSE(ServerMessageV3::deserialize(value));
  auto v4 = ServerMessageV4::deserialize(value);
  ASSERT_TRUE(v4) << v4.error().message();
  // Equality with the original shows that the null parts come back as missing and not as zero.
  EXPECT_EQ(std::get<OperationalSnapshotMessage>(v4->value).snapshot, snapshot);
}

}  // namespace
}  // namespace vpntolvek::desktop_protocol
