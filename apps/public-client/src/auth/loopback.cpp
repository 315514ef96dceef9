/*
 * Gathers the bytes of one HTTP request head, judges the finished head strictly as a sign-in
 * callback, and builds the raw HTTP answers. CallbackHeadReader holds the bytes between reads;
 * once append() reports Complete, head() has the form parse_callback_request() expects, ending in
 * the blank line. The parser goes from framing to headers, target and query fields, and gives up
 * at the first mismatch in the head. The state must match before either a code or a denial is
 * reported.
 */
#include "auth/loopback.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "credentials/token.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/url/form_urlencoded.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::auth {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' ||
           c == '\v';
  };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Yields at least one part, even for empty text, so front() on the result is valid. Adjacent
// separators give empty parts: "GET  /callback HTTP/1.1" with two spaces splits into four and
// fails the request line's count of three.
std::vector<std::string_view> split(std::string_view text,
                                    std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos)
      return parts;
    text.remove_prefix(at + sep.size());
  }
}

bool same_state(std::string_view given, std::string_view expected) {
  // Every byte is compared, wherever the first difference lies.
  if (given.size() != expected.size())
    return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

} // namespace

CallbackHeadReader::Status CallbackHeadReader::append(std::string_view bytes) {
  // The buffer never exceeds the limit, so the subtraction cannot wrap. With 8,000 bytes held, 192
  // more fit and 193 are refused, leaving the buffer as it was.
  if (bytes.size() > kMaxCallbackHead - buffer_.view().size())
    return Status::TooLarge;
  // The blank line may straddle two reads, so the search backs up three bytes: with 100 bytes held
  // it starts at 97, and finds an end whose last "\n" has only just arrived.
  const std::size_t from =
      buffer_.view().size() >= 3 ? buffer_.view().size() - 3 : 0;
  std::string grown;
  // Reserving the full size first keeps the appends from reallocating, which would leave a copy of
  // the request in freed memory that the cleanse below does not reach.
  grown.reserve(buffer_.view().size() + bytes.size());
  grown.append(buffer_.view());
  grown.append(bytes);
  buffer_ = base::SecretString(grown);
  OPENSSL_cleanse(grown.data(), grown.size());
  const auto at = buffer_.view().find(kHeadEnd, from);
  if (at == std::string_view::npos)
    return Status::NeedMore;
  return at + kHeadEnd.size() == buffer_.view().size() ? Status::Complete
                                                       : Status::BytesAfterHead;
}

CallbackRequest parse_callback_request(std::string_view head,
                                       std::string_view expected_host,
                                       std::string_view expected_state) {
  constexpr callback_request::Invalid invalid{};
  if (!base::is_valid_utf8(head) || !head.ends_with(kHeadEnd))
    return invalid;
  // All four bytes go, so the last header line has no separator after it and split() gives no
  // empty last line, which the colon check would refuse.
  head.remove_suffix(kHeadEnd.size());
  const auto lines = split(head, "\r\n");

  const auto request_line = split(lines.front(), " ");
  if (request_line.size() != 3 || request_line[0] != "GET" ||
      request_line[2] != "HTTP/1.1")
    return invalid;
  const std::string_view target = request_line[1];

  std::size_t hosts = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos)
      return invalid;
    const auto name = lines[i].substr(0, colon);
    // The name is compared untrimmed: "Host :" does not count as a host header, and a head with
    // only that one fails the count below.
    if (iequals(name, "host")) {
      if (trim_ascii(lines[i].substr(colon + 1)) != expected_host)
        return invalid;
      ++hosts;
    } else if (iequals(name, "content-length") ||
               iequals(name, "transfer-encoding")) {
      return invalid;
    }
  }
  if (hosts != 1)
    return invalid;

  // A URL parser silently drops tabs and line breaks: a target that holds any
  // control byte is refused before it can be read as a different one.
  for (const char c : target) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
      return invalid;
  }
  if (target.find('#') != std::string_view::npos)
    return invalid;
  // The raw path is compared before parsing, so a spelling the parser might normalize, such as
  // "/x/../callback", is refused. Without a '?', find() gives npos and the whole target is
  // compared.
  if (target.substr(0, target.find('?')) != "/callback")
    return invalid;
  auto url = url::Url::parse(fmt::format("http://{}{}", expected_host, target));
  if (!url || url->pathname() != "/callback" || url->fragment())
    return invalid;

  std::optional<base::SecretString> code;
  std::optional<base::SecretString> state;
  std::optional<base::SecretString> error;
  auto fields = url::parse_form_urlencoded(url->query().value_or(""));
  bool refused = false;
  for (auto &[key, value] : fields) {
    std::optional<base::SecretString> *slot = nullptr;
    if (key == "code") {
      slot = &code;
    } else if (key == "state") {
      slot = &state;
    } else if (key == "error") {
      slot = &error;
    }
    // An unknown key, a repeated key and an empty value all refuse the request. The loop still
    // runs on to the end, so that the remaining values are wiped too.
    if (slot == nullptr || slot->has_value() || value.empty()) {
      refused = true;
    } else {
      slot->emplace(value);
    }
    // The decoded values are the code and the state: no plain copy outlives
    // them.
    OPENSSL_cleanse(value.data(), value.size());
  }
  if (refused)
    return invalid;

  if (!state || !credentials::is_canonical_token(state->view()))
    return invalid;
  if (!same_state(state->view(), expected_state))
    return invalid;
  // A denial needs a matching state, no code and exactly "access_denied"; a request with both a
  // code and an error is invalid.
  if (!code) {
    if (error && error->view() == "access_denied")
      return callback_request::Denied{};
    return invalid;
  }
  if (error || !credentials::is_canonical_token(code->view()))
    return invalid;
  return callback_request::Code{std::move(*code)};
}

std::string bad_request_response() {
  static constexpr std::string_view kBody =
      "<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>VPN "
      "Tolvek</title><body><p>"
      "N\xC3\xA3o foi poss\xC3\xADvel concluir esta "
      "solicita\xC3\xA7\xC3\xA3o.</p></body></html>";
  // The length is taken from kBody in bytes, not characters: each of its four accented letters
  // counts as two.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; "
      "charset=utf-8\r\nContent-Security-Policy: default-src 'none'; "
      "base-uri 'none'; frame-ancestors 'none'\r\nCache-Control: "
      "no-store\r\nPragma: no-cache\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      "400 Bad Request", kBody.size(), kBody);
}

// The location is written into the header as given, without escaping. The no-referrer policy keeps
// the callback URL, with its code and state, out of the Referer header of the request that
// follows.
std::string see_other_response(std::string_view location) {
  return fmt::format(
      "HTTP/1.1 303 See Other\r\nLocation: {}\r\nReferrer-Policy: "
      "no-referrer\r\nCache-Control: no-store\r\n"
      "Pragma: no-cache\r\nX-Content-Type-Options: nosniff\r\nContent-Length: "
      "0\r\nConnection: close\r\n\r\n",
      location);
}

} // namespace vpntolvek::auth
