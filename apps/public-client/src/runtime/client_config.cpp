#include "runtime/client_config.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "tunnel/standard_tunnel_config.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/locations.hpp"

namespace vpntolvek::runtime {
namespace {

using base::Error;
using base::Result;
using std::chrono::milliseconds;

// A set variable, trimmed of Unicode white space; absent when unset. A set
// variable is never replaced by its default, not even when it is blank.
Result<std::optional<std::string>> read_env_setting(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value) return std::unexpected(Error(fmt::format("failed to read {}", name), Error(value.error())));
  if (!*value) return std::optional<std::string>();
  const auto trimmed = base::trim_white_space(**value);
  if (trimmed.empty()) return std::unexpected(Error(fmt::format("{} must not be empty when set", name)));
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::string> read_text_setting(const EnvLookup& lookup, std::string_view name, std::string_view fallback) {
  auto value = TRY(read_env_setting(lookup, name));
  return value ? std::move(*value) : std::string(fallback);
}

// Unsigned decimal with an optional leading "+", nothing else.
template <class T>
std::expected<T, std::string> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

template <class T>
Result<T> read_unsigned_setting(const EnvLookup& lookup, std::string_view name, T fallback) {
  auto text = TRY(read_env_setting(lookup, name));
  if (!text) return fallback;
  auto value = parse_unsigned<T>(*text);
  if (!value) return std::unexpected(Error(fmt::format("{} must be an unsigned integer", name), Error(value.error())));
  return *value;
}

Result<std::uint64_t> read_u64_setting(const EnvLookup& lookup, std::string_view name, std::uint64_t fallback) {
  return read_unsigned_setting<std::uint64_t>(lookup, name, fallback);
}

Result<std::uint32_t> read_u32_setting(const EnvLookup& lookup) {
  return read_unsigned_setting<std::uint32_t>(lookup, "CLIENT_INITIAL_STREAM_WINDOW_BYTES",
                                              defaults::kInitialStreamWindowBytes);
}

// Milliseconds as an unsigned integer; values beyond what a signed 64-bit
// count of milliseconds holds cannot be waited for and are refused alike.
Result<milliseconds> read_millis_setting(const EnvLookup& lookup, std::string_view name, std::uint64_t fallback) {
  auto text = TRY(read_env_setting(lookup, name));
  if (!text) return milliseconds(static_cast<milliseconds::rep>(fallback));
  auto value = parse_unsigned<std::uint64_t>(*text);
  if (value && *value > static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max())) {
    value = std::unexpected(std::string("number too large to fit in target type"));
  }
  if (!value) return std::unexpected(Error(fmt::format("{} must be an unsigned integer", name), Error(value.error())));
  return milliseconds(static_cast<milliseconds::rep>(*value));
}

Result<bool> read_bool_setting(const EnvLookup& lookup, std::string_view name, bool fallback) {
  auto text = TRY(read_env_setting(lookup, name));
  if (!text) return fallback;
  std::string word = *text;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view yes : {"1", "y", "yes", "on", "true"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "n", "no", "off", "false"}) {
    if (word == no) return false;
  }
  return std::unexpected(Error(fmt::format("{} must be a boolean", name)));
}

Result<std::string> read_registry_key_setting(const EnvLookup& lookup) {
  return read_text_setting(lookup, "CLIENT_REGISTRY_KEY", defaults::kRegistryKey);
}

Result<url::Url> read_endpoint_url_setting(const EnvLookup& lookup, std::string_view name, std::string_view fallback,
                                           std::string_view expected_path) {
  const auto text = TRY(read_text_setting(lookup, name, fallback));
  const auto not_an_endpoint_at = [&] {
    return std::unexpected(Error(fmt::format("{} must be an HTTP(S) endpoint at {}", name, expected_path)));
  };
  auto parsed = url::Url::parse(text);
  if (!parsed) {
    const auto& failure = parsed.error();
    // A well-formed URL of another scheme is a URL all the same, just not an
    // HTTP(S) one; whether it has a host decides which message applies.
    if (failure.kind() == url::ParseErrorKind::UnsupportedScheme) {
      if (!failure.has_host()) return std::unexpected(Error(fmt::format("{} must be an HTTP(S) endpoint", name)));
      return not_an_endpoint_at();
    }
    return std::unexpected(Error(fmt::format("{} must be a valid URL", name), Error(failure)));
  }
  const url::Url& url = *parsed;
  const bool scheme_ok = url.scheme() == "https" || (url.scheme() == "http" && url.host_is_loopback());
  if (!scheme_ok) return not_an_endpoint_at();
  if (!url.username().empty() || !url.password().empty()) return not_an_endpoint_at();
  if (url.pathname() != expected_path) return not_an_endpoint_at();
  if (url.query() || url.fragment()) return not_an_endpoint_at();
  return std::move(*parsed);
}

// On this platform a local installation directory is an absolute path.
Result<std::filesystem::path> read_dralvex_installation_dir(const EnvLookup& lookup) {
  constexpr std::string_view name = "CLIENT_DRALVEX_INSTALLATION_DIR";
  auto text = TRY(read_env_setting(lookup, name));
  if (!text) return platform::location(platform::Location::DralvexInstallDir);
  if (text->front() != '/') return std::unexpected(Error(fmt::format("{} must be an absolute local Windows path", name)));
  return std::filesystem::path(*text);
}

// The range checks, after every number parsed; the first failure wins.
Result<void> check_ranges(const ClientConfig& c) {
  const auto fail = [](std::string message) -> Result<void> { return std::unexpected(Error(std::move(message))); };
  constexpr auto zero = milliseconds::zero();
  if (c.max_tunnel_message_bytes < 1 || c.max_tunnel_message_bytes > defaults::kMaxTunnelMessageBytes) {
    return fail(fmt::format("CLIENT_MAX_TUNNEL_MESSAGE_BYTES must be between 1 and {}", defaults::kMaxTunnelMessageBytes));
  }
  if (c.max_tunnel_streams == 0) return fail("CLIENT_MAX_TUNNEL_STREAMS must be greater than zero");
  if (c.initial_stream_window_bytes == 0) return fail("CLIENT_INITIAL_STREAM_WINDOW_BYTES must be greater than zero");
  if (c.http_request_timeout == zero) return fail("CLIENT_HTTP_REQUEST_TIMEOUT_MS must be greater than zero");
  if (c.update_request_timeout == zero) return fail("CLIENT_UPDATE_REQUEST_TIMEOUT_MS must be greater than zero");
  if (c.update_download_timeout == zero) return fail("CLIENT_UPDATE_DOWNLOAD_TIMEOUT_MS must be greater than zero");
  if (c.update_max_artifact_bytes == 0) return fail("CLIENT_UPDATE_MAX_ARTIFACT_BYTES must be greater than zero");
  if (c.update_initial_jitter_min > c.update_initial_jitter_max) {
    return fail("CLIENT_UPDATE_INITIAL_JITTER_MIN_MS must be less than or equal to CLIENT_UPDATE_INITIAL_JITTER_MAX_MS");
  }
  if (c.update_check_interval == zero) return fail("CLIENT_UPDATE_CHECK_INTERVAL_MS must be greater than zero");
  if (c.update_failure_min_backoff == zero) return fail("CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS must be greater than zero");
  if (c.update_failure_max_backoff < c.update_failure_min_backoff) {
    return fail(
        "CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS must be greater than or equal to CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS");
  }
  if (c.ws_connect_timeout == zero) return fail("CLIENT_WS_CONNECT_TIMEOUT_MS must be greater than zero");
  if (c.ws_handshake_timeout == zero) return fail("CLIENT_WS_HANDSHAKE_TIMEOUT_MS must be greater than zero");
  if (c.reconnect_min_backoff == zero) return fail("CLIENT_RECONNECT_MIN_BACKOFF_MS must be greater than zero");
  if (c.reconnect_max_backoff < c.reconnect_min_backoff) {
    return fail("CLIENT_RECONNECT_MAX_BACKOFF_MS must be greater than or equal to CLIENT_RECONNECT_MIN_BACKOFF_MS");
  }
  if (c.local_connect_timeout == zero) return fail("CLIENT_LOCAL_CONNECT_TIMEOUT_MS must be greater than zero");
  return {};
}

}  // namespace

Result<ClientConfig> ClientConfig::from_env() { return from_lookup(platform::env_var); }

Result<ClientConfig> ClientConfig::from_lookup(const EnvLookup& env) {
  namespace d = defaults;
  // Texts and paths first, in the order of the settings table.
  auto tunnel_url = TRY(read_text_setting(env, "CLIENT_TUNNEL_URL", d::kTunnelUrl));
  auto authorize_url =
      TRY(read_endpoint_url_setting(env, "CLIENT_STANDARD_AUTHORIZE_URL", d::kStandardAuthorizeUrl, "/authorize"));
  auto token_url = TRY(read_endpoint_url_setting(env, "CLIENT_STANDARD_TOKEN_URL", d::kStandardTokenUrl, "/oauth/token"));
  auto activation_url = TRY(read_text_setting(env, "CLIENT_ACTIVATION_URL", d::kActivationUrl));
  auto dralvex_dir = TRY(read_dralvex_installation_dir(env));
  auto manifest_url = TRY(read_text_setting(env, "CLIENT_UPDATE_MANIFEST_URL", d::kUpdateManifestUrl));
  auto channel = TRY(read_text_setting(env, "CLIENT_UPDATE_CHANNEL", d::kUpdateChannel));
  auto public_key = TRY(read_text_setting(env, "CLIENT_UPDATE_PUBLIC_KEY_B64", d::kUpdatePublicKeyB64));
  const bool allow_insecure = TRY(read_bool_setting(env, "CLIENT_UPDATE_ALLOW_INSECURE_URLS", false));
  const bool update_enabled = TRY(read_bool_setting(env, "CLIENT_UPDATE_ENABLED", true));
  auto registry_key = TRY(read_registry_key_setting(env));

  ClientConfig config{
      .tunnel_url = std::move(tunnel_url),
      .standard_authorize_url = std::move(authorize_url),
      .standard_token_url = std::move(token_url),
      .activation_url = std::move(activation_url),
      .dralvex_installation_dir = std::move(dralvex_dir),
      .update_manifest_url = std::move(manifest_url),
      .update_channel = std::move(channel),
      .update_public_key_b64 = std::move(public_key),
      .update_allow_insecure_urls = allow_insecure,
      .update_enabled = update_enabled,
      .registry_key = std::move(registry_key),
      .client_version = std::string(paths::build_version()),
  };

  // Then every number, before any range check.
  config.max_tunnel_message_bytes = TRY(read_u64_setting(env, "CLIENT_MAX_TUNNEL_MESSAGE_BYTES", d::kMaxTunnelMessageBytes));
  config.max_tunnel_streams = TRY(read_u64_setting(env, "CLIENT_MAX_TUNNEL_STREAMS", d::kMaxTunnelStreams));
  config.initial_stream_window_bytes = TRY(read_u32_setting(env));
  config.http_request_timeout = TRY(read_millis_setting(env, "CLIENT_HTTP_REQUEST_TIMEOUT_MS", d::kHttpRequestTimeoutMs));
  config.update_request_timeout =
      TRY(read_millis_setting(env, "CLIENT_UPDATE_REQUEST_TIMEOUT_MS", d::kUpdateRequestTimeoutMs));
  config.update_download_timeout =
      TRY(read_millis_setting(env, "CLIENT_UPDATE_DOWNLOAD_TIMEOUT_MS", d::kUpdateDownloadTimeoutMs));
  config.update_max_artifact_bytes =
      TRY(read_u64_setting(env, "CLIENT_UPDATE_MAX_ARTIFACT_BYTES", d::kUpdateMaxArtifactBytes));
  config.update_initial_jitter_min =
      TRY(read_millis_setting(env, "CLIENT_UPDATE_INITIAL_JITTER_MIN_MS", d::kUpdateInitialJitterMinMs));
  config.update_initial_jitter_max =
      TRY(read_millis_setting(env, "CLIENT_UPDATE_INITIAL_JITTER_MAX_MS", d::kUpdateInitialJitterMaxMs));
  config.update_check_interval =
      TRY(read_millis_setting(env, "CLIENT_UPDATE_CHECK_INTERVAL_MS", d::kUpdateCheckIntervalMs));
  config.update_failure_min_backoff =
      TRY(read_millis_setting(env, "CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS", d::kUpdateFailureMinBackoffMs));
  config.update_failure_max_backoff =
      TRY(read_millis_setting(env, "CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS", d::kUpdateFailureMaxBackoffMs));
  config.ws_connect_timeout = TRY(read_millis_setting(env, "CLIENT_WS_CONNECT_TIMEOUT_MS", d::kWsConnectTimeoutMs));
  config.ws_handshake_timeout =
      TRY(read_millis_setting(env, "CLIENT_WS_HANDSHAKE_TIMEOUT_MS", d::kWsHandshakeTimeoutMs));
  config.reconnect_min_backoff =
      TRY(read_millis_setting(env, "CLIENT_RECONNECT_MIN_BACKOFF_MS", d::kReconnectMinBackoffMs));
  config.reconnect_max_backoff =
      TRY(read_millis_setting(env, "CLIENT_RECONNECT_MAX_BACKOFF_MS", d::kReconnectMaxBackoffMs));
  config.reconnect_jitter = TRY(read_millis_setting(env, "CLIENT_RECONNECT_JITTER_MS", d::kReconnectJitterMs));
  config.local_connect_timeout =
      TRY(read_millis_setting(env, "CLIENT_LOCAL_CONNECT_TIMEOUT_MS", d::kLocalConnectTimeoutMs));

  TRY(check_ranges(config));
  return config;
}

}  // namespace vpntolvek::runtime

namespace vpntolvek::tunnel {

std::expected<StandardTunnelConfig, TunnelSessionOutcome> StandardTunnelConfig::from_client_config(
    const runtime::ClientConfig& config) {
  StandardTunnelConfig tunnel{
      .tunnel_url = config.tunnel_url,
      .client_version = config.client_version,
      .ws_connect_timeout = config.ws_connect_timeout,
      .ws_handshake_timeout = config.ws_handshake_timeout,
      .local_connect_timeout = config.local_connect_timeout,
      .max_tunnel_message_bytes = config.max_tunnel_message_bytes,
      .max_tunnel_streams = config.max_tunnel_streams,
      .initial_stream_window_bytes = config.initial_stream_window_bytes,
  };
  const bool usable = !tunnel.tunnel_url.empty() && !tunnel.client_version.empty() &&
                      tunnel.ws_connect_timeout > std::chrono::milliseconds::zero() &&
                      tunnel.ws_handshake_timeout > std::chrono::milliseconds::zero() &&
                      tunnel.max_tunnel_message_bytes >= 1 && tunnel.max_tunnel_message_bytes <= kMaxTunnelMessageBytes &&
                      tunnel.initial_stream_window_bytes != 0 && tunnel.max_tunnel_streams != 0 &&
                      tunnel.local_connect_timeout > std::chrono::milliseconds::zero();
  if (!usable) return std::unexpected(TunnelSessionOutcome(outcome::FatalProtocol{FatalProtocolDetail::InvalidLocalPayload}));
  return tunnel;
}

}  // namespace vpntolvek::tunnel
