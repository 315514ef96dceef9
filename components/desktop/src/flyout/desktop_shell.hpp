#pragma once
// The desktop shell's behaviour over a `WebShell`: the tray icon's clicks and
// menu, the flyout "main" (created hidden at setup, placed beside the tray
// icon, toggled by left clicks, hidden on focus loss), the four auxiliary
// windows, and the two page commands of the shell (`get_shell_context`,
// `shell_action`). Everything runs on the event-loop thread; `ShellState`
// lives behind its mutex, which is taken before the bridge's and never held
// across a window operation.
//
//   auto shell = std::make_shared<DesktopShell>(ShellOptions{web, version, clock, exit_app, check_handoff});
//   shell->set_bridge(bridge);
//   TRY(shell->setup(visible));
//   // toolkit callbacks: handle_tray_click, handle_status_activate, handle_tray_menu, handle_window_event

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/desktop_bridge.hpp"
#include "commands/invoke_handler.hpp"
#include "flyout/geometry.hpp"
#include "flyout/shell_records.hpp"
#include "vpntolvek/base/clock.hpp"
#include "web_shell/web_shell.hpp"

namespace vpntolvek::flyout {

using web_shell::ShellResult;

inline constexpr std::chrono::milliseconds kReadinessWait{750};
inline constexpr std::chrono::milliseconds kActivateAfterBlur{300};

inline constexpr std::string_view kFlyoutReset = "flyout_reset";
inline constexpr std::string_view kFlyoutPointerActivation = "flyout_pointer_activation";
inline constexpr std::string_view kShellGeometry = "shell_geometry";
inline constexpr std::string_view kAuxiliaryTarget = "auxiliary_target";
inline constexpr std::string_view kAuxiliaryCloseRequested = "auxiliary_close_requested";

inline constexpr std::string_view kShellActionInvalid = "desktop_shell_action_invalid";
inline constexpr std::string_view kWindowOpening = "desktop_window_opening";
inline constexpr std::string_view kEditorOpen = "desktop_editor_open";

struct ShellOptions {
  std::shared_ptr<web_shell::WebShell> web;
  std::string version;
  const base::Clock* clock = nullptr;  // the activation's blur rule; real clock when null
  // `exit_desktop_app`: marks the bridge exiting and ends the loop with 0.
  std::function<void()> exit_app;
  // The update hand-over check, after the app hid or closed a window itself.
  std::function<void()> check_handoff;
  // One diagnostic line (standard error in the product).
  std::function<void(std::string_view)> diagnostic;
};

// The readiness signal of an auxiliary window being opened.
struct PendingReady {
  std::string label;
  std::shared_ptr<std::function<void()>> signal;  // runs at most once
};

struct ShellState {
  std::optional<PendingReady> pending_ready;
  double content_height = 0;
  std::optional<TrayRect> tray_rect;
  bool hidden_on_tray_press = false;
  std::optional<bool> visible_at_press;
  bool opening_auxiliary = false;
  AuxiliaryTarget resources_target;
  bool press_pending = false;
  // When focus loss last hid the flyout (status-notifier activation rule).
  std::optional<std::chrono::steady_clock::time_point> hidden_by_blur_at;
};

enum class TrayButton { Left, Middle, Right };
enum class TrayClickKind { Press, Release, DoublePress, Other };
struct TrayClick {
  TrayButton button = TrayButton::Left;
  TrayClickKind kind = TrayClickKind::Press;
  std::optional<TrayRect> icon_rect;  // physical pixels
  std::uint32_t event_time = 0;
};

enum class WindowEvent { CloseRequested, FocusLost, ScaleChanged };

class DesktopShell : public commands::ShellCommands, public std::enable_shared_from_this<DesktopShell> {
 public:
  explicit DesktopShell(ShellOptions options);

  void set_bridge(std::weak_ptr<bridge::DesktopBridge> bridge);
  web_shell::WebShell& web() { return *options_.web; }

  // Creates the hidden flyout; shows it when `visible`. A missing icon fails
  // with "desktop_icon_unavailable".
  ShellResult setup(bool visible, bool icon_available = true);

  void handle_tray_menu(std::string_view item_id);
  ShellResult handle_tray_click(const TrayClick& click);
  // A status-notifier host's Activate(x, y): a left click.
  ShellResult handle_status_activate(std::int32_t x, std::int32_t y, std::uint32_t event_time);
  // True when the toolkit must not close the window.
  bool handle_window_event(std::string_view label, WindowEvent event);

  ShellResult ensure_main_window();
  ShellResult show_flyout(std::uint32_t event_time = 0);
  ShellResult hide_flyout();
  ShellResult hide_flyout_on_blur();
  ShellResult place_flyout();
  bool any_window_visible();
  bool resource_editor_open();

  ShellContext shell_context_for_window(std::string_view label);
  void get_shell_context(std::string_view label, commands::InvokeReply reply) override;
  void shell_action(std::string_view label, const json::Value& action, commands::InvokeReply reply) override;

  ShellResult set_flyout_content_height(double height);
  void mark_auxiliary_ready(std::string_view label);
  // Answers through `done` once the window phase ended (after the readiness
  // wait for a new window).
  void open_auxiliary(const AuxiliaryTarget& target, std::function<void(ShellResult)> done);
  ShellResult close_auxiliary(std::string_view label);

  // A copy of the state, for tests.
  ShellState state_copy();

 private:
  ShellResult emit(std::string_view label, std::string_view event, std::string_view json = "null");
  ShellResult toggle_from_click(bool was_visible, bool pointer, std::uint32_t event_time);
  void finish_open(ShellResult result, const std::function<void(ShellResult)>& done);
  void diagnostic(std::string_view line);
  std::chrono::steady_clock::time_point now() const;

  ShellOptions options_;
  std::mutex mutex_;
  ShellState state_;
  std::weak_ptr<bridge::DesktopBridge> bridge_;
};

}  // namespace vpntolvek::flyout
