#pragma once
// The agent's configuration: every CLIENT_* setting, read from the
// environment once, checked, and kept as plain data.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "paths/build_version.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/env.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::runtime {

// Looks one variable up: absent, its value, or "not valid Unicode".
using EnvLookup =
    std::function<std::expected<std::optional<std::string>, platform::EnvNotUnicode>(std::string_view name)>;

struct ClientConfig {
  std::string tunnel_url;
  url::Url standard_authorize_url;
  url::Url standard_token_url;
  std::string activation_url;
  std::filesystem::path dralvex_installation_dir;
  std::string update_manifest_url;
  std::string update_channel;
  std::string update_public_key_b64;
  bool update_allow_insecure_urls = false;
  bool update_enabled = true;
  std::string registry_key;
  std::string client_version;
  std::uint64_t max_tunnel_message_bytes = 0;
  std::uint64_t max_tunnel_streams = 0;
  std::uint32_t initial_stream_window_bytes = 0;
  std::chrono::milliseconds http_request_timeout{};
  std::chrono::milliseconds update_request_timeout{};
  std::chrono::milliseconds update_download_timeout{};
  std::uint64_t update_max_artifact_bytes = 0;
  std::chrono::milliseconds update_initial_jitter_min{};
  std::chrono::milliseconds update_initial_jitter_max{};
  std::chrono::milliseconds update_check_interval{};
  std::chrono::milliseconds update_failure_min_backoff{};
  std::chrono::milliseconds update_failure_max_backoff{};
  std::chrono::milliseconds ws_connect_timeout{};
  std::chrono::milliseconds ws_handshake_timeout{};
  // Read and checked only: the transport supervisor keeps its own reconnect timings.
  std::chrono::milliseconds reconnect_min_backoff{};
  std::chrono::milliseconds reconnect_max_backoff{};
  std::chrono::milliseconds reconnect_jitter{};
  std::chrono::milliseconds local_connect_timeout{};

  // Reads the process environment.
  static base::Result<ClientConfig> from_env();
  // Reads the settings through `lookup` (tests pass a table).
  static base::Result<ClientConfig> from_lookup(const EnvLookup& lookup);

  ClientConfig clone() const { return *this; }
};

// Built-in defaults. Deployments point the service URLs at their own hosts.
namespace defaults {
inline constexpr std::string_view kTunnelUrl = "wss://vpntolvek.invalid/tunnel";
inline constexpr std::string_view kStandardAuthorizeUrl = "https://app.vpntolvek.invalid/authorize";
inline constexpr std::string_view kStandardTokenUrl = "https://auth.vpntolvek.invalid/oauth/token";
inline constexpr std::string_view kActivationUrl = "http://127.0.0.1:2080/api/consulta_sis.asp";
inline constexpr std::string_view kUpdateManifestUrl = "https://releases.vpntolvek.invalid/current/manifest.json";
inline constexpr std::string_view kUpdateChannel = "stable";
// The Ed25519 key that verifies update manifests (raw 32 bytes, unpadded
// base64url). No copy of its private key exists, so nothing the defaults
// accept can be signed: a deployment sets CLIENT_UPDATE_PUBLIC_KEY_B64.
inline constexpr std::string_view kUpdatePublicKeyB64 = "zSUjwiBpGW3CnVvPQyLOeNAJVEu5Drs3Y4She7Yg7Wg";
inline constexpr std::string_view kRegistryKey = "SOFTWARE\\VpnTolvek\\WindowsClient";
inline constexpr std::uint64_t kMaxTunnelMessageBytes = 1'048'576;
inline constexpr std::uint64_t kMaxTunnelStreams = 100;
inline constexpr std::uint32_t kInitialStreamWindowBytes = 65'536;
inline constexpr std::uint64_t kHttpRequestTimeoutMs = 10'000;
inline constexpr std::uint64_t kUpdateRequestTimeoutMs = 10'000;
inline constexpr std::uint64_t kUpdateDownloadTimeoutMs = 60'000;
inline constexpr std::uint64_t kUpdateMaxArtifactBytes = 104'857'600;
inline constexpr std::uint64_t kUpdateInitialJitterMinMs = 60'000;
inline constexpr std::uint64_t kUpdateInitialJitterMaxMs = 180'000;
inline constexpr std::uint64_t kUpdateCheckIntervalMs = 3'600'000;
inline constexpr std::uint64_t kUpdateFailureMinBackoffMs = 60'000;
inline constexpr std::uint64_t kUpdateFailureMaxBackoffMs = 900'000;
inline constexpr std::uint64_t kWsConnectTimeoutMs = 15'000;
inline constexpr std::uint64_t kWsHandshakeTimeoutMs = 15'000;
inline constexpr std::uint64_t kReconnectMinBackoffMs = 1'000;
inline constexpr std::uint64_t kReconnectMaxBackoffMs = 30'000;
inline constexpr std::uint64_t kReconnectJitterMs = 5'000;
inline constexpr std::uint64_t kLocalConnectTimeoutMs = 5'000;
}  // namespace defaults

}  // namespace vpntolvek::runtime
