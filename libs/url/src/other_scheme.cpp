/*
 * Tells whether a URL of a scheme other than the special ones has a host, given the text after the
 * scheme's colon. File URLs go through the special host parser with their own exceptions; the rest
 * are split into credentials, host and port. A malformed authority yields an error kind instead of
 * a yes or no.
 */
#include "other_scheme.hpp"

#include "host_parser.hpp"

namespace vpntolvek::url::detail {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// file: a host only after two slashes (either kind), and never "localhost".
std::expected<bool, ParseErrorKind> file_has_host(std::string_view rest) {
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return false;
  rest.remove_prefix(2);
  const std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  // In "//C:/dir" the "C:" is a drive and belongs to the path, so it must not reach the host
  // parser.
  if (host.empty() || is_windows_drive_letter(host)) return false;
  auto parsed = parse_host(host);
  if (!parsed) return std::unexpected(parsed.error());
  // The parser has decoded and lower-cased the name, so "LOCALHOST" is caught too.
  return !(parsed->kind == HostKind::Domain && parsed->domain == "localhost");
}

// Any other scheme: a host only after "//", as an opaque host.
std::expected<bool, ParseErrorKind> opaque_has_host(std::string_view rest) {
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the credentials, so "a@b@c" has the host "c".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(ParseErrorKind::InvalidCredentials);
  }
  std::string_view host = authority;
  std::string_view port;
  const bool bracketed = host.starts_with('[');
  // Colons inside the brackets belong to the IPv6 address, so the search starts at "]". Without a
  // "]" nothing is found and parse_host refuses the whole text.
  const auto colon = bracketed ? host.find(':', host.find(']')) : host.find(':');
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (host.empty()) return std::unexpected(ParseErrorKind::EmptyHost);
  }
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected(ParseErrorKind::InvalidPort);
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps `value` from overflowing on long ports. An empty port, as in
    // "//h:", passes.
    if (value > 65535) return std::unexpected(ParseErrorKind::InvalidPort);
  }
  if (bracketed) {
    auto parsed = parse_host(host);
    if (!parsed) return std::unexpected(parsed.error());
    return true;
  }
  for (char c : host) {
    if (is_forbidden_host_code_point(c)) return std::unexpected(ParseErrorKind::InvalidHost);
  }
  return !host.empty();
}

}  // namespace

std::expected<bool, ParseErrorKind> other_scheme_has_host(std::string_view scheme, std::string_view rest) {
  if (scheme == "file") return file_has_host(rest);
  return opaque_has_host(rest);
}

}  // namespace vpntolvek::url::detail
