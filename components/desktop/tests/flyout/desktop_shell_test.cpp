/*
 * Drives a DesktopShell against a fake web shell and checks what the user and the pages would see:
 * window visibility, focus, position, events and command answers. Tests that need a shell build a
 * fresh ShellRig, call setup, then feed in tray clicks, window events or page actions and read the
 * results back from the fake or from a copy of the shell's state. Two time sources are in play:
 * the rig's manual clock decides how long ago a blur happened, while advancing the fake web shell
 * fires the readiness time-out.
 */
#include "flyout/desktop_shell.hpp"

#include <gtest/gtest.h>

#include "../bridge/bridge_rig.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/json/reader.hpp"
#include "web_shell/fake_web_shell.hpp"

namespace vpntolvek::flyout {
namespace {

using web_shell::FakeWebShell;
using web_shell::Monitor;

constexpr Rect kScreen{0, 0, 1920, 1080};
constexpr Rect kBottomWork{0, 0, 1920, 1040};
// The icon sits inside the 40 px strip between the work area's bottom (1040) and the screen's
// bottom (1080), as it would in a bottom panel.
constexpr TrayRect kIcon{1000, 1048, 24, 24};

// The callbacks capture this and the options hold the address of clock, so a rig must stay where
// it was built and not be copied or moved. The shell is declared last, so the rig lets go of it
// before the clock, counters and lines it points to.
struct ShellRig {
  std::shared_ptr<FakeWebShell> web = std::make_shared<FakeWebShell>();
  async::ManualClock clock;
  int exits = 0;
  int handoff_checks = 0;
  std::vector<std::string> lines;
  std::shared_ptr<DesktopShell> shell;

  ShellRig() {
    // Scale 1.0 keeps logical and physical pixels equal, so the expected sizes and positions can
    // be worked out directly.
    web->monitors.push_back(Monitor{kScreen, kBottomWork, 1.0});
    shell = std::make_shared<DesktopShell>(ShellOptions{
        web, "1.2.3", &clock, [this] { ++exits; }, [this] { ++handoff_checks; },
        [this](std::string_view l) { lines.emplace_back(l); }});
  }
  // A window that was never created or has been destroyed counts as not visible, so a false result
  // alone does not prove that the window still exists.
  bool main_visible() { return web->window("main") && web->window("main")->visible; }
  // A failed ASSERT in this helper or in release() leaves only the helper; the calling test runs
  // on with the failure recorded.
  void press(std::optional<TrayRect> rect = kIcon) {
    ASSERT_TRUE(shell->handle_tray_click({TrayButton::Left, TrayClickKind::Press, rect, 0}));
  }
  void release(std::optional<TrayRect> rect = kIcon) {
    ASSERT_TRUE(shell->handle_tray_click({TrayButton::Left, TrayClickKind::Release, rect, 0}));
  }
  // The page command as a page would send it; the answer when it came at once
  // (a later one lands in the cell the reply keeps).
  std::optional<commands::InvokeAnswer> action(std::string_view label, std::string_view json) {
    auto value = json::parse(json);
    EXPECT_TRUE(value) << json;
    // Shared because the reply may run after this function has returned; a reference to a local
    // would dangle by then. An empty result therefore means the command is still pending.
    auto answer = std::make_shared<std::optional<commands::InvokeAnswer>>();
    shell->shell_action(label, *value, [answer](commands::InvokeAnswer a) { *answer = std::move(a); });
    return *answer;
  }
};

// Error codes are answered as JSON strings. Nothing is escaped here, so the code must not contain
// quotes or backslashes.
std::string rejection(std::string_view code) { return "\"" + std::string(code) + "\""; }

TEST(DesktopShell, SetupCreatesTheHiddenFlyoutAndShowsItOnlyWhenVisible) {
  for (bool visible : {false, true}) {
    ShellRig rig;
    ASSERT_TRUE(rig.shell->setup(visible));
    ASSERT_NE(rig.web->window("main"), nullptr);
    EXPECT_EQ(rig.web->window("main")->settings.title, "VPN Tolvek — Dralvex");
    EXPECT_EQ(rig.web->window("main")->settings.kind, web_shell::WindowKind::Flyout);
    EXPECT_EQ(rig.main_visible(), visible);
  }
  ShellRig rig;
  // With the second argument false, setup fails before any window is created, even though visible
  // is true.
  EXPECT_EQ(rig.shell->setup(true, false), std::unexpected(std::string("desktop_icon_unavailable")));
  EXPECT_EQ(rig.web->window("main"), nullptr);
}

TEST(DesktopShell, LeftClickOpensBesideTheIconAndASecondClickCloses) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(false));
  rig.press();
  // The press only records state; the release is what opens the flyout.
  EXPECT_FALSE(rig.main_visible());
  rig.release();
  ASSERT_TRUE(rig.main_visible());
  EXPECT_TRUE(rig.web->window("main")->focused);
  // Centred on the icon: 1000 + 24/2 - 396/2 = 814. Vertically the work area decides: 1040 - 8 -
  // 232 = 800, since 8 px above the icon's top would give 808 and come too close to its edge.
  EXPECT_EQ(rig.web->window("main")->position, (Point{814, 800}));
  // The order matters here: geometry comes before the reset, and flyout_pointer_activation is sent
  // only because a click opened the flyout; the menu path below does without it.
  EXPECT_EQ(rig.web->events_to("main"),
            (std::vector<std::string>{"shell_geometry", "flyout_reset", "flyout_pointer_activation"}));
  // Empties the event log so that the next comparison sees only what the second click causes.
  rig.web->take_events();

  // The press takes the focus from the flyout, which hides with the pointer
  // over the icon; the release must not reopen it.
  rig.press();
  // (1005, 1050) lies inside the icon's 24 by 24 rectangle at (1000, 1048), which ties the focus
  // loss to this press.
  rig.web->pointer_state = web_shell::PointerState{{1005, 1050}, true};
  EXPECT_FALSE(rig.shell->handle_window_event("main", WindowEvent::FocusLost));
  EXPECT_FALSE(rig.main_visible());
  rig.release();
  EXPECT_FALSE(rig.main_visible());
  // Press, blur and release together send two resets, yet the handoff check runs once for the
  // whole sequence.
  EXPECT_EQ(rig.web->events_to("main"), (std::vector<std::string>{"flyout_reset", "flyout_reset"}));
  EXPECT_EQ(rig.handoff_checks, 1);

  // No stale memory: the next click opens it again.
  rig.web->pointer_state.reset();
  rig.press();
  rig.release();
  EXPECT_TRUE(rig.main_visible());
}

// Same race as above, but the flyout was shown by setup and not by an earlier click, so there is
// no previous press to lean on.
TEST(DesktopShell, FocusLossAfterThePressStillEndsHidden) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(true));
  rig.press();  // counted as visible at the press
  rig.web->pointer_state = web_shell::PointerState{{1005, 1050}, true};
  rig.shell->handle_window_event("main", WindowEvent::FocusLost);
  rig.release();
  EXPECT_FALSE(rig.main_visible());
  // All three press flags must be down after the release; one left set would carry this click over
  // into the next.
  const auto state = rig.shell->state_copy();
  EXPECT_FALSE(state.hidden_on_tray_press);
  EXPECT_FALSE(state.visible_at_press);
  EXPECT_FALSE(state.press_pending);
}

TEST(DesktopShell, OtherButtonsAndTheMenu) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(false));
  // These clicks are accepted without error but have no effect on the flyout, and the same goes
  // for a double press of the left button.
  for (auto button : {TrayButton::Right, TrayButton::Middle}) {
    ASSERT_TRUE(rig.shell->handle_tray_click({button, TrayClickKind::Press, kIcon, 0}));
    ASSERT_TRUE(rig.shell->handle_tray_click({button, TrayClickKind::Release, kIcon, 0}));
  }
  ASSERT_TRUE(rig.shell->handle_tray_click({TrayButton::Left, TrayClickKind::DoublePress, kIcon, 0}));
  EXPECT_FALSE(rig.main_visible());
  rig.shell->handle_tray_menu("open");
  EXPECT_TRUE(rig.main_visible());
  // Opening from the menu sends no flyout_pointer_activation, which sets it apart from a click on
  // the icon.
  EXPECT_EQ(rig.web->events_to("main"), (std::vector<std::string>{"shell_geometry", "flyout_reset"}));
  // An unknown menu id is ignored: it neither fails nor reaches the exit callback.
  rig.shell->handle_tray_menu("unknown");
  EXPECT_EQ(rig.exits, 0);
  rig.shell->handle_tray_menu("exit");
  EXPECT_EQ(rig.exits, 1);
}

TEST(DesktopShell, StatusActivateTogglesUnlessBlurJustHidIt) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(false));
  ASSERT_TRUE(rig.shell->handle_status_activate(1010, 1060, 0));
  ASSERT_TRUE(rig.main_visible());
  // A status activation brings only a point, so the shell stores it as a 1 by 1 tray rectangle and
  // places the flyout from that.
  EXPECT_EQ(rig.shell->state_copy().tray_rect, (TrayRect{1010, 1060, 1, 1}));
  // The host's click took the focus and blur hid the flyout 200 ms before.
  rig.shell->handle_window_event("main", WindowEvent::FocusLost);
  rig.clock.advance(std::chrono::milliseconds(200));
  // The blur excuses one activation only. This one leaves the flyout hidden, and the next, with
  // the clock still at 200 ms, opens it.
  ASSERT_TRUE(rig.shell->handle_status_activate(1010, 1060, 0));
  EXPECT_FALSE(rig.main_visible());
  // Later than 300 ms after a blur it opens again.
  ASSERT_TRUE(rig.shell->handle_status_activate(1010, 1060, 0));
  ASSERT_TRUE(rig.main_visible());
  rig.shell->handle_window_event("main", WindowEvent::FocusLost);
  // 301 ms is the first whole millisecond beyond the 300 ms limit, so the earlier blur no longer
  // counts.
  rig.clock.advance(std::chrono::milliseconds(301));
  ASSERT_TRUE(rig.shell->handle_status_activate(1010, 1060, 0));
  EXPECT_TRUE(rig.main_visible());
  // A point on no monitor: no tray rectangle, the corner rule.
  ASSERT_TRUE(rig.shell->handle_status_activate(5000, 5000, 0));
  // The flyout was open, so the first activation at this point hid it and this second one opens it
  // again, now without a tray rectangle.
  ASSERT_TRUE(rig.shell->handle_status_activate(5000, 5000, 0));
  EXPECT_FALSE(rig.shell->state_copy().tray_rect);
  // Bottom right corner of the work area, 8 px off both edges: (1516, 800).
  EXPECT_EQ(rig.web->window("main")->position, (Point{1920 - 8 - 396, 1040 - 8 - 232}));
}

TEST(DesktopShell, CloseRequests) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(true));
  // Returning true tells the caller that the shell has dealt with the request. For the flyout that
  // means hiding it; the window itself must survive to be shown again.
  EXPECT_TRUE(rig.shell->handle_window_event("main", WindowEvent::CloseRequested));
  EXPECT_FALSE(rig.main_visible());
  EXPECT_NE(rig.web->window("main"), nullptr);
  EXPECT_EQ(rig.handoff_checks, 1);
  // Created straight in the fake, past the shell's own open path, so no readiness wait is pending.
  ASSERT_TRUE(rig.web->create_window({"auxiliary-settings", "x", 440, 280, web_shell::WindowKind::Auxiliary}));
  EXPECT_TRUE(rig.shell->handle_window_event("auxiliary-settings", WindowEvent::CloseRequested));
  // An auxiliary window is not closed here. Its page is told of the request and the window stays
  // until a closeAuxiliary action arrives.
  EXPECT_EQ(rig.web->events_to("auxiliary-settings"), (std::vector<std::string>{"auxiliary_close_requested"}));
  EXPECT_NE(rig.web->window("auxiliary-settings"), nullptr);
  EXPECT_FALSE(rig.shell->handle_window_event("other", WindowEvent::CloseRequested));
  // A hide failure is reported, the window stays.
  rig.web->fail("hide", "hide broke");
  EXPECT_TRUE(rig.shell->handle_window_event("main", WindowEvent::CloseRequested));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"desktop_hide_failed: hide broke"}));
}

TEST(DesktopShell, PlacementFollowsContentHeightAndReportsMaxHeight) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(false));
  rig.press();
  rig.release();
  // Drops the events from opening, leaving only the one that the height change sends.
  rig.web->take_events();
  ASSERT_EQ(rig.action("main", R"({"type":"setFlyoutContentHeight","height":500.2})"),
            (commands::InvokeAnswer{true, "null"}));
  // A fractional height is rounded up, 500.2 to 501, so the content is not cut off.
  EXPECT_EQ(rig.web->window("main")->inner, (Size{396, 501}));
  // Above the icon would leave the work area: kept 8 px inside it.
  EXPECT_EQ(rig.web->window("main")->position, (Point{814, 1040 - 8 - 501}));
  const auto events = rig.web->take_events();
  ASSERT_EQ(events.size(), 1u);
  // 1040 less a margin of 8 px at top and bottom gives 1024. It depends on the work area, not on
  // the height just requested.
  EXPECT_EQ(events[0].json, R"({"maxHeight":1024})");
}

TEST(DesktopShell, NoMonitorCentresAndSendsNoGeometry) {
  ShellRig rig;
  // The rig's constructor has already added a monitor, so it must be removed before setup places
  // the window.
  rig.web->monitors.clear();
  ASSERT_TRUE(rig.shell->setup(true));
  EXPECT_TRUE(rig.main_visible());
  EXPECT_EQ(rig.web->events_to("main"), (std::vector<std::string>{"flyout_reset"}));
  EXPECT_NE(std::find(rig.web->calls.begin(), rig.web->calls.end(), "center main"), rig.web->calls.end());
  auto context = rig.shell->shell_context_for_window("main");
  // Without a monitor there is no work area to measure, and the context falls back to 768.
  EXPECT_EQ(context.max_flyout_height, 768);
}

TEST(DesktopShell, ShellContextByLabel) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(false));
  std::optional<commands::InvokeAnswer> answer;
  rig.shell->get_shell_context("main", [&](commands::InvokeAnswer a) { answer = a; });
  // The context is answered before the call returns, so a page can be served without any waiting.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json,
            R"({"mode":"dralvexFlyout","surface":"main","version":"1.2.3","target":{"section":"diagnostics",)"
            R"("resourceId":null,"create":false},"maxFlyoutHeight":1024})");
  // For an auxiliary window the label's suffix gives the default section: auxiliary-settings
  // yields settings. The flyout itself reports diagnostics.
  EXPECT_EQ(write_shell_context(rig.shell->shell_context_for_window("auxiliary-settings")),
            R"({"mode":"dralvexFlyout","surface":"auxiliary","version":"1.2.3","target":{"section":"settings",)"
            R"("resourceId":null,"create":false},"maxFlyoutHeight":1024})");
  // The resources window sees the target the flyout asked for.
  rig.action("main", R"({"type":"openAuxiliary","target":{"section":"resources","create":true}})");
  // The open is still waiting for the page here, so the requested target has to be stored before
  // readiness; otherwise a loading page would read create as false.
  const auto ctx = rig.shell->shell_context_for_window("auxiliary-resources");
  EXPECT_EQ(write_auxiliary_target(ctx.target), R"({"section":"resources","resourceId":null,"create":true})");
}

TEST(DesktopShell, ActionsRefusedByWindowAndRange) {
  struct Case {
    const char* label;
    const char* json;
    std::string answer;
    bool resolved;
  };
  const std::string invalid = rejection(kShellActionInvalid);
  // Heights from 232 to 700 are accepted, both ends included, and the check sees the raw value:
  // 231.5 is refused, not rounded to 232. Wrong window and out-of-range values share one code,
  // while badly formed arguments get a full message. closeAuxiliary and auxiliaryReady are refused
  // from the flyout, hideFlyout and setFlyoutContentHeight from an auxiliary window. Unknown extra
  // keys are ignored.
  const Case cases[] = {
      {"main", R"({"type":"setFlyoutContentHeight","height":232})", "null", true},
      {"main", R"({"type":"setFlyoutContentHeight","height":700})", "null", true},
      {"main", R"({"type":"setFlyoutContentHeight","height":231.5})", invalid, false},
      {"main", R"({"type":"setFlyoutContentHeight","height":701})", invalid, false},
      {"main", R"({"type":"setFlyoutContentHeight","height":-1})", invalid, false},
      {"main", R"({"type":"setFlyoutContentHeight","height":1e308})", invalid, false},
      {"main", R"({"type":"setFlyoutContentHeight","height":1e999})", invalid, false},
      {"auxiliary-settings", R"({"type":"setFlyoutContentHeight","height":300})", invalid, false},
      {"auxiliary-settings", R"({"type":"hideFlyout"})", invalid, false},
      {"main", R"({"type":"closeAuxiliary"})", invalid, false},
      {"main", R"({"type":"auxiliaryReady"})", invalid, false},
      {"auxiliary-settings", R"({"type":"auxiliaryReady"})", "null", true},  // nothing being opened: no effect
      {"main", R"({"type":"hideFlyout","extra":1})", "null", true},
      {"main", R"({"type":"openAuxiliary"})",
       R"("invalid args `action` for command `shell_action`: missing field `target`")", false},
      {"main", R"({"type":"setFlyoutContentHeight"})",
       R"("invalid args `action` for command `shell_action`: missing field `height`")", false},
      {"main", R"({"type":"setFlyoutContentHeight","height":"300"})",
       R"("invalid args `action` for command `shell_action`: invalid type: expected a number for `height`")", false},
      {"main", R"({"type":"openAuxiliary","target":{"section":"nowhere"}})",
       R"("invalid args `action` for command `shell_action`: unknown variant `nowhere`, expected one of `diagnostics`, `settings`, `resources`, `enrollment`")",
       false},
      {"main", R"({"type":"fly"})",
       R"("invalid args `action` for command `shell_action`: unknown variant `fly`, expected one of `hideFlyout`, `openAuxiliary`, `closeAuxiliary`, `auxiliaryReady`, `setFlyoutContentHeight`")",
       false},
  };
  for (const auto& c : cases) {
    // A new rig for each case, because accepted actions resize or hide the flyout and would affect
    // the cases after them.
    ShellRig rig;
    ASSERT_TRUE(rig.shell->setup(false));
    ASSERT_TRUE(rig.web->create_window({"auxiliary-settings", "x", 440, 280, web_shell::WindowKind::Auxiliary}));
    const auto answer = rig.action(c.label, c.json);
    ASSERT_TRUE(answer) << c.json;
    EXPECT_EQ(*answer, (commands::InvokeAnswer{c.resolved, c.answer})) << c.label << " " << c.json;
    // Whatever the answer, no case may leave an open in progress, as that would block later opens.
    EXPECT_FALSE(rig.shell->state_copy().opening_auxiliary);
  }
}

TEST(DesktopShell, RepeatedKeysAreRefused) {
  // Built by hand: the page channel's parser would refuse a repeat itself.
  json::Value target = json::Value::object();
  target.mutable_members().push_back({"section", json::Value::string("settings")});
  target.mutable_members().push_back({"section", json::Value::string("resources")});
  EXPECT_EQ(read_auxiliary_target(target), std::unexpected(std::string("duplicate field `section`")));
  json::Value action = json::Value::object();
  action.mutable_members().push_back({"type", json::Value::string("openAuxiliary")});
  action.mutable_members().push_back({"target", target});
  // An error inside the nested target comes out of the action reader with its text unchanged.
  EXPECT_EQ(read_shell_action(action), std::unexpected(std::string("duplicate field `section`")));
}

TEST(DesktopShell, NewAuxiliaryWindowWaitsForReadinessAtMost750ms) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(true));
  // The empty answer is the point: for a new window, openAuxiliary replies only once the page is
  // ready or the wait has run out.
  auto first = rig.action("main", R"({"type":"openAuxiliary","target":{"section":"settings"}})");
  EXPECT_FALSE(first);  // still waiting for the page
  auto* w = rig.web->window("auxiliary-settings");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->settings.title, "Sobre o aplicativo — VPN Tolvek");
  // Centred in the work area, frame included.
  EXPECT_EQ(w->inner, (Size{440, 280}));
  // The fake adds a frame of 2 by 30 px, so the outer size is 442 by 310 and the position comes to
  // (739, 365).
  EXPECT_EQ(w->position, (Point{(1920 - 442) / 2, (1040 - 310) / 2}));
  EXPECT_TRUE(rig.shell->any_window_visible());
  // A second open while the first waits.
  EXPECT_EQ(rig.action("main", R"({"type":"openAuxiliary","target":{"section":"diagnostics"}})"),
            (commands::InvokeAnswer{false, rejection(kWindowOpening)}));
  // Just short of the limit the window stays hidden; the next millisecond reaches 750 and shows it
  // even though the page never reported ready.
  rig.web->advance(std::chrono::milliseconds(749));
  EXPECT_FALSE(w->visible);
  rig.web->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  // The flyout stays up during the wait and goes away only when the auxiliary window appears, so
  // the user is not left with nothing on screen.
  EXPECT_FALSE(rig.main_visible());
  EXPECT_FALSE(rig.shell->state_copy().opening_auxiliary);
}

TEST(DesktopShell, ReadyPageIsShownAtOnceAndAnExistingWindowIsRetargeted) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(true));
  std::optional<commands::InvokeAnswer> opened;
  auto value = json::parse(R"({"type":"openAuxiliary","target":{"section":"resources","create":true}})");
  // Calls the shell directly because action() returns a copy of its cell, which would miss the
  // answer that arrives later.
  rig.shell->shell_action("main", *value, [&](commands::InvokeAnswer a) { opened = a; });
  EXPECT_FALSE(opened);
  // This one call yields two answers: its own, and the one the pending openAuxiliary was holding
  // back.
  EXPECT_EQ(rig.action("auxiliary-resources", R"({"type":"auxiliaryReady"})"), (commands::InvokeAnswer{true, "null"}));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (commands::InvokeAnswer{true, "null"}));
  EXPECT_TRUE(rig.web->window("auxiliary-resources")->visible);
  // The time-out that fires later changes nothing.
  rig.web->advance(std::chrono::seconds(1));

  // Puts the window in the worst state for reuse, minimized and hidden, so the next open has to
  // undo both.
  rig.web->window("auxiliary-resources")->minimized = true;
  rig.web->window("auxiliary-resources")->visible = false;
  rig.web->take_events();
  const std::string id = bridge::testing::uuid(4).canonical();
  auto again = rig.action("main", R"({"type":"openAuxiliary","target":{"section":"resources","resourceId":")" + id + "\"}}");
  ASSERT_TRUE(again);  // no readiness wait for an existing window
  EXPECT_TRUE(again->resolved);
  EXPECT_FALSE(rig.web->window("auxiliary-resources")->minimized);
  EXPECT_TRUE(rig.web->window("auxiliary-resources")->visible);
  const auto events = rig.web->take_events();
  ASSERT_FALSE(events.empty());
  // The new target is the first event sent to the existing window. A create key left out of the
  // request is written as false.
  EXPECT_EQ(events[0].event, "auxiliary_target");
  EXPECT_EQ(events[0].json, R"({"section":"resources","resourceId":")" + id + R"(","create":false})");
}

TEST(DesktopShell, OpenResourceEditorKeepsTheResourcesWindow) {
  bridge::testing::BridgeRig bridge_rig;
  ShellRig rig;
  // The shell learns about an open editor from the bridge's state, so the bridge must be attached
  // for the refusals below.
  rig.shell->set_bridge(bridge_rig.bridge);
  ASSERT_TRUE(rig.shell->setup(true));
  rig.action("main", R"({"type":"openAuxiliary","target":{"section":"resources","create":true}})");
  rig.web->advance(kReadinessWait);
  bridge_rig.bridge->with_state([](bridge::BridgeState& s) { s.open_editor = bridge::testing::uuid(7); });
  rig.web->window("auxiliary-settings");
  // Moves focus away from the resources window, so that finding it focused later proves the
  // refused open put it there.
  ASSERT_TRUE(rig.web->focus("main", 0));

  // Leaving out create means false, which differs from the create:true target the window already
  // has. Retargeting would discard the open editor, so the request is refused and the existing
  // window is focused instead.
  EXPECT_EQ(rig.action("main", R"({"type":"openAuxiliary","target":{"section":"resources"}})"),
            (commands::InvokeAnswer{false, rejection(kEditorOpen)}));
  EXPECT_TRUE(rig.web->window("auxiliary-resources")->focused);
  EXPECT_EQ(rig.action("auxiliary-resources", R"({"type":"closeAuxiliary"})"),
            (commands::InvokeAnswer{false, rejection(kEditorOpen)}));
  EXPECT_NE(rig.web->window("auxiliary-resources"), nullptr);
  // The same target re-shows it; another section still opens.
  auto same = rig.action("main", R"({"type":"openAuxiliary","target":{"section":"resources","create":true}})");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->resolved);
  rig.action("main", R"({"type":"openAuxiliary","target":{"section":"diagnostics"}})");
  rig.web->advance(kReadinessWait);
  EXPECT_TRUE(rig.web->window("auxiliary-diagnostics")->visible);

  bridge_rig.bridge->with_state([](bridge::BridgeState& s) { s.open_editor.reset(); });
  // Earlier steps may have raised the counter already; taking it here measures the close alone.
  const int checks = rig.handoff_checks;
  EXPECT_EQ(rig.action("auxiliary-resources", R"({"type":"closeAuxiliary"})"), (commands::InvokeAnswer{true, "null"}));
  EXPECT_EQ(rig.web->window("auxiliary-resources"), nullptr);
  EXPECT_EQ(rig.handoff_checks, checks + 1);
}

TEST(DesktopShell, WindowFailuresEndTheOpenAndClearItsState) {
  ShellRig rig;
  ASSERT_TRUE(rig.shell->setup(true));
  rig.web->fail("create", "no window for you");
  // The web shell's own error text is passed on as the answer, not replaced by a code.
  EXPECT_EQ(rig.action("main", R"({"type":"openAuxiliary","target":{"section":"settings"}})"),
            (commands::InvokeAnswer{false, "\"no window for you\""}));
  const auto state = rig.shell->state_copy();
  // Both fields must be cleared on failure, or the next openAuxiliary would be refused as if a
  // window were still opening.
  EXPECT_FALSE(state.opening_auxiliary);
  EXPECT_FALSE(state.pending_ready);
  // A failed visibility query counts as visible.
  rig.web->failures.clear();
  ASSERT_TRUE(rig.shell->hide_flyout());
  // Confirms that nothing is visible first, so the true result below can come only from the failed
  // query.
  EXPECT_FALSE(rig.shell->any_window_visible());
  rig.web->fail("visible", "gone");
  EXPECT_TRUE(rig.shell->any_window_visible());
}

}  // namespace
}  // namespace vpntolvek::flyout
