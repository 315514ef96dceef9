#pragma once
// The web-view prerequisite of the desktop app: the web engine library must
// be installed; the package manager installs it, never the installer.

#include <expected>
#include <filesystem>
#include <string_view>

#include "install/webview2_error.hpp"

namespace vpntolvek::install {

inline constexpr std::string_view kWebEngineLibrary = "libwebkit2gtk-4.1.so.0";

// Present when the library is a regular file (links followed) in one of the
// loader's standard folders under `system_root`: usr/lib/<multiarch>,
// usr/lib64, usr/lib, usr/local/lib. Otherwise `RuntimeUnavailable`.
std::expected<void, WebView2Error> detect_webview2_runtime(const std::filesystem::path& system_root);

// The detection under the machine's system root.
std::expected<void, WebView2Error> ensure_webview2_runtime();

}  // namespace vpntolvek::install
