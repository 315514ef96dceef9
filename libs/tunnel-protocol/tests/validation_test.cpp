// Field rules of every kind, with the first-failure order.

#include "vpntolvek/tunnel_protocol/validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.hpp"

namespace vpntolvek::tunnel_protocol {
namespace {

using Kind = TunnelProtocolError::Kind;
using E = TunnelProtocolError;
using M = TunnelMessage;
using testing::uuid_a;
using testing::uuid_b;

// Nil identifier with a correct UUID shape that the identifier rules still refuse. Cases below use
// it to show that a field goes through the identifier check itself and not just a test of length
// or layout.
const std::string nil_uuid = "00000000-0000-0000-0000-000000000000";

// Flattens a result to one string so that a single comparison covers the error kind, its limit and
// the field name, as in "FieldTooLong(512, token)". error() is reached only when the result
// converts to false.
std::string diag(const TunnelResult<void>& r) { return r ? "ok" : r.error().diagnostic(); }

// Picks the first sample whose variant holds V. The element is moved out of the list, so this
// relies on sample_messages() building a fresh list for each call. If no sample holds V, a default
// TunnelMessage comes back, and std::get<V> in check() then throws std::bad_variant_access unless
// V is the alternative a default message holds.
template <class V>
TunnelMessage sample_of() {
  for (auto& m : testing::sample_messages()) {
    if (std::holds_alternative<V>(m.value)) return std::move(m);
  }
  return {};
}

// Starts from a sample that passes, applies one change and validates the whole message, so the
// diagnostic can be traced to that change alone. V must be named at the call, because it cannot be
// deduced from a lambda passed as a std::function; the lambdas can then take auto&.
template <class V>
std::string check(std::function<void(V&)> change) {
  TunnelMessage m = sample_of<V>();
  change(std::get<V>(m.value));
  return diag(m.validate());
}

TEST(Validation, SamplesPassAndVersionComesFirst) {
  for (auto& m : testing::sample_messages()) {
    EXPECT_EQ(diag(m.validate()), "ok") << m.kind_name();
    // The generic lambda is compiled for each alternative of the variant, so a new message kind
    // must have a protocol_version member or this test stops compiling. The same element is
    // changed twice, first to 2 and then to 0, and the refused number appears in the diagnostic.
    std::visit([](auto& v) { v.protocol_version = 2; }, m.value);
    EXPECT_EQ(diag(m.validate()), "UnsupportedProtocolVersion(2)") << m.kind_name();
    std::visit([](auto& v) { v.protocol_version = 0; }, m.value);
    EXPECT_EQ(diag(m.validate()), "UnsupportedProtocolVersion(0)") << m.kind_name();
  }
}

TEST(Validation, TextRule) {
  // Blank text counts as empty, and blankness covers Unicode spaces too: the next case mixes an
  // ideographic space, a no-break space and a tab.
  EXPECT_EQ(diag(check_text_field(" ", "token")), "EmptyField(token)");
  EXPECT_EQ(diag(check_text_field("\u3000\u00a0\t", "token")), "EmptyField(token)");
  // The limit is inclusive: 512 characters pass and 513 fail, with the limit and not the actual
  // length in the diagnostic.
  EXPECT_EQ(diag(check_text_field(std::string(512, 'x'), "token")), "ok");
  EXPECT_EQ(diag(check_text_field(std::string(513, 'x'), "token")), "FieldTooLong(512, token)");
  // 600 spaces break both rules, and the answer is EmptyField, so the blank test has to run before
  // the length test.
  EXPECT_EQ(diag(check_text_field(std::string(600, ' '), "token")), "EmptyField(token)");
  // Spaces around real text are accepted; they matter only when nothing else is left.
  EXPECT_EQ(diag(check_text_field("  x  ", "token")), "ok");
}

TEST(Validation, Identifiers) {
  // Spellings accepted for a UUID: hyphenated in either case, 32 bare digits, braced, or with a
  // lower-case urn:uuid: prefix. An upper-case prefix, a leading space and a missing digit are
  // refused. The nil value is refused both with and without hyphens, so it has to be tested after
  // parsing, not by comparing text.
  const std::pair<std::string, bool> cases[] = {
      {std::string(uuid_a), true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {nil_uuid, false},
      {"00000000000000000000000000000000", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(diag(check_identifier(text, "resource_id")), ok ? "ok" : "InvalidIdentifier(resource_id)") << text;
  }
}

TEST(Validation, OriginHosts) {
  using K = ResourceOriginHostKind;
  struct Case {
    std::string host;
    std::optional<K> kind;
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.5", K::ipv4_private, true},      {"10.0.0.5", K::ipv4_loopback, false},
      {"127.0.0.1", K::ipv4_loopback, true},    {"127.0.0.1", K::ipv4_private, false},
      {"127.000.0.1", K::ipv4_loopback, false}, {"172.15.0.1", K::ipv4_private, false},
      {"172.16.0.1", K::ipv4_private, true},    {"172.31.255.255", K::ipv4_private, true},
      {"172.32.0.1", K::ipv4_private, false},   {"192.169.0.1", K::ipv4_private, false},
      {"192.168.1.10", K::ipv4_private, true},  {"11.0.0.1", K::ipv4_private, false},
      {" 10.1.2.3", K::ipv4_private, false},    {"10.1.2.3 ", K::ipv4_private, false},
      {"10.1.2.3.4", K::ipv4_private, false},   {"10.0.0", std::nullopt, false},
      {"localhost", std::nullopt, false},       {"::1", std::nullopt, false},
      {"192.168.001.010", std::nullopt, false}, {"127.0.0.1", std::nullopt, true},
      {"10.255.255.255", std::nullopt, true},   {"172.16.0.0", std::nullopt, true},
      {"0.0.0.0", std::nullopt, false},         {"8.8.8.8", std::nullopt, false},
      {"169.254.1.1", std::nullopt, false},     {"10.0.0.256", std::nullopt, false},
      {"+10.0.0.1", std::nullopt, false},       {"10..0.1", std::nullopt, false},
      {"10.0.0.1.", std::nullopt, false},       {"", std::nullopt, false},
  };
  // The host is printed in quotes so that a failing case with a leading or trailing space, or an
  // empty host, can be recognised in the output.
  for (const auto& c : cases) EXPECT_EQ(is_allowed_origin_host(c.host, c.kind), c.ok) << "'" << c.host << "'";
}

TEST(Validation, SessionAndStreamKinds) {
  EXPECT_EQ(check<M::ClientHello>([](auto& m) { m.token = base::SecretString(" "); }), "EmptyField(token)");
  EXPECT_EQ(check<M::ClientHello>([](auto& m) { m.capabilities.assign(64, "c"); }), "ok");
  // Two faults at once: 65 entries, the first of them empty. The count is reported, so an
  // oversized list is refused before its entries are looked at.
  EXPECT_EQ(check<M::ClientHello>([](auto& m) {
              m.capabilities.assign(65, "c");
              m.capabilities[0] = "";
            }),
            "TooManyCapabilities(64)");
  // The blank entry is in the last place, which shows that the check does not stop at the first
  // entry. The diagnostic uses the singular name, and ServerWelcome has its own,
  // accepted_capability.
  EXPECT_EQ(check<M::ClientHello>([](auto& m) { m.capabilities = {"a", "b", ""}; }), "EmptyField(capability)");
  EXPECT_EQ(check<M::ServerWelcome>([](auto& m) { m.heartbeat_interval_ms = 0; }), "ZeroHeartbeatInterval");
  EXPECT_EQ(check<M::ServerWelcome>([](auto& m) { m.accepted_capabilities = {" "}; }),
            "EmptyField(accepted_capability)");
  EXPECT_EQ(check<M::StreamOpen>([](auto& m) { m.target_port = 0; }), "ZeroPort");
  EXPECT_EQ(check<M::StreamOpen>([](auto& m) { m.initial_window_bytes = 0; }), "ZeroWindow");
  // Braces and upper case are fine for this resource_id. The overview check further down is
  // stricter about the same identifier, so the two rules can't be merged.
  EXPECT_EQ(check<M::ResourceStreamOpen>([](auto& m) { m.resource_id = "{67E55044-10B1-426F-9247-BB680E5FE0C8}"; }),
            "ok");
  EXPECT_EQ(check<M::ResourceStreamOpen>([](auto& m) { m.resource_id = nil_uuid; }),
            "InvalidIdentifier(resource_id)");
  EXPECT_EQ(check<M::ResourceStreamOpen>([](auto& m) { m.resource_revision_number = 0; }),
            "ZeroNumber(resource_revision_number)");
  // stream_open_result: the window first, then the pairing.
  EXPECT_EQ(check<M::StreamOpenResult>([](auto& m) { m.message.reset(); }), "ok");
  // The sample is a refusal with an error code and a message. A refusal needs the code, while the
  // message may be left out. An accepted result must carry neither, so setting accepted and
  // dropping just the code still fails below, because the message remains.
  EXPECT_EQ(check<M::StreamOpenResult>([](auto& m) { m.error_code.reset(); }), "InconsistentOpenResult");
  // A zero window together with a missing code gives ZeroWindow, which fixes the order of the two
  // checks.
  EXPECT_EQ(check<M::StreamOpenResult>([](auto& m) {
              m.error_code.reset();
              m.initial_window_bytes = 0;
            }),
            "ZeroWindow");
  EXPECT_EQ(check<M::StreamOpenResult>([](auto& m) {
              m.accepted = true;
              m.error_code.reset();
            }),
            "InconsistentOpenResult");
  EXPECT_EQ(check<M::StreamOpenResult>([](auto& m) {
              m.accepted = true;
              m.error_code.reset();
              m.message.reset();
            }),
            "ok");
  // An empty message is not the same as an absent one: the pairing holds, but a message that is
  // present has to contain text.
  EXPECT_EQ(check<M::StreamOpenResult>([](auto& m) { m.message = ""; }), "EmptyField(message)");
  EXPECT_EQ(check<M::StreamData>([](auto& m) { m.data.clear(); }), "EmptyStreamData");
  EXPECT_EQ(check<M::StreamData>([](auto& m) { m.stream_id = 0; }), "ZeroStreamId");
  EXPECT_EQ(check<M::StreamWindowUpdate>([](auto& m) { m.bytes = 0; }), "ZeroWindow");
  EXPECT_EQ(check<M::StreamClose>([](auto& m) { m.reason = "\n"; }), "EmptyField(reason)");
  // An error that names a stream follows the same rule as stream data: 0 is refused, and 3 passes.
  EXPECT_EQ(check<M::TunnelError>([](auto& m) { m.stream_id = 0; }), "ZeroStreamId");
  EXPECT_EQ(check<M::TunnelError>([](auto& m) { m.stream_id = 3; }), "ok");
}

TEST(Validation, DralvexKinds) {
  EXPECT_EQ(check<M::DralvexObservation>([](auto& m) { m.sequence = 0; }), "ZeroSequence");
  EXPECT_EQ(check<M::DralvexObservation>([](auto& m) { m.status = {DralvexObservationStatus::Activated{1, 0}}; }),
            "InvalidContractId");
  // With no activation there is no contract to check, so this status passes without one.
  EXPECT_EQ(check<M::DralvexObservation>([](auto& m) { m.status = {DralvexObservationStatus::NotActivated{}}; }), "ok");
  // Disposition and reason are checked together. The sample's disposition needs its reason, and
  // switching to allow while that reason is still set is refused as well.
  EXPECT_EQ(check<M::DralvexPolicyStatus>([](auto& m) { m.reason.reset(); }), "InconsistentPolicyStatus");
  EXPECT_EQ(check<M::DralvexPolicyStatus>([](auto& m) { m.disposition = DralvexPolicyDisposition::allow; }),
            "InconsistentPolicyStatus");
  EXPECT_EQ(check<M::DralvexPolicyStatus>([](auto& m) { m.policy_generation = 0; }), "ZeroPolicyGeneration");
  // The next three cases take the overview apart step by step. A superseded reason conflicts with
  // an address that is still present. With the address gone, the message still fails because
  // route_ready is set. Only when the reason is given, the address is removed and route_ready is
  // false does it pass.
  EXPECT_EQ(check<M::DralvexOverviewStatus>([](auto& m) { m.overview.reason = DralvexOverviewReason::superseded; }),
            "InvalidOverview");
  EXPECT_EQ(check<M::DralvexOverviewStatus>([](auto& m) {
              m.overview.resource->address.reset();
              m.overview.reason = DralvexOverviewReason::superseded;
            }),
            "InvalidOverview");
  EXPECT_EQ(check<M::DralvexOverviewStatus>([](auto& m) {
              m.overview.resource->address.reset();
              m.overview.reason = DralvexOverviewReason::superseded;
              m.route_ready = false;
            }),
            "ok");
}

TEST(Validation, OverviewCheck) {
  using A = DralvexPublicAddressV1;
  // Calls the overview check directly, so its own codes are visible; through a whole message these
  // faults show up as InvalidOverview. An empty optional means that no rule was broken. Each call
  // changes its own copy of the sample.
  const auto with = [](std::function<void(OverviewWire&)> change) {
    auto o = testing::sample_overview();
    change(o);
    const auto code = check_dralvex_overview(o);
    return code ? std::string(*code) : std::string("ok");
  };
  EXPECT_EQ(with([](auto&) {}), "ok");
  // A missing resource is valid in itself, and 2 is the lowest contract id that passes, since 1 is
  // refused below.
  EXPECT_EQ(with([](auto& o) {
              o.contract_id = 2;
              o.resource.reset();
            }),
            "ok");
  EXPECT_EQ(with([](auto& o) { o.contract_id = 1; }), "dralvex_overview_contract_invalid");
  // 1 << 63 is 9223372036854775808, one more than a signed 64-bit integer can hold. The wire field
  // is unsigned, so this upper bound has to be checked explicitly.
  EXPECT_EQ(with([](auto& o) { o.contract_id = std::uint64_t{1} << 63; }), "dralvex_overview_contract_invalid");
  // Upper-case digits are refused here although check_identifier accepts them. An overview
  // identifier has to be in its lower-case form already.
  EXPECT_EQ(with([](auto& o) { o.resource->resource_id = "67E55044-10B1-426F-9247-BB680E5FE0C8"; }),
            "dralvex_overview_resource_invalid");
  EXPECT_EQ(with([](auto& o) { o.resource->resource_id = nil_uuid; }), "dralvex_overview_resource_invalid");
  // The sample's address is left in place, and a resource that is still pending may not show one.
  EXPECT_EQ(with([](auto& o) { o.resource->status = DralvexBaseResourceStatus::pending; }),
            "dralvex_overview_address_restricted");
  // "A.b" is a bad host as well, as the table below shows, so the port code in the answer proves
  // that the port is checked before the host.
  EXPECT_EQ(with([](auto& o) { o.resource->address = A{A::Tcp{"A.b", 0}}; }), "dralvex_overview_port_invalid");
  // Host names are lower-case labels of letters, digits and inner hyphens, joined by single dots,
  // and one label alone is enough. A label may have 63 characters but not 64. The long last entry
  // has only valid labels, yet 63 + 63 + 63 + 62 plus three dots makes 254 characters, which is
  // too long for the whole name.
  const std::pair<std::string, bool> hosts[] = {
      {"abc.d-e1", true}, {"a.b", true},          {"A.b", false},  {"a..b", false},
      {"a.b.", false},    {"-a.b", false},        {"a-.b", false}, {"a_b.c", false},
      {std::string(64, 'a'), false}, {std::string(63, 'a'), true}, {"", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false},
  };
  for (const auto& [host, ok] : hosts) {
    EXPECT_EQ(with([&](auto& o) { o.resource->address = A{A::Https{host}}; }),
              ok ? "ok" : "dralvex_overview_host_invalid")
        << host;
  }
}

TEST(Validation, DesiredStateKinds) {
  using Req = M::ResourceDesiredStatePageRequest;
  // The sample request has neither token nor cursor. Each one alone is refused and both together
  // pass: a first request sends none, and a continuation sends the pair.
  EXPECT_EQ(check<Req>([](auto& m) { m.desired_state_token = std::string(testing::token64); }),
            "UnpairedDesiredStateCursor");
  EXPECT_EQ(check<Req>([](auto& m) { m.cursor = "c"; }), "UnpairedDesiredStateCursor");
  EXPECT_EQ(check<Req>([](auto& m) {
              m.desired_state_token = std::string(testing::token64);
              m.cursor = "c";
            }),
            "ok");
  // Both halves are present but bad, a token of 63 characters and a blank cursor. Pairing is
  // satisfied, and then the token is judged before the cursor.
  EXPECT_EQ(check<Req>([](auto& m) {
              m.desired_state_token = std::string(63, 'a');
              m.cursor = "   ";
            }),
            "InvalidStateToken");
  EXPECT_EQ(check<Req>([](auto& m) {
              m.desired_state_token = std::string(testing::token64);
              m.cursor = "   ";
            }),
            "EmptyField(cursor)");
  EXPECT_EQ(check<Req>([](auto& m) {
              m.desired_state_token = std::string(testing::token64);
              m.cursor = std::string(513, 'c');
            }),
            "FieldTooLong(512, cursor)");
  using Page = M::ResourceDesiredStatePage;
  // State tokens are compared strictly: one upper-case letter or one extra character is enough to
  // refuse them.
  EXPECT_EQ(check<Page>([](auto& m) { m.desired_state_token[0] = 'A'; }), "InvalidStateToken");
  EXPECT_EQ(check<Page>([](auto& m) { m.desired_state_token += "a"; }), "InvalidStateToken");
  EXPECT_EQ(check<Page>([](auto& m) { m.items.assign(32, testing::sample_desired_item()); }), "ok");
  // 33 items are refused for their number before the zero generation in the first is noticed. 32
  // items pass, and so does an empty page, unlike an empty restriction batch.
  EXPECT_EQ(check<Page>([](auto& m) {
              m.items.assign(33, testing::sample_desired_item());
              m.items[0].resource_generation = 0;
            }),
            "TooManyDesiredStateItems(32)");
  EXPECT_EQ(check<Page>([](auto& m) { m.items.clear(); }), "ok");
  // Items are checked one after the other, each in full. The bad host of item 0 is therefore
  // reported although item 1 has a fault in its generation.
  EXPECT_EQ(check<Page>([](auto& m) {
              m.items.assign(2, testing::sample_desired_item());
              m.items[0].origin_host = "8.8.8.8";
              m.items[1].resource_generation = 0;
            }),
            "InvalidOriginHost");
  EXPECT_EQ(check<Page>([](auto& m) { m.items[0].origin_port = 0; }), "ZeroPort");
  EXPECT_EQ(check<Page>([](auto& m) { m.items[0].origin_port = 65535; }), "ok");
  // Within an item both identifiers come before the generation numbers: resource_id wins over
  // resource_generation here, and resource_revision_id over deployment_generation below.
  EXPECT_EQ(check<Page>([](auto& m) {
              m.items[0].resource_id = "x";
              m.items[0].resource_generation = 0;
            }),
            "InvalidIdentifier(resource_id)");
  EXPECT_EQ(check<Page>([](auto& m) {
              m.items[0].resource_revision_id = "x";
              m.items[0].deployment_generation = 0;
            }),
            "InvalidIdentifier(resource_revision_id)");
  EXPECT_EQ(check<Page>([](auto& m) { m.next_cursor = " "; }), "EmptyField(next_cursor)");
  EXPECT_EQ(check<M::ResourceAgentAck>([](auto& m) { m.deployment_generation = 0; }),
            "ZeroNumber(deployment_generation)");
  EXPECT_EQ(check<M::ResourceAgentAck>([](auto& m) { m.resource_id = nil_uuid; }), "InvalidIdentifier(resource_id)");
  EXPECT_EQ(check<M::ResourceAgentAck>([](auto& m) { m.deployment_id = "9A5C3F1E-2B4D-4E6F-8A1B-3C5D7E9F0A2B"; }),
            "ok");
  EXPECT_EQ(check<M::ResourceAgentAckResult>([](auto& m) { m.deployment_id = "x"; }),
            "InvalidIdentifier(deployment_id)");
}

TEST(Validation, RestrictionKinds) {
  using B = M::ResourceRestrictionBatch;
  // Copied by value, because the message it is taken from is a temporary that ends with this
  // statement. The cases below fill whole batches with this operation.
  const auto op = std::get<B>(sample_of<B>().value).operations[0];
  EXPECT_EQ(check<B>([&](auto& m) { m.operations.assign(32, op); }), "ok");
  EXPECT_EQ(check<B>([&](auto& m) { m.operations.assign(33, op); }), "TooManyRestrictionEntries(32)");
  // A batch must hold between 1 and 32 operations; one without any has nothing to apply and gets
  // its own error. The result message follows the same two bounds.
  EXPECT_EQ(check<B>([](auto& m) { m.operations.clear(); }), "EmptyRestrictionBatch");
  EXPECT_EQ(check<B>([](auto& m) { m.operations[0].deployment_id = nil_uuid; }), "InvalidIdentifier(deployment_id)");
  // As with desired-state items, a bad identifier is reported ahead of a zero generation in the
  // same operation.
  EXPECT_EQ(check<B>([](auto& m) {
              m.operations[0].resource_id = "bad";
              m.operations[0].resource_generation = 0;
            }),
            "InvalidIdentifier(resource_id)");
  EXPECT_EQ(check<B>([](auto& m) { m.operations[0].deployment_generation = 0; }),
            "ZeroNumber(deployment_generation)");
  EXPECT_EQ(check<B>([](auto& m) { m.operations[0].operation_id = "{67E55044-10B1-426F-9247-BB680E5FE0C8}"; }), "ok");
  using R = M::ResourceRestrictionBatchResult;
  EXPECT_EQ(check<R>([](auto& m) { m.results.clear(); }), "EmptyRestrictionBatch");
  EXPECT_EQ(check<R>([](auto& m) { m.results.assign(33, m.results[0]); }), "TooManyRestrictionEntries(32)");
  EXPECT_EQ(check<R>([](auto& m) { m.results[0].operation_id = "x"; }), "InvalidIdentifier(operation_id)");
}

// Validates one management item on its own, without a page around it. The sample has its optional
// parts filled in, which the cases below need because they write through them with ->.
std::string item_check(std::function<void(ResourceManagementItem&)> change) {
  auto item = testing::sample_item();
  change(item);
  return diag(validate_management_item(item));
}

TEST(Validation, ManagementItem) {
  EXPECT_EQ(item_check([](auto&) {}), "ok");
  EXPECT_EQ(item_check([](auto& i) { i.generation = 0; }), "ZeroNumber(resource_generation)");
  EXPECT_EQ(item_check([](auto& i) { i.current_revision_number = 0; }), "ZeroNumber(current_revision_number)");
  // An absent revision number is fine; a number that is present must not be 0.
  EXPECT_EQ(item_check([](auto& i) { i.current_revision_number.reset(); }), "ok");
  EXPECT_EQ(item_check([](auto& i) { i.display_name = "   "; }), "EmptyField(display_name)");
  // The surrounding spaces count towards the length: 1 + 510 + 1 is exactly 512, which still fits.
  EXPECT_EQ(item_check([](auto& i) { i.display_name = " " + std::string(510, 'x') + " "; }), "ok");
  EXPECT_EQ(item_check([](auto& i) { i.display_name = std::string(513, 'x'); }), "FieldTooLong(512, display_name)");
  // Intent is free text to this layer. Unknown words pass, and only blank or overlong text would
  // fail the text rule.
  EXPECT_EQ(item_check([](auto& i) { i.intent = "whatever"; }), "ok");
  EXPECT_EQ(item_check([](auto& i) { i.intent = ""; }), "EmptyField(resource_intent)");
  // Descriptions count characters; controls but tab, line feed and carriage return are refused.
  std::string five_hundred;
  // Each of these letters takes two bytes in UTF-8, so the text has 500 characters in 1000 bytes.
  // It passes, and one more letter makes 501 and fails, which a limit on bytes could not produce.
  for (int n = 0; n < 500; ++n) five_hundred += "é";
  EXPECT_EQ(item_check([&](auto& i) { i.description = five_hundred; }), "ok");
  EXPECT_EQ(item_check([&](auto& i) { i.description = five_hundred + "a"; }),
            "FieldTooLong(500, resource_description)");
  EXPECT_EQ(item_check([](auto& i) { i.description = std::string(501, 'a'); }),
            "FieldTooLong(500, resource_description)");
  EXPECT_EQ(item_check([](auto& i) { i.description = "a\tb\nc\rd"; }), "ok");
  // U+0085 is a control character outside ASCII and is refused like escape and bell. U+00A0 below
  // is a space, not a control, and passes.
  EXPECT_EQ(item_check([](auto& i) { i.description = "\u0085"; }), "InconsistentFields");
  EXPECT_EQ(item_check([](auto& i) { i.description = "\x1b"; }), "InconsistentFields");
  EXPECT_EQ(item_check([](auto& i) { i.description = "\x07"; }), "InconsistentFields");
  EXPECT_EQ(item_check([](auto& i) { i.description = "\u00a0"; }), "ok");
  // Unlike the other text fields, a description may be empty.
  EXPECT_EQ(item_check([](auto& i) { i.description = ""; }), "ok");
  // The description is judged before the intent, so its control character hides the empty intent.
  EXPECT_EQ(item_check([](auto& i) {
              i.description = "\x1b";
              i.intent = "";
            }),
            "InconsistentFields");
  EXPECT_EQ(item_check([](auto& i) { i.desired_configuration.origin_port = 0; }), "ZeroPort");
  // A zero port is reported ahead of an unusable host in the same configuration.
  EXPECT_EQ(item_check([](auto& i) {
              i.desired_configuration.origin_port = 0;
              i.desired_configuration.origin_host = "x";
            }),
            "ZeroPort");
  EXPECT_EQ(item_check([](auto& i) { i.current_configuration->label = "   "; }), "EmptyField(resource_label)");
  EXPECT_EQ(item_check([](auto& i) { i.desired_configuration.revision_id = "urn:uuid:" + std::string(uuid_a); }),
            "ok");
  EXPECT_EQ(item_check([](auto& i) { i.desired_configuration.revision_id = nil_uuid; }),
            "InvalidIdentifier(resource_revision_id)");
  EXPECT_EQ(item_check([](auto& i) { i.desired_configuration.revision_number = 0; }),
            "ZeroNumber(resource_revision_number)");
  // Inside a deployment the identifier is checked before the lifecycle text, and in the next case
  // the status of an acknowledgement before its code.
  EXPECT_EQ(item_check([](auto& i) {
              i.current_deployment->lifecycle = " ";
              i.current_deployment->deployment_id = "";
            }),
            "InvalidIdentifier(deployment_id)");
  EXPECT_EQ(item_check([](auto& i) {
              i.current_deployment->edge_ack_code = " ";
              i.current_deployment->edge_ack_status = " ";
            }),
            "EmptyField(edge_ack_status)");
  EXPECT_EQ(item_check([](auto& i) { i.current_deployment->agent_ack_code = ""; }), "EmptyField(agent_ack_code)");
  EXPECT_EQ(item_check([](auto& i) { i.current_deployment->generation = 0; }), "ZeroNumber(deployment_generation)");
  EXPECT_EQ(item_check([](auto& i) { i.publication->next_retry_at = " "; }), "EmptyField(next_retry_at)");
  // Names in diagnostics carry the part they belong to, such as policy_generation or
  // restriction_resource_generation, so that equal member names in different parts can be told
  // apart.
  EXPECT_EQ(item_check([](auto& i) { i.policy->generation = 0; }), "ZeroNumber(policy_generation)");
  EXPECT_EQ(item_check([](auto& i) { i.policy->reason = ""; }), "EmptyField(policy_reason)");
  EXPECT_EQ(item_check([](auto& i) { i.restriction->status = "   "; }), "EmptyField(restriction_status)");
  EXPECT_EQ(item_check([](auto& i) { i.restriction->status = std::string(513, 's'); }),
            "FieldTooLong(512, restriction_status)");
  EXPECT_EQ(item_check([](auto& i) { i.restriction->resource_generation = 0; }),
            "ZeroNumber(restriction_resource_generation)");
  EXPECT_EQ(item_check([](auto& i) { i.restriction->reconciled_at = ""; }), "EmptyField(restriction_reconciled_at)");
  // An action that is available must have no reason, and one that is unavailable must give one. A
  // blank reason satisfies the pairing but then fails the text rule, which is why the third case
  // has a different diagnostic.
  EXPECT_EQ(item_check([](auto& i) { i.actions.restore = {true, "why"}; }), "InconsistentFields");
  EXPECT_EQ(item_check([](auto& i) { i.actions.pause = {false, std::nullopt}; }), "InconsistentFields");
  EXPECT_EQ(item_check([](auto& i) { i.actions.delete_ = {false, "  "}; }), "EmptyField(action_reason)");
  EXPECT_EQ(item_check([](auto& i) { i.created_at = " "; }), "EmptyField(created_at)");
  // Timestamps are checked only for being non-blank text of allowed length. Code that needs a real
  // date has to parse it and handle failure itself.
  EXPECT_EQ(item_check([](auto& i) { i.created_at = "not a date"; }), "ok");
  EXPECT_EQ(item_check([](auto& i) { i.deleted_at = ""; }), "EmptyField(deleted_at)");
}

TEST(Validation, SnapshotKinds) {
  using Req = M::ResourceManagementSnapshotRequest;
  EXPECT_EQ(check<Req>([](auto& m) { m.limit = 1; }), "ok");
  // The limit runs from 1 to 32, and both sides share one diagnostic, so asking for 0 is also
  // reported as exceeding 32.
  EXPECT_EQ(check<Req>([](auto& m) { m.limit = 0; }), "SnapshotLimitExceeded(32)");
  EXPECT_EQ(check<Req>([](auto& m) { m.limit = 33; }), "SnapshotLimitExceeded(32)");
  // The token is malformed too, but without a cursor the missing pair is reported first.
  EXPECT_EQ(check<Req>([](auto& m) { m.snapshot_token = "bad"; }), "UnpairedSnapshotCursor");
  EXPECT_EQ(check<Req>([](auto& m) {
              m.snapshot_token = std::string(testing::token64);
              m.cursor = " ";
            }),
            "EmptyField(cursor)");
  EXPECT_EQ(check<Req>([](auto& m) { m.request_id = "67E55044-10B1-426F-9247-BB680E5FE0C8"; }), "ok");
  EXPECT_EQ(check<Req>([](auto& m) { m.request_id = nil_uuid; }), "InvalidIdentifier(request_id)");
  using Page = M::ResourceManagementSnapshotPage;
  EXPECT_EQ(check<Page>([](auto& m) { m.page->items.assign(32, testing::sample_item()); }), "ok");
  EXPECT_EQ(check<Page>([](auto& m) {
              m.page->items.assign(33, testing::sample_item());
              m.page->items[0].generation = 0;
            }),
            "SnapshotLimitExceeded(32)");
  // The blank name sits in the third item and the next cursor is blank as well. The name is
  // reported, so all items are checked before the cursor that follows them.
  EXPECT_EQ(check<Page>([](auto& m) {
              m.page->items.assign(3, testing::sample_item());
              m.page->items[2].display_name = " ";
              m.page->next_cursor = " ";
            }),
            "EmptyField(display_name)");
  // A page may come without a namespace; if one is present, its numbers and text are checked like
  // any others.
  EXPECT_EQ(check<Page>([](auto& m) { m.page->namespace_.reset(); }), "ok");
  EXPECT_EQ(check<Page>([](auto& m) { m.page->namespace_->generation = 0; }), "ZeroNumber(namespace_generation)");
  EXPECT_EQ(check<Page>([](auto& m) { m.page->namespace_->current_revision_number = 0; }),
            "ZeroNumber(current_namespace_revision)");
  EXPECT_EQ(check<Page>([](auto& m) { m.page->namespace_->transition_phase = ""; }),
            "EmptyField(namespace_transition_phase)");
  EXPECT_EQ(check<Page>([](auto& m) { m.page->subject.subject_id = nil_uuid; }), "InvalidIdentifier(subject_id)");
  EXPECT_EQ(check<Page>([](auto& m) { m.page->subject.agent_id = "{9A5C3F1E-2B4D-4E6F-8A1B-3C5D7E9F0A2B}"; }), "ok");
  EXPECT_EQ(check<Page>([](auto& m) { m.page->create_action = {false, std::nullopt}; }), "InconsistentFields");
  // A single upper-case letter in the middle of the token is enough to refuse it, as with
  // desired-state tokens.
  EXPECT_EQ(check<Page>([](auto& m) { m.page->snapshot_token[5] = 'F'; }), "InvalidStateToken");
  EXPECT_EQ(check<Page>([](auto& m) { m.page->generated_at = ""; }), "EmptyField(generated_at)");
  EXPECT_EQ(check<M::ResourceManagementRequestError>([](auto& m) { m.code = ""; }), "EmptyField(code)");
}

std::string mutation_check(ResourceManagementMutation mutation) {
  return diag(validate_mutation(mutation));
}

TEST(Validation, Mutations) {
  using Mu = ResourceManagementMutation;
  // Values are given by position. Name and label are both strings, so swapping these members in
  // Create would still compile and quietly change what the cases below test.
  const Mu::Create create{std::string(uuid_a), 3, "name", "label", ResourceOriginScheme::http, "10.20.30.40", 80,
                          std::nullopt};
  // Works on a copy of the valid mutation, so no case sees the changes of an earlier one.
  const auto c = [&](std::function<void(Mu::Create&)> change) {
    auto v = create;
    change(v);
    return mutation_check({v});
  };
  EXPECT_EQ(c([](auto&) {}), "ok");
  EXPECT_EQ(c([](auto& m) { m.operation_id = nil_uuid; m.display_name = ""; }), "InvalidIdentifier(operation_id)");
  EXPECT_EQ(c([](auto& m) { m.operation_id = "67e5504410b1426f9247bb680e5fe0c8"; }), "ok");
  // The description is checked before the expected generation, while the operation identifier
  // comes before the display name in the case above.
  EXPECT_EQ(c([](auto& m) {
              m.description = "\x1b";
              m.expected_namespace_generation = 0;
            }),
            "InconsistentFields");
  EXPECT_EQ(c([](auto& m) { m.expected_namespace_generation = 0; }), "ZeroNumber(expected_namespace_generation)");
  EXPECT_EQ(c([](auto& m) { m.display_name = "   "; }), "EmptyField(display_name)");
  EXPECT_EQ(c([](auto& m) { m.label = std::string(513, 'l'); }), "FieldTooLong(512, resource_label)");
  EXPECT_EQ(c([](auto& m) { m.origin_port = 0; }), "ZeroPort");
  EXPECT_EQ(c([](auto& m) { m.origin_port = 65535; }), "ok");
  // No particular kind is demanded here, so loopback and private addresses are both accepted as
  // origins.
  for (const auto host : {"127.0.0.1", "10.20.30.40", "172.16.0.1", "172.31.255.255", "192.168.1.10"}) {
    EXPECT_EQ(c([&](auto& m) { m.origin_host = host; }), "ok") << host;
  }
  for (const auto host : {"172.32.0.1", "192.169.0.1", "8.8.8.8", "localhost", "127.000.000.001", "127.0.0.1 ", "::1"}) {
    EXPECT_EQ(c([&](auto& m) { m.origin_host = host; }), "InvalidOriginHost") << host;
  }
  std::string description;
  // Each euro sign takes three bytes, so 900 bytes stay within the limit of 500 because characters
  // are counted.
  for (int n = 0; n < 300; ++n) description += "€";
  EXPECT_EQ(c([&](auto& m) { m.description = description; }), "ok") << "900 bytes, 300 characters";

  const Mu::Replace replace{std::string(uuid_a), std::string(uuid_b), 1, 2, "n", "l", ResourceOriginScheme::tcp,
                            "127.0.0.1", 22, std::nullopt};
  // r is reset from replace before each new fault. Otherwise the bad identifier set first would
  // hide the later ones.
  auto r = replace;
  r.resource_id = "bad";
  r.display_name = " ";
  EXPECT_EQ(mutation_check({r}), "InvalidIdentifier(resource_id)");
  r = replace;
  r.expected_desired_revision_number = 0;
  EXPECT_EQ(mutation_check({r}), "ZeroNumber(expected_desired_revision_number)");
  r = replace;
  r.expected_generation = 0;
  EXPECT_EQ(mutation_check({r}), "ZeroNumber(expected_generation)");
  EXPECT_EQ(mutation_check({Mu::Pause{std::string(uuid_a), std::string(uuid_b), 0}}),
            "ZeroNumber(expected_generation)");
  // The zero generation would fail as well, but the resource identifier is checked first.
  EXPECT_EQ(mutation_check({Mu::Restore{std::string(uuid_a), "x", 0}}), "InvalidIdentifier(resource_id)");
}

TEST(Validation, MutationAndReceiptResults) {
  using Mr = M::ResourceManagementMutationResult;
  // The sample's outcome requires a generation. A rejected result may leave it out, keep it, or
  // omit the resource identifier too.
  EXPECT_EQ(check<Mr>([](auto& m) { m.resource_generation.reset(); }), "InconsistentFields");
  EXPECT_EQ(check<Mr>([](auto& m) {
              m.resource_generation.reset();
              m.outcome = ResourceManagementMutationOutcome::rejected;
            }),
            "ok");
  EXPECT_EQ(check<Mr>([](auto& m) { m.outcome = ResourceManagementMutationOutcome::rejected; }), "ok");
  EXPECT_EQ(check<Mr>([](auto& m) {
              m.resource_id.reset();
              m.resource_generation.reset();
              m.outcome = ResourceManagementMutationOutcome::rejected;
            }),
            "ok");
  EXPECT_EQ(check<Mr>([](auto& m) { m.resource_generation = 0; }), "ZeroNumber(resource_generation)");
  // Rejection makes the generation optional but does not excuse a zero: a number that is present
  // is still checked.
  EXPECT_EQ(check<Mr>([](auto& m) {
              m.resource_generation = 0;
              m.outcome = ResourceManagementMutationOutcome::rejected;
            }),
            "ZeroNumber(resource_generation)");
  EXPECT_EQ(check<Mr>([](auto& m) { m.code = "  "; }), "EmptyField(code)");
  EXPECT_EQ(check<Mr>([](auto& m) { m.code = std::string(512, 'c'); }), "ok");
  EXPECT_EQ(check<Mr>([](auto& m) { m.code = std::string(513, 'c'); }), "FieldTooLong(512, code)");
  EXPECT_EQ(check<Mr>([](auto& m) { m.request_id = "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"; }), "ok");

  using Rr = M::ResourceManagementReceiptResult;
  using O = ResourceManagementReceiptOutcome;
  EXPECT_EQ(check<Rr>([](auto&) {}), "ok");
  // The sample receipt carries no details, and adding a code or a time alone breaks its pairing
  // with the outcome.
  EXPECT_EQ(check<Rr>([](auto& m) { m.code = "c"; }), "InconsistentFields");
  EXPECT_EQ(check<Rr>([](auto& m) { m.created_at = "t"; }), "InconsistentFields");
  // An applied receipt needs the full set: code, resource, generation and time. Leaving out just
  // the generation, as in the next case, makes it inconsistent.
  EXPECT_EQ(check<Rr>([](auto& m) {
              m.outcome = O::applied;
              m.code = "c";
              m.resource_id = std::string(uuid_a);
              m.resource_generation = 1;
              m.created_at = "t";
            }),
            "ok");
  EXPECT_EQ(check<Rr>([](auto& m) {
              m.outcome = O::applied;
              m.code = "c";
              m.resource_id = std::string(uuid_a);
              m.created_at = "t";
            }),
            "InconsistentFields");
  // A rejected receipt needs only a code and a time. Adding a resource identifier without its
  // generation is refused.
  EXPECT_EQ(check<Rr>([](auto& m) {
              m.outcome = O::rejected;
              m.code = "c";
              m.created_at = "t";
            }),
            "ok");
  EXPECT_EQ(check<Rr>([](auto& m) {
              m.outcome = O::rejected;
              m.code = "c";
              m.created_at = "t";
              m.resource_id = std::string(uuid_a);
            }),
            "InconsistentFields");
  // The time is present, so the pairing holds, and the blank text is then reported as a field
  // error.
  EXPECT_EQ(check<Rr>([](auto& m) {
              m.outcome = O::rejected;
              m.code = "c";
              m.created_at = " ";
            }),
            "EmptyField(created_at)");
  // A generation does not fit this sample's outcome either, yet the zero is what gets reported, so
  // the number is checked before the pairing.
  EXPECT_EQ(check<Rr>([](auto& m) { m.resource_generation = 0; }), "ZeroNumber(resource_generation)");
}

}  // namespace
}  // namespace vpntolvek::tunnel_protocol
