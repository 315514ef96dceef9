// The page snapshot format: the first snapshot as the pages get it, both
// forms agreeing, and the writer's edge cases.

#include "bridge/desktop_snapshot.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "bridge/bridge_state.hpp"
#include "bridge_rig.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::bridge {
namespace {

using testing::BridgeRig;

// Members sorted by name at every level, so two values compare regardless of order.
json::Value sorted(const json::Value& v) {
  // Arrays keep their item order, because order is part of an array's value. Only the members of
  // objects inside the items are rearranged.
  if (v.is_array()) {
    std::vector<json::Value> items;
    for (const auto& i : v.items()) items.push_back(sorted(i));
    return json::Value::array(std::move(items));
  }
  if (!v.is_object()) return v;
  std::vector<json::Member> members;
  for (const auto& m : v.members()) members.push_back(json::Member{m.key, sorted(m.value)});
  // Equal keys may end up in either order here, since std::sort is not stable, so the comparison
  // relies on each object having unique keys.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return json::Value::object(std::move(members));
}

// The payload is compared as exact text, so this test fixes the member order and the rule that
// unknown parts are written as null instead of being left out. Adding a member to the snapshot
// means changing this text too.
TEST(DesktopSnapshot, FirstSnapshotIsConnectingWithNothingKnown) {
  BridgeRig rig;
  const auto payloads = rig.shell->payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0],
            R"({"operational":null,"desktopUpdateAvailable":false,"sequence":"1","availability":"connecting",)"
            R"("auth":{"type":"entry"},"dralvex":null,"resources":null,"notice":null,"requestPending":false})");
  // The value form comes from the rig's current snapshot, not from the payload. Sequence "1" has
  // to match on both sides, so no further snapshot may have been published in between.
  const auto value = to_json_value(rig.snapshot());
  auto parsed = json::parse(payloads[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(sorted(value), sorted(*parsed));
}

// Each case fills in one part of a default snapshot. The text form must contain an exact fragment,
// and the whole text, once parsed, must equal the value form.
TEST(DesktopSnapshot, WriterEdgeCases) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::function<void(DesktopSnapshot&)> fill;
    std::string expected_part;
  };
  const std::vector<Case> cases = {
      {"https address has no port",
       [](DesktopSnapshot& s) {
         DesktopOperationalView op;
         // The remote view has to exist before its address can be set through the arrow.
         op.remote = DesktopRemoteView{};
         op.remote->address = DesktopPublicAddress{DesktopPublicAddress::Https{"a.example"}};
         s.operational = op;
       },
       R"("address":{"type":"https","host":"a.example"})"},
      {"tcp address has its port",
       [](DesktopSnapshot& s) {
         DesktopOperationalView op;
         op.remote = DesktopRemoteView{};
         // The tcp form writes its port even when it is 443, while the https form above has no
         // port member at all.
         op.remote->address = DesktopPublicAddress{DesktopPublicAddress::Tcp{"a.example", 443}};
         s.operational = op;
       },
       R"("address":{"type":"tcp","host":"a.example","port":443})"},
      {"largest cursor is a number",
       [](DesktopSnapshot& s) {
         s.resources = DesktopResourcesView{};
         // 4294967295 is the largest 32-bit unsigned value. It is written without quotes, and the
         // comma in the expected part proves that no digit follows it.
         s.resources->next_cursor = 4294967295u;
       },
       R"("nextCursor":4294967295,)"},
      {"empty arrays", [](DesktopSnapshot& s) { s.resources = DesktopResourcesView{}; },
       R"("items":[],"nextCursor":null,"pendingOperations":[])"},
      {"escapes and non-ASCII",
       [](DesktopSnapshot& s) {
         DesktopOperationalView op;
         op.machine_name = "a\"b\\c\nd\x01 é";
         s.operational = op;
       },
       R"("machineName":"a\"b\\c\nd\u0001 é")"},
      {"2^64-1 in 20 digits", [max](DesktopSnapshot& s) { s.sequence = decimal_text(max); },
       R"("sequence":"18446744073709551615")"},
      {"recoverable error code before correlation id",
       [](DesktopSnapshot& s) {
         // The expected part is matched as text, so the code has to be written before the
         // correlation id, directly after the type.
         s.auth.value = DesktopAuthView::RecoverableError{dp::ErrorCode::network_unavailable,
                                                          "6f9619ff-8b86-4d11-b42d-00c04fc964ff"};
       },
       R"("auth":{"type":"recoverableError","code":"network_unavailable","correlationId":"6f9619ff-8b86-4d11-b42d-00c04fc964ff"})"},
      {"notice without correlation id", [](DesktopSnapshot& s) { s.notice = desktop_error("desktop_queue_full"); },
       R"("notice":{"code":"desktop_queue_full","correlationId":null})"},
      {"contract_hidden keeps its own text",
       [](DesktopSnapshot& s) {
         DesktopOperationalView op;
         op.remote = DesktopRemoteView{};
         op.remote->reason = dp::DralvexOverviewReason::contract_hidden;
         s.operational = op;
       },
       R"("reason":"contract_hidden")"},
  };
  for (const auto& c : cases) {
    // A fresh snapshot for each case keeps one case's changes out of the next.
    DesktopSnapshot s;
    c.fill(s);
    const std::string text = serialize(s);
    // This search pins the spelling and member order of the fragment, which the sorted comparison
    // below cannot see.
    EXPECT_NE(text.find(c.expected_part), std::string::npos) << c.name << ": " << text;
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << c.name;
    // Agreement alone would not reveal a mistake made in both forms. The literal fragment above
    // covers that for the part each case is about.
    EXPECT_EQ(sorted(to_json_value(s)), sorted(*parsed)) << c.name;
  }
  EXPECT_EQ(decimal_text(0), "0");
}

TEST(DesktopSnapshot, ValueTextsAgreeInBothForms) {
  // Every enumeration the snapshot carries has one table for both forms.
  for (int i = 0; i < 11; ++i) {
    // The loop casts 0 to 10 into the enumeration, so a reason with a higher value is not visited
    // until the bound is raised.
    const auto reason = static_cast<dp::DralvexOverviewReason>(i);
    DesktopSnapshot s;
    DesktopOperationalView op;
    op.remote = DesktopRemoteView{};
    op.remote->reason = reason;
    s.operational = op;
    const auto value = to_json_value(s);
    // The lookups are dereferenced without a check, so both the operational and the remote view
    // must be filled in above.
    const auto* remote = value.find("operational")->find("remote");
    EXPECT_EQ(*remote->find("reason"), to_json_value(reason)) << i;
  }
  // The loop only compares one form with the other. These lines fix the words themselves, for
  // example ResourceManagementUnsupported becoming resource_management_unsupported.
  EXPECT_EQ(to_json_value(tp::DralvexBaseResourceStatus::removed).text(), "removed");
  EXPECT_EQ(to_json_value(tp::ResourceOriginScheme::tcp).text(), "tcp");
  EXPECT_EQ(to_json_value(dp::ResourceOperationPhase::requires_confirmation).text(), "requires_confirmation");
  EXPECT_EQ(to_json_value(dp::CommandErrorCode::ResourceManagementUnsupported).text(), "resource_management_unsupported");
  EXPECT_EQ(to_json_value(dp::DralvexOverviewReason::contract_hidden).text(), "contract_hidden");
}

TEST(DesktopSnapshot, SettlementTest) {
  using testing::item;
  struct Case {
    std::string name;
    std::function<void(dp::ResourceManagementItem&)> change;
    bool unsettled;
  };
  // An item counts as unsettled when its current revision is missing or differs, or when pause or
  // restore gives exactly the reason restriction_pending. The same reason on edit_route does not
  // count, and neither does a capital R.
  const std::vector<Case> cases = {
      {"settled", [](auto&) {}, false},
      {"no current revision", [](auto& i) { i.current_revision_number.reset(); }, true},
      {"other current revision", [](auto& i) { i.current_revision_number = 2; }, true},
      {"pause restriction pending", [](auto& i) { i.actions.pause.reason = "restriction_pending"; }, true},
      {"restore restriction pending", [](auto& i) { i.actions.restore.reason = "restriction_pending"; }, true},
      {"edit route restriction pending", [](auto& i) { i.actions.edit_route.reason = "restriction_pending"; }, false},
      {"other case", [](auto& i) { i.actions.pause.reason = "Restriction_pending"; }, false},
  };
  for (const auto& c : cases) {
    auto it = item(0);
    // The changed item stands second, after an unchanged one, so the function has to look past the
    // first item to find it.
    c.change(it);
    EXPECT_EQ(has_restriction_pending_item({item(1), it}), c.unsettled) << c.name;
  }
  EXPECT_FALSE(has_restriction_pending_item({}));
}

}  // namespace
}  // namespace vpntolvek::bridge
