/*
 * Produces the random values and encoded strings that a browser sign-in starts with. The state
 * from generate_pkce() goes into authorization_url() as it is, while the verifier goes in only as
 * its hash from code_challenge_s256(). That URL's query is built by form_urlencode(), and
 * browser_targets() derives the landing pages from the same authorize URL. The functions share no
 * mutable state.
 */
#include "auth/pkce.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "vpntolvek/base/base64url.hpp"
#include "vpntolvek/base/text.hpp"

namespace vpntolvek::auth {
namespace {

// The raw bytes are wiped on success and failure alike, before the outcome is returned, and a
// failed draw gives an error rather than a token made of zeros.
std::expected<base::SecretString, std::string> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  const bool ok = RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
  base::SecretString text(ok ? base::encode_base64url(bytes) : std::string());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok) return std::unexpected(std::string("secure random source failed"));
  return text;
}

// Works byte by byte, so a multi-byte character becomes several escapes: "ã" (C3 A3) gives
// "%C3%A3". The loop variable is unsigned because a negative char would index outside kHex. A '~'
// is escaped as "%7E", while '*' stays.
void append_form_component(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string origin_page(const url::Url& base, std::string_view path) {
  std::string out = base.scheme() + "://" + base.host();
  out += path;
  return out;
}

}  // namespace

std::expected<PkceValues, std::string> generate_pkce() {
  auto state = random_token();
  if (!state) return std::unexpected(state.error());
  auto verifier = random_token();
  if (!verifier) return std::unexpected(verifier.error());
  return PkceValues{std::move(*state), std::move(*verifier)};
}

std::string code_challenge_s256(std::string_view code_verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest.data());
  return base::encode_base64url(digest);
}

bool valid_machine_display_name(std::string_view name) {
  // Checked before decoding, which bounds the work on long input; 255 bytes pass and 256 do not.
  if (name.size() >= 256) return false;
  auto cps = base::decode_utf8(name);
  if (!cps) return false;
  for (char32_t cp : *cps) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return !base::trim_white_space(name).empty();
}

std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least '=', so a non-empty output means a pair came before, even one
    // with an empty name and value.
    if (!out.empty()) out.push_back('&');
    append_form_component(out, name);
    out.push_back('=');
    append_form_component(out, value);
  }
  return out;
}

// The display name is encoded but not checked here; valid_machine_display_name() is a separate
// call.
std::string authorization_url(const url::Url& authorize_url, const base::Uuid& endpoint_id,
                              std::string_view machine_display_name, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge) {
  const auto endpoint = endpoint_id.canonical();
  std::string out = authorize_url.scheme() + "://" + authorize_url.host() + authorize_url.pathname();
  out += '?';
  out += form_urlencode({{"client_id", kClientId},
                         {"endpoint_id", endpoint},
                         {"machine_display_name", machine_display_name},
                         {"redirect_uri", redirect_uri},
                         {"state", state},
                         {"code_challenge", code_challenge},
                         {"code_challenge_method", "S256"}});
  return out;
}

BrowserTargets browser_targets(const url::Url& authorize_url) {
  return {origin_page(authorize_url, "/desktop/authorized"), origin_page(authorize_url, "/desktop/authorization-failed"),
          origin_page(authorize_url, "/desktop/authorization-cancelled")};
}

}  // namespace vpntolvek::auth
