// Reading the page's actions: both forms, the four UUID forms, the number
// fields, the form's six keys, and every refusal as a plain message.

#include "bridge/desktop_action.hpp"

#include <gtest/gtest.h>

#include "vpntolvek/json/reader.hpp"

namespace vpntolvek::bridge {
namespace {

// Runs the text through the JSON reader and then the action decoder, so a refusal returned here
// comes from the decoder. Text that is not JSON at all fails the test at once.
std::expected<DesktopAction, std::string> decode(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return decode_desktop_action(*v);
}

// All six keys in their plainest accepted form: the description is an explicit null and the port
// is a string. The rows below leave out or spoil one key at a time, which shows that the
// description may be missing but the port may not.
constexpr std::string_view kForm =
    R"({"displayName":"n","description":null,"label":"l","originScheme":"tcp","originHost":"10.0.0.1","originPort":"80"})";

// Each row is decoded on its own. An action comes either as an object with a `type` key or as an
// array with the name first and the fields by position.
TEST(DesktopAction, AcceptedAndRefusedShapes) {
  struct Case {
    std::string text;
    std::string refusal_part;  // empty: decodes
  };
  // A string copy, because a row below joins it to literals with +, and a literal plus a
  // string_view does not compile.
  const std::string form(kForm);
  // The cursor may be left out of the object form, but the array form needs its place filled:
  // ["listResources","1"] is refused and ["listResources","1",null] decodes. The cursor must fit
  // 32 bits, so 4294967295 passes and 4294967296 does not. Revisions are checked here only for
  // being strings: "+5" decodes, and it is the bridge that refuses it later.
  const std::vector<Case> cases = {
      {R"({"type":"beginLogin"})", ""},
      {R"({"type":"beginLogin","x":1})", "unknown field `x`"},
      {R"({"type":"BeginLogin"})", "unknown variant `BeginLogin`"},
      {R"({"type":"beginLogin "})", "unknown variant"},
      {R"({"x":1})", "missing field `type`"},
      {R"({"type":3})", "variant identifier"},
      {"null", "internally tagged enum DesktopAction"},
      {"3", "internally tagged enum DesktopAction"},
      {R"("beginLogin")", "internally tagged enum DesktopAction"},
      {"[]", "internally tagged enum DesktopAction"},
      {"[3]", "variant identifier"},
      {R"(["beginLogin"])", ""},
      {R"(["listResources","1"])", "struct variant DesktopAction::ListResources with 2 elements"},
      {R"(["listResources","1",null])", ""},
      {R"(["listResources","1",null,1])", "struct variant DesktopAction::ListResources with 2 elements"},
      {R"({"type":"confirmDralvex","expectedRevision":5})", "expected a string"},
      {R"({"type":"confirmDralvex","expectedRevision":"+5"})", ""},
      {R"({"type":"listResources","expectedProjectionGeneration":"1","cursor":null})", ""},
      {R"({"type":"listResources","expectedProjectionGeneration":"1"})", ""},
      {R"({"type":"listResources","expectedProjectionGeneration":"1","cursor":4294967295})", ""},
      {R"({"type":"listResources","expectedProjectionGeneration":"1","cursor":-1})", "u32"},
      {R"({"type":"listResources","expectedProjectionGeneration":"1","cursor":1.5})", "u32"},
      {R"({"type":"listResources","expectedProjectionGeneration":"1","cursor":4294967296})", "u32"},
      {R"({"type":"selectResource"})", ""},
      {R"({"type":"selectResource","resourceId":null})", ""},
      {R"({"type":"selectResource","resourceId":"{6F9619FF-8B86-4D11-B42D-00C04FC964FF}"})", ""},
      {R"({"type":"selectResource","resourceId":"urn:uuid:6f9619ff-8b86-4d11-b42d-00c04fc964ff"})", ""},
      {R"({"type":"selectResource","resourceId":"6f9619ff8b864d11b42d00c04fc964ff"})", ""},
      {R"({"type":"selectResource","resourceId":"6f9619ff"})", "UUID"},
      {R"({"type":"createResource","expectedNamespaceGeneration":"1","form":)" + form + "}", ""},
      {R"({"type":"createResource","expectedNamespaceGeneration":"1","form":3})", "struct ResourceFormDto"},
      {R"({"type":"createResource","expectedNamespaceGeneration":"1","form":{"displayName":"n","label":"l","originScheme":"tcp","originHost":"h","originPort":"80"}})", ""},
      {R"({"type":"createResource","expectedNamespaceGeneration":"1","form":{"displayName":"n","label":"l","originScheme":"tcp","originHost":"h"}})", "missing field `originPort`"},
      {R"({"type":"createResource","expectedNamespaceGeneration":"1","form":{"displayName":"n","label":"l","originScheme":"tcp","originHost":"h","originPort":80}})", "expected a string"},
      {R"({"type":"createResource","expectedNamespaceGeneration":"1","form":{"displayName":"n","label":"l","originScheme":"ftp","originHost":"h","originPort":"80"}})", "unknown variant `ftp`"},
      {R"({"type":"replaceResource","resourceId":"6f9619ff-8b86-4d11-b42d-00c04fc964ff","expectedGeneration":"1","expectedDesiredRevisionNumber":"1","form":{"displayName":"n","label":"l","originScheme":"tcp","originHost":"h","originPort":"80","x":1}})", "unknown field `x`"},
      {R"({"type":"setResourceEditorOpen","editorId":"6f9619ff-8b86-4d11-b42d-00c04fc964ff","open":null})", "expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    if (c.refusal_part.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    } else {
      // Must stop the test when the text decoded, because error() may only be read from a result
      // that holds one.
      ASSERT_FALSE(r) << c.text;
      // Only a part of the message is compared, so the wording around it can change without
      // touching the table.
      EXPECT_NE(r.error().find(c.refusal_part), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

// Number fields stay text, while a UUID is parsed: the braced upper-case form comes back
// lower-case and without braces.
TEST(DesktopAction, ValuesAreKeptAsSent) {
  auto r = decode(R"({"type":"selectResource","resourceId":"{6F9619FF-8B86-4D11-B42D-00C04FC964FF}"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<DesktopAction::SelectResource>(r->value).resource_id->canonical(),
            "6f9619ff-8b86-4d11-b42d-00c04fc964ff");
  // The type key comes last here, so the decoder may not depend on the order of keys. The leading
  // zeros of "007" survive, since turning the text into a number is left to the bridge.
  auto c = decode(R"({"expectedRevision":"007","type":"cancelDralvex"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<DesktopAction::CancelDralvex>(c->value).expected_revision, "007");
  // The array form at the top of the cursor's range: 4294967295 must arrive unchanged, neither
  // wrapped nor turned negative.
  auto l = decode(R"(["listResources","9",4294967295])");
  ASSERT_TRUE(l);
  EXPECT_EQ(std::get<DesktopAction::ListResources>(l->value).cursor, 4294967295u);
  // Index 20 is the last of the 21 actions, so a name table that is short or shifted by one shows
  // up here.
  EXPECT_EQ(action_record_name(20), "OpenNamespace");
}

// Size alone is no reason for a refusal in the decoder: the long array fails because beginLogin
// takes no fields, and the long name is read in full.
TEST(DesktopAction, HugeInputsAreRefusedOrReadWhole) {
  // Builds ["beginLogin",1,1,...] with 100000 surplus elements.
  std::string big = R"(["beginLogin")";
  for (int i = 0; i < 100000; ++i) big += ",1";
  big += "]";
  auto r = decode(big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("struct variant DesktopAction::BeginLogin with 0 elements"), std::string::npos) << r.error();
  // 1 << 20 is 1048576 characters. The decoder sets no limit that this name breaks; the bridge
  // refuses a name of this length when the action is executed.
  const std::string name(1 << 20, 'n');
  auto f = decode(R"({"type":"createResource","expectedNamespaceGeneration":"1","form":{"displayName":")" + name +
                  R"(","label":"l","originScheme":"tcp","originHost":"h","originPort":"80"}})");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<DesktopAction::CreateResource>(f->value).form.display_name.size(), name.size());
}

}  // namespace
}  // namespace vpntolvek::bridge
