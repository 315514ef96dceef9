#pragma once
// The PKCE values of a browser sign-in (RFC 7636, S256), its authorization
// URL and the three browser pages the loopback callback sends the browser to.

#include <expected>
#include <string>
#include <string_view>

#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::auth {

inline constexpr std::string_view kClientId = "vpntolvek-desktop";

struct PkceValues {
  base::SecretString state;          // 43 characters, unpadded base64url of 32 random bytes
  base::SecretString code_verifier;  // the same, drawn separately
};

// Fails only when the system's secure random source fails.
std::expected<PkceValues, std::string> generate_pkce();

// Unpadded base64url of SHA-256 over the verifier's text.
std::string code_challenge_s256(std::string_view code_verifier);

// Not blank after trimming, under 256 bytes of UTF-8 (counted on the
// untrimmed text), valid UTF-8, and no control character (U+0000..U+001F,
// U+007F..U+009F).
bool valid_machine_display_name(std::string_view name);

// The configured authorize URL with its query replaced by, in order:
// client_id, endpoint_id, machine_display_name, redirect_uri, state,
// code_challenge, code_challenge_method; its fragment is dropped.
std::string authorization_url(const url::Url& authorize_url, const base::Uuid& endpoint_id,
                              std::string_view machine_display_name, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge);

// The pages on the authorization page's origin the browser ends on.
struct BrowserTargets {
  std::string authorized;
  std::string failed;
  std::string cancelled;
};
BrowserTargets browser_targets(const url::Url& authorize_url);

// application/x-www-form-urlencoded serialization of name-value pairs.
std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace vpntolvek::auth
