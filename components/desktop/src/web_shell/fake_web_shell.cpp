/*
 * Simulates a windowing toolkit in memory. Most window operations pass through FAKE_WINDOW, which
 * first looks for a scripted failure, then for the window, and only then lets the body change the
 * record and log the call. Tasks go the other way: `post` and `post_after` queue them under
 * `mutex_`, and nothing runs until the test calls `run_posted` or `advance`. Virtual time moves
 * only in `advance`, so timer order does not depend on the real clock. Windows and events are kept
 * without the lock and belong to the event-loop thread.
 */
#include "web_shell/fake_web_shell.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vpntolvek::web_shell {

// A scripted failure is not used up by being read: the operation keeps failing until the test
// removes its entry from `failures`.
std::optional<std::string> FakeWebShell::failure(std::string_view op) const {
  if (auto it = failures.find(op); it != failures.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> FakeWebShell::window_labels() {
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

std::optional<std::string> FakeWebShell::emit(std::string_view label, std::string_view event, std::string_view json) {
  // The scripted failure wins over a missing window. In both cases nothing is added to `events_`,
  // so a test sees only what was delivered.
  if (auto f = failure("emit")) return f;
  if (!windows_.contains(label)) return fmt::format("window {} not found", label);
  events_.push_back({std::string(label), std::string(event), std::string(json)});
  return std::nullopt;
}

bool FakeWebShell::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (loop_ended) return false;
  posted_.push_back(std::move(task));
  return true;
}

void FakeWebShell::after_snapshot() {
  // The hook is optional, and calling an empty std::function would throw.
  if (on_after_snapshot) on_after_snapshot();
}

ShellResult FakeWebShell::create_window(const WindowSettings& settings) {
  if (auto f = failure("create")) return std::unexpected(*f);
  FakeWindow w;
  w.settings = settings;
  // The first monitor stands for the primary one, as in `primary_monitor`. The scale is copied
  // into the window, so changing `monitors` later does not alter existing windows.
  const double scale = monitors.empty() ? 1.0 : monitors.front().scale;
  w.scale = scale;
  // Logical to physical pixels, dropping the fraction: a width of 333 at scale 1.5 is 499.5 and
  // becomes 499.
  w.inner = {static_cast<std::uint32_t>(settings.width * scale), static_cast<std::uint32_t>(settings.height * scale)};
  // Only framed windows get a border, which is what makes `outer_size` differ from `inner_size`.
  if (settings.kind == WindowKind::Auxiliary) w.frame = {2, 30};
  if (!monitors.empty()) w.monitor = monitors.front();
  // Creating a label again replaces the old record, with its visibility, focus and position.
  windows_[settings.label] = w;
  calls.push_back("create " + settings.label);
  return {};
}

bool FakeWebShell::has_window(std::string_view label) { return windows_.contains(label); }

// The pointer goes straight into the map, so a test can edit the record. It stays valid while
// other windows come and go, but not after this one is destroyed.
FakeWindow* FakeWebShell::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Returns from the calling method on failure and otherwise leaves `w` pointing at the record. The
// caller must have a parameter named `label`.
#define FAKE_WINDOW(op)                                                              \
  if (auto f = failure(op)) return std::unexpected(*f);                              \
  FakeWindow* w = window(label);                                                     \
  if (!w) return std::unexpected(fmt::format("window {} not found", label));

ShellValue<bool> FakeWebShell::is_visible(std::string_view label) {
  FAKE_WINDOW("visible");
  return w->visible;
}

ShellResult FakeWebShell::show(std::string_view label, std::uint32_t) {
  FAKE_WINDOW("show");
  // Showing also ends the minimized state but does not give focus; that takes a separate `focus`
  // call.
  w->visible = true;
  w->minimized = false;
  calls.push_back(fmt::format("show {}", label));
  return {};
}

ShellResult FakeWebShell::hide(std::string_view label) {
  FAKE_WINDOW("hide");
  w->visible = false;
  w->focused = false;
  calls.push_back(fmt::format("hide {}", label));
  return {};
}

ShellResult FakeWebShell::focus(std::string_view label, std::uint32_t) {
  FAKE_WINDOW("focus");
  // Clearing every window first keeps at most one focused.
  for (auto& [l, other] : windows_) other.focused = false;
  w->focused = true;
  calls.push_back(fmt::format("focus {}", label));
  return {};
}

ShellResult FakeWebShell::unminimize(std::string_view label) {
  FAKE_WINDOW("unminimize");
  w->minimized = false;
  calls.push_back(fmt::format("unminimize {}", label));
  return {};
}

ShellResult FakeWebShell::destroy(std::string_view label) {
  FAKE_WINDOW("destroy");
  (void)w;
  // The macro has already found the window, so the iterator is never end(), which erase must not
  // be given.
  windows_.erase(windows_.find(label));
  calls.push_back(fmt::format("destroy {}", label));
  return {};
}

ShellValue<double> FakeWebShell::scale_factor(std::string_view label) {
  FAKE_WINDOW("scale");
  return w->scale;
}

ShellValue<std::optional<Monitor>> FakeWebShell::monitor_at(Point p) {
  if (auto f = failure("monitor")) return std::unexpected(*f);
  for (const auto& m : monitors) {
    const auto& b = m.bounds;
    // The right and bottom edges are outside, so adjoining monitors never both claim a point. The
    // sum is widened to 64 bits because adding a signed and an unsigned 32-bit value would give an
    // unsigned one. With x = -1920 and width 1920 the end is 0: -1 is inside, 0 is not.
    if (p.x >= b.x && p.x < std::int64_t{b.x} + b.width && p.y >= b.y && p.y < std::int64_t{b.y} + b.height) return m;
  }
  return std::nullopt;
}

ShellValue<std::optional<Monitor>> FakeWebShell::current_monitor(std::string_view label) {
  FAKE_WINDOW("monitor");
  return w->monitor;
}

ShellValue<std::optional<Monitor>> FakeWebShell::primary_monitor() {
  if (auto f = failure("monitor")) return std::unexpected(*f);
  // Having no monitor is a successful empty answer, distinct from the scripted error above.
  if (monitors.empty()) return std::optional<Monitor>{};
  return monitors.front();
}

ShellValue<Size> FakeWebShell::inner_size(std::string_view label) {
  FAKE_WINDOW("size");
  return w->inner;
}

ShellValue<Size> FakeWebShell::outer_size(std::string_view label) {
  FAKE_WINDOW("size");
  return Size{w->inner.width + w->frame.width, w->inner.height + w->frame.height};
}

ShellResult FakeWebShell::set_inner_size(std::string_view label, Size physical) {
  FAKE_WINDOW("set_size");
  w->inner = physical;
  calls.push_back(fmt::format("size {} {}x{}", label, physical.width, physical.height));
  return {};
}

ShellResult FakeWebShell::set_position(std::string_view label, Point physical) {
  FAKE_WINDOW("set_position");
  // Only the position changes. `current_monitor` keeps its answer until the test edits the record.
  w->position = physical;
  calls.push_back(fmt::format("move {} {},{}", label, physical.x, physical.y));
  return {};
}

ShellResult FakeWebShell::center(std::string_view label) {
  FAKE_WINDOW("center");
  (void)w;
  calls.push_back(fmt::format("center {}", label));
  return {};
}

std::optional<Rect> FakeWebShell::tray_rect() { return tray; }
std::optional<PointerState> FakeWebShell::pointer() { return pointer_state; }

bool FakeWebShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (loop_ended) return false;
  // `order_` breaks ties, so timers due at the same moment run in the order they were added.
  timers_.push_back({now_ + delay, order_++, std::move(task)});
  return true;
}

void FakeWebShell::quit(int code) {
  std::lock_guard lock(mutex_);
  // The first exit code is kept and later ones are ignored. `loop_ended` is not touched, so
  // posting still works until the test sets it.
  if (!quit_code) quit_code = code;
}

std::size_t FakeWebShell::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      // The lock covers only the choice of a task and is released before the task runs, because
      // the task may itself call `post`, `post_after` or `quit`, which take the same mutex.
      std::lock_guard lock(mutex_);
      if (!posted_.empty()) {
        task = std::move(posted_.front());
        posted_.pop_front();
      } else {
        // Posted tasks are looked at again on each turn, so one posted by a timer runs before the
        // next due timer.
        auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
          return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (due == timers_.end() || due->due > now_) break;
        task = std::move(due->task);
        timers_.erase(due);
      }
    }
    task();
    ++ran;
  }
  return ran;
}

std::size_t FakeWebShell::advance(std::chrono::milliseconds by) {
  {
    std::lock_guard lock(mutex_);
    // The clock jumps the whole step before anything runs. After advance(50) from 0, timers due at
    // 10 and 50 run in that order, and both see `now()` as 50; one that asks for 10 more is due at
    // 60 and waits.
    now_ += by;
  }
  return run_posted();
}

// Hands over the recorded events and leaves the list empty, whereas `events_to` only reads it.
std::vector<EmittedEvent> FakeWebShell::take_events() { return std::exchange(events_, {}); }

std::vector<std::string> FakeWebShell::events_to(std::string_view label) const {
  std::vector<std::string> names;
  for (const auto& e : events_) {
    if (e.label == label) names.push_back(e.event);
  }
  return names;
}

}  // namespace vpntolvek::web_shell
