/*
 * Sets down as tables the two decisions that restrict the web view: which addresses it may
 * navigate to and which context menu items remain. Both are plain functions, so no web view has to
 * run.
 */
#include "web_shell/lockdown.hpp"

#include <gtest/gtest.h>

namespace vpntolvek::web_shell {
namespace {

TEST(Lockdown, OnlyTheAppsOwnPageIsTrusted) {
  struct Case {
    const char* address;
    bool release;
    bool debug;
  };
  // Upper and lower case do not matter in scheme and host, and path and fragment are free, but a
  // port, a user name or a longer host is refused. The development server needs the exact scheme,
  // host and port: 5174 or https fails.
  const Case cases[] = {
      {"vpntolvek://localhost/", true, true},
      {"vpntolvek://localhost/index.html", true, true},
      {"vpntolvek://localhost", true, true},
      {"vpntolvek://localhost/#view", true, true},
      {"VPNTOLVEK://LOCALHOST/", true, true},
      {"vpntolvek://localhost.evil/", false, false},
      {"vpntolvek://localhost:8080/", false, false},
      {"vpntolvek://user@localhost/", false, false},
      {"vpntolvek://other/", false, false},
      {"https://vpntolvek.invalid/", false, false},
      {"http://127.0.0.1:5173/", false, true},
      {"http://127.0.0.1:5173/src/main.tsx", false, true},
      {"http://127.0.0.1:5174/", false, false},
      {"https://127.0.0.1:5173/", false, false},
      {"http://ipc.localhost/", false, false},
      {"about:blank", false, false},
      {"data:text/html,hi", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    // Without a second argument only the app's own address passes; naming the development origin
    // adds that one and nothing else.
    EXPECT_EQ(is_trusted_navigation(c.address), c.release) << c.address;
    EXPECT_EQ(is_trusted_navigation(c.address, kDevServerOrigin), c.debug) << c.address;
  }
}

TEST(Lockdown, ContextMenuKeepsEditingItemsOnly) {
  struct Case {
    const char* name;
    bool editable;
    bool selection;
    bool kept;
  };
  // In an editable field the editing items stay even without a selection. Elsewhere only "copy"
  // stays, and only with something selected. Case is ignored, but the whole name must match, so
  // "copyx" goes.
  const Case cases[] = {
      {"cut", true, false, true},       {"copy", true, false, true},     {"paste", true, false, true},
      {"pasteAndMatchStyle", true, false, true}, {"selectAll", true, true, true}, {"undo", true, false, true},
      {"redo", true, false, true},      {"PASTEANDMATCHSTYLE", true, false, true}, {"inspectElement", true, true, false},
      {"reload", true, false, false},   {"copy", false, true, true},     {"Copy", false, true, true},
      {"copy", false, false, false},    {"selectAll", false, true, false}, {"cut", false, true, false},
      {"reload", false, false, false},  {"", true, true, false},        {"copyx", true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_context_menu_item(c.name, c.editable, c.selection), c.kept)
        << c.name << " editable=" << c.editable << " selection=" << c.selection;
  }
}

}  // namespace
}  // namespace vpntolvek::web_shell
