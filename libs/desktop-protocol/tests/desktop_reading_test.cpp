// The desktop app's reading of whole agent frames and of single records:
// what one strict mode takes (positional arrays, one-key enums, and the
// widenings inside a held-back payload) and what it refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::desktop_protocol {
namespace {

constexpr std::string_view kRequestId = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";

// Replaces each "$ID" in the text. Restarting the search from the front ends because the inserted
// id holds no "$ID" itself.
std::string fill_request_id(std::string text) {
  for (auto pos = text.find("$ID"); pos != std::string::npos; pos = text.find("$ID")) text.replace(pos, 3, kRequestId);
  return text;
}

// Only the JSON parser runs here, not the frame decoder, so the identifier check is not part of
// these tests. Bad JSON is reported at once; otherwise a typing slip in a case meant to be refused
// would pass as a refusal.
json::Value parse_body(std::string_view text) {
  auto v = json::parse(text, kPipeReadOptions);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

// Whether a frame body reads under `version`, as the desktop app reads it.
bool reads(std::uint16_t version, const std::string& body) {
  auto v = parse_body(body);
  // Versions 2 and 3 have envelopes of their own; any other number, such as 5, reads with the V4
  // type.
  if (version == 2) return ServerMessage::deserialize(v).has_value();
  if (version == 3) return ServerMessageV3::deserialize(v).has_value();
  return ServerMessageV4::deserialize(v).has_value();
}

// Wraps a payload twice: type "x" with payload {} gives
// {"type":"event","payload":{"type":"x","payload":{}}}. The payload is pasted in as raw JSON.
std::string event(std::string_view type, std::string_view payload) {
  return fill_request_id(R"({"type":"event","payload":{"type":")" + std::string(type) + R"(","payload":)" + std::string(payload) + "}}");
}
// The same nesting under "resource_event", which the version 2 envelope refuses.
std::string resource_event(std::string_view type, std::string_view payload) {
  return fill_request_id(R"({"type":"resource_event","payload":{"type":")" + std::string(type) + R"(","payload":)" +
              std::string(payload) + "}}");
}

// The placeholders stand without quotes, so a case can put a string, a number or an object in
// their place.
const std::string kTransport =
    R"({"state":$STATE,"attempts":0,"transitions":0,"last_backoff_ms":null,"last_error_category":$CAT,"latest_rtt_ms":null})";

// Both arguments are raw JSON: pass "\"idle\"" with its quotes for a string, or "null" for no
// category.
std::string snapshot_frame(std::string_view state, std::string_view category) {
  std::string transport = kTransport;
  transport.replace(transport.find("$STATE"), 6, state);
  transport.replace(transport.find("$CAT"), 4, category);
  return R"({"type":"operational_snapshot","payload":{"snapshot":{"machine_name":"h","local":null,"transport":)" +
         transport + R"(,"remote":null}}})";
}

// The same envelope written as a [type, payload] array.
std::string array_envelope(const std::string& object_body) {
  // Both keys must be present, since the found members are dereferenced directly. Taking them by
  // name puts the tag first whatever their order in the object.
  auto v = parse_body(object_body);
  return "[" + json::write_compact(*v.find("type")) + "," + json::write_compact(*v.find("payload")) + "]";
}

// An item written by the agent, turned into the positional array of its first `count` values (null-padded).
std::string item_array(std::size_t count) {
  // The description is given a value, so that its place in the array holds a string.
  ResourceManagementItem item;
  item.resource_id = *base::parse_uuid("0b5d7c1e-3f7a-4e0e-9d2a-6c7d8e9fa0b1");
  item.description = "d";
  auto object = parse_body(json::to_json(item));
  std::string out = "[";
  std::size_t i = 0;
  // Values are taken in the order the writer emits them, so the array follows the written member
  // order without listing the fields here.
  for (const auto& m : object.members()) {
    if (i == count) break;
    // Tests for the first member and counts it in one step: no comma goes before value 0.
    if (i++) out += ",";
    out += json::write_compact(m.value);
  }
  // Runs only if the item has fewer members than asked for. The leading comma relies on at least
  // one value having been written before it.
  for (; i < count; ++i) out += ",null";
  return out + "]";
}

TEST(DesktopReading, WholeFramesByVersion) {
  // Prefix, raw item text and suffix join into one management_page payload. The prefix ends inside
  // the open "items" array and still holds "$ID", which resource_event fills in later.
  const std::string page_prefix =
      R"({"request_id":"$ID","page":{"online":true,"capable":true,"projection_generation":1,"confirmed_at_unix_seconds":null,"subject":null,"namespace":null,"namespace_configuration_url":null,"create_action":null,"items":[)";
  // Closes the "items" array, then the page and the payload object; with nothing in between, the
  // page would have no items.
  const std::string page_suffix = R"(],"next_cursor":null,"generated_at":null,"pending_operations":[],"error_code":null}})";
  // The version picks the envelope type in reads(), and the name is printed on failure to tell the
  // rows apart.
  struct Case {
    std::string name;
    std::uint16_t version;
    std::string body;
    bool accepted;
  };
  // Many rows differ from a neighbour in one point, so a refusal can be pinned to it. For a state,
  // {"connected":null} reads in both envelope forms, but {"connected":{}} only in the object form.
  // Item arrays read with 18 or 19 values, not 17 or 20; the 20-value row cuts the closing bracket
  // off the 19-value array and adds ",null]". The namespace URL rows cut the prefix at the null
  // before "create_action", put a URL there and resume at that key.
  const std::vector<Case> cases = {
      {"unknown command error code", 2, event("command_rejected", R"({"request_id":"$ID","code":"disk_full"})"), false},
      {"known command error code", 2, event("command_rejected", R"({"request_id":"$ID","code":"invalid_command"})"), true},
      {"operational snapshot under v3", 3, snapshot_frame("\"idle\"", "null"), false},
      {"operational snapshot under v4", 4, snapshot_frame("\"idle\"", "null"), true},
      {"resource event under v2", 2, resource_event("management_changed", R"({"projection_generation":1,"online":true,"capable":true})"), false},
      {"resource event under v3", 3, resource_event("management_changed", R"({"projection_generation":1,"online":true,"capable":true})"), true},
      {"unknown transport category", 4, snapshot_frame("\"idle\"", "\"disk\""), false},
      {"state as one-key object", 5, snapshot_frame(R"({"connected":null})", "null"), true},
      {"state as one-key empty object in a payload", 5, snapshot_frame(R"({"connected":{}})", "null"), true},
      // Only a payload met before its tag is held back: an envelope written
      // as an array gets none of the widenings, until an object-form
      // payload inside it.
      {"array envelope, state as one-key null object", 5, array_envelope(snapshot_frame(R"({"connected":null})", "null")), true},
      {"array envelope, state as one-key empty object", 5, array_envelope(snapshot_frame(R"({"connected":{}})", "null")), false},
      {"array envelope, resource event by name", 3,
       fill_request_id(R"(["resource_event",["management_changed",{"projection_generation":1,"online":true,"capable":true}]])"), true},
      {"array envelope, resource event by position", 3,
       fill_request_id(R"(["resource_event",[2,{"projection_generation":1,"online":true,"capable":true}]])"), false},
      {"object envelope, resource event by position", 3,
       fill_request_id(R"({"type":"resource_event","payload":[2,{"projection_generation":1,"online":true,"capable":true}]})"), true},
      {"array envelope, object event, code as one-key empty object", 2,
       fill_request_id(R"(["event",{"type":"command_rejected","payload":{"request_id":"$ID","code":{"invalid_command":{}}}}])"), true},
      {"array envelope, array event, code as one-key empty object", 2,
       fill_request_id(R"(["event",["command_rejected",{"request_id":"$ID","code":{"invalid_command":{}}}]])"), false},
      {"array envelope, array event, code as one-key null object", 2,
       fill_request_id(R"(["event",["command_rejected",{"request_id":"$ID","code":{"invalid_command":null}}]])"), true},
      {"state as one-key object holding 1", 5, snapshot_frame(R"({"connected":1})", "null"), false},
      {"state as two keys", 5, snapshot_frame(R"({"connected":null,"idle":null})", "null"), false},
      {"state as 7", 5, snapshot_frame("7", "null"), false},
      {"state as Connected", 5, snapshot_frame("\"Connected\"", "null"), false},
      {"operation_accepted as array", 3, resource_event("operation_accepted", R"(["$ID",[]])"), false},
      {"operation_accepted", 3, resource_event("operation_accepted", R"({"request_id":"$ID","operation_ids":[]})"), true},
      {"items of 19 values", 5, resource_event("management_page", page_prefix + item_array(19) + page_suffix), true},
      {"items of 18 values", 5, resource_event("management_page", page_prefix + item_array(18) + page_suffix), true},
      {"items of 17 values", 5, resource_event("management_page", page_prefix + item_array(17) + page_suffix), false},
      {"items of 20 values", 5, resource_event("management_page", page_prefix + item_array(19).substr(0, item_array(19).size() - 1) + ",null]" + page_suffix), false},
      {"subject kind as one-key empty object", 3,
       resource_event("management_page",
                      R"({"request_id":"$ID","page":{"online":true,"capable":true,"projection_generation":1,"confirmed_at_unix_seconds":null,"subject":{"kind":{"dralvex_tenant":{}},"subject_id":"s","agent_id":"$ID","endpoint_id":"e"},"namespace":null,"namespace_configuration_url":null,"create_action":null,"items":[],"next_cursor":null,"generated_at":null,"pending_operations":[],"error_code":null}})"),
       true},
      {"authorization_url relative", 2, event("login_started", R"({"request_id":"$ID","authorization_url":"/callback"})"), false},
      {"authorization_url mailto", 2, event("login_started", R"({"request_id":"$ID","authorization_url":"mailto:x@y"})"), true},
      {"authorization_url https", 2,
       event("login_started", R"({"request_id":"$ID","authorization_url":"https://login.example/authorize?x=1"})"), true},
      {"namespace_configuration_url relative", 3,
       resource_event("management_page", page_prefix.substr(0, page_prefix.find("null,\"create_action")) + R"("ns/config",)" +
                                             page_prefix.substr(page_prefix.find("\"create_action")) + page_suffix),
       false},
      {"namespace_configuration_url other scheme", 3,
       resource_event("management_page", page_prefix.substr(0, page_prefix.find("null,\"create_action")) + R"("foo://h/x",)" +
                                             page_prefix.substr(page_prefix.find("\"create_action")) + page_suffix),
       true},
      {"unknown key in a strict record", 2, event("command_rejected", R"({"request_id":"$ID","code":"invalid_command","x":1})"), false},
      {"unknown key skipped in ActivationState", 2,
       event("dralvex_snapshot", R"({"request_id":"$ID","snapshot":{"activation":{"type":"activated","payload":{"contract_id":5,"x":[1]},"y":2},"resource_health":"unknown","has_intent":true,"intent_store_available":true,"retry_scheduled":false,"revision":1}})"),
       true},
  };
  // A non-fatal check, so one wrong row does not hide the rest; the body is printed with the name.
  for (const auto& c : cases) EXPECT_EQ(reads(c.version, c.body), c.accepted) << c.name << ": " << c.body;
}

// Reads single overview records and checks which code a refusal carries, since the pipe's reader
// passes on the code from the tunnel's check.
TEST(DesktopReading, OverviewRefusalsCarryTheTunnelsCodes) {
  // "$RID" sits inside quotes and takes bare text, while "$ADDR" takes a whole JSON value.
  const std::string resource = R"("resource":{"resource_id":"$RID","status":"available","address":$ADDR})";
  // Contract and reason are raw JSON too, so "null" means no reason and a name would need its own
  // quotes.
  auto overview = [&](std::string contract, std::string reason, std::string rid, std::string address) {
    // Works on a copy, so the template keeps its placeholders for the next call.
    std::string r = resource;
    r.replace(r.find("$RID"), 4, rid);
    r.replace(r.find("$ADDR"), 5, address);
    return R"({"contract_id":)" + contract + R"(,"policy_generation":0,"reason":)" + reason + "," + r + "}";
  };
  const std::string rid = "0b5d7c1e-3f7a-4e0e-9d2a-6c7d8e9fa0b1";
  // A well-formed address used as the base: rows that test another field keep it, so that field
  // alone causes the refusal.
  const std::string tcp = R"({"type":"tcp","host":"a.example","port":443})";
  struct Case {
    std::string name;
    std::string text;
    std::string code;  // empty: read
  };
  // Each refused row breaks one rule. The pending row swaps the first "available" for "pending"
  // and leaves the address in place; the position comes from a second, identical text. The label
  // row uses 64 letters because a DNS label holds at most 63. The row without a resource shows
  // that a null resource reads when the reason is "contract_hidden".
  const std::vector<Case> cases = {
      {"contract 1", overview("1", "null", rid, tcp), "dralvex_overview_contract_invalid"},
      {"port 0", overview("5", "null", rid, R"({"type":"tcp","host":"a.example","port":0})"), "dralvex_overview_port_invalid"},
      {"address beside pending", overview("5", "null", rid, tcp).replace(overview("5", "null", rid, tcp).find("available"), 9, "pending"),
       "dralvex_overview_address_restricted"},
      {"64-letter label", overview("5", "null", rid, R"({"type":"tcp","host":")" + std::string(64, 'a') + R"(.example","port":443})"),
       "dralvex_overview_host_invalid"},
      {"upper-case resource id", overview("5", "null", "0B5D7C1E-3F7A-4E0E-9D2A-6C7D8E9FA0B1", tcp), "dralvex_overview_resource_invalid"},
      {"contract hidden without resource", R"({"contract_id":5,"policy_generation":0,"reason":"contract_hidden","resource":null})", ""},
      {"plain", overview("5", "null", rid, tcp), ""},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text, kPipeReadOptions);
    // Bad JSON in a row stops the test, because the value is dereferenced on the next step.
    ASSERT_TRUE(v) << c.name;
    // Alternate forms are switched on as they are for server envelopes, so the record is read
    // under the same options as inside a frame.
    auto r = json::read_value<OverviewWire>(*v, json::RecordReadOptions{.alternate_forms = true});
    if (c.code.empty()) {
      // The error is fetched only when the read failed, as a successful result has none.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      // Fatal, because the next line needs an error to look at.
      ASSERT_FALSE(r) << c.name;
      // Searches for the code within the message, so wording around it, such as a path, does not
      // matter.
      EXPECT_NE(r.error().message().find(c.code), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

}  // namespace
}  // namespace vpntolvek::desktop_protocol
