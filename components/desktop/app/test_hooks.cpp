// The test build's hooks: a socket "desktop-test.s<sid>.hooks" beside the
// instance lock, one JSON request per line, one JSON answer per line:
//   {"op":"eval","label":"main","script":"return 1+1"}       → {"ok":true,"value":<JSON text>} (a function body, awaited)
//   {"op":"snapshot","label":"main","path":"/tmp/x.png"}      → {"ok":true}
//   {"op":"push","snapshot":{…}}                              → {"ok":true}  (a "desktop_snapshot" to every window)
//   {"op":"emit_off_loop","label":"x"}                        → {"ok":true}  (a "desktop_snapshot" of {} to window x,
//                                                                emitted from a thread of its own, as the bridge's worker does)
//   {"op":"first_load"}                                       → {"ok":true,"ms":123} once "main" loaded
//   {"op":"paint"}                                            → {"ok":true,"first_paint":<ms>|null,"shown_paint":<ms>|null,"shows":n}
//                                                                (CLOCK_MONOTONIC ms of the draws of "main": first after its
//                                                                 page loaded, first after its latest show)
//   {"op":"state"}                                            → {"ok":true,"visible":[labels],"opening":false}
//   {"op":"phases"}                                           → {"ok":true,"phases":[["main",<ms>],["lock",<ms>],…]}
//                                                                (CLOCK_MONOTONIC ms at the first end of each start-up
//                                                                 step, in order)
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gtk_shell/desktop_main.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"
#include "vpntolvek/platform/desktop_session.hpp"

namespace vpntolvek::desktop_test {

namespace {

struct Hooks {
  std::shared_ptr<gtk_shell::GtkWebShell> web;
  std::shared_ptr<flyout::DesktopShell> shell;
  GSocketService* service = nullptr;
};

Hooks* hooks = nullptr;

std::string json_quoted(std::string_view text);

// The start-up steps, first time each, from before the hooks' socket exists.
struct Phases {
  std::mutex mutex;
  std::set<std::string, std::less<>> seen;
  std::vector<std::pair<std::string, double>> list;

  void mark(std::string_view name) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard lock(mutex);
    if (seen.contains(name)) return;
    seen.emplace(name);
    list.emplace_back(std::string(name), ms);
  }
  std::string json() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& [name, ms] : list) out += fmt::format("{}[{},{:.3f}]", out.empty() ? "" : ",", json_quoted(name), ms);
    return "[" + out + "]";
  }
};

Phases& phases() {
  static Phases* all = new Phases;  // lives until the process ends: marks come until then
  return *all;
}

std::string json_quoted(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

void answer(GOutputStream* out, const std::string& line) {
  const std::string text = line + "\n";
  g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
}

void handle(GSocketConnection* connection, const std::string& line);

void read_next(GSocketConnection* connection) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  GDataInputStream* data = G_DATA_INPUT_STREAM(g_object_get_data(G_OBJECT(connection), "vt-data"));
  if (!data) {
    data = g_data_input_stream_new(in);
    g_object_set_data_full(G_OBJECT(connection), "vt-data", data, g_object_unref);
  }
  g_data_input_stream_read_line_async(
      data, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        auto* connection = static_cast<GSocketConnection*>(user);
        gsize length = 0;
        char* text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
        if (!text) {
          g_object_unref(connection);
          return;
        }
        std::string line(text, length);
        g_free(text);
        handle(connection, line);
        read_next(connection);
      },
      connection);
}

void handle(GSocketConnection* connection, const std::string& line) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  auto request = json::parse(line);
  const json::Value* op = request && request->is_object() ? request->find("op") : nullptr;
  if (!op || !op->is_string()) return answer(out, R"({"ok":false,"error":"bad request"})");
  const auto text_of = [&](std::string_view key) -> std::string {
    const json::Value* v = request->find(key);
    return v && v->is_string() ? std::string(v->text()) : std::string();
  };
  g_object_ref(out);
  const auto done = [out](std::string reply) {
    answer(out, reply);
    g_object_unref(out);
  };
  if (op->text() == "eval") {
    hooks->web->evaluate(text_of("label"), text_of("script"),
                         [done](std::string value) {
                           if (value.starts_with("error: ")) return done(fmt::format(R"({{"ok":false,"error":{}}})", json_quoted(value)));
                           done(fmt::format(R"({{"ok":true,"value":{}}})", json_quoted(value)));
                         });
  } else if (op->text() == "snapshot") {
    hooks->web->snapshot_png(text_of("label"), text_of("path"),
                             [done](bool ok) { done(ok ? R"({"ok":true})" : R"({"ok":false})"); });
  } else if (op->text() == "push") {
    const json::Value* snapshot = request->find("snapshot");
    json::Writer w;
    if (snapshot) w.value(*snapshot);
    const std::string text = w.take();
    for (const auto& label : hooks->web->window_labels()) (void)hooks->web->emit(label, "desktop_snapshot", text);
    done(R"({"ok":true})");
  } else if (op->text() == "emit_off_loop") {
    std::thread([label = text_of("label")] { (void)hooks->web->emit(label, "desktop_snapshot", "{}"); }).join();
    done(R"({"ok":true})");
  } else if (op->text() == "first_load") {
    const auto ms = hooks->web->first_load();
    done(ms ? fmt::format(R"({{"ok":true,"ms":{}}})", ms->count()) : std::string(R"({"ok":false})"));
  } else if (op->text() == "paint") {
    const auto times = hooks->web->paint_times();
    const auto ms = [](const std::optional<std::chrono::steady_clock::time_point>& at) {
      if (!at) return std::string("null");
      return fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(at->time_since_epoch()).count());
    };
    done(fmt::format(R"({{"ok":true,"first_paint":{},"shown_paint":{},"shows":{}}})", ms(times.first_paint),
                     ms(times.shown_paint), times.shows));
  } else if (op->text() == "phases") {
    done(fmt::format(R"({{"ok":true,"phases":{}}})", phases().json()));
  } else if (op->text() == "state") {
    std::string visible;
    for (const auto& label : hooks->web->window_labels()) {
      auto v = hooks->web->is_visible(label);
      if (v && *v) visible += (visible.empty() ? "" : ",") + json_quoted(label);
    }
    const auto state = hooks->shell->state_copy();
    done(fmt::format(R"({{"ok":true,"visible":[{}],"opening":{}}})", visible, state.opening_auxiliary));
  } else {
    done(R"({"ok":false,"error":"unknown op"})");
  }
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  g_object_ref(connection);
  read_next(connection);
  return TRUE;
}

}  // namespace

gtk_shell::DesktopExtras test_extras() {
  gtk_shell::DesktopExtras extras;
  extras.console_to_stdout = true;
  extras.phase = [](std::string_view name) { phases().mark(name); };
  extras.started = [](std::shared_ptr<gtk_shell::GtkWebShell> web, std::shared_ptr<flyout::DesktopShell> shell,
                      std::shared_ptr<bridge::DesktopBridge>, std::uint32_t session) {
    auto dir = platform::desktop_session_dir();
    if (!dir) return;
    const std::string path = (*dir / fmt::format("desktop-test.s{}.hooks", session)).string();
    g_unlink(path.c_str());
    hooks = new Hooks{std::move(web), std::move(shell), g_socket_service_new()};
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    g_socket_listener_add_address(G_SOCKET_LISTENER(hooks->service), address, G_SOCKET_TYPE_STREAM,
                                  G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
    g_object_unref(address);
    g_signal_connect(hooks->service, "incoming", G_CALLBACK(on_incoming), nullptr);
    g_socket_service_start(hooks->service);
  };
  return extras;
}

}  // namespace vpntolvek::desktop_test
