/*
 * Runs the app's GTK windows, each holding a WebKit view of the same embedded page, and carries
 * messages between those pages and the bridge. A page's invoke passes through the injected channel
 * script to on_invoke and the handler in the options, and its answer comes back as a promise; emit
 * pushes events the other way. Impl holds the shared state. GTK work belongs on the loop's thread,
 * so other threads hand theirs over with post. The main window should be created first, because
 * later views share its web process. Once quit is called, post accepts nothing more.
 */
#include "gtk_shell/gtk_web_shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "assets/assets.hpp"
#include "bridge/desktop_bridge.hpp"
#include "flyout/shell_records.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"
#include "web_shell/lockdown.hpp"

namespace vpntolvek::gtk_shell {

using web_shell::Monitor;
using web_shell::Point;
using web_shell::Rect;
using web_shell::ShellResult;
using web_shell::ShellValue;
using web_shell::Size;

namespace {

// Every window loads this one address, at creation and again after its web process ends. It must
// keep the scheme and host that serve compares against, or the page gets a 404.
constexpr std::string_view kPageUri = "vpntolvek://localhost/index.html";

// The page's side of the command channel, injected before any page script.
std::string channel_script(std::string_view label) {
  // The label goes through the JSON writer because a JSON string is also a valid script literal:
  // quotes and backslashes in it cannot break out of the script text.
  json::Writer w;
  w.string(label);
  // Doubled braces are literal braces to fmt; the single pair takes the label. The page posts
  // {"kind":"invoke","id":7,"command":…}, the native reply {"ok":3} becomes
  // {"kind":"resolve","id":7,"value":3}, and {"err":…} becomes a reject with the same id. The test
  // is for the presence of ok, not its value, so a result of null or false still resolves. Answers
  // and events are dropped while the page has not set ipc.receive.
  return fmt::format(R"JS((() => {{
  const label = {};
  const handler = window.webkit.messageHandlers.invoke;
  const ipc = {{
    label,
    post(text) {{
      let m;
      try {{ m = JSON.parse(text); }} catch (e) {{ return; }}
      if (!m || m.kind !== 'invoke') return;
      const answer = (out) => {{ if (ipc.receive) ipc.receive(JSON.stringify(out)); }};
      handler.postMessage({{ command: m.command, args: m.args === undefined ? {{}} : m.args }}).then(
        (r) => answer(r && Object.prototype.hasOwnProperty.call(r, 'ok')
          ? {{ kind: 'resolve', id: m.id, value: r.ok }}
          : {{ kind: 'reject', id: m.id, error: r ? r.err : null }}),
        (e) => answer({{ kind: 'reject', id: m.id, error: String(e && e.message ? e.message : e) }}));
    }},
  }};
  Object.defineProperty(window, '__VPNTOLVEK_IPC__', {{ value: ipc }});
  Object.defineProperty(window, '__vpntolvekEvent', {{ value: (name, payloadText) => {{
    let payload = null;
    try {{ payload = JSON.parse(payloadText); }} catch (e) {{}}
    if (ipc.receive) ipc.receive(JSON.stringify({{ kind: 'event', event: name, target: label, payload }}));
  }} }});
}})();)JS",
                     w.take());
}

// One window and its page. The signal handlers receive a raw pointer to this record, so it must
// stay at one address and outlive its widgets; the map therefore holds it through a unique_ptr.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Borrowed: create_window gives up its own reference once the view holds the manager.
  WebKitUserContentManager* content = nullptr;
  // Back pointer for the static signal handlers, which get nothing but the Window.
  GtkWebShell::Impl* shell = nullptr;
};

// Gives the editing actions a name that web_shell::keep_context_menu_item can judge. Any other
// item, a custom one included, yields the empty name.
std::string_view stock_action_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "pasteAndMatchStyle";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "selectAll";
    default: return "";
  }
}

// Heap box that carries a C++ callable through GLib's untyped data pointer.
struct Task {
  std::function<void()> run;
};

// Runs once: G_SOURCE_REMOVE makes GLib destroy the source and then call drop_task, which frees
// the box. The task is therefore not deleted here, or it would be freed twice.
gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  task->run();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<Task*>(data); }

// Deletes the heap-held shared_ptr, not the string itself; the bytes go away with their last
// owner, which may be the asset cache.
void drop_body(gpointer data) { delete static_cast<std::shared_ptr<const std::string>*>(data); }

// GDK reports monitors in logical pixels, while the shell's records use physical ones, so each
// coordinate is multiplied by the monitor's scale. A 1920 by 1080 geometry at scale 2 becomes 3840
// by 2160. Negative sizes are raised to 0 before the cast to unsigned, which would otherwise turn
// them into huge values; negative origins are kept.
Monitor monitor_value(GdkMonitor* monitor) {
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int s = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  auto physical = [s](const GdkRectangle& r) {
    return Rect{r.x * s, r.y * s, static_cast<std::uint32_t>(std::max(r.width, 0) * s),
                static_cast<std::uint32_t>(std::max(r.height, 0) * s)};
  };
  return Monitor{physical(geometry), physical(work), static_cast<double>(s)};
}

}  // namespace

// The state behind the public methods. Apart from the labels under their mutex and the atomics, it
// has no locking of its own and belongs to the loop's thread.
struct GtkWebShell::Impl {
  GtkShellOptions options;
  WebKitWebContext* context = nullptr;
  assets::AssetCache page_assets{assets::embedded_page_assets()};
  // std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  mutable std::mutex labels_mutex;  // the labels are read from the bridge's thread
  // A copy of the map's keys, so that another thread can list the windows without touching the
  // map.
  std::vector<std::string> labels;
  // Set by the first quit, before the loop has really stopped, and again when run returns. From
  // then on post refuses work.
  std::atomic<bool> loop_ended{false};
  std::atomic<int> exit_code{0};
  // The creating thread until run replaces it with the thread that drives the loop. emit and the
  // invoke answers compare against it to choose between acting at once and posting.
  std::thread::id loop_thread = std::this_thread::get_id();
  std::function<std::optional<Rect>()> tray_source;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> first_load;
  GtkWebShell::PaintTimes paint;
  bool page_reached[3] = {false, false, false};  // by PageStep
  // Tasks for steps not reached yet; reach moves them out, so each is posted at most once.
  std::vector<std::pair<GtkWebShell::PageStep, std::function<void()>>> page_waiters;
  // Set by show and cleared by the next draw of the main window, which records the time of that
  // draw as shown_paint.
  bool show_paint_pending = false;
  // Weak, since a strong reference would make the shell own itself and never be freed. Posted
  // emissions lock it to learn whether the shell still exists.
  std::weak_ptr<GtkWebShell> self;

  // Widgets go first, while the Window records their handlers point to are still alive; then the
  // records, and last the web context the views were made from.
  ~Impl() {
    for (auto& [label, w] : windows) {
      if (w->window) gtk_widget_destroy(w->window);
    }
    windows.clear();
    if (context) g_object_unref(context);
  }

  // Must follow every insertion into or removal from windows, or window_labels reports a stale
  // list. The lock covers the whole rebuild, so a reader never sees it half filled.
  void refresh_labels() {
    std::lock_guard lock(labels_mutex);
    labels.clear();
    for (const auto& [label, w] : windows) labels.push_back(label);
  }

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  bool reached(GtkWebShell::PageStep step) const { return page_reached[static_cast<int>(step)]; }
  // Marks a step once for the life of the shell. A page reloaded after its web process ended
  // passes the same load events again, but they return at the first check and start no task twice.
  // Only tasks waiting for exactly this step are released.
  void reach(GtkWebShell::PageStep step) {
    if (reached(step)) return;
    page_reached[static_cast<int>(step)] = true;
    std::vector<std::function<void()>> due;
    std::erase_if(page_waiters, [&](auto& waiter) {
      if (waiter.first != step) return false;
      due.push_back(std::move(waiter.second));
      return true;
    });
    // Out of the engine's signal handler: a task may map windows.
    for (auto& task : due) post(std::move(task));
  }

  // At least 1, because callers divide by it.
  int scale_of(const Window& w) const { return std::max(gtk_widget_get_scale_factor(w.window), 1); }

  // Queues work for the loop from any thread and returns false once quitting has begun. The idle
  // source is given the default priority instead of GLib's lower idle one, so that redraws do not
  // hold it back. GLib owns the box from here and frees it through drop_task. A true result means
  // queued, not run.
  bool post(std::function<void()> fn, guint delay_ms = 0) {
    if (loop_ended) return false;
    auto* task = new Task{std::move(fn)};
    if (delay_ms == 0) {
      g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task, drop_task);
    } else {
      g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run_task, task, drop_task);
    }
    return true;
  }

  // --- the asset scheme ---
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    // The Impl registered with the scheme in create; it has to outlive the web context's requests.
    auto* impl = static_cast<Impl*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    constexpr std::string_view prefix = "vpntolvek://localhost";
    assets::SharedAssetResponse response;
    if (!uri.starts_with(prefix) || (uri.size() > prefix.size() && uri[prefix.size()] != '/')) {
      response = {404, "text/plain; charset=utf-8", std::make_shared<const std::string>("not found")};
    } else {
      std::string_view path = uri.substr(prefix.size());
      // The query and fragment are not part of an asset's name: /index.html?x=1 looks up
      // /index.html. Without either mark find_first_of gives npos and the path stays whole.
      path = path.substr(0, path.find_first_of("?#"));
      if (path.empty()) path = "/";
      response = impl->page_assets.serve(path);
    }
    // The stream reads the cached bytes; its own reference keeps them.
    const std::string& body = *response.body;
    GBytes* bytes = g_bytes_new_with_free_func(body.data(), body.size(), &drop_body,
                                               new std::shared_ptr<const std::string>(response.body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    // The content type must be set before the headers, and be among them:
    // with the header alone the load is interrupted.
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    // The header object is handed over to the response below, which is why it is not released with
    // the other objects at the end.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The policy header governs documents, so scripts, styles and images go out without it.
    if (response.content_type.starts_with("text/html")) {
      soup_message_headers_append(headers, "Content-Security-Policy", impl->options.content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request, reply);
    if (impl->options.phase) impl->options.phase(fmt::format("asset {}", uri.substr(prefix.size())));
    // These drop only this function's own references; the request keeps what it still needs to
    // deliver the body.
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- page commands ---
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    // Turns one page message into a call of the options' invoke handler and sees that it is
    // answered once. TRUE tells the engine that the message was taken, also when the reply is an
    // error.
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->shell;
    const char* uri = webkit_web_view_get_uri(w->view);
    // Checked for each message, in addition to the navigation policy, against the address the view
    // shows now. A view with no address is refused as well.
    if (!uri || !web_shell::is_trusted_navigation(uri, impl->options.dev_origin)) {
      webkit_script_message_reply_return_error_message(reply, "untrusted page");
      return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    // A value that has no JSON form gives a null text, parsed here as null; that is not an object,
    // so it ends in the invalid message reply below.
    auto parsed = json::parse(text ? std::string_view(text) : std::string_view("null"));
    g_free(text);
    const json::Value* command = parsed && parsed->is_object() ? parsed->find("command") : nullptr;
    if (!command || !command->is_string()) {
      webkit_script_message_reply_return_error_message(reply, "invalid invoke message");
      return TRUE;
    }
    const json::Value* found_args = parsed->find("args");
    // A message without args reaches the handler as an empty object. This is a local passed by
    // reference, so a handler that answers later must copy what it needs before it returns.
    const json::Value args = found_args ? *found_args : json::Value::object();
    JSCContext* js = jsc_value_get_context(value);
    // The answer may come long after this function has returned, so the script context and the
    // reply each get a reference here. Every path below has to release both exactly once.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // Shared by all copies of the callback and by the unknown-command path: whoever turns it to
    // true first owns the reply and the two references, and later answers are ignored.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::string step;
    if (impl->options.phase && w->label == flyout::kMainLabel) {
      step = std::string(command->text());
      impl->options.phase(fmt::format("invoke {}", step));
    }
    const bool known = impl->options.invoke(
        w->label, command->text(), args, [impl, js, reply, answered, step](commands::InvokeAnswer answer) {
          if (answered->exchange(true)) return;
          // Answers may come from another thread; the reply goes out on the loop.
          auto send = [impl, js, reply, step, answer = std::move(answer)] {
            if (!step.empty()) impl->options.phase(fmt::format("answer {}", step));
            // answer.json is inserted as it stands and must already be JSON text. A resolved
            // answer of 3 becomes {"ok":3}; a refused one is placed under err, which the channel
            // script turns into a reject.
            const std::string envelope = fmt::format("{{\"{}\":{}}}", answer.resolved ? "ok" : "err", answer.json);
            JSCValue* out = jsc_value_new_from_json(js, envelope.c_str());
            webkit_script_message_reply_return_value(reply, out);
            g_object_unref(out);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
          };
          // An answer given on the loop's thread, even during the handler's own call, is sent
          // directly without a turn of the loop.
          if (std::this_thread::get_id() == impl->loop_thread) {
            send();
          } else if (!impl->post(send)) {
            // The loop has ended, so nothing will send this reply; the references that send would
            // have released are dropped here.
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
          }
        });
    // A handler that returns false has not taken the command. The exchange covers a handler that
    // answered and still returned false: its answer stands and the references are already spent.
    if (!known && !answered->exchange(true)) {
      webkit_script_message_reply_return_error_message(reply, "unknown command");
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
    return TRUE;
  }

  // --- lock-down ---
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Refuses new windows outright and keeps navigation to trusted addresses. TRUE means decided
    // here; FALSE leaves trusted navigation and the other decision types to the engine's default.
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!uri || !web_shell::is_trusted_navigation(uri, w->shell->options.dev_origin)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) {
    const bool editable = webkit_hit_test_result_context_is_editable(hit);
    const bool selection = webkit_hit_test_result_context_is_selection(hit);
    // The items are copied out first, because removing one changes the list that is being walked.
    std::vector<WebKitContextMenuItem*> items;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      items.push_back(static_cast<WebKitContextMenuItem*>(l->data));
    }
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      const auto name = stock_action_name(webkit_context_menu_item_get_stock_action(*it));
      if (!web_shell::keep_context_menu_item(name, editable, selection)) webkit_context_menu_remove(menu, *it);
    }
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
  }

  // Returning no view denies the page's request for a new window, alongside the refusal in
  // on_decide_policy.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->shell->options.phase && w->label == flyout::kMainLabel) {
      constexpr std::string_view names[] = {"load started", "load redirected", "load committed", "load finished"};
      // The engine numbers its load events from 0 to 3 in the order of these names; the min keeps
      // a larger value inside the array.
      w->shell->options.phase(names[std::min<int>(event, 3)]);
    }
    // Only the main window's page drives the start-up steps; auxiliary windows load without
    // reaching any.
    if (w->label == flyout::kMainLabel && event == WEBKIT_LOAD_COMMITTED) w->shell->reach(PageStep::Committed);
    if (w->label == flyout::kMainLabel && event == WEBKIT_LOAD_FINISHED) w->shell->reach(PageStep::Finished);
    // Kept from the first finished load only and measured from the creation of the shell, so a
    // later reload does not overwrite it.
    if (event == WEBKIT_LOAD_FINISHED && w->label == flyout::kMainLabel && !w->shell->first_load) {
      w->shell->first_load = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   w->shell->created);
      // The loaded page may already be in the view's last frame: one more
      // draw tells when it is on screen.
      if (gtk_widget_get_mapped(GTK_WIDGET(view))) gtk_widget_queue_draw(GTK_WIDGET(view));
    }
  }

  // Connected after the view's own draw handler, so the page's frame has been drawn when this
  // runs. FALSE lets the drawing go on to further handlers.
  static gboolean on_drawn(GtkWidget*, cairo_t*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->shell;
    if (w->label != flyout::kMainLabel) return FALSE;
    const auto now = std::chrono::steady_clock::now();
    // A draw before the load has finished may show an empty view, so it does not count as the
    // first paint. first_paint is set once, and with it the Painted step.
    if (impl->reached(PageStep::Finished) && !impl->paint.first_paint) {
      impl->paint.first_paint = now;
      if (impl->options.phase) impl->options.phase("first paint");
      impl->reach(PageStep::Painted);
    }
    if (impl->show_paint_pending) {
      impl->show_paint_pending = false;
      impl->paint.shown_paint = now;
    }
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // page_reached keeps its values here, so the reload below does not run the start-up tasks
    // again.
    if (w->shell->options.log) w->shell->options.log(fmt::format("desktop_web_process status=terminated window={}", w->label));
    // The page comes back; its state is fetched anew by the page itself.
    webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
  }

  // --- window events ---
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // TRUE stops the toolkit from destroying the window, leaving its fate to the handler that
    // answered the close request. Without a handler, or when it declines, the default destruction
    // follows.
    auto* w = static_cast<Window*>(data);
    auto& handler = w->shell->options.window_event;
    return handler && handler(w->label, flyout::WindowEvent::CloseRequested) ? TRUE : FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The label is copied because the window can be destroyed before the posted task runs; the
    // task then finds no such label and reports nothing.
    const std::string label = w->label;
    // Handled after the toolkit's own processing of the event.
    w->shell->post([impl = w->shell, label] {
      if (impl->options.window_event && impl->find(label)) impl->options.window_event(label, flyout::WindowEvent::FocusLost);
    });
    return FALSE;
  }
  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Reported at once, inside the property notification, unlike the loss of focus, which is
    // posted.
    if (w->shell->options.window_event) w->shell->options.window_event(w->label, flyout::WindowEvent::ScaleChanged);
  }
};

GtkWebShell::GtkWebShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkWebShell::~GtkWebShell() = default;

std::expected<std::shared_ptr<GtkWebShell>, std::string> GtkWebShell::create(GtkShellOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // An ephemeral data manager keeps cookies, storage and other site data in memory, so nothing of
  // them is written to disk.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  impl->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference from here on.
  g_object_unref(data);
  if (!impl->context) return std::unexpected(std::string("desktop_webview_context_failed"));
  // The pages come from the asset cache in memory, so a second cache in the engine would bring
  // little.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The raw pointer stays valid when the unique_ptr moves into the shell below, since the move
  // does not relocate the Impl.
  webkit_web_context_register_uri_scheme(impl->context, std::string(assets::kAssetScheme).c_str(), &Impl::serve,
                                         impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Marked as secure, the scheme is treated by the engine like https; marked as CORS-enabled, it
  // can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(assets::kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(assets::kAssetScheme).c_str());
  auto shell = std::shared_ptr<GtkWebShell>(new GtkWebShell(std::move(impl)));
  // self can be set only once a shared_ptr owns the shell, so it comes after the constructor.
  shell->impl_->self = shell;
  return shell;
}

int GtkWebShell::run() {
  // Set before the loop starts, so that the first tasks already compare against the right thread.
  impl_->loop_thread = std::this_thread::get_id();
  // A quit that came before run has set loop_ended. Entering the loop is skipped then, and the
  // code given to quit is returned.
  if (!impl_->loop_ended) gtk_main();
  impl_->loop_ended = true;
  return impl_->exit_code;
}

void GtkWebShell::set_tray_rect_source(std::function<std::optional<Rect>()> source) {
  impl_->tray_source = std::move(source);
}

std::optional<std::chrono::milliseconds> GtkWebShell::first_load() const { return impl_->first_load; }

GtkWebShell::PaintTimes GtkWebShell::paint_times() const { return impl_->paint; }

// Runs a task once the main page has reached a step. Even when the step is already past, the task
// goes through post, so the caller can rely on it not running inside this call.
void GtkWebShell::when_main_page(PageStep step, std::function<void()> task) {
  if (impl_->reached(step)) {
    impl_->post(std::move(task));
    return;
  }
  impl_->page_waiters.emplace_back(step, std::move(task));
}

void GtkWebShell::prepare_assets() { impl_->page_assets.decode_all(); }

std::vector<std::string> GtkWebShell::window_labels() {
  // The copy is made under the lock, which is what makes this usable from the bridge's thread.
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels;
}

// Delivers an event to a window's page; no value means success and a text tells the failure. From
// another thread, success means only that the emission was queued.
std::optional<std::string> GtkWebShell::emit(std::string_view label, std::string_view event, std::string_view json) {
  if (std::this_thread::get_id() != impl_->loop_thread) {
    // The bridge's thread: the emission happens on the loop, and so does
    // the report of its failure, which the caller can no longer get.
    const bool posted = impl_->post([self = impl_->self, label = std::string(label), event = std::string(event),
                                     json = std::string(json)] {
      auto s = self.lock();
      if (!s) return;
      auto failure = s->emit(label, event, json);
      if (failure && event == bridge::kSnapshotEvent) bridge::report_snapshot_emit_failure(*failure);
    });
    if (!posted) return std::string("event loop ended");
    return std::nullopt;
  }
  Window* w = impl_->find(label);
  if (!w) return fmt::format("window {} not found", label);
  if (impl_->options.phase && label == flyout::kMainLabel) impl_->options.phase(fmt::format("emit {}", event));
  // name and payload become parameters of the function body below. The JSON travels as data and is
  // never spliced into script text, so its content needs no escaping.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(std::string(event).c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(std::string(json).c_str()));
  // The guard skips a document in which the channel script has not defined the function. With no
  // completion callback passed to the call, errors inside the page are not reported here.
  constexpr std::string_view body = "if (window.__vpntolvekEvent) window.__vpntolvekEvent(name, payload);";
  // The engine only borrows the arguments and never sinks a floating
  // reference: without our own reference every event's payload would stay.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(w->view, body.data(), static_cast<gssize>(body.size()), arguments,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
  return std::nullopt;
}

bool GtkWebShell::post(std::function<void()> task) { return impl_->post(std::move(task)); }

void GtkWebShell::after_snapshot() {
  if (impl_->options.after_snapshot) impl_->options.after_snapshot();
}

ShellResult GtkWebShell::create_window(const web_shell::WindowSettings& settings) {
  // Creating a window that exists is a success that changes nothing; its title and size stay as
  // they were.
  if (impl_->find(settings.label)) return {};
  auto w = std::make_unique<Window>();
  w->label = settings.label;
  w->shell = impl_.get();
  w->content = webkit_user_content_manager_new();
  // Only the app's own labels get the message handler and the channel script. Any other window
  // shows the page without a way to issue commands.
  if (flyout::is_app_window_label(settings.label)) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "invoke", nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::invoke", G_CALLBACK(&Impl::on_invoke), w.get());
    const std::string script = channel_script(settings.label);
    // Injected into the top frame at document start, so embedded frames get no channel object and
    // the page's first script already finds one.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, user_script);
    webkit_user_script_unref(user_script);
  }
  // Switches off engine features such as page storage, the developer tools and history gestures.
  // The list ends with a null pointer, as the variadic call requires.
  WebKitSettings* view_settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-html5-local-storage", FALSE, "enable-html5-database",
      FALSE, "enable-page-cache", FALSE, "enable-fullscreen", FALSE,
      "enable-write-console-messages-to-stdout", impl_->options.console_to_stdout ? TRUE : FALSE, nullptr);
  Window* main = impl_->find(flyout::kMainLabel);
  GObject* view = nullptr;
  if (main) {
    // One web process for every window.
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view, "user-content-manager", w->content,
                                 "settings", view_settings, "default-content-security-policy",
                                 impl_->options.content_security_policy.c_str(), nullptr));
  } else {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                 w->content, "settings", view_settings, "default-content-security-policy",
                                 impl_->options.content_security_policy.c_str(), nullptr));
  }
  g_object_unref(view_settings);
  g_object_unref(w->content);  // the view holds it
  if (!view) return std::unexpected(std::string("desktop_webview_create_failed"));
  w->view = WEBKIT_WEB_VIEW(view);
  // Handlers are connected before the load begins, so no policy decision or load event is missed.
  // They get the record's address, which does not change when the unique_ptr moves into the map at
  // the end.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(&Impl::on_context_menu), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), w.get());
  g_signal_connect_after(w->view, "draw", G_CALLBACK(&Impl::on_drawn), w.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = window;
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), static_cast<int>(settings.height));
  // A window that cannot be resized takes its size from its child's request, which is why the view
  // is also given a size request here and in set_inner_size.
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  if (settings.kind == web_shell::WindowKind::Flyout) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    GdkScreen* screen = gtk_widget_get_screen(window);
    // Opaque white by default: without a compositor there is nothing for transparent pixels to
    // blend with.
    GdkRGBA background{1, 1, 1, 1};
    if (!impl_->options.disable_compositing_check && gdk_screen_is_composited(screen)) {
      // A composited screen shows the page's own rounded, transparent edges.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
      background = GdkRGBA{0, 0, 0, 0};
    }
    webkit_web_view_set_background_color(w->view, &background);
  } else {
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<int>(settings.width), static_cast<int>(settings.height));
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), w.get());
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&Impl::on_scale), w.get());
  // Realizing creates the native window while it is still hidden, so current_monitor has something
  // to ask about before the first show. Only the view is shown here; the window itself waits for
  // show.
  gtk_widget_realize(window);
  gtk_widget_show(GTK_WIDGET(w->view));
  webkit_web_view_load_uri(w->view, std::string(kPageUri).c_str());
  // Stored last, so a failure above leaves no entry under this label.
  impl_->windows[settings.label] = std::move(w);
  impl_->refresh_labels();
  return {};
}

bool GtkWebShell::has_window(std::string_view label) { return impl_->find(label) != nullptr; }

// Declares w in the calling method, or returns the error from it. It works only where a parameter
// named label exists and the return type is an expected with a string error.
#define GTK_WINDOW_OR_FAIL()                                                  \
  Window* w = impl_->find(label);                                             \
  if (!w) return std::unexpected(fmt::format("window {} not found", label));

ShellValue<bool> GtkWebShell::is_visible(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  return gtk_widget_get_visible(w->window) != FALSE;
}

ShellResult GtkWebShell::show(std::string_view label, std::uint32_t event_time) {
  GTK_WINDOW_OR_FAIL();
  if (label == flyout::kMainLabel) {
    // Counted and armed before the window is shown, so that the draw caused by this show is the
    // one recorded.
    ++impl_->paint.shows;
    impl_->show_paint_pending = true;
  }
  gtk_widget_show(w->window);
  // The event's time lets a window manager that guards against focus stealing see which user
  // action asked for the window; 0 stands for no known event.
  gtk_window_present_with_time(GTK_WINDOW(w->window), event_time ? event_time : GDK_CURRENT_TIME);
  return {};
}

void GtkWebShell::set_startup_id(std::string_view label, const std::string& token) {
  // An unknown label is passed over silently. The id has to be set before show presents the
  // window, or that presentation does not carry it.
  if (Window* w = impl_->find(label)) gtk_window_set_startup_id(GTK_WINDOW(w->window), token.c_str());
}

ShellResult GtkWebShell::hide(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  gtk_widget_hide(w->window);
  return {};
}

ShellResult GtkWebShell::focus(std::string_view label, std::uint32_t event_time) {
  GTK_WINDOW_OR_FAIL();
  gtk_window_present_with_time(GTK_WINDOW(w->window), event_time ? event_time : GDK_CURRENT_TIME);
  // Presenting activates the window; this moves the keyboard focus within it to the page.
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return {};
}

ShellResult GtkWebShell::unminimize(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return {};
}

ShellResult GtkWebShell::destroy(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  // The record leaves the map first, so lookups during the destruction no longer find the window.
  // The extracted node keeps it alive until this method returns, because signals raised by
  // destroying the widget still point to it.
  auto node = impl_->windows.extract(impl_->windows.find(label));
  impl_->refresh_labels();
  gtk_widget_destroy(node.mapped()->window);
  return {};
}

ShellValue<double> GtkWebShell::scale_factor(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  return static_cast<double>(impl_->scale_of(*w));
}

ShellValue<std::optional<Monitor>> GtkWebShell::monitor_at(Point point) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display"));
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    const Monitor m = monitor_value(gdk_display_get_monitor(display, i));
    const auto& b = m.bounds;
    // The left and top edges belong to a monitor, the right and bottom do not, so neighbours never
    // both claim a point. The sums are made in signed 64 bits: a monitor at x -1920 with width
    // 1920 covers -1920 to -1, while unsigned arithmetic would compare -1 as a huge number and
    // miss it.
    if (point.x >= b.x && point.x < std::int64_t{b.x} + b.width && point.y >= b.y &&
        point.y < std::int64_t{b.y} + b.height) {
      return m;
    }
  }
  // A point outside all monitors is an empty value, not an error; the error is kept for a missing
  // display.
  return std::optional<Monitor>{};
}

ShellValue<std::optional<Monitor>> GtkWebShell::current_monitor(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  GdkDisplay* display = gdk_display_get_default();
  // A window without a native window yet has no monitor, which counts as an empty result.
  if (!gdk || !display) return std::optional<Monitor>{};
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) return std::optional<Monitor>{};
  return monitor_value(monitor);
}

ShellValue<std::optional<Monitor>> GtkWebShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display"));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A server without a primary output (Xvfb) names its first one.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<Monitor>{};
  return monitor_value(monitor);
}

ShellValue<Size> GtkWebShell::inner_size(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  // GTK answers in logical pixels; the result is physical, so 520 by 440 at scale 2 gives 1040 by
  // 880.
  const int s = impl_->scale_of(*w);
  return Size{static_cast<std::uint32_t>(std::max(width, 0) * s), static_cast<std::uint32_t>(std::max(height, 0) * s)};
}

ShellValue<Size> GtkWebShell::outer_size(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // The frame is known only for a mapped window. Before that the inner size stands in, without the
  // decorations.
  if (!gdk || !gtk_widget_get_mapped(w->window)) return inner_size(label);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const int s = impl_->scale_of(*w);
  return Size{static_cast<std::uint32_t>(std::max(frame.width, 0) * s),
              static_cast<std::uint32_t>(std::max(frame.height, 0) * s)};
}

ShellResult GtkWebShell::set_inner_size(std::string_view label, Size physical) {
  GTK_WINDOW_OR_FAIL();
  const int s = impl_->scale_of(*w);
  // Physical to logical, rounded down: 1041 at scale 2 gives 520. The lower bound of 1 keeps a
  // tiny request from becoming 0, which GTK does not accept as a window size.
  const int width = std::max(static_cast<int>(physical.width / static_cast<unsigned>(s)), 1);
  const int height = std::max(static_cast<int>(physical.height / static_cast<unsigned>(s)), 1);
  // The request comes along with the resize, since a window that is not resizable follows the
  // view's request; resize alone would leave it at the old size.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
  gtk_window_resize(GTK_WINDOW(w->window), width, height);
  return {};
}

ShellResult GtkWebShell::set_position(std::string_view label, Point physical) {
  GTK_WINDOW_OR_FAIL();
  const int s = impl_->scale_of(*w);
  // The division truncates toward zero, so an odd physical coordinate at scale 2 loses half a
  // logical pixel: 1281 becomes 640.
  gtk_window_move(GTK_WINDOW(w->window), physical.x / s, physical.y / s);
  return {};
}

ShellResult GtkWebShell::center(std::string_view label) {
  GTK_WINDOW_OR_FAIL();
  // Sets a placement policy for the window manager instead of computing coordinates.
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  return {};
}

std::optional<Rect> GtkWebShell::tray_rect() {
  // Empty both when no source is set and when the source has no rectangle to give.
  if (impl_->tray_source) return impl_->tray_source();
  return std::nullopt;
}

std::optional<web_shell::PointerState> GtkWebShell::pointer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  if (!device || !root) return std::nullopt;
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, device, &x, &y, &mask);
  // The flag tells whether the primary button is held down at the moment of the query.
  return web_shell::PointerState{{x, y}, (mask & GDK_BUTTON1_MASK) != 0};
}

bool GtkWebShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // Raised to at least 1 ms because post takes 0 as its idle path; a delay of 0 or -5 both become
  // 1.
  return impl_->post(std::move(task), static_cast<guint>(std::max<std::int64_t>(delay.count(), 1)));
}

void GtkWebShell::quit(int code) {
  // Only the first call counts: later ones, whatever their code, change nothing. The exchange also
  // closes post to new work at once.
  if (impl_->loop_ended.exchange(true)) return;
  impl_->exit_code = code;
  // Any thread: the loop ends on its own thread.
  g_idle_add_full(
      G_PRIORITY_HIGH, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

namespace {
// Holds the callback across the asynchronous call; the completion function takes it back into a
// unique_ptr and so frees it on every path.
struct EvalCall {
  std::function<void(std::string)> done;
};
struct SnapshotCall {
  std::string path;
  std::function<void(bool)> done;
};
}  // namespace

void GtkWebShell::evaluate(std::string_view label, std::string script, std::function<void(std::string)> done) {
  Window* w = impl_->find(label);
  // An unknown window is reported directly, before this method returns; all other results arrive
  // later from the loop.
  if (!w) return done("error: no such window");
  auto* call = new EvalCall{std::move(done)};
  // A function body: it may return a value or a promise.
  webkit_web_view_call_async_javascript_function(
      w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          call->done(fmt::format("error: {}", error ? error->message : "unknown"));
          if (error) g_error_free(error);
          return;
        }
        // undefined has no JSON form and is reported as null, as is any other value for which the
        // conversion gives no text.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        call->done(json ? json : "null");
        g_free(json);
        g_object_unref(value);
      },
      call);
}

// Writes the visible part of a page to a PNG file. done gets false for an unknown window, a failed
// snapshot and a failed write alike.
void GtkWebShell::snapshot_png(std::string_view label, std::string path, std::function<void(bool)> done) {
  Window* w = impl_->find(label);
  if (!w) return done(false);
  auto* call = new SnapshotCall{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SnapshotCall> call(static_cast<SnapshotCall*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool ok = false;
        if (surface) {
          ok = cairo_surface_write_to_png(surface, call->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        call->done(ok);
      },
      call);
}

}  // namespace vpntolvek::gtk_shell
