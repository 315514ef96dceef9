// Which addresses may reach the browser, and the hand-over to xdg-open: a
// shim first on PATH records its argv and exits as told; the outcome is
// reported on the GLib main context the test pumps.

#include "browser/browser.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include <signal.h>

#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::browser {
namespace {

url::Url parse(std::string_view text) {
  auto u = url::Url::parse_absolute(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

TEST(Browser, SafeAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/", true},
      {"https://user@example.com/", false},
      {"https://:pw@example.com/", false},
      {"http://localhost:8080/", true},
      {"http://a.localhost/", true},
      {"http://127.0.0.2/", true},
      {"http://[::1]/", true},
      {"http://10.0.0.1/", false},
      {"http://localhost.example.com/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"file:///etc/passwd", false},
      {"ftp://files.example/", false},
      {"mailto:x@example.com", false},
      {"foo://example.com/", false},
  };
  for (const auto& [text, safe] : cases) {
    auto u = url::Url::parse_absolute(text);
    if (!u) {
      EXPECT_FALSE(safe) << text;  // file: is not read at all
      continue;
    }
    EXPECT_EQ(is_safe_browser_url(*u), safe) << text;
  }
}

TEST(Browser, DralvexAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://d.example/dralvex", true},    {"https://d.example/", true},
      {"http://10.1.2.3:8443/dralvex", true}, {"https://d.example/dralvex/", false},
      {"https://d.example/other", false},     {"https://d.example/dralvex?x", false},
      {"https://d.example/dralvex#f", false}, {"https://u@d.example/dralvex", false},
      {"foo://d.example/dralvex", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_dralvex_url(parse(text)), ok) << text;
}

struct ShimFixture : ::testing::Test {
  platform::testing::TempDir dir{"vt-browser"};
  std::string log = (dir.path() / "argv.log").string();
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  GMainContext* context = g_main_context_new();

  void SetUp() override {
    // Has to come before any opening, so that work attached to the thread's default context lands
    // on the one the tests pump.
    g_main_context_push_thread_default(context);
    ::setenv("PATH", (std::string(VT_SOURCE_DIR + "/tests/peers:") + saved_path).c_str(), 1);
    ::setenv("VT_XDG_OPEN_LOG", log.c_str(), 1);
    // The addresses these tests open are never to be fetched: the system's
    // xdg-open, next on the path, would hand them to a real browser.
    gchar* found = g_find_program_in_path("xdg-open");
    // GLib returns null when no program is found. That becomes an empty text here, and g_free
    // accepts null.
    const std::string opener = found ? found : "";
    g_free(found);
    // A fatal failure in SetUp skips the test body but still runs TearDown, so nothing is opened
    // and the environment is still restored.
    ASSERT_EQ(opener, VT_SOURCE_DIR + "/tests/peers/xdg-open") << "the stand-in must be the xdg-open found";
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("VT_XDG_OPEN_LOG");
    ::unsetenv("VT_XDG_OPEN_EXIT");
    ::unsetenv("VT_XDG_OPEN_HANG");
    // The pop must match the push in SetUp and use the same thread. The fixture gives up its own
    // reference only after that.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // Pumps the context until the outcome arrives (bounded).
  std::optional<BrowserOutcome> open(std::string_view address, bool dralvex = false) {
    std::optional<BrowserOutcome> outcome;
    XdgBrowser browser;
    // Captures the local outcome by reference, so it must only run while this method is still
    // pumping.
    auto done = [&](BrowserOutcome o) { outcome = o; };
    if (dralvex) {
      open_dralvex_url(browser, parse(address), done);
    } else {
      open_safe_url_in_browser(browser, parse(address), done);
    }
    // The iterations do not block, so the deadline is looked at again after each one. An empty
    // result means ten seconds passed without an outcome.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!outcome && std::chrono::steady_clock::now() < until) g_main_context_iteration(context, FALSE);
    return outcome;
  }
  std::vector<std::string> argv() {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(ShimFixture, TheSerialisedAddressIsTheOneArgument) {
  // Scheme and host come out in lower case, the default port 443 is dropped and the blank becomes
  // %20, while query and fragment stay. Comparing the whole list shows that exactly one argument
  // was passed.
  EXPECT_EQ(open("HTTPS://Example.COM:443/a b?q=1#f"), BrowserOutcome::Opened);
  EXPECT_EQ(argv(), std::vector<std::string>{"https://example.com/a%20b?q=1#f"});
  EXPECT_EQ(open("http://10.1.2.3:8443/dralvex", true), BrowserOutcome::Opened);
  EXPECT_EQ(argv().back(), "http://10.1.2.3:8443/dralvex");
}

TEST_F(ShimFixture, FailuresAreUnavailableAndUnsafeIsNotStarted) {
  ::setenv("VT_XDG_OPEN_EXIT", "3", 1);
  EXPECT_EQ(open("https://example.com/"), BrowserOutcome::BrowserUnavailable);
  ::unsetenv("VT_XDG_OPEN_EXIT");
  EXPECT_EQ(open("http://10.0.0.1/"), BrowserOutcome::UnsafeUrl);
  EXPECT_EQ(open("https://d.example/dralvex/", true), BrowserOutcome::UnsafeUrl);
  EXPECT_EQ(argv().size(), 1u);  // only the first was started
  ::setenv("PATH", dir.path().c_str(), 1);  // no xdg-open at all
  // PATH now names only the temporary folder, so the program cannot be started, which gives the
  // same outcome as a failed exit.
  EXPECT_EQ(open("https://example.com/"), BrowserOutcome::BrowserUnavailable);
}

TEST_F(ShimFixture, ABrowserThatNeverExitsBlocksNothing) {
  ::setenv("VT_XDG_OPEN_HANG", "1", 1);
  std::optional<BrowserOutcome> outcome;
  XdgBrowser browser;
  const auto start = std::chrono::steady_clock::now();
  open_safe_url_in_browser(browser, parse("https://example.com/"), [&](BrowserOutcome o) { outcome = o; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // One pass without waiting: the program is still running, so there must be no outcome yet.
  g_main_context_iteration(context, FALSE);
  EXPECT_FALSE(outcome);
  // End the stuck browser (by its id) and see its watch report it.
  std::string pid_line;
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_line.empty() && std::chrono::steady_clock::now() < wait_until) {
    for (const auto& line : argv()) {
      if (line.starts_with("pid ")) pid_line = line;
    }
    // Bounded polling of the stand-in's log while it starts.
    if (pid_line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Without this line the substr(4) below would throw on an empty text. From "pid 1234" it takes
  // 1234.
  ASSERT_FALSE(pid_line.empty());
  ::kill(std::stoi(pid_line.substr(4)), SIGKILL);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!outcome && std::chrono::steady_clock::now() < until) g_main_context_iteration(context, FALSE);
  // Being killed by a signal is reported like a non-zero exit.
  EXPECT_EQ(outcome, BrowserOutcome::BrowserUnavailable);
}

}  // namespace
}  // namespace vpntolvek::browser
