/*
 * Checks how ClientConfig is built from environment settings, with a map in place of the real
 * environment, and how the tunnel's own settings are taken from it. load_ok() serves the cases
 * that must load; load_error() and load_message() serve those that must fail, giving the whole
 * error chain or just its front. Several tests fix an order that callers can see: settings are
 * read one after another, numbers are parsed before range checks, and the first failure is the one
 * reported. Error texts are compared word for word, so a change of wording in the loader shows up
 * here.
 */
#include "runtime/client_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/standard_tunnel_config.hpp"
#include "vpntolvek/platform/locations.hpp"

namespace {

using namespace std::chrono_literals;
using vpntolvek::platform::EnvNotUnicode;
using vpntolvek::runtime::ClientConfig;
using vpntolvek::runtime::EnvLookup;

// A fake environment; a value of kNotUnicode stands for a value that is not valid Unicode.
constexpr std::string_view kNotUnicode = "\xff<not unicode>";

// A lookup over a map, which the returned closure owns, so it can outlive the caller's map. A
// missing name reads as unset, the kNotUnicode marker as a read error, and any other text is
// returned as it is, blank or not, leaving trimming and checks to the loader.
EnvLookup table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name)
             -> std::expected<std::optional<std::string>, EnvNotUnicode> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    if (it->second == kNotUnicode) return std::unexpected(EnvNotUnicode{std::string(name)});
    return it->second;
  };
}

// Loads a configuration that is expected to be valid. On failure the test is marked failed with
// the message and the defaults are returned, so the caller still has an object to look at instead
// of reading an empty expected. The defaults must load themselves: value() throws if they do not.
ClientConfig load_ok(std::map<std::string, std::string> vars) {
  auto config = ClientConfig::from_lookup(table(std::move(vars)));
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message());
  return config ? std::move(*config) : ClientConfig::from_lookup(table({})).value();
}

// The message and causes of the failure, or "" on success.
std::vector<std::string> load_error(std::map<std::string, std::string> vars) {
  auto config = ClientConfig::from_lookup(table(std::move(vars)));
  if (config) return {};
  return config.error().chain();
}

// Only the message, without its causes; "" stands for success, so comparing with "" asserts that
// the settings load.
std::string load_message(std::map<std::string, std::string> vars) {
  auto chain = load_error(std::move(vars));
  return chain.empty() ? std::string() : chain.front();
}

TEST(ClientConfig, EmptyEnvironmentGivesEveryDefault) {
  // No name is set, so each value below is the built-in default. The range tests further down lean
  // on some of them, for instance the 180 s upper jitter and the 60 s lower failure backoff.
  const ClientConfig c = load_ok({});
  EXPECT_EQ(c.tunnel_url, "wss://vpntolvek.invalid/tunnel");
  EXPECT_EQ(c.standard_authorize_url.href(), "https://app.vpntolvek.invalid/authorize");
  EXPECT_EQ(c.standard_token_url.href(), "https://auth.vpntolvek.invalid/oauth/token");
  EXPECT_EQ(c.activation_url, "http://127.0.0.1:2080/api/consulta_sis.asp");
  EXPECT_EQ(c.dralvex_installation_dir, vpntolvek::platform::location(vpntolvek::platform::Location::DralvexInstallDir));
  EXPECT_EQ(c.update_manifest_url, "https://releases.vpntolvek.invalid/current/manifest.json");
  EXPECT_EQ(c.update_channel, "stable");
  // The key is checked by shape only: 43 characters of the URL-safe base64 alphabet without
  // padding carry 43 * 6 = 258 bits, enough for 32 bytes with 2 bits to spare.
  EXPECT_EQ(c.update_public_key_b64.size(), 43u);
  EXPECT_EQ(c.update_public_key_b64.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_FALSE(c.update_allow_insecure_urls);
  EXPECT_TRUE(c.update_enabled);
  EXPECT_EQ(c.registry_key, "SOFTWARE\\VpnTolvek\\WindowsClient");
  EXPECT_EQ(c.client_version, "0.1.101");
  // 1048576 is 1 MiB and also the highest value the range check accepts, so this setting can only
  // be lowered.
  EXPECT_EQ(c.max_tunnel_message_bytes, 1048576u);
  EXPECT_EQ(c.max_tunnel_streams, 100u);
  EXPECT_EQ(c.initial_stream_window_bytes, 65536u);
  EXPECT_EQ(c.http_request_timeout, 10s);
  EXPECT_EQ(c.update_request_timeout, 10s);
  EXPECT_EQ(c.update_download_timeout, 60s);
  EXPECT_EQ(c.update_max_artifact_bytes, 104857600u);
  EXPECT_EQ(c.update_initial_jitter_min, 60s);
  EXPECT_EQ(c.update_initial_jitter_max, 180s);
  EXPECT_EQ(c.update_check_interval, 3600s);
  EXPECT_EQ(c.update_failure_min_backoff, 60s);
  EXPECT_EQ(c.update_failure_max_backoff, 900s);
  EXPECT_EQ(c.ws_connect_timeout, 15s);
  EXPECT_EQ(c.ws_handshake_timeout, 15s);
  EXPECT_EQ(c.reconnect_min_backoff, 1s);
  EXPECT_EQ(c.reconnect_max_backoff, 30s);
  EXPECT_EQ(c.reconnect_jitter, 5s);
  EXPECT_EQ(c.local_connect_timeout, 5s);
}

TEST(ClientConfig, DefaultEndpointUrlsPassTheirOwnChecks) {
  // Setting each default explicitly goes through the same parse and checks.
  const ClientConfig c = load_ok({
      {"CLIENT_STANDARD_AUTHORIZE_URL", "https://app.vpntolvek.invalid/authorize"},
      {"CLIENT_STANDARD_TOKEN_URL", "https://auth.vpntolvek.invalid/oauth/token"},
  });
  EXPECT_EQ(c.standard_authorize_url, load_ok({}).standard_authorize_url);
  EXPECT_EQ(c.standard_token_url, load_ok({}).standard_token_url);
}

TEST(ClientConfig, ValuesAreTrimmed) {
  // Trimming takes Unicode spaces too, here U+3000 and the no-break space U+00A0, and it comes
  // before parsing, so "  7 " is a number and the padded URL is valid.
  const ClientConfig c = load_ok({
      {"CLIENT_UPDATE_CHANNEL", " \t beta\u3000\n"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "  7 "},
      {"CLIENT_UPDATE_ENABLED", "\u00a0off "},
      {"CLIENT_STANDARD_TOKEN_URL", "  http://localhost:9/oauth/token  "},
  });
  EXPECT_EQ(c.update_channel, "beta");
  EXPECT_EQ(c.max_tunnel_streams, 7u);
  EXPECT_FALSE(c.update_enabled);
  EXPECT_EQ(c.standard_token_url.href(), "http://localhost:9/oauth/token");
}

TEST(ClientConfig, BlankSettingsAreErrorsNeverDefaults) {
  const char* names[] = {
      "CLIENT_TUNNEL_URL", "CLIENT_STANDARD_AUTHORIZE_URL", "CLIENT_STANDARD_TOKEN_URL", "CLIENT_ACTIVATION_URL",
      "CLIENT_DRALVEX_INSTALLATION_DIR", "CLIENT_UPDATE_MANIFEST_URL", "CLIENT_UPDATE_CHANNEL",
      "CLIENT_UPDATE_PUBLIC_KEY_B64", "CLIENT_UPDATE_ALLOW_INSECURE_URLS", "CLIENT_UPDATE_ENABLED",
      "CLIENT_REGISTRY_KEY", "CLIENT_MAX_TUNNEL_MESSAGE_BYTES", "CLIENT_MAX_TUNNEL_STREAMS",
      "CLIENT_INITIAL_STREAM_WINDOW_BYTES", "CLIENT_HTTP_REQUEST_TIMEOUT_MS", "CLIENT_UPDATE_REQUEST_TIMEOUT_MS",
      "CLIENT_UPDATE_DOWNLOAD_TIMEOUT_MS", "CLIENT_UPDATE_MAX_ARTIFACT_BYTES", "CLIENT_UPDATE_INITIAL_JITTER_MIN_MS",
      "CLIENT_UPDATE_INITIAL_JITTER_MAX_MS", "CLIENT_UPDATE_CHECK_INTERVAL_MS", "CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS",
      "CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS", "CLIENT_WS_CONNECT_TIMEOUT_MS", "CLIENT_WS_HANDSHAKE_TIMEOUT_MS",
      "CLIENT_RECONNECT_MIN_BACKOFF_MS", "CLIENT_RECONNECT_MAX_BACKOFF_MS", "CLIENT_RECONNECT_JITTER_MS",
      "CLIENT_LOCAL_CONNECT_TIMEOUT_MS",
  };
  for (const char* name : names) {
    // Empty, a plain space, and a mix ending in U+2003 are all blank. The list covers text,
    // boolean and number settings alike: for a number the blank error also takes the place of the
    // integer error. The chain is the message alone, with no cause.
    for (const char* blank : {"", " ", " \t\r\n\u2003"}) {
      EXPECT_EQ(load_error({{name, blank}}), std::vector<std::string>{std::string(name) + " must not be empty when set"})
          << name;
    }
  }
}

TEST(ClientConfig, ValueThatIsNotUnicodeFailsToRead) {
  // A read failure names the setting and carries the reason as its cause. The number setting gives
  // the same message, so the failure comes before any parsing.
  EXPECT_EQ(load_error({{"CLIENT_UPDATE_CHANNEL", std::string(kNotUnicode)}}),
            (std::vector<std::string>{"failed to read CLIENT_UPDATE_CHANNEL",
                                      "environment variable was not valid unicode"}));
  EXPECT_EQ(load_message({{"CLIENT_MAX_TUNNEL_STREAMS", std::string(kNotUnicode)}}),
            "failed to read CLIENT_MAX_TUNNEL_STREAMS");
}

TEST(ClientConfig, UnsignedIntegers) {
  // One leading plus and leading zeros are accepted. The largest values that fit are 2^64 - 1 for
  // the artifact size and 2^32 - 1 for the stream window; timeouts are counted in milliseconds.
  EXPECT_EQ(load_ok({{"CLIENT_MAX_TUNNEL_STREAMS", "+5"}}).max_tunnel_streams, 5u);
  EXPECT_EQ(load_ok({{"CLIENT_MAX_TUNNEL_STREAMS", "007"}}).max_tunnel_streams, 7u);
  EXPECT_EQ(load_ok({{"CLIENT_UPDATE_MAX_ARTIFACT_BYTES", "18446744073709551615"}}).update_max_artifact_bytes,
            18446744073709551615u);
  EXPECT_EQ(load_ok({{"CLIENT_INITIAL_STREAM_WINDOW_BYTES", "4294967295"}}).initial_stream_window_bytes, 4294967295u);
  EXPECT_EQ(load_ok({{"CLIENT_HTTP_REQUEST_TIMEOUT_MS", "+1"}}).http_request_timeout, 1ms);

  struct Case {
    const char* name;
    const char* value;
  };
  // Signs other than one leading plus, separators, prefixes, exponents and digits outside ASCII
  // are refused. Three rows are one past a limit: 2^64 for the artifact size, 2^32 for the window,
  // and 2^63 for a timeout, which would fit 64 unsigned bits but not a signed 64-bit count.
  const Case refused[] = {
      {"CLIENT_MAX_TUNNEL_STREAMS", "-1"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "1.0"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "0x10"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "1_000"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "1,000"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "5x"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "+"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "-"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "++5"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "1 2"},
      {"CLIENT_MAX_TUNNEL_STREAMS", "\u0661"},  // ARABIC-INDIC DIGIT ONE
      {"CLIENT_UPDATE_MAX_ARTIFACT_BYTES", "18446744073709551616"},
      {"CLIENT_INITIAL_STREAM_WINDOW_BYTES", "4294967296"},
      {"CLIENT_WS_CONNECT_TIMEOUT_MS", "1e3"},
      {"CLIENT_LOCAL_CONNECT_TIMEOUT_MS", "9223372036854775808"},
  };
  for (const auto& c : refused) {
    const auto chain = load_error({{c.name, c.value}});
    ASSERT_EQ(chain.size(), 2u) << c.name << "=" << c.value;
    EXPECT_EQ(chain[0], std::string(c.name) + " must be an unsigned integer") << c.value;
    EXPECT_FALSE(chain[1].empty());
  }
  // The reason tells an overflow from a bad character, though the message in front is the same for
  // both.
  EXPECT_EQ(load_error({{"CLIENT_INITIAL_STREAM_WINDOW_BYTES", "4294967296"}})[1],
            "number too large to fit in target type");
  EXPECT_EQ(load_error({{"CLIENT_MAX_TUNNEL_STREAMS", "5x"}})[1], "invalid digit found in string");
}

TEST(ClientConfig, EveryNumberIsParsedBeforeAnyRangeCheck) {
  // 0 streams is a number out of range and belongs to the earlier setting, yet the later one that
  // does not parse is reported, because range checks wait until the numbers are parsed.
  EXPECT_EQ(load_message({{"CLIENT_MAX_TUNNEL_STREAMS", "0"}, {"CLIENT_LOCAL_CONNECT_TIMEOUT_MS", "abc"}}),
            "CLIENT_LOCAL_CONNECT_TIMEOUT_MS must be an unsigned integer");
  // Texts come before numbers.
  EXPECT_EQ(load_message({{"CLIENT_MAX_TUNNEL_STREAMS", "x"}, {"CLIENT_REGISTRY_KEY", " "}}),
            "CLIENT_REGISTRY_KEY must not be empty when set");
}

TEST(ClientConfig, RangeChecksInOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* message;  // "" when accepted
  };
  // A setting left out keeps its default, and the pair rules are tested against it: a lower jitter
  // of 180001 ms exceeds the default upper 180 s by 1 ms, an upper failure backoff of 59999 ms is
  // 1 ms below the default 60 s, and 999 ms is just below the 1 s reconnect minimum. Equal pairs
  // are accepted, and so is zero for the jitters, while a zero timeout is refused.
  const Case cases[] = {
      {{{"CLIENT_MAX_TUNNEL_MESSAGE_BYTES", "0"}}, "CLIENT_MAX_TUNNEL_MESSAGE_BYTES must be between 1 and 1048576"},
      {{{"CLIENT_MAX_TUNNEL_MESSAGE_BYTES", "1048577"}},
       "CLIENT_MAX_TUNNEL_MESSAGE_BYTES must be between 1 and 1048576"},
      {{{"CLIENT_MAX_TUNNEL_MESSAGE_BYTES", "1"}}, ""},
      {{{"CLIENT_MAX_TUNNEL_MESSAGE_BYTES", "1048576"}}, ""},
      {{{"CLIENT_MAX_TUNNEL_STREAMS", "0"}}, "CLIENT_MAX_TUNNEL_STREAMS must be greater than zero"},
      {{{"CLIENT_INITIAL_STREAM_WINDOW_BYTES", "0"}}, "CLIENT_INITIAL_STREAM_WINDOW_BYTES must be greater than zero"},
      {{{"CLIENT_HTTP_REQUEST_TIMEOUT_MS", "0"}}, "CLIENT_HTTP_REQUEST_TIMEOUT_MS must be greater than zero"},
      {{{"CLIENT_UPDATE_REQUEST_TIMEOUT_MS", "0"}}, "CLIENT_UPDATE_REQUEST_TIMEOUT_MS must be greater than zero"},
      {{{"CLIENT_UPDATE_DOWNLOAD_TIMEOUT_MS", "0"}}, "CLIENT_UPDATE_DOWNLOAD_TIMEOUT_MS must be greater than zero"},
      {{{"CLIENT_UPDATE_MAX_ARTIFACT_BYTES", "0"}}, "CLIENT_UPDATE_MAX_ARTIFACT_BYTES must be greater than zero"},
      {{{"CLIENT_UPDATE_INITIAL_JITTER_MIN_MS", "180001"}},
       "CLIENT_UPDATE_INITIAL_JITTER_MIN_MS must be less than or equal to CLIENT_UPDATE_INITIAL_JITTER_MAX_MS"},
      {{{"CLIENT_UPDATE_INITIAL_JITTER_MIN_MS", "180000"}}, ""},
      {{{"CLIENT_UPDATE_INITIAL_JITTER_MIN_MS", "0"}, {"CLIENT_UPDATE_INITIAL_JITTER_MAX_MS", "0"}}, ""},
      {{{"CLIENT_UPDATE_CHECK_INTERVAL_MS", "0"}}, "CLIENT_UPDATE_CHECK_INTERVAL_MS must be greater than zero"},
      {{{"CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS", "0"}},
       "CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS must be greater than zero"},
      {{{"CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS", "59999"}},
       "CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS must be greater than or equal to CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS"},
      {{{"CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS", "60000"}}, ""},
      {{{"CLIENT_WS_CONNECT_TIMEOUT_MS", "0"}}, "CLIENT_WS_CONNECT_TIMEOUT_MS must be greater than zero"},
      {{{"CLIENT_WS_HANDSHAKE_TIMEOUT_MS", "0"}}, "CLIENT_WS_HANDSHAKE_TIMEOUT_MS must be greater than zero"},
      {{{"CLIENT_RECONNECT_MIN_BACKOFF_MS", "0"}}, "CLIENT_RECONNECT_MIN_BACKOFF_MS must be greater than zero"},
      {{{"CLIENT_RECONNECT_MAX_BACKOFF_MS", "999"}},
       "CLIENT_RECONNECT_MAX_BACKOFF_MS must be greater than or equal to CLIENT_RECONNECT_MIN_BACKOFF_MS"},
      {{{"CLIENT_RECONNECT_MAX_BACKOFF_MS", "1000"}}, ""},
      {{{"CLIENT_RECONNECT_JITTER_MS", "0"}}, ""},
      {{{"CLIENT_LOCAL_CONNECT_TIMEOUT_MS", "0"}}, "CLIENT_LOCAL_CONNECT_TIMEOUT_MS must be greater than zero"},
      // The first failing check wins.
      {{{"CLIENT_LOCAL_CONNECT_TIMEOUT_MS", "0"}, {"CLIENT_MAX_TUNNEL_STREAMS", "0"}},
       "CLIENT_MAX_TUNNEL_STREAMS must be greater than zero"},
      {{{"CLIENT_WS_CONNECT_TIMEOUT_MS", "0"}, {"CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS", "1"}},
       "CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS must be greater than or equal to CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS"},
  };
  for (const auto& c : cases) {
    const auto chain = load_error(c.vars);
    if (std::string_view(c.message).empty()) {
      // chain.front() is evaluated only when the expectation fails, that is when the chain has an
      // entry; on an empty chain it would be undefined.
      EXPECT_TRUE(chain.empty()) << chain.front();
    } else {
      EXPECT_EQ(chain, std::vector<std::string>{c.message});
    }
  }
}

TEST(ClientConfig, Booleans) {
  // Words are matched without regard to case. Each setting's default is the opposite of the value
  // tested (insecure URLs off, updates on), so a word that was ignored would show.
  for (const char* yes : {"1", "y", "Y", "yes", "YES", "on", "On", "true", "TrUe"}) {
    EXPECT_TRUE(load_ok({{"CLIENT_UPDATE_ALLOW_INSECURE_URLS", yes}}).update_allow_insecure_urls) << yes;
  }
  for (const char* no : {"0", "n", "N", "no", "No", "off", "Off", "OFF", "false", "FALSE"}) {
    EXPECT_FALSE(load_ok({{"CLIENT_UPDATE_ENABLED", no}}).update_enabled) << no;
  }
  for (const char* other : {"2", "enabled", "disabled", "yess", "t", "f", "+1", "\u0130"}) {
    EXPECT_EQ(load_error({{"CLIENT_UPDATE_ENABLED", other}}),
              std::vector<std::string>{"CLIENT_UPDATE_ENABLED must be a boolean"})
        << other;
  }
}

TEST(ClientConfig, EndpointUrls) {
  // The message for a URL that has a host but breaks another rule: scheme, path, query, fragment
  // or user information.
  const std::string at = "CLIENT_STANDARD_AUTHORIZE_URL must be an HTTP(S) endpoint at /authorize";
  struct Case {
    const char* value;
    std::string message;  // "" when accepted
  };
  const Case cases[] = {
      {"http://localhost:8080/authorize", ""},
      {"http://a.localhost/authorize", ""},
      {"http://127.9.9.9/authorize", ""},
      {"http://[::1]/authorize", ""},
      {"http://127.1/authorize", ""},
      {"HTTP://LOCALHOST/authorize", ""},
      {"https://example.com/authorize", ""},
      {"https://example.com:8443/authorize", ""},
      {"http://example.com/authorize", at},
      {"http://128.0.0.1/authorize", at},
      {"http://[::2]/authorize", at},
      {"http://localhost.example/authorize", at},
      {"https://example.com/authorize?x=1", at},
      {"https://example.com/authorize?", at},
      {"https://example.com/authorize#top", at},
      {"https://example.com/authorize#", at},
      {"https://user@example.com/authorize", at},
      {"https://user:pw@example.com/authorize", at},
      {"https://:pw@example.com/authorize", at},
      {"https://example.com/authorize/", at},
      {"https://example.com/Authorize", at},
      {"https://example.com/", at},
      {"wss://example.com/authorize", at},
      {"ftp://example.com/authorize", at},
      {"ftp:///authorize", at},
      {"file://server/authorize", at},
      {"file:///authorize", "CLIENT_STANDARD_AUTHORIZE_URL must be an HTTP(S) endpoint"},
      {"file://localhost/authorize", "CLIENT_STANDARD_AUTHORIZE_URL must be an HTTP(S) endpoint"},
      {"foo:///authorize", "CLIENT_STANDARD_AUTHORIZE_URL must be an HTTP(S) endpoint"},
      {"file://exa mple/authorize", "CLIENT_STANDARD_AUTHORIZE_URL must be a valid URL"},
      {"https://b\xC3\xBC" "cher.example/authorize", ""},
      {"https://xn--a/authorize", "CLIENT_STANDARD_AUTHORIZE_URL must be a valid URL"},
      {"mailto:someone@example.com", "CLIENT_STANDARD_AUTHORIZE_URL must be an HTTP(S) endpoint"},
      {"not a url", "CLIENT_STANDARD_AUTHORIZE_URL must be a valid URL"},
      {"https://exa mple.com/authorize", "CLIENT_STANDARD_AUTHORIZE_URL must be a valid URL"},
      {"http://[::1/authorize", "CLIENT_STANDARD_AUTHORIZE_URL must be a valid URL"},
  };
  for (const auto& c : cases) {
    const auto chain = load_error({{"CLIENT_STANDARD_AUTHORIZE_URL", c.value}});
    if (c.message.empty()) {
      EXPECT_TRUE(chain.empty()) << c.value << ": " << chain.front();
      continue;
    }
    ASSERT_FALSE(chain.empty()) << c.value;
    EXPECT_EQ(chain[0], c.message) << c.value;
    // Only an unparsable text carries the parse failure as its cause.
    EXPECT_EQ(chain.size(), c.message.ends_with("valid URL") ? 2u : 1u) << c.value;
  }
  EXPECT_EQ(load_ok({{"CLIENT_STANDARD_AUTHORIZE_URL", "http://127.1/authorize"}}).standard_authorize_url.href(),
            "http://127.0.0.1/authorize");
  EXPECT_EQ(load_message({{"CLIENT_STANDARD_TOKEN_URL", "https://example.com/oauth/token/"}}),
            "CLIENT_STANDARD_TOKEN_URL must be an HTTP(S) endpoint at /oauth/token");
  EXPECT_EQ(load_ok({{"CLIENT_STANDARD_TOKEN_URL", "http://[::1]:7/oauth/token"}}).standard_token_url.port(), 7);
}

TEST(ClientConfig, UnparsedUrlSettingsAreKeptAsText) {
  // Loading checks these three for blankness but not as URLs, so whoever uses them must deal with
  // a text that does not parse.
  const ClientConfig c = load_ok({
      {"CLIENT_TUNNEL_URL", "not even a url"},
      {"CLIENT_ACTIVATION_URL", "x"},
      {"CLIENT_UPDATE_MANIFEST_URL", "ftp://y"},
  });
  EXPECT_EQ(c.tunnel_url, "not even a url");
  EXPECT_EQ(c.activation_url, "x");
  EXPECT_EQ(c.update_manifest_url, "ftp://y");
}

TEST(ClientConfig, DralvexInstallationDirectoryMustBeAbsolute) {
  EXPECT_EQ(load_ok({{"CLIENT_DRALVEX_INSTALLATION_DIR", "/srv/dralvex"}}).dralvex_installation_dir, "/srv/dralvex");
  EXPECT_EQ(load_ok({{"CLIENT_DRALVEX_INSTALLATION_DIR", " /srv/dralvex "}}).dralvex_installation_dir, "/srv/dralvex");
  // Absolute means starting at "/". Drive letters, server shares and "~" are refused like any
  // relative path; "~" is not expanded.
  for (const char* refused : {"dralvex", "srv/dralvex", "./dralvex", "../dralvex", "C:\\Dralvex", "C:Dralvex",
                              "\\\\server\\share", "~/dralvex"}) {
    EXPECT_EQ(load_error({{"CLIENT_DRALVEX_INSTALLATION_DIR", refused}}),
              std::vector<std::string>{"CLIENT_DRALVEX_INSTALLATION_DIR must be an absolute local Windows path"})
        << refused;
  }
  // Checked right after it is read, before the settings that follow it.
  EXPECT_EQ(load_message({{"CLIENT_DRALVEX_INSTALLATION_DIR", "rel"}, {"CLIENT_UPDATE_MANIFEST_URL", ""}}),
            "CLIENT_DRALVEX_INSTALLATION_DIR must be an absolute local Windows path");
  // The activation URL comes before the folder in the table, so its blank value is reported and
  // the relative folder is not reached.
  EXPECT_EQ(load_message({{"CLIENT_DRALVEX_INSTALLATION_DIR", "rel"}, {"CLIENT_ACTIVATION_URL", ""}}),
            "CLIENT_ACTIVATION_URL must not be empty when set");
}

TEST(ClientConfig, SettingsAreReadInTableOrder) {
  // With every text setting blank, the first one in the table is reported; removing it reveals the next.
  std::vector<std::string> order = {
      "CLIENT_TUNNEL_URL", "CLIENT_STANDARD_AUTHORIZE_URL", "CLIENT_STANDARD_TOKEN_URL", "CLIENT_ACTIVATION_URL",
      "CLIENT_DRALVEX_INSTALLATION_DIR", "CLIENT_UPDATE_MANIFEST_URL", "CLIENT_UPDATE_CHANNEL",
      "CLIENT_UPDATE_PUBLIC_KEY_B64", "CLIENT_UPDATE_ALLOW_INSECURE_URLS", "CLIENT_UPDATE_ENABLED",
      "CLIENT_REGISTRY_KEY", "CLIENT_MAX_TUNNEL_MESSAGE_BYTES", "CLIENT_MAX_TUNNEL_STREAMS",
      "CLIENT_INITIAL_STREAM_WINDOW_BYTES", "CLIENT_HTTP_REQUEST_TIMEOUT_MS", "CLIENT_UPDATE_REQUEST_TIMEOUT_MS",
      "CLIENT_UPDATE_DOWNLOAD_TIMEOUT_MS", "CLIENT_UPDATE_MAX_ARTIFACT_BYTES", "CLIENT_UPDATE_INITIAL_JITTER_MIN_MS",
      "CLIENT_UPDATE_INITIAL_JITTER_MAX_MS", "CLIENT_UPDATE_CHECK_INTERVAL_MS", "CLIENT_UPDATE_FAILURE_MIN_BACKOFF_MS",
      "CLIENT_UPDATE_FAILURE_MAX_BACKOFF_MS", "CLIENT_WS_CONNECT_TIMEOUT_MS", "CLIENT_WS_HANDSHAKE_TIMEOUT_MS",
      "CLIENT_RECONNECT_MIN_BACKOFF_MS", "CLIENT_RECONNECT_MAX_BACKOFF_MS", "CLIENT_RECONNECT_JITTER_MS",
      "CLIENT_LOCAL_CONNECT_TIMEOUT_MS",
  };
  std::map<std::string, std::string> vars;
  for (const auto& name : order) vars[name] = " ";
  for (const auto& name : order) {
    EXPECT_EQ(load_message(vars), name + " must not be empty when set");
    // Removing the name just reported restores its default, so the next round must fail on the
    // name that follows it; once the map is empty the configuration loads.
    vars.erase(name);
  }
  EXPECT_EQ(load_message(vars), "");
}

TEST(ClientConfig, CloneCopiesEverything) {
  // Both values differ from their defaults ("stable" and 100), so a clone that was built afresh
  // would not match.
  const ClientConfig a = load_ok({{"CLIENT_UPDATE_CHANNEL", "beta"}, {"CLIENT_MAX_TUNNEL_STREAMS", "3"}});
  const ClientConfig b = a.clone();
  EXPECT_EQ(b.update_channel, "beta");
  EXPECT_EQ(b.max_tunnel_streams, 3u);
  EXPECT_EQ(b.standard_authorize_url, a.standard_authorize_url);
}

TEST(StandardTunnelConfig, CopiesTheTunnelSettings) {
  // Each number is different, 11 to 16, so two fields taken from each other's setting would show.
  // client_version is not set here; it is the built-in one.
  const ClientConfig c = load_ok({{"CLIENT_TUNNEL_URL", "wss://t.example/tunnel"},
                                  {"CLIENT_WS_CONNECT_TIMEOUT_MS", "11"},
                                  {"CLIENT_WS_HANDSHAKE_TIMEOUT_MS", "12"},
                                  {"CLIENT_LOCAL_CONNECT_TIMEOUT_MS", "13"},
                                  {"CLIENT_MAX_TUNNEL_MESSAGE_BYTES", "14"},
                                  {"CLIENT_MAX_TUNNEL_STREAMS", "15"},
                                  {"CLIENT_INITIAL_STREAM_WINDOW_BYTES", "16"}});
  const auto t = vpntolvek::tunnel::StandardTunnelConfig::from_client_config(c);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (vpntolvek::tunnel::StandardTunnelConfig{
                    .tunnel_url = "wss://t.example/tunnel",
                    .client_version = "0.1.101",
                    .ws_connect_timeout = 11ms,
                    .ws_handshake_timeout = 12ms,
                    .local_connect_timeout = 13ms,
                    .max_tunnel_message_bytes = 14,
                    .max_tunnel_streams = 15,
                    .initial_stream_window_bytes = 16,
                }));
}

TEST(StandardTunnelConfig, UnusableSettingsAreAnInvalidLocalPayload) {
  using vpntolvek::tunnel::StandardTunnelConfig;
  // from_client_config() checks for itself, without relying on the loader: the fields are changed
  // directly after loading, as with a message limit of 1048577, which from_lookup() refuses.
  const ClientConfig valid = load_ok({});
  std::vector<std::pair<const char*, std::function<void(ClientConfig&)>>> breakers = {
      {"tunnel_url", [](ClientConfig& c) { c.tunnel_url.clear(); }},
      {"client_version", [](ClientConfig& c) { c.client_version.clear(); }},
      {"ws_connect_timeout", [](ClientConfig& c) { c.ws_connect_timeout = 0ms; }},
      {"ws_handshake_timeout", [](ClientConfig& c) { c.ws_handshake_timeout = 0ms; }},
      {"max_tunnel_message_bytes 0", [](ClientConfig& c) { c.max_tunnel_message_bytes = 0; }},
      {"max_tunnel_message_bytes high", [](ClientConfig& c) { c.max_tunnel_message_bytes = 1048577; }},
      {"initial_stream_window_bytes", [](ClientConfig& c) { c.initial_stream_window_bytes = 0; }},
      {"max_tunnel_streams", [](ClientConfig& c) { c.max_tunnel_streams = 0; }},
      {"local_connect_timeout", [](ClientConfig& c) { c.local_connect_timeout = 0ms; }},
  };
  for (const auto& [what, breaker] : breakers) {
    // A new clone of the valid configuration for each breaker, so one broken field is the sole
    // cause of the refusal.
    ClientConfig c = valid.clone();
    breaker(c);
    const auto t = StandardTunnelConfig::from_client_config(c);
    ASSERT_FALSE(t.has_value()) << what;
    // One diagnostic for all of them: the error does not tell which field was wrong, so `what`
    // does it in the test output.
    EXPECT_EQ(vpntolvek::tunnel::diagnostic(t.error()), "FatalProtocol(InvalidLocalPayload)") << what;
  }
}

}  // namespace
