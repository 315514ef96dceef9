/*
 * Checks an address against one of two rules and, if it passes, hands its text to an opener that
 * starts the system's handler. The result comes back through the callback: at once for a refusal
 * or a failed start, otherwise from a GLib child watch when the process ends. XdgBrowser does no
 * checking itself, so the rules hold only for calls made through the two open functions.
 */
#include "browser/browser.hpp"

#include <glib.h>

#include <memory>
#include <utility>

namespace vpntolvek::browser {

std::string_view outcome_code(BrowserOutcome outcome) {
  switch (outcome) {
    case BrowserOutcome::Opened: return "";
    case BrowserOutcome::UnsafeUrl: return kUnsafeUrl;
    case BrowserOutcome::BrowserUnavailable: return kBrowserUnavailable;
  }
  return kBrowserUnavailable;
}

namespace {

bool has_credentials(const url::Url& address) { return !address.username().empty() || !address.password().empty(); }

struct Watch {
  BrowserDone done;
};

void child_exited(GPid pid, gint wait_status, gpointer data) {
  // Takes back the Watch allocated in open; the source has no destroy function, so this is where
  // it is freed.
  std::unique_ptr<Watch> watch(static_cast<Watch*>(data));
  g_spawn_close_pid(pid);
  const bool ok = g_spawn_check_wait_status(wait_status, nullptr);
  watch->done(ok ? BrowserOutcome::Opened : BrowserOutcome::BrowserUnavailable);
}

}  // namespace

void XdgBrowser::open(std::string address, BrowserDone done) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), address.data(), nullptr};
  GPid pid = 0;
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib would reap the process itself and the watch could not learn its
  // exit status.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &error)) {
    g_clear_error(&error);
    done(BrowserOutcome::BrowserUnavailable);
    return;
  }
  // The watch belongs to the caller's main context, so the outcome is
  // reported where the caller runs; a browser that never exits only keeps
  // its watch, nothing waits for it.
  GSource* source = g_child_watch_source_new(pid);
  // The callback has the child watch signature, and GLib calls it as such whatever type the setter
  // takes.
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&child_exited)), new Watch{std::move(done)}, nullptr);
  g_source_attach(source, g_main_context_get_thread_default());
  // The context holds its own reference after attaching, so only the local one is dropped.
  g_source_unref(source);
}

bool is_safe_browser_url(const url::Url& address) {
  if (!address.is_special() || !address.has_host()) return false;
  const bool loopback = address.host_is_loopback();
  if (has_credentials(address)) return false;
  if (address.scheme() == "https") return true;
  if (address.scheme() == "http") return loopback;
  return false;
}

// Unlike is_safe_browser_url, this accepts plain http to any host but limits the path.
bool is_dralvex_url(const url::Url& address) {
  if (!address.is_special() || !address.has_host()) return false;
  if (has_credentials(address)) return false;
  const std::string path = address.pathname();
  if (path != "/" && path != "/dralvex") return false;
  if (address.query() || address.fragment()) return false;
  return address.scheme() == "http" || address.scheme() == "https";
}

void open_safe_url_in_browser(BrowserOpener& opener, const url::Url& address, BrowserDone done) {
  if (!is_safe_browser_url(address)) {
    done(BrowserOutcome::UnsafeUrl);
    return;
  }
  // The text comes from the parsed URL, so what was checked is what is opened.
  opener.open(address.href(), std::move(done));
}

void open_dralvex_url(BrowserOpener& opener, const url::Url& address, BrowserDone done) {
  if (!is_dralvex_url(address)) {
    done(BrowserOutcome::UnsafeUrl);
    return;
  }
  opener.open(address.href(), std::move(done));
}

}  // namespace vpntolvek::browser
