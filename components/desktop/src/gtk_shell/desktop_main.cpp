#include "gtk_shell/desktop_main.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

#include "assets/assets.hpp"
#include "browser/browser.hpp"
#include "desktop_log/desktop_log.hpp"
#include "gtk_shell/tray.hpp"
#include "lifecycle/desktop_args.hpp"
#include "lifecycle/refresh_grid.hpp"
#include "lifecycle/update_handoff.hpp"
#include "paths/build_version.hpp"
#include "paths/client_paths.hpp"
#include "vpntolvek/platform/desktop_session.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/uninstall_exit.hpp"
#include "vpntolvek/platform/uninstall_guard.hpp"
#include "web_shell/lockdown.hpp"

namespace vpntolvek::gtk_shell {

namespace {

constexpr std::chrono::milliseconds kActivationWait{2000};
// How long start-up waits for the flyout's page before it shows the flyout
// and the tray anyway (a web process that never answers).
constexpr std::chrono::milliseconds kPageWait{2000};

int fail(std::string_view message) {
  std::fputs(fmt::format("VPN Tolvek desktop: {}\n", message).c_str(), stderr);
  return 1;
}

void diagnostic(std::string_view line) { std::fputs(fmt::format("{}\n", line).c_str(), stderr); }

// Everything the running app holds, torn down in order.
struct App {
  std::shared_ptr<GtkWebShell> web;
  std::shared_ptr<flyout::DesktopShell> shell;
  std::shared_ptr<bridge::DesktopBridge> bridge;
  std::unique_ptr<Tray> tray;
  paths::ClientPaths paths;
  std::optional<lifecycle::RefreshGrid> grid;
  bool flyout_started = false;
  bool tray_started = false;

  void exit_app() {
    if (bridge) bridge->request_exit();
    if (web) web->quit(0);
  }

  void check_update_handoff() {
    if (!shell || !bridge) return;
    const bool visible = shell->any_window_visible();
    const auto outcome = lifecycle::try_begin_update_handoff(
        *bridge, visible, paths::build_version(),
        [this] { return lifecycle::launch_restart_helper(paths.data_dir); });
    if (outcome == lifecycle::HandoffOutcome::Failed) diagnostic(lifecycle::kHandoffFailedLine);
    if (outcome == lifecycle::HandoffOutcome::Started) exit_app();
  }

  // The 5-second refresh, on the loop's own timers.
  void schedule_refresh() {
    const auto now = std::chrono::steady_clock::now();
    if (!grid) grid.emplace(now);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(grid->next() - now);
    (void)web->post_after(std::max(wait, std::chrono::milliseconds(1)), [this] {
      const auto at = std::chrono::steady_clock::now();
      if (grid->due(at)) {
        grid->take(at);
        if (bridge) bridge->refresh_tick(shell->any_window_visible());
      }
      schedule_refresh();
    });
  }
};

// The X server time of the launch a startup notification id names
// ("…_TIME<decimal>"), or 0 (now).
std::uint32_t startup_time(std::string_view token) {
  const auto at = token.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  std::uint64_t time = 0;
  const auto digits = token.substr(at + 5);
  if (digits.empty() || digits.size() > 10) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    time = time * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return time <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(time) : 0;
}

gboolean on_signal(gpointer data) {
  static_cast<App*>(data)->exit_app();
  return G_SOURCE_CONTINUE;
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace

int desktop_main(int argc, char** argv, const DesktopExtras& extras) {
  const auto phase = [&extras](std::string_view name) {
    if (extras.phase) extras.phase(name);
  };
  phase("main");
  const auto own_pid = static_cast<std::uint32_t>(platform::own_pid());
  auto launch = lifecycle::parse_desktop_args(arguments(argc, argv), own_pid);
  if (!launch) return fail(launch.error());
  if (const auto* restart = std::get_if<lifecycle::launch::RestartAfter>(&*launch)) {
    lifecycle::RestartEnvironment environment;
    environment.log = [](std::string_view line) { desktop_log::write_desktop_log(line); };
    auto ran = lifecycle::run_restart_helper(restart->pid, environment);
    return ran ? 0 : fail(ran.error());
  }
  const bool visible = std::holds_alternative<lifecycle::launch::Visible>(*launch);

  auto session = platform::own_audit_session();
  if (!session) return fail(session.error().message());
  if (*session == platform::kNoAuditSession) return 0;
  phase("session");

  auto paths = paths::ClientPaths::resolve();
  if (!paths) return fail("desktop_uninstall_guard_path_invalid");
  auto probed = platform::probe_uninstall_guard(paths->data_dir);
  if (!probed) return fail("desktop_uninstall_guard_unavailable");
  if (*probed) return fail("desktop_uninstall_in_progress");
  phase("guard");

  auto session_dir = platform::desktop_session_dir();
  if (!session_dir) return fail("failed to create the desktop instance mutex");
  auto lock = platform::try_instance_lock(*session_dir / platform::instance_lock_name(*session));
  if (!lock) return fail("failed to create the desktop instance mutex");
  const auto activation_path = *session_dir / platform::activation_socket_name(*session);
  phase("lock");
  if (!*lock) {
    if (!visible) return 0;
    // Read before anything else here could take the launch's token.
    return platform::send_activation(activation_path, kActivationWait, platform::activation_token())
               ? 0
               : fail("desktop_activation_unavailable");
  }

  // X11 first whenever a display is set: the flyout places itself there.
  gdk_set_allowed_backends("x11,wayland");
  if (!gtk_init_check(&argc, &argv)) return fail("desktop_display_unavailable");
  phase("gtk_init");

  App app;
  app.paths = *paths;
  GtkShellOptions options;
  options.content_security_policy = assets::content_security_policy(assets::embedded_module_script_hash());
#ifndef NDEBUG
  options.dev_origin = std::string(web_shell::kDevServerOrigin);
#endif
  options.console_to_stdout = extras.console_to_stdout;
  options.log = [](std::string_view line) { desktop_log::write_desktop_log(line); };
  options.invoke = [&app](std::string_view label, std::string_view command, const json::Value& args,
                          commands::InvokeReply reply) {
    if (!app.bridge) return false;
    return commands::invoke_handler(*app.bridge, app.shell.get(), label, command, args, reply);
  };
  options.window_event = [&app](std::string_view label, flyout::WindowEvent event) {
    return app.shell && app.shell->handle_window_event(label, event);
  };
  options.after_snapshot = [&app] { app.check_update_handoff(); };
  options.phase = extras.phase;
  auto web = GtkWebShell::create(std::move(options));
  if (!web) return fail(web.error());
  app.web = *web;
  phase("web_context");
  app.shell = std::make_shared<flyout::DesktopShell>(flyout::ShellOptions{
      app.web, std::string(paths::build_version()), nullptr, [&app] { app.exit_app(); },
      [&app] { app.check_update_handoff(); }, diagnostic});

  auto started = bridge::DesktopBridge::start(
      bridge::BridgeOptions{app.web, std::make_shared<browser::XdgBrowser>(),
                            [](std::string_view line) { desktop_log::write_desktop_log(line); }},
      ipc_client::IpcClientSettings::system());
  if (!started) return fail(started.error().code);
  app.bridge = *started;
  app.shell->set_bridge(app.bridge);
  phase("bridge");
  // The flyout's page starts loading now: its web process is the longest
  // part of a cold start and needs nothing of what follows, so the sockets
  // are set up while it boots. Its messages wait for the loop.
  if (auto r = app.shell->ensure_main_window(); !r) {
    app.bridge->request_exit();
    (void)app.bridge->shutdown();
    return fail(r.error());
  }
  phase("main_view");

  // Run phase: activation, the exit socket, the loop.
  auto activation = platform::ActivationServer::start(activation_path, [&app](const std::string& token) {
    (void)app.web->post([&app, token] {
      // Shown under the second start's own launch token, the flyout is the
      // window the user asked for, and a window manager that prevents focus
      // stealing raises it.
      if (!token.empty()) app.web->set_startup_id(flyout::kMainLabel, token);
      if (auto r = app.shell->show_flyout(startup_time(token)); !r) diagnostic(r.error());
    });
  });
  if (!activation) {
    app.bridge->request_exit();
    (void)app.bridge->shutdown();
    return fail("desktop_activation_window_failed");
  }
  phase("activation");
  const auto uid = platform::real_uid();
  const auto runtime_dir = platform::user_runtime_dir(uid);
  std::error_code ec;
  std::filesystem::create_directory(runtime_dir, ec);
  auto watcher = platform::UninstallExitWatcher::start(
      platform::uninstall_exit_socket_path(uid, *session, static_cast<pid_t>(own_pid)), [&app] { app.exit_app(); });
  if (!watcher) {
    activation->reset();
    app.bridge->request_exit();
    (void)app.bridge->shutdown();
    return fail(watcher.error());
  }
  phase("exit_socket");
  const guint signals[] = {g_unix_signal_add(SIGTERM, on_signal, &app), g_unix_signal_add(SIGHUP, on_signal, &app),
                           g_unix_signal_add(SIGINT, on_signal, &app)};

  int setup_failed = 0;
  // The flyout is mapped once its page has loaded. Mapped earlier, the
  // engine waits on the loop for the view's first frame from a web process
  // that is still starting, or that is asking this same loop for the page's
  // files: the loop stalls for up to half a second. The tray and the refresh
  // come once the page is on screen (loaded, when hidden): the page needs
  // neither, and the loop answers the starting web process sooner.
  const auto show_at_start = [&] {
    if (app.flyout_started) return;
    app.flyout_started = true;
    if (!visible) return;
    if (auto r = app.shell->show_flyout(); !r) {
      setup_failed = fail(r.error());
      app.exit_app();
      return;
    }
    phase("shown");
  };
  const auto start_tray = [&] {
    if (app.tray_started) return;
    app.tray_started = true;
    app.tray = Tray::start(TrayCallbacks{
        [&app](const flyout::TrayClick& click) {
          if (auto r = app.shell->handle_tray_click(click); !r) diagnostic(r.error());
        },
        [&app](std::int32_t x, std::int32_t y, std::uint32_t time) {
          if (auto r = app.shell->handle_status_activate(x, y, time); !r) diagnostic(r.error());
        },
        [&app](std::string_view id) { app.shell->handle_tray_menu(id); },
        [](std::string_view line) {
          desktop_log::write_desktop_log(line);
          diagnostic(line);
        }});
    phase("tray");
    app.schedule_refresh();
  };
  (void)app.web->post([&] {
    phase("loop");
    app.web->set_tray_rect_source([&app]() { return app.tray ? app.tray->rect() : std::nullopt; });
    if (auto r = app.shell->setup(false); !r) {
      setup_failed = fail(r.error());
      app.exit_app();
      return;
    }
    app.web->when_main_page(GtkWebShell::PageStep::Finished, show_at_start);
    app.web->when_main_page(visible ? GtkWebShell::PageStep::Painted : GtkWebShell::PageStep::Finished, start_tray);
    (void)app.web->post_after(kPageWait, [&] {
      show_at_start();
      start_tray();
    });
    app.web->prepare_assets();
    if (extras.started) extras.started(app.web, app.shell, app.bridge, *session);
  });
  const int code = app.web->run();

  for (guint id : signals) g_source_remove(id);
  (*watcher)->stop();
  activation->reset();
  app.tray.reset();
  auto shutdown = app.bridge->shutdown();
  app.shell->set_bridge({});
  if (setup_failed) return setup_failed;
  if (code != 0) return fail("desktop_event_loop_failed");
  if (!shutdown) return fail(shutdown.error().code);
  return 0;
}

}  // namespace vpntolvek::gtk_shell
