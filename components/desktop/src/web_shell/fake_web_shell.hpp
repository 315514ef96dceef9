#pragma once
// A scripted `WebShell` for tests: windows are records, monitors and the
// tray rectangle are set by the test, every emission and window call is
// recorded, and tasks wait in a queue the test runs (`run_posted`) on a
// virtual time (`advance`). `fail(op, text)` makes every later call of that
// operation ("create", "show", "hide", "focus", "destroy", "visible",
// "monitor", "set_size", "set_position", "emit") fail with the text.

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "web_shell/web_shell.hpp"

namespace vpntolvek::web_shell {

struct FakeWindow {
  WindowSettings settings;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  Size inner;
  Size frame;  // outer minus inner
  Point position;
  double scale = 1.0;
  std::optional<Monitor> monitor;  // the window's current monitor
};

struct EmittedEvent {
  std::string label;
  std::string event;
  std::string json;
  bool operator==(const EmittedEvent&) const = default;
};

class FakeWebShell : public WebShell {
 public:
  // ShellPort
  std::vector<std::string> window_labels() override;
  std::optional<std::string> emit(std::string_view label, std::string_view event, std::string_view json) override;
  bool post(std::function<void()> task) override;
  void after_snapshot() override;

  ShellResult create_window(const WindowSettings& settings) override;
  bool has_window(std::string_view label) override;
  ShellValue<bool> is_visible(std::string_view label) override;
  ShellResult show(std::string_view label, std::uint32_t event_time) override;
  ShellResult hide(std::string_view label) override;
  ShellResult focus(std::string_view label, std::uint32_t event_time) override;
  ShellResult unminimize(std::string_view label) override;
  ShellResult destroy(std::string_view label) override;
  ShellValue<double> scale_factor(std::string_view label) override;
  ShellValue<std::optional<Monitor>> monitor_at(Point point) override;
  ShellValue<std::optional<Monitor>> current_monitor(std::string_view label) override;
  ShellValue<std::optional<Monitor>> primary_monitor() override;
  ShellValue<Size> inner_size(std::string_view label) override;
  ShellValue<Size> outer_size(std::string_view label) override;
  ShellResult set_inner_size(std::string_view label, Size physical) override;
  ShellResult set_position(std::string_view label, Point physical) override;
  ShellResult center(std::string_view label) override;
  std::optional<Rect> tray_rect() override;
  std::optional<PointerState> pointer() override;
  bool post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void quit(int code) override;

  // --- the test's side ---
  std::vector<Monitor> monitors;  // the first is the primary
  std::optional<Rect> tray;
  std::optional<PointerState> pointer_state;
  std::map<std::string, std::string, std::less<>> failures;
  std::function<void()> on_after_snapshot;
  void fail(std::string op, std::string text) { failures[std::move(op)] = std::move(text); }

  // Runs the due tasks (posted ones first, in order); the count run.
  std::size_t run_posted();
  // Moves the virtual time on and runs what fell due.
  std::size_t advance(std::chrono::milliseconds by);
  std::chrono::milliseconds now() const { return now_; }

  FakeWindow* window(std::string_view label);
  std::vector<EmittedEvent> take_events();
  std::vector<std::string> events_to(std::string_view label) const;  // event names, in order
  std::vector<std::string> calls;  // "show main", "hide main", ...
  std::optional<int> quit_code;
  bool loop_ended = false;

 private:
  std::optional<std::string> failure(std::string_view op) const;
  struct Timer {
    std::chrono::milliseconds due;
    std::uint64_t order;
    std::function<void()> task;
  };
  std::mutex mutex_;  // tasks and the quit code may come from other threads
  std::deque<std::function<void()>> posted_;
  std::vector<Timer> timers_;
  std::uint64_t order_ = 0;
  std::chrono::milliseconds now_{0};
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
};

}  // namespace vpntolvek::web_shell
