// The baseline the desktop app's figures are read against: the least GTK 3 +
// WebKitGTK program that does what the flyout does at start-up, and nothing
// of the app (no lock, no agent link, no tray logic, no page code).
//
// Lines "step <name> <ms>" mark the start-up steps on the way.
//
//   bare_webkit page    one undecorated 396×232 window with a web view that
//                       loads a blank page from "vpntolvek://localhost/";
//                       prints "painted <ms>" (CLOCK_MONOTONIC) at its first
//                       draw after the load finished, then runs until SIGTERM.
//   bare_webkit window  an XEmbed tray icon; a left click maps (or hides) a
//                       plain GTK window of the same size; prints
//                       "painted <ms>" at the first draw after each map.
//
// Both print "ready" once their window (or icon) exists.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void say(const char* what) {
  std::printf("%s %.3f\n", what, monotonic_ms());
  std::fflush(stdout);
}

constexpr char kBlankPage[] = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kBlankPage, sizeof kBlankPage - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBlankPage - 1);
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

struct Watch {
  bool armed = false;  // the next draw is reported
};

gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->armed) {
    watch->armed = false;
    say("painted");
  }
  return FALSE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) say("step load-started");
  if (event != WEBKIT_LOAD_FINISHED) return;
  say("step load-finished");
  static_cast<Watch*>(data)->armed = true;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int run_page() {
  static Watch watch;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, "vpntolvek", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vpntolvek");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vpntolvek");
  say("step web-context");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  say("step view");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webkit");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 396, 232);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), &watch);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &watch);
  webkit_web_view_load_uri(view, "vpntolvek://localhost/");
  say("step load-uri");
  gtk_widget_show_all(window);
  say("step shown");
  say("ready");
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(context);
  return 0;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The same kind of tray icon the app shows where only an XEmbed tray runs.
struct Clicker {
  GtkWidget* window = nullptr;
  Watch watch;
};

gboolean on_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* clicker = static_cast<Clicker*>(data);
  if (event->button != 1 || event->type != GDK_BUTTON_RELEASE) return TRUE;
  if (gtk_widget_get_visible(clicker->window)) {
    gtk_widget_hide(clicker->window);
  } else {
    clicker->watch.armed = true;
    gtk_widget_show(clicker->window);
    gtk_window_present_with_time(GTK_WINDOW(clicker->window), event->time);
  }
  return TRUE;
}

int run_window() {
  static Clicker clicker;
  clicker.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(clicker.window), "bare window");
  gtk_window_set_decorated(GTK_WINDOW(clicker.window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(clicker.window), 396, 232);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(clicker.window), area);
  gtk_widget_show(area);
  g_signal_connect_after(area, "draw", G_CALLBACK(on_draw), &clicker.watch);
  gtk_widget_realize(clicker.window);
  GtkStatusIcon* icon = gtk_status_icon_new_from_icon_name("network-vpn");
  gtk_status_icon_set_title(icon, "VPN Tolvek");
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_icon_press), &clicker);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_press), &clicker);
  say("ready");
  gtk_main();
  g_object_unref(icon);
  gtk_widget_destroy(clicker.window);
  return 0;
}
G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

int main(int argc, char** argv) {
  say("main");
  const bool window = argc > 1 && std::strcmp(argv[1], "window") == 0;
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("bare_webkit: no display\n", stderr);
    return 1;
  }
  say("step gtk-init");
  g_unix_signal_add(SIGTERM, on_term, nullptr);
  return window ? run_window() : run_page();
}
