/*
 * Runs the tray flyout and the auxiliary windows: it turns tray clicks, window events and page
 * actions into calls on the web shell. Showing, resizing and scale changes all lead to
 * place_flyout, which works out the monitor, size and position afresh each time. The state under
 * mutex_ carries facts between events, such as what a tray press saw, the last icon rectangle and
 * the auxiliary window being opened. Opening a new auxiliary window has two phases, joined by a
 * signal that either the page's readiness or a timer fires.
 */
#include "flyout/desktop_shell.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::flyout {

namespace {

std::string json_text(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

commands::InvokeAnswer rejected(std::string_view text) { return {false, json_text(text)}; }

bool is_auxiliary_label(std::string_view label) { return auxiliary_window_by_label(label) != nullptr; }

}  // namespace

DesktopShell::DesktopShell(ShellOptions options) : options_(std::move(options)) {}

// Held weakly, so the shell does not keep the bridge alive; resource_editor_open takes a bridge
// that is gone as no open editor.
void DesktopShell::set_bridge(std::weak_ptr<bridge::DesktopBridge> bridge) { bridge_ = std::move(bridge); }

void DesktopShell::diagnostic(std::string_view line) {
  if (options_.diagnostic) {
    options_.diagnostic(line);
  } else {
    std::fputs(fmt::format("{}\n", line).c_str(), stderr);
  }
}

std::chrono::steady_clock::time_point DesktopShell::now() const {
  return (options_.clock ? *options_.clock : base::real_clock()).steady_now();
}

ShellState DesktopShell::state_copy() {
  std::lock_guard lock(mutex_);
  return state_;
}

ShellResult DesktopShell::emit(std::string_view label, std::string_view event, std::string_view json) {
  // The web shell returns a value on failure and nothing on success, the reverse of ShellResult.
  if (auto failure = options_.web->emit(label, event, json)) return std::unexpected(*failure);
  return {};
}

ShellResult DesktopShell::setup(bool visible, bool icon_available) {
  // Checked first, so without an icon no window is created.
  if (!icon_available) return std::unexpected(std::string("desktop_icon_unavailable"));
  if (auto r = ensure_main_window(); !r) return r;
  if (visible) return show_flyout();
  return {};
}

void DesktopShell::handle_tray_menu(std::string_view item_id) {
  if (item_id == "open") {
    if (auto r = show_flyout(); !r) diagnostic(fmt::format("desktop_window_unavailable: {}", r.error()));
  } else if (item_id == "exit") {
    if (options_.exit_app) options_.exit_app();
  }
}

// The press only records whether the flyout was up, and the release toggles it. Pressing the icon
// can take the focus and hide the flyout before the release arrives, so visibility at release
// alone would reopen what the user meant to close.
ShellResult DesktopShell::handle_tray_click(const TrayClick& click) {
  if (click.button != TrayButton::Left ||
      (click.kind != TrayClickKind::Press && click.kind != TrayClickKind::Release)) {
    return {};
  }
  bool visible = false;
  if (options_.web->has_window(kMainLabel)) {
    auto v = options_.web->is_visible(kMainLabel);
    // A failed query counts as visible, so the click hides rather than shows.
    visible = !v || *v;
  }
  std::optional<bool> taken_visible_at_press;
  bool fallback = false;
  bool press_pending = false;
  {
    std::lock_guard lock(mutex_);
    if (click.icon_rect) state_.tray_rect = click.icon_rect;
    if (click.kind == TrayClickKind::Press) {
      state_.press_pending = true;
      // With the flyout open, a press on the icon may first cause a blur, which hides it and sets
      // hidden_on_tray_press. The press then finds it hidden but records true, and the release
      // leaves it hidden.
      state_.visible_at_press = visible ? true : state_.hidden_on_tray_press;
      state_.hidden_on_tray_press = false;
      return {};
    }
    // Exchanged rather than read, so that one press serves one release.
    taken_visible_at_press = std::exchange(state_.visible_at_press, std::nullopt);
    // Used when a release comes without a recorded press.
    fallback = visible ? true : std::exchange(state_.hidden_on_tray_press, false);
    press_pending = std::exchange(state_.press_pending, false);
  }
  const bool was_visible = taken_visible_at_press.value_or(fallback);
  return toggle_from_click(was_visible, press_pending, click.event_time);
}

ShellResult DesktopShell::toggle_from_click(bool was_visible, bool pointer, std::uint32_t event_time) {
  if (was_visible) return hide_flyout();
  if (auto r = show_flyout(event_time); !r) return r;
  // Sent after show_flyout, whose reset event would otherwise follow it.
  if (pointer) return emit(kMainLabel, kFlyoutPointerActivation);
  return {};
}

ShellResult DesktopShell::handle_status_activate(std::int32_t x, std::int32_t y, std::uint32_t event_time) {
  // The anchor is the point the host reports, when it lies on a monitor.
  auto monitor = options_.web->monitor_at({x, y});
  // A failed query and a point on no monitor are treated alike: both drop the stored anchor below.
  const bool on_monitor = monitor && monitor->has_value();
  bool visible = false;
  if (options_.web->has_window(kMainLabel)) {
    auto v = options_.web->is_visible(kMainLabel);
    visible = !v || *v;
  }
  bool just_hidden = false;
  {
    std::lock_guard lock(mutex_);
    if (on_monitor) {
      // The anchor has to be a rectangle, so the point becomes one of 1 by 1.
      state_.tray_rect = TrayRect{x, y, 1, 1};
    } else {
      state_.tray_rect.reset();
    }
    // The host's click took the focus first: a flyout that focus loss hid a
    // moment ago stays hidden instead of reopening.
    if (state_.hidden_by_blur_at && now() - *state_.hidden_by_blur_at <= kActivateAfterBlur) just_hidden = true;
    // One activation uses up the blur time, so a second click right after it can open the flyout.
    state_.hidden_by_blur_at.reset();
  }
  // A flyout that is still visible goes on to the toggle and is hidden there.
  if (just_hidden && !visible) return {};
  return toggle_from_click(visible, true, event_time);
}

ShellResult DesktopShell::hide_flyout_on_blur() {
  const std::optional<TrayRect> icon = options_.web->tray_rect();
  {
    std::lock_guard lock(mutex_);
    if (icon) state_.tray_rect = icon;
    const auto pointer = options_.web->pointer();
    // Only a left button held down over the icon marks this blur as the start of a tray click;
    // losing focus to another window leaves the flag alone.
    if (pointer && pointer->left_button_down && state_.tray_rect &&
        contains(*state_.tray_rect, pointer->position.x, pointer->position.y)) {
      state_.hidden_on_tray_press = true;
    }
    // Read by handle_status_activate, which gets no separate press and has to judge by elapsed
    // time.
    state_.hidden_by_blur_at = now();
  }
  return hide_flyout();
}

// Returns true just for the close requests it takes over: the flyout is hidden instead of closed,
// and an auxiliary page is told of the request. Its window stays until close_auxiliary destroys
// it.
bool DesktopShell::handle_window_event(std::string_view label, WindowEvent event) {
  if (label == kMainLabel) {
    switch (event) {
      case WindowEvent::CloseRequested:
        if (auto r = hide_flyout(); r) {
          // Runs only once the flyout is hidden; after a focus loss the check runs even if hiding
          // failed.
          if (options_.check_handoff) options_.check_handoff();
        } else {
          diagnostic(fmt::format("desktop_hide_failed: {}", r.error()));
        }
        return true;
      case WindowEvent::FocusLost:
        if (auto r = hide_flyout_on_blur(); !r) diagnostic(fmt::format("desktop_hide_failed: {}", r.error()));
        if (options_.check_handoff) options_.check_handoff();
        return false;
      case WindowEvent::ScaleChanged:
        (void)place_flyout();
        return false;
    }
  }
  if (is_auxiliary_label(label) && event == WindowEvent::CloseRequested) {
    (void)emit(label, kAuxiliaryCloseRequested);
    return true;
  }
  return false;
}

ShellResult DesktopShell::ensure_main_window() {
  if (options_.web->has_window(kMainLabel)) return {};
  return options_.web->create_window(
      {std::string(kMainLabel), std::string(kFlyoutTitle), kFlyoutWidth, kMinContentHeight, web_shell::WindowKind::Flyout});
}

// Placement and reset come before showing, so the flyout does not appear at its old position or
// with its old page state. The first failure ends the sequence.
ShellResult DesktopShell::show_flyout(std::uint32_t event_time) {
  if (auto r = ensure_main_window(); !r) return r;
  if (auto r = place_flyout(); !r) return r;
  if (auto r = emit(kMainLabel, kFlyoutReset); !r) return r;
  if (auto r = options_.web->show(kMainLabel, event_time); !r) return r;
  return options_.web->focus(kMainLabel, event_time);
}

// A missing window counts as hidden, so callers need not check for one.
ShellResult DesktopShell::hide_flyout() {
  if (!options_.web->has_window(kMainLabel)) return {};
  if (auto r = options_.web->hide(kMainLabel); !r) return r;
  return emit(kMainLabel, kFlyoutReset);
}

// Takes the monitor under the tray icon, else the flyout's current one, else the primary. The size
// is settled before the position, which depends on it, and the page is told its greatest height in
// between.
ShellResult DesktopShell::place_flyout() {
  auto& web = *options_.web;
  if (!web.has_window(kMainLabel)) return {};
  // The window's scale is asked for so that a window that cannot answer
  // fails the placement, as every other query does.
  if (auto scale = web.scale_factor(kMainLabel); !scale) return std::unexpected(scale.error());

  std::optional<TrayRect> tray;
  // An icon rectangle without width or height is no usable anchor, so the last stored one is tried
  // instead.
  if (auto icon = web.tray_rect(); icon && icon->width != 0 && icon->height != 0) tray = icon;
  if (!tray) {
    std::lock_guard lock(mutex_);
    tray = state_.tray_rect;
  }

  std::optional<Monitor> chosen;
  if (tray) {
    auto at = web.monitor_at({tray->x, tray->y});
    if (!at) return std::unexpected(at.error());
    chosen = *at;
  }
  // Both monitors are asked for even when the icon has already chosen one, so a failure of either
  // query fails the placement.
  auto current = web.current_monitor(kMainLabel);
  if (!current) return std::unexpected(current.error());
  auto primary = web.primary_monitor();
  if (!primary) return std::unexpected(primary.error());
  if (!chosen) chosen = *current;
  if (!chosen) chosen = *primary;
  // With no monitor at all there is no work area to fit, so the size stays and no geometry is
  // sent.
  if (!chosen) return web.center(kMainLabel);

  const double s = effective_scale(chosen->scale);
  const Rect& work = chosen->work_area;
  const std::int32_t gap = saturate_i32(std::round(kGap * s));
  // Copied under a short lock, so that the web calls below run without it.
  double content = 0;
  {
    std::lock_guard lock(mutex_);
    content = state_.content_height;
  }
  // Rounded up so that the content is not cut by a fraction: 412.3 asks for 413 when that is above
  // the minimum.
  const std::uint32_t asked = saturate_u32(std::ceil(std::max(content, kMinContentHeight)));
  const Size size = clamp_flyout_size(kFlyoutWidth, asked, work.width, work.height, s);
  auto inner = web.inner_size(kMainLabel);
  if (!inner) return std::unexpected(inner.error());
  // A window that already has the right size is not resized again.
  if (*inner != size) {
    if (auto r = web.set_inner_size(kMainLabel, size); !r) return r;
  }
  const std::string geometry = fmt::format("{{\"maxHeight\":{}}}", json_number(max_flyout_height(*chosen)));
  if (auto r = emit(kMainLabel, kShellGeometry, geometry); !r) return r;

  Rect anchor;
  // The icon may lie on no known monitor while the flyout's own was chosen; its position would
  // then be meaningless here, so a corner of the chosen monitor stands in.
  if (tray && contains(chosen->bounds, tray->x, tray->y)) {
    anchor = *tray;
  } else {
    anchor = corner_anchor(*chosen);
  }
  const FlyoutEdge edge = choose_flyout_edge(anchor, work);
  const Point position = flyout_position(anchor, work, size.width, size.height, edge, gap);
  return web.set_position(kMainLabel, position);
}

// Errs towards true: a window that cannot answer counts as visible, and so does an auxiliary
// window that is being opened but not yet shown.
bool DesktopShell::any_window_visible() {
  for (const auto& label : options_.web->window_labels()) {
    auto v = options_.web->is_visible(label);
    if (!v || *v) return true;
  }
  std::lock_guard lock(mutex_);
  return state_.opening_auxiliary;
}

bool DesktopShell::resource_editor_open() {
  auto bridge = bridge_.lock();
  if (!bridge) return false;
  return bridge->with_state([](const bridge::BridgeState& s) { return s.open_editor.has_value(); });
}

ShellContext DesktopShell::shell_context_for_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  ShellContext context;
  context.version = options_.version;
  if (const auto* spec = auxiliary_window_by_label(label)) {
    context.auxiliary = true;
    // Only the resources section remembers a target. A newly created resources page learns here
    // what open_auxiliary stored for it.
    context.target = spec->section == AuxiliarySection::resources ? state_.resources_target
                                                                  : AuxiliaryTarget{spec->section, std::nullopt, false};
  }
  std::optional<Monitor> monitor;
  auto& web = *options_.web;
  if (web.has_window(kMainLabel)) {
    // Failed monitor queries are passed over, so the context can still be answered.
    if (auto m = web.current_monitor(kMainLabel); m && *m) monitor = **m;
  }
  if (!monitor) {
    if (auto m = web.primary_monitor(); m && *m) monitor = **m;
  }
  // For a work area 1040 high and an effective scale of 2 this is 520 less kMargin; with no
  // monitor it is 768.
  context.max_flyout_height =
      monitor ? monitor->work_area.height / effective_scale(monitor->scale) - kMargin : 768.0;
  return context;
}

void DesktopShell::get_shell_context(std::string_view label, commands::InvokeReply reply) {
  reply({true, write_shell_context(shell_context_for_window(label))});
}

// The calling window's label decides what it may do: flyout actions need the main window, ready
// and close need an auxiliary one, and opening is left to any window.
void DesktopShell::shell_action(std::string_view label, const json::Value& action, commands::InvokeReply reply) {
  auto read = read_shell_action(action);
  if (!read) {
    reply(rejected(fmt::format("invalid args `action` for command `shell_action`: {}", read.error())));
    return;
  }
  const bool from_main = label == kMainLabel;
  const bool from_auxiliary = is_auxiliary_label(label);
  // Holds its own copy of reply, because open_auxiliary can call it long after this function has
  // returned.
  const auto answer = [reply](const ShellResult& r) {
    if (r) {
      reply({true, "null"});
    } else {
      reply(rejected(r.error()));
    }
  };
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, shell_actions::HideFlyout>) {
          if (!from_main) return reply(rejected(kShellActionInvalid));
          answer(hide_flyout());
        } else if constexpr (std::is_same_v<A, shell_actions::SetFlyoutContentHeight>) {
          // Not-a-number and infinities are refused explicitly, since the range comparisons let
          // not-a-number through.
          if (!from_main || !std::isfinite(a.height) || a.height < kMinContentHeight || a.height > kMaxContentHeight) {
            return reply(rejected(kShellActionInvalid));
          }
          answer(set_flyout_content_height(a.height));
        } else if constexpr (std::is_same_v<A, shell_actions::AuxiliaryReady>) {
          if (!from_auxiliary) return reply(rejected(kShellActionInvalid));
          // Acknowledged even when nothing is waiting for this label, so a page may report ready
          // more than once.
          mark_auxiliary_ready(label);
          reply({true, "null"});
        } else if constexpr (std::is_same_v<A, shell_actions::CloseAuxiliary>) {
          if (!from_auxiliary) return reply(rejected(kShellActionInvalid));
          answer(close_auxiliary(label));
        } else {
          open_auxiliary(a.target, answer);
        }
      },
      *read);
}

ShellResult DesktopShell::set_flyout_content_height(double height) {
  {
    std::lock_guard lock(mutex_);
    // Stored before placing, so the height also holds for later placements, even if this one
    // fails.
    state_.content_height = height;
  }
  return place_flyout();
}

void DesktopShell::mark_auxiliary_ready(std::string_view label) {
  std::shared_ptr<std::function<void()>> signal;
  {
    std::lock_guard lock(mutex_);
    // The label must match, so a different auxiliary window cannot release the one being opened.
    if (state_.pending_ready && state_.pending_ready->label == label) {
      signal = std::move(state_.pending_ready->signal);
      state_.pending_ready.reset();
    }
  }
  // Run outside the lock, because the signal ends in finish_open, which takes the mutex itself.
  // Emptying it before the call leaves nothing for the timer to run.
  if (signal && *signal) std::exchange(*signal, nullptr)();
}

ShellResult DesktopShell::close_auxiliary(std::string_view label) {
  // The resources window is kept while an editor is open in it, so closing is refused before
  // anything is destroyed.
  if (label == auxiliary_window(AuxiliarySection::resources).label && resource_editor_open()) {
    return std::unexpected(std::string(kEditorOpen));
  }
  if (auto r = options_.web->destroy(label); !r) return r;
  if (options_.check_handoff) options_.check_handoff();
  return {};
}

// Each open that set opening_auxiliary must end here, or later opens would be refused. The flags
// are cleared before done runs, so done may start another open.
void DesktopShell::finish_open(ShellResult result, const std::function<void(ShellResult)>& done) {
  {
    std::lock_guard lock(mutex_);
    state_.opening_auxiliary = false;
    state_.pending_ready.reset();
  }
  done(std::move(result));
}

// Opens one auxiliary window at a time. An existing window gets its new target by event and is
// shown at once; a new one is created, sized and centred, then shown by the signal. The result
// goes to done, possibly after this function has returned.
void DesktopShell::open_auxiliary(const AuxiliaryTarget& target, std::function<void(ShellResult)> done) {
  const AuxiliaryWindowSpec& spec = auxiliary_window(target.section);
  const std::string label(spec.label);
  auto& web = *options_.web;
  // The signal continues the window phase once; the page's readiness and the
  // time-out race for it on the event loop.
  auto signal = std::make_shared<std::function<void()>>();
  {
    std::unique_lock lock(mutex_);
    if (state_.opening_auxiliary) {
      // Unlocked before done runs, since done may call back into the shell.
      lock.unlock();
      return done(std::unexpected(std::string(kWindowOpening)));
    }
    // An open editor blocks only a change of target; asking for the same one again just brings the
    // window up. On refusal the existing window is focused so that the user sees the editor.
    if (target.section == AuxiliarySection::resources && target != state_.resources_target &&
        resource_editor_open()) {
      lock.unlock();
      if (web.has_window(label)) (void)web.focus(label, 0);
      return done(std::unexpected(std::string(kEditorOpen)));
    }
    // Set under the same lock as the test above, so two opens cannot both get through.
    state_.opening_auxiliary = true;
    state_.pending_ready = PendingReady{label, signal};
    if (target.section == AuxiliarySection::resources) state_.resources_target = target;
  }

  // The flyout is hidden last, so if showing or focusing the window fails, it stays as it was.
  const auto reveal = [this, label]() -> ShellResult {
    auto& w = *options_.web;
    if (auto r = w.show(label, 0); !r) return r;
    if (auto r = w.focus(label, 0); !r) return r;
    return hide_flyout();
  };

  // An existing page needs no readiness wait, and finish_open drops the pending entry.
  if (web.has_window(label)) {
    ShellResult r = web.unminimize(label);
    if (r) r = emit(label, kAuxiliaryTarget, write_auxiliary_target(target));
    if (r) r = reveal();
    return finish_open(std::move(r), done);
  }

  ShellResult r = web.create_window({label, std::string(spec.title), spec.width, spec.height, web_shell::WindowKind::Auxiliary});
  if (r) r = web.unminimize(label);
  if (r) {
    auto current = web.current_monitor(label);
    auto primary = web.primary_monitor();
    if (!current) {
      r = std::unexpected(current.error());
    } else if (!primary) {
      r = std::unexpected(primary.error());
    } else if (auto monitor = *current ? *current : *primary) {
      auto inner = web.inner_size(label);
      auto outer = web.outer_size(label);
      if (!inner) {
        r = std::unexpected(inner.error());
      } else if (!outer) {
        r = std::unexpected(outer.error());
      } else {
        // The frame is the outer size less the inner: 816 and 800 give 16. An outer size that is
        // not larger gives 0, where unsigned subtraction would wrap.
        const auto frame_w = outer->width > inner->width ? outer->width - inner->width : 0u;
        const auto frame_h = outer->height > inner->height ? outer->height - inner->height : 0u;
        const CenteredWindow c =
            center_in_work_area(spec.width, spec.height, monitor->work_area, frame_w, frame_h, monitor->scale);
        r = web.set_inner_size(label, {c.inner_width, c.inner_height});
        if (r) r = web.set_position(label, {c.x, c.y});
      }
    } else {
      // With no monitor to centre on, the plain size is set and the position left alone.
      r = web.set_inner_size(label, {scaled_u32(spec.width, 1), scaled_u32(spec.height, 1)});
    }
  }
  if (!r) return finish_open(std::move(r), done);

  // Shown when the page says it has rendered, or after the wait at the latest.
  std::weak_ptr<DesktopShell> weak = weak_from_this();
  *signal = [weak, reveal, done] {
    // The timer can outlive the shell. The reveal step holds a bare this, so it may run only while
    // self keeps the shell alive.
    auto self = weak.lock();
    if (!self) return;
    self->finish_open(reveal(), done);
  };
  (void)web.post_after(kReadinessWait, [signal] {
    // Whichever comes first empties the shared signal, so the later one finds nothing and the
    // window is revealed once.
    if (*signal) std::exchange(*signal, nullptr)();
  });
}

}  // namespace vpntolvek::flyout
