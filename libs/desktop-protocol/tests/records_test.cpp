// The JSON form of the status and page records: the bytes the agent writes,
// and what the desktop app's reading accepts and refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpntolvek/desktop_protocol/envelopes.hpp"
#include "vpntolvek/desktop_protocol/page_records.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::desktop_protocol {
namespace {

// Pins the JSON of the status and page records in both directions. Writing is compared with
// literal text, so key order, nulls and escapes count, and reading goes through read(), which
// parses with the pipe's options and then applies kDesktop, or through the server message readers.
// sample_item() supplies one item to both page tests, which derive their expected results from it.
// Because kDesktop turns on alternate_forms, reading here also takes positional arrays and
// one-member enum objects, which the writer does not produce.
constexpr json::RecordReadOptions kDesktop{.alternate_forms = true};

// The text must be a valid UUID, because the parse result is dereferenced directly; use it for
// literals.
base::Uuid uuid(std::string_view text) { return *base::parse_uuid(text); }

// Pass well-formed JSON only: a syntax fault counts as a test failure, while the returned error
// covers just the step from the tree to the record. That keeps the refusals tested below about
// record rules and not about syntax.
template <class T>
std::expected<T, json::ReadError> read(std::string_view text) {
  auto v = json::parse(text, kPipeReadOptions);
  EXPECT_TRUE(v) << text;
  return json::read_value<T>(*v, kDesktop);
}

TEST(StatusRecords, WriteTheDocumentedBytes) {
  // A state without data writes its type alone, with no payload key, not even a null one.
  EXPECT_EQ(json::to_json(ServiceAuthState{}), R"({"type":"unauthenticated"})");
  EXPECT_EQ(json::to_json(ServiceAuthState{ServiceAuthState::Authorized{uuid("00000000-0000-0000-0000-0000000000a1"),
                                                                        uuid("00000000-0000-0000-0000-0000000000b2")}}),
            R"({"type":"authorized","payload":{"account_id":"00000000-0000-0000-0000-0000000000a1","agent_id":"00000000-0000-0000-0000-0000000000b2"}})");
  EXPECT_EQ(json::to_json(DralvexLifecycleSnapshot{
                3, DralvexLifecycleState{DralvexLifecycleState::Restricted{1042, DralvexRestrictionView::quarantined}}}),
            R"({"revision":3,"state":{"type":"restricted","payload":{"contract_id":1042,"reason":"quarantined"}}})");
  EXPECT_EQ(json::to_json(ActivationState{ActivationState::IdentityChangePending{7}}),
            R"({"type":"identity_change_pending","payload":{"observed_contract_id":7}})");
  // The attempts value is 2^64 - 1, the largest 64-bit unsigned number. It must come out digit for
  // digit; passing through a double would round it to 18446744073709551616.
  TransportStatusSnapshot transport{TransportState::reconnecting, 18446744073709551615ull, 2, 500,
                                    TransportErrorCategory::heartbeat_timeout, std::nullopt};
  EXPECT_EQ(json::to_json(transport),
            R"({"state":"reconnecting","attempts":18446744073709551615,"transitions":2,"last_backoff_ms":500,"last_error_category":"heartbeat_timeout","latest_rtt_ms":null})");

  // Only machine_name and remote are filled in, so the expected text also fixes the defaults:
  // local is null, transport is idle with zero counters, and route_ready is false. The expected
  // literal is a raw string, so its \" and \n are the two-character escapes the writer must
  // produce for the quote and the line feed in the name.
  OperationalSnapshot snapshot;
  snapshot.machine_name = "pc \"1\"\n";
  DralvexOverviewObservation remote;
  remote.sequence = 4;
  remote.overview = OverviewWire{1042, 9, DralvexOverviewReason::contract_hidden, std::nullopt};
  remote.confirmed_at_unix_seconds = 1700000000;
  remote.freshness = OperationalFreshness::stale;
  snapshot.remote = remote;
  EXPECT_EQ(json::to_json(snapshot),
            R"({"machine_name":"pc \"1\"\n","local":null,"transport":{"state":"idle","attempts":0,"transitions":0,"last_backoff_ms":null,"last_error_category":null,"latest_rtt_ms":null},"remote":{"sequence":4,"overview":{"contract_id":1042,"policy_generation":9,"reason":"contract_hidden","resource":null},"route_ready":false,"confirmed_at_unix_seconds":1700000000,"freshness":"stale"}})");
}

TEST(StatusRecords, OverviewReasonsConvertFromTheTunnelByName) {
  for (const auto& entry : code_table(tunnel_protocol::DralvexOverviewReason{})) {
    // Compares wire names and not numeric values, so the two enumerations may number their reasons
    // differently as long as the names agree.
    EXPECT_EQ(base::code_wire(overview_reason_from_tunnel(entry.value)), entry.wire);
  }
  // The loop visits only the tunnel's reasons and would not notice one that exists on the desktop
  // side alone; the fixed size does. Adding a reason means updating this number.
  EXPECT_EQ(code_table(DralvexOverviewReason{}).size(), 11u);
}

TEST(StatusRecords, DesktopReadingRefusesWhatTheRulesRefuse) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
    std::string detail;  // part of the message, when refused
  };
  const std::string transport =
      R"({"state":"idle","attempts":0,"transitions":0,"last_backoff_ms":null,"last_error_category":"network","latest_rtt_ms":null})";
  // The refused texts each change one thing in an otherwise readable record. The object form
  // {"reachable":null} reads because of alternate_forms, while "Reachable" fails because names are
  // matched with their case. Accepted cases leave the detail empty, as it is looked at only after
  // a refusal.
  const std::vector<Case> snapshots = {
      {"plain", R"({"activation":{"type":"activated","payload":{"contract_id":5}},"resource_health":"unknown","has_intent":true,"intent_store_available":true,"retry_scheduled":false,"revision":1})", true, ""},
      {"extra key", R"({"activation":{"type":"unreachable"},"resource_health":"unknown","has_intent":true,"intent_store_available":true,"retry_scheduled":false,"revision":1,"version":2})", false, "unknown field `version`"},
      {"missing revision", R"({"activation":{"type":"unreachable"},"resource_health":"unknown","has_intent":true,"intent_store_available":true,"retry_scheduled":false})", false, "missing field `revision`"},
      {"health as single-key object", R"({"activation":{"type":"unreachable"},"resource_health":{"reachable":null},"has_intent":true,"intent_store_available":true,"retry_scheduled":false,"revision":1})", true, ""},
      {"unknown health", R"({"activation":{"type":"unreachable"},"resource_health":"Reachable","has_intent":true,"intent_store_available":true,"retry_scheduled":false,"revision":1})", false, "unknown variant `Reachable`"},
  };
  for (const auto& c : snapshots) {
    auto r = read<DralvexSnapshot>(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!r) {
      // Searches for a part of the message, since the full text may also carry the path and the
      // list of expected names.
      EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
  EXPECT_TRUE(read<TransportStatusSnapshot>(transport));
  auto bad = read<TransportStatusSnapshot>(
      R"({"state":"idle","attempts":0,"transitions":0,"last_backoff_ms":null,"last_error_category":"disk","latest_rtt_ms":null})");
  ASSERT_FALSE(bad);
  // This category is refused in words of its own, not with the "unknown variant" text that the
  // health enumeration gives above.
  EXPECT_NE(bad.error().message().find("unknown transport error category"), std::string::npos);
  auto negative = read<TransportStatusSnapshot>(
      R"({"state":"idle","attempts":-1,"transitions":0,"last_backoff_ms":null,"last_error_category":null,"latest_rtt_ms":null})");
  EXPECT_FALSE(negative);
  // A nullable key left out reads as null.
  auto missing_nullable = read<TransportStatusSnapshot>(R"({"state":"idle","attempts":0,"transitions":0})");
  // The three keys left out are optional members. The state and both counters are still given,
  // since a plain member without may_omit would fail as missing.
  EXPECT_TRUE(missing_nullable);

  // An overview failing the tunnel's own check is refused with its code.
  auto overview = read<OverviewWire>(R"({"contract_id":1,"policy_generation":0,"reason":null,"resource":null})");
  // The JSON types are all right here, so the refusal comes from the values: contract_id is 1,
  // whereas the texts below use 5.
  ASSERT_FALSE(overview);
  EXPECT_NE(overview.error().message().find("dralvex_overview_contract_invalid"), std::string::npos);
  auto restricted = read<OverviewWire>(
      R"({"contract_id":5,"policy_generation":0,"reason":"contract_hidden","resource":{"resource_id":"0b5d7c1e-3f7a-4e0e-9d2a-6c7d8e9fa0b1","status":"available","address":{"type":"https","host":"a.example"}}})");
  // The reason contract_hidden comes together with a resource that has an address, and that pair
  // is refused. The last text keeps the contract and the resource id but has a null reason, and
  // its address reads.
  ASSERT_FALSE(restricted);
  EXPECT_NE(restricted.error().message().find("dralvex_overview_address_restricted"), std::string::npos);
  EXPECT_TRUE(read<OverviewWire>(
      R"({"contract_id":5,"policy_generation":0,"reason":null,"resource":{"resource_id":"0b5d7c1e-3f7a-4e0e-9d2a-6c7d8e9fa0b1","status":"available","address":{"type":"tcp","host":"a.example","port":443}}})"));
}

// Shared fixture in which the flag changes nothing but the description; the tests rely on that
// when they derive one form from the other. Some nullable members are set and others, such as
// publication and policy, stay absent, so both written forms appear. Any change to a value here
// must be repeated in the literal JSON of the writing test.
ResourceManagementItem sample_item(bool with_description) {
  ResourceManagementItem item;
  item.resource_id = uuid("0b5d7c1e-3f7a-4e0e-9d2a-6c7d8e9fa0b1");
  item.display_name = "Wiki";
  item.intent = "active";
  item.generation = 4;
  item.desired_revision_number = 2;
  item.public_host = "wiki.example";
  item.desired_configuration = ResourceManagementConfiguration{"rev-2", 2, "wiki", ResourceOriginScheme::https,
                                                               "10.0.0.5", 8443, ResourceAccessMode::open};
  ResourceManagementDeployment deployment;
  deployment.deployment_id = uuid("1c6e8d2f-4a8b-4f1f-8e3b-7d8e9fa0b1c2");
  deployment.generation = 3;
  deployment.lifecycle = "active";
  deployment.agent_ack_status = "acked";
  deployment.edge_ack_status = "pending";
  item.pending_deployment = deployment;
  // The enumerator ends in an underscore because delete is a C++ keyword; its wire name is plain
  // "delete". The same holds for the action member set below.
  item.restriction = ResourceManagementRestriction{uuid("2d7f9e3a-5b9c-4a2a-9f4c-8e9fa0b1c2d3"),
                                                   ResourceRestrictionAction::delete_, "open", 4, "2026-01-01T00:00:00Z",
                                                   std::nullopt};
  // Actions not assigned here keep their default, written as allowed false with a null reason.
  item.actions.pause = {true, std::nullopt};
  item.actions.delete_ = {false, std::string("restricted")};
  item.created_at = "2026-01-01T00:00:00Z";
  item.updated_at = "2026-01-02T00:00:00Z";
  if (with_description) item.description = "Team wiki";
  return item;
}

TEST(PageRecords, WritesItemsWithTheDescriptionRule) {
  // Without a description the key is left out altogether, unlike the other absent members, which
  // are written as null.
  const std::string item_json = json::to_json(sample_item(false));
  EXPECT_EQ(item_json,
            R"({"resource_id":"0b5d7c1e-3f7a-4e0e-9d2a-6c7d8e9fa0b1","display_name":"Wiki","intent":"active","generation":4,"desired_revision_number":2,"current_revision_number":null,"public_host":"wiki.example","current_configuration":null,"desired_configuration":{"revision_id":"rev-2","revision_number":2,"label":"wiki","origin_scheme":"https","origin_host":"10.0.0.5","origin_port":8443,"access_mode":"open"},"current_deployment":null,"pending_deployment":{"deployment_id":"1c6e8d2f-4a8b-4f1f-8e3b-7d8e9fa0b1c2","generation":3,"lifecycle":"active","agent_ack_status":"acked","agent_ack_code":null,"edge_ack_status":"pending","edge_ack_code":null,"edge_ack_lifecycle":null,"last_health_at":null},"publication":null,"policy":null,"restriction":{"operation_id":"2d7f9e3a-5b9c-4a2a-9f4c-8e9fa0b1c2d3","action":"delete","status":"open","resource_generation":4,"created_at":"2026-01-01T00:00:00Z","reconciled_at":null},"actions":{"edit_metadata":{"allowed":false,"reason":null},"edit_route":{"allowed":false,"reason":null},"pause":{"allowed":true,"reason":null},"resume":{"allowed":false,"reason":null},"delete":{"allowed":false,"reason":"restricted"},"restore":{"allowed":false,"reason":null}},"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z","deleted_at":null})");
  // Cuts the closing brace off the shorter text and appends the new key and a brace. This fixes
  // the description as the last key and shows that nothing before it changes.
  EXPECT_EQ(json::to_json(sample_item(true)), item_json.substr(0, item_json.size() - 1) + R"(,"description":"Team wiki"})");

  ResourceManagementPageV3 page;
  page.online = true;
  page.capable = true;
  page.projection_generation = 7;
  page.items = {sample_item(true)};
  page.next_cursor = 32;
  page.pending_operations = {{uuid("2d7f9e3a-5b9c-4a2a-9f4c-8e9fa0b1c2d3"), ResourceOperationPhase::requires_confirmation, std::nullopt}};
  const base::Uuid request = uuid("6f9619ff-8b86-4d11-b42d-00c04fc964ff");
  ResourceDesktopEventV3 event{ResourceDesktopEventV3::ManagementPage{request, page}};
  // One event is encoded for three versions, and only version 5 may carry the description. The
  // comparison with the same event further down also needs encoding for 3 and 4 to leave it
  // unchanged.
  for (std::uint16_t version : {3, 4, 5}) {
    auto frame = encode_server_frame(event, version);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->find("\"description\"") != std::string::npos, version == 5) << version;
  }
  auto frame = encode_server_frame(event, 5);
  // The JSON starts after the first four bytes of the frame, so these are skipped before parsing.
  auto value = json::parse(frame->substr(4), kPipeReadOptions);
  auto back = ServerMessageV4::deserialize(*value);
  ASSERT_TRUE(back) << back.error().message();
  // Compares the whole event, so a description lost on the way would fail here even though the
  // message itself was read.
  EXPECT_EQ(std::get<ResourceDesktopEventV3>(back->value), event);
}

TEST(PageRecords, DesktopReadingTakesTheAlternateShapes) {
  // An item as an array of its 18 written values (no description).
  json::Value item = *json::parse(json::to_json(sample_item(false)));
  json::Value array = json::Value::array();
  // Relies on the parsed object keeping its keys in written order, because a positional array has
  // only order to go by: element 0 is resource_id and element 17 is deleted_at. Nested records
  // stay objects, so the two forms are mixed in one reading.
  for (const auto& m : item.members()) array.mutable_items().push_back(m.value);
  ASSERT_EQ(array.items().size(), 18u);
  auto from_array = json::read_value<ResourceManagementItem>(array, kDesktop);
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(*from_array, sample_item(false));

  // A subject kind as {"dralvex_tenant": {}} inside an event's payload.
  const std::string text =
      R"({"type":"resource_event","payload":{"type":"management_page","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc964ff","page":{"online":false,"capable":false,"projection_generation":0,"confirmed_at_unix_seconds":null,"subject":{"kind":{"dralvex_tenant":{}},"subject_id":"t","agent_id":"1c6e8d2f-4a8b-4f1f-8e3b-7d8e9fa0b1c2","endpoint_id":"e"},"namespace":null,"namespace_configuration_url":null,"create_action":null,"items":[],"next_cursor":null,"generated_at":null,"pending_operations":[],"error_code":null}}}})";
  // The kind's value is an empty object, not null as in the health case above. RecordReadOptions
  // describes that form as accepted only inside a tagged record, so it has to be read as part of
  // the whole event and not by itself.
  auto message = ServerMessageV3::deserialize(*json::parse(text, kPipeReadOptions));
  ASSERT_TRUE(message) << message.error().message();
  // Two variants are opened in turn, the message and then the event. std::get throws if either
  // holds another alternative, so a wrong type fails the test at this point.
  const auto& page = std::get<ResourceDesktopEventV3::ManagementPage>(std::get<ResourceDesktopEventV3>(message->value).value);
  EXPECT_EQ(page.page.subject->kind, ResourceManagementSubjectKind::dralvex_tenant);

  // Elements of operation_ids are not identifier members: any UUID form reads.
  auto accepted = ServerMessageV3::deserialize(*json::parse(
      R"({"type":"resource_event","payload":{"type":"operation_accepted","payload":{"request_id":"6f9619ff-8b86-4d11-b42d-00c04fc964ff","operation_ids":["6F9619FF8B864D11B42D00C04FC964FF"]}}})",
      kPipeReadOptions));
  // The element is the same UUID as request_id, in capitals and without hyphens, while request_id
  // itself keeps the canonical form.
  ASSERT_TRUE(accepted) << accepted.error().message();
  // A cursor above 32 bits is refused.
  EXPECT_FALSE(read<ResourceManagementPageV3>(
      R"({"online":false,"capable":false,"projection_generation":0,"items":[],"next_cursor":4294967296,"pending_operations":[]})"));
}

}  // namespace
}  // namespace vpntolvek::desktop_protocol
