#pragma once
// The failure kinds of the web-view runtime prerequisite of the installer.
// Each message is the stable code that the installer reports and records.

#include <array>

#include "vpntolvek/base/kind_error.hpp"

namespace vpntolvek::install {

enum class WebView2ErrorKind { DownloadFailed, UntrustedBootstrapper, InstallFailed, InstallTimeout, RuntimeUnavailable };

inline constexpr std::array<base::KindText<WebView2ErrorKind>, 5> kWebView2ErrorTexts{{
    {WebView2ErrorKind::DownloadFailed, "DownloadFailed", "webview2_download_failed"},
    {WebView2ErrorKind::UntrustedBootstrapper, "UntrustedBootstrapper", "webview2_untrusted_bootstrapper"},
    {WebView2ErrorKind::InstallFailed, "InstallFailed", "webview2_install_failed"},
    {WebView2ErrorKind::InstallTimeout, "InstallTimeout", "webview2_install_timeout"},
    {WebView2ErrorKind::RuntimeUnavailable, "RuntimeUnavailable", "webview2_runtime_unavailable"},
}};

using WebView2Error = base::KindError<WebView2ErrorKind, kWebView2ErrorTexts>;

}  // namespace vpntolvek::install
