// The number texts and the resource form, in the order the bridge checks them.

#include "bridge/resource_form.hpp"

#include <gtest/gtest.h>

#include "bridge_rig.hpp"

namespace vpntolvek::bridge {
namespace {

// Turns typed text into generation numbers, validates resource forms, and decides whether an edit
// of an existing item may go ahead. Validation takes a whole form and gives either one error code
// or cleaned values, such as a trimmed host and a numeric port. The edit checks compare a form
// with an item and then consult that item's permissions. What an emptied description means also
// depends on the item, because there may be nothing to clear.
TEST(ResourceForm, GenerationTexts) {
  // Only plain digits are read: a sign or a blank gives no value, while leading zeros are fine, so
  // "007" is 7. 18446744073709551616 is one more than 64 bits can hold and is refused, not wrapped
  // to 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"", std::nullopt},       {"+5", std::nullopt},
      {" 5", std::nullopt},     {"5 ", std::nullopt},
      {"-1", std::nullopt},     {"18446744073709551616", std::nullopt},
      {"007", 7},               {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_generation(text), want) << '"' << text << '"';
}

// The first case has two mistakes, a description that is too long and an empty name. It must
// report the description, which fixes the order of those checks.
TEST(ResourceForm, ChecksInOrder) {
  using testing::form;
  struct Case {
    std::string name;
    ResourceFormDto form;
    std::string code;  // empty: valid
  };
  // Starts from a form that is valid as it stands, so the code a case expects comes only from its
  // own change.
  auto with = [](auto change) {
    auto f = form();
    change(f);
    return f;
  };
  // The description limit counts characters, not bytes: 500 times é is 1000 bytes and passes. Tab
  // and line feed are allowed, but the control character U+0085 gives the same code as too much
  // text. Its literal is split so that the b is not read as another hex digit.
  const std::vector<Case> cases = {
      {"invalid description beats empty name", with([](auto& f) { f.description = std::string(501, 'd'); f.display_name = ""; }),
       "resource_field_too_long"},
      {"500 characters", with([](auto& f) { f.description = std::string(500, 'd'); }), ""},
      {"500 two-byte characters", with([](auto& f) { std::string d; for (int i = 0; i < 500; ++i) d += "é"; f.description = d; }), ""},
      {"501 characters", with([](auto& f) { f.description = std::string(501, 'd'); }), "resource_field_too_long"},
      {"tab and line feed", with([](auto& f) { f.description = "a\tb\nc"; }), ""},
      {"U+0085", with([](auto& f) { f.description = "a\xC2\x85" "b"; }), "resource_field_too_long"},
      {"blank name", with([](auto& f) { f.display_name = "   "; }), "resource_required_field"},
      {"empty label", with([](auto& f) { f.label = ""; }), "resource_required_field"},
      {"513-byte label", with([](auto& f) { f.label = std::string(513, 'l'); }), "resource_field_too_long"},
      {"10.0.0.1", form("10.0.0.1"), ""},
      {"spaces around 127.0.0.1", form(" 127.0.0.1 "), ""},
      {"172.16.0.1", form("172.16.0.1"), ""},
      {"192.168.1.1", form("192.168.1.1"), ""},
      {"172.32.0.1", form("172.32.0.1"), "resource_invalid_origin"},
      {"192.169.0.1", form("192.169.0.1"), "resource_invalid_origin"},
      {"8.8.8.8", form("8.8.8.8"), "resource_invalid_origin"},
      {"010.0.0.1", form("010.0.0.1"), "resource_invalid_origin"},
      {"host name", form("origin.local"), "resource_invalid_origin"},
      {"port 0", form("10.0.0.1", "0"), "resource_invalid_port"},
      {"port 65536", form("10.0.0.1", "65536"), "resource_invalid_port"},
      {"port x", form("10.0.0.1", "x"), "resource_invalid_port"},
      {"port +80", form("10.0.0.1", "+80"), ""},
      {"port with a blank before", form("10.0.0.1", " 80"), ""},
      {"port with a blank after", form("10.0.0.1", "80 "), ""},
      {"port after a tab", form("10.0.0.1", "\t443"), ""},
      {"port between no-break spaces", form("10.0.0.1", "\u00A08080\u00A0"), ""},
      {"blank port", form("10.0.0.1", "  "), "resource_invalid_port"},
      {"blank inside the port", form("10.0.0.1", "8 0"), "resource_invalid_port"},
      {"blank between + and digits", form("10.0.0.1", "+ 80"), "resource_invalid_port"},
  };
  for (const auto& c : cases) {
    auto r = validate_resource_form(c.form);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      // The error may only be read from a failed result, so a form that passes unexpectedly has to
      // stop the test here.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.code) << c.name;
    }
  }
  auto plus = validate_resource_form(form(" 127.0.0.1 ", "+80"));
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->origin_port, 80);
  EXPECT_EQ(plus->origin_host, "127.0.0.1");
  auto tabbed = validate_resource_form(form("10.0.0.1", "\t443\n"));
  ASSERT_TRUE(tabbed);
  EXPECT_EQ(tabbed->origin_port, 443);
}

TEST(ResourceForm, EditRule) {
  auto item = testing::item(0);
  item.display_name = "Resource 0";
  // This form has to match what the rig's item holds, field by field. Otherwise the cases where
  // nothing changed would really test a change.
  auto same = ResourceFormDto{"Resource 0", std::nullopt, "web", tp::ResourceOriginScheme::http, "10.0.0.5", "8080"};
  auto described = same;
  described.description = "new";
  auto rerouted = same;
  rerouted.origin_port = "9090";
  auto blank_port = same;
  blank_port.origin_port = " 8080\t";
  struct Case {
    std::string name;
    bool edit_metadata, edit_route;
    // Points at the local forms above, which must outlive the table.
    const ResourceFormDto* form;
    bool allowed;
  };
  // A new description needs edit_metadata and a new port needs edit_route, and neither permission
  // stands in for the other. An unchanged form passes with either one. " 8080\t" counts as
  // unchanged because the port is compared without its blanks.
  const std::vector<Case> cases = {
      {"description only, metadata not allowed", false, true, &described, false},
      {"description only, metadata allowed", true, false, &described, true},
      {"nothing changed, route allowed", false, true, &same, true},
      {"nothing changed, metadata allowed", true, false, &same, true},
      {"route changed, route allowed", false, true, &rerouted, true},
      {"route changed, route not allowed", true, false, &rerouted, false},
      {"same port typed with blanks, metadata allowed", true, false, &blank_port, true},
  };
  for (const auto& c : cases) {
    // The one item is reused, so both permissions are set for every case.
    item.actions.edit_metadata.allowed = c.edit_metadata;
    item.actions.edit_route.allowed = c.edit_route;
    EXPECT_EQ(replace_allowed(*c.form, item), c.allowed) << c.name;
  }
  // An emptied description clears one the item has, and is left out otherwise.
  auto emptied = same;
  // No value means the field is left out, while an empty string means clear it. Two blanks count
  // as empty, so the result changes only once the item has a description.
  emptied.description = "  ";
  EXPECT_EQ(replace_description(emptied, item), std::nullopt);
  item.description = "old";
  EXPECT_EQ(replace_description(emptied, item), std::string());
  // Creating has no earlier description to clear, so blanks are simply left out.
  EXPECT_EQ(create_description(emptied), std::nullopt);
}

}  // namespace
}  // namespace vpntolvek::bridge
