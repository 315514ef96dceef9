#pragma once
// Handing addresses to the system browser. The app never shows remote
// content itself: the sign-in page, the Dralvex web application, a
// resource's public address and the namespace configuration page all go to
// the browser, and only through the checks here.
//
//   XdgBrowser browser;                        // xdg-open, reported on the thread's GLib main context
//   open_safe_url_in_browser(browser, url, [](BrowserOutcome outcome) { ... });

#include <functional>
#include <string>
#include <string_view>

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::browser {

inline constexpr std::string_view kUnsafeUrl = "desktop_unsafe_url";
inline constexpr std::string_view kBrowserUnavailable = "desktop_browser_unavailable";

enum class BrowserOutcome { Opened, UnsafeUrl, BrowserUnavailable };
// "desktop_unsafe_url", "desktop_browser_unavailable" (empty when opened).
std::string_view outcome_code(BrowserOutcome outcome);

using BrowserDone = std::function<void(BrowserOutcome)>;

// What opens an address text; `done` runs once, on the opener's thread,
// when the outcome is known (it may run before `open` returns).
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void open(std::string address, BrowserDone done) = 0;
};

// `xdg-open <address>` found on PATH, started with an argv (no shell) and
// watched: exit 0 opens, a failed start or any other exit is "unavailable".
// The outcome is reported on the GLib main context that was the thread's
// default when `open` was called (the shell's event loop). Nothing waits.
class XdgBrowser final : public BrowserOpener {
 public:
  void open(std::string address, BrowserDone done) override;
};

// https anywhere, http only to a loopback host (localhost, *.localhost,
// 127.0.0.0/8, ::1); never with a user name or password, never another
// scheme (non-special URLs included).
bool is_safe_browser_url(const url::Url& address);

// The Dralvex access address: http or https with a host, no user name,
// password, query or fragment, and the path "/" or "/dralvex".
bool is_dralvex_url(const url::Url& address);

// Opens the address when it passes its check; otherwise `done` gets UnsafeUrl at once.
void open_safe_url_in_browser(BrowserOpener& opener, const url::Url& address, BrowserDone done);
void open_dralvex_url(BrowserOpener& opener, const url::Url& address, BrowserDone done);

}  // namespace vpntolvek::browser
