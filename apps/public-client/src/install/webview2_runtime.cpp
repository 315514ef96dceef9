/*
 * Searches four fixed library folders below a system root for the web engine library and succeeds
 * at the first regular file found.
 */
#include "install/webview2_runtime.hpp"

#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/release_fs.hpp"

#ifndef VT_MULTIARCH
// Must be a string literal, because it is joined to "usr/lib/" at compile time.
#define VT_MULTIARCH "x86_64-linux-gnu"
#endif

namespace vpntolvek::install {

std::expected<void, WebView2Error> detect_webview2_runtime(const std::filesystem::path& system_root) {
  static constexpr std::string_view kFolders[] = {"usr/lib/" VT_MULTIARCH, "usr/lib64", "usr/lib", "usr/local/lib"};
  for (const auto folder : kFolders) {
    const auto kind = platform::inspect_follow(system_root / folder / kWebEngineLibrary);
    if (!kind) {
      // A folder that cannot be read hides the library as well as its absence does.
      if (kind.error().not_found()) continue;
      return std::unexpected(WebView2Error(WebView2ErrorKind::RuntimeUnavailable));
    }
    // Anything else by that name, such as a directory, counts as absent and the search moves on.
    if (*kind == platform::FileKind::regular) return {};
  }
  return std::unexpected(WebView2Error(WebView2ErrorKind::RuntimeUnavailable));
}

std::expected<void, WebView2Error> ensure_webview2_runtime() { return detect_webview2_runtime(platform::system_root()); }

}  // namespace vpntolvek::install
