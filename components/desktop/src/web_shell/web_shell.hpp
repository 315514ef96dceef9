#pragma once
// What the desktop shell's logic needs of the windowing toolkit: web-view
// windows by label, monitors and work areas, scale factors, events to a
// window's page, the tray icon's rectangle, the pointer, and tasks on the
// event loop. Every call runs on the event-loop thread except `post`,
// `post_after` and `quit`, which any thread may call. Failures are the
// toolkit's own texts.
//
// The GTK shell (`gtk_shell`) implements it for the product; `FakeWebShell`
// (fake_web_shell.hpp) is the scripted one of the tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/desktop_bridge.hpp"
#include "web_shell/screen.hpp"

namespace vpntolvek::web_shell {

using ShellResult = std::expected<void, std::string>;
template <class T>
using ShellValue = std::expected<T, std::string>;

enum class WindowKind {
  Flyout,     // borderless, always on top, not in the taskbar, transparent when composited
  Auxiliary,  // framed dialog, not resizable, in the taskbar
};

struct WindowSettings {
  std::string label;
  std::string title;
  double width = 0;  // logical pixels
  double height = 0;
  WindowKind kind = WindowKind::Auxiliary;
  bool operator==(const WindowSettings&) const = default;
};

struct PointerState {
  Point position;
  bool left_button_down = false;
};

class WebShell : public bridge::ShellPort {
 public:
  // Creates a hidden window loading the embedded page, with the web-view
  // lock-down applied.
  virtual ShellResult create_window(const WindowSettings& settings) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual ShellValue<bool> is_visible(std::string_view label) = 0;
  // Maps the window; `event_time` is the user event that asked for it (0: now).
  virtual ShellResult show(std::string_view label, std::uint32_t event_time) = 0;
  virtual ShellResult hide(std::string_view label) = 0;
  virtual ShellResult focus(std::string_view label, std::uint32_t event_time) = 0;
  virtual ShellResult unminimize(std::string_view label) = 0;
  // Destroys the window without a close request.
  virtual ShellResult destroy(std::string_view label) = 0;

  virtual ShellValue<double> scale_factor(std::string_view label) = 0;
  virtual ShellValue<std::optional<Monitor>> monitor_at(Point point) = 0;
  virtual ShellValue<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual ShellValue<std::optional<Monitor>> primary_monitor() = 0;
  virtual ShellValue<Size> inner_size(std::string_view label) = 0;
  virtual ShellValue<Size> outer_size(std::string_view label) = 0;
  virtual ShellResult set_inner_size(std::string_view label, Size physical) = 0;
  virtual ShellResult set_position(std::string_view label, Point physical) = 0;
  virtual ShellResult center(std::string_view label) = 0;

  // The tray icon's current rectangle, physical pixels, when it has one.
  virtual std::optional<Rect> tray_rect() = 0;
  // The pointer and its left button, when the toolkit can tell.
  virtual std::optional<PointerState> pointer() = 0;

  // Runs the task on the event loop after `delay`; false once the loop ended.
  virtual bool post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Ends the event loop with the exit code.
  virtual void quit(int code) = 0;
};

}  // namespace vpntolvek::web_shell
