// The URL rule for release downloads.
#include <fmt/format.h>

#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::public_release {

base::Result<url::Url> parse_release_url(std::string_view text, bool allow_insecure_urls, std::string_view label) {
  auto parsed = url::Url::parse(text);
  if (!parsed) {
    // A well-formed URL of another scheme (ftp, file, ...) breaks the scheme
    // rule, not the syntax.
    if (parsed.error().kind() == url::ParseErrorKind::UnsupportedScheme) {
      return std::unexpected(base::Error(fmt::format("{} must use HTTPS", label)));
    }
    return std::unexpected(base::Error(fmt::format("invalid {}", label), base::Error(parsed.error())));
  }
  if (parsed->scheme() == "https" || (parsed->scheme() == "http" && allow_insecure_urls)) return std::move(*parsed);
  return std::unexpected(base::Error(fmt::format("{} must use HTTPS", label)));
}

}  // namespace vpntolvek::public_release
