#pragma once
// The `WebShell` of the product on GTK 3 and WebKitGTK: one WebKitWebView per
// window, all in one web process (related to "main"), an ephemeral data
// store, the embedded page on "vpntolvek://localhost" (secure, CORS-enabled)
// under the content security policy, and per window a user-content manager
// whose "invoke" handler (the five app labels only) answers the page's
// commands while the view shows a trusted address. The page script sees
// `window.__VPNTOLVEK_IPC__` (a user script over the handler); events reach it
// through `window.__vpntolvekEvent(name, payloadText)`.
//
//   gtk_init_check(...);
//   auto shell = GtkWebShell::create(GtkShellOptions{...});
//   shell->run();                      // the event loop; shell->quit(code) ends it
//
// Toolkit types stay out of this header.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/invoke_handler.hpp"
#include "flyout/desktop_shell.hpp"
#include "vpntolvek/json/value.hpp"
#include "web_shell/web_shell.hpp"

namespace vpntolvek::gtk_shell {

using InvokeFunction = std::function<bool(std::string_view label, std::string_view command, const json::Value& args,
                                          commands::InvokeReply reply)>;

struct GtkShellOptions {
  std::string content_security_policy;
  std::optional<std::string> dev_origin;  // debug builds only
  InvokeFunction invoke;                  // false: not a known command
  std::function<bool(std::string_view, flyout::WindowEvent)> window_event;  // true: keep the window open
  std::function<void()> after_snapshot;
  std::function<void(std::string_view)> log;  // the desktop log
  bool console_to_stdout = false;
  bool disable_compositing_check = false;
  // Told the start-up steps of the views ("asset <path>", "load committed", ...).
  std::function<void(std::string_view)> phase;
};

class GtkWebShell : public web_shell::WebShell {
 public:
  // After gtk_init_check. Fails with the toolkit's text.
  static std::expected<std::shared_ptr<GtkWebShell>, std::string> create(GtkShellOptions options);
  ~GtkWebShell() override;

  // Runs the event loop until `quit`; the code given to it.
  int run();

  // The tray's rectangle, asked through this function.
  void set_tray_rect_source(std::function<std::optional<web_shell::Rect>()> source);

  // Test build: runs a function body in a window and answers its JSON value
  // (or "error: …"); writes the visible region of a window as a PNG.
  void evaluate(std::string_view label, std::string script, std::function<void(std::string)> done);
  void snapshot_png(std::string_view label, std::string path, std::function<void(bool)> done);
  // When the "main" page finished its first load, since the shell was made.
  std::optional<std::chrono::milliseconds> first_load() const;
  // When "main" was drawn: first after its page finished loading, and
  // first after its latest `show` (steady clock, which is CLOCK_MONOTONIC).
  struct PaintTimes {
    std::optional<std::chrono::steady_clock::time_point> first_paint;
    std::optional<std::chrono::steady_clock::time_point> shown_paint;
    std::uint64_t shows = 0;
  };
  PaintTimes paint_times() const;

  // Start-up: `task` runs once on the loop when the first page of "main"
  // reaches `step` (at once, posted, when it has already). Committed: its
  // web process runs and answers; Finished: loaded; Painted: drawn on screen
  // after it loaded.
  enum class PageStep { Committed, Finished, Painted };
  void when_main_page(PageStep step, std::function<void()> task);
  // Decompresses the embedded page now, while the loop waits for the web process.
  void prepare_assets();

  // ShellPort
  std::vector<std::string> window_labels() override;
  std::optional<std::string> emit(std::string_view label, std::string_view event, std::string_view json) override;
  bool post(std::function<void()> task) override;
  void after_snapshot() override;

  // WebShell
  web_shell::ShellResult create_window(const web_shell::WindowSettings& settings) override;
  bool has_window(std::string_view label) override;
  web_shell::ShellValue<bool> is_visible(std::string_view label) override;
  web_shell::ShellResult show(std::string_view label, std::uint32_t event_time) override;
  web_shell::ShellResult hide(std::string_view label) override;
  web_shell::ShellResult focus(std::string_view label, std::uint32_t event_time) override;
  web_shell::ShellResult unminimize(std::string_view label) override;
  web_shell::ShellResult destroy(std::string_view label) override;
  web_shell::ShellValue<double> scale_factor(std::string_view label) override;
  web_shell::ShellValue<std::optional<web_shell::Monitor>> monitor_at(web_shell::Point point) override;
  web_shell::ShellValue<std::optional<web_shell::Monitor>> current_monitor(std::string_view label) override;
  web_shell::ShellValue<std::optional<web_shell::Monitor>> primary_monitor() override;
  web_shell::ShellValue<web_shell::Size> inner_size(std::string_view label) override;
  web_shell::ShellValue<web_shell::Size> outer_size(std::string_view label) override;
  web_shell::ShellResult set_inner_size(std::string_view label, web_shell::Size physical) override;
  web_shell::ShellResult set_position(std::string_view label, web_shell::Point physical) override;
  web_shell::ShellResult center(std::string_view label) override;
  std::optional<web_shell::Rect> tray_rect() override;
  std::optional<web_shell::PointerState> pointer() override;
  bool post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void quit(int code) override;

  // The launch token (startup notification id or activation token) the
  // window's next show carries; nothing for a window that does not exist.
  void set_startup_id(std::string_view label, const std::string& token);

  struct Impl;

 private:
  explicit GtkWebShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vpntolvek::gtk_shell
