/*
 * Parses URLs into their components, keeps a serialized form beside them and edits single parts.
 * Text is first tidied into valid UTF-8, then walked by a state machine that writes straight into
 * the URL being built; schemes outside its rules, where accepted, are split by searching for their
 * delimiters instead. The same state machine can start at the path or the query, which is how
 * those setters reuse the parsing rules. The serialized form is a cache, so a change to a
 * component has to end by rebuilding it.
 */
#include "vpntolvek/url/url.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "host_parser.hpp"
#include "other_scheme.hpp"
#include "percent_encoding.hpp"
#include "vpntolvek/url/form_urlencoded.hpp"
#include "vpntolvek/base/text.hpp"

namespace vpntolvek::url {

std::string ParseError::message() const {
  switch (kind_) {
    case ParseErrorKind::MissingScheme:
      return "relative URL without a base";
    case ParseErrorKind::UnsupportedScheme:
      return fmt::format("unsupported URL scheme \"{}\"", scheme_);
    case ParseErrorKind::EmptyHost:
      return "empty host";
    case ParseErrorKind::InvalidCredentials:
      return "invalid credentials: no host after \"@\"";
    case ParseErrorKind::InvalidHost:
      return "invalid domain character";
    case ParseErrorKind::InvalidDomain:
      return "invalid international domain name";
    case ParseErrorKind::InvalidIpv4:
      return "invalid IPv4 address";
    case ParseErrorKind::InvalidIpv6:
      return "invalid IPv6 address";
    case ParseErrorKind::InvalidPort:
      return "invalid port number";
  }
  return "invalid URL";
}

std::string ParseError::diagnostic() const {
  switch (kind_) {
    case ParseErrorKind::MissingScheme: return "MissingScheme";
    case ParseErrorKind::UnsupportedScheme: return fmt::format("UnsupportedScheme({})", scheme_);
    case ParseErrorKind::EmptyHost: return "EmptyHost";
    case ParseErrorKind::InvalidCredentials: return "InvalidCredentials";
    case ParseErrorKind::InvalidHost: return "InvalidHost";
    case ParseErrorKind::InvalidDomain: return "InvalidDomain";
    case ParseErrorKind::InvalidIpv4: return "InvalidIpv4";
    case ParseErrorKind::InvalidIpv6: return "InvalidIpv6";
    case ParseErrorKind::InvalidPort: return "InvalidPort";
  }
  return "Invalid";
}

// Doubles as the test for a supported scheme: Parser::scheme and Url::parse_absolute take a value
// here to mean that the special-scheme rules apply. Adding a scheme therefore changes what is
// accepted, not just which port is left out. The comparison is exact, so callers pass lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

namespace {

// These take int so that Parser's end-of-input value, -1, is a legal argument that matches
// nothing.
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
// Segments reach this test after encoding, but the encoder leaves "%" alone, so an escaped ".."
// still climbs a level: "/a/%2E%2e/b" gives "/b".
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Tab and newlines vanish everywhere; a full parse also trims C0 controls and spaces.
std::string preprocess(std::string_view raw, bool trim) {
  // Ill-formed bytes must become U+FFFD before parsing, since the later encoding works byte by
  // byte and would escape them raw: "\xFF" ends up as "%EF%BF%BD", not "%FF".
  std::string text = base::is_valid_utf8(raw) ? std::string(raw) : base::utf8_lossy(raw);
  std::string_view view = text;
  if (trim) {
    while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) view.remove_prefix(1);
    while (!view.empty() && static_cast<unsigned char>(view.back()) <= 0x20) view.remove_suffix(1);
  }
  std::string out;
  out.reserve(view.size());
  for (char c : view) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Relative,
  RelativeSlash,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  Query,
  Fragment,
};

}  // namespace

// The basic URL parser of the URL Standard, restricted to special schemes.
class Parser {
 public:
  // Results are written into `url` as they are found, so a failed run may leave it half filled and
  // the caller has to discard or repair it. Both `url` and `base` must outlive the parser.
  Parser(std::string input, Url& url, const Url* base) : in_(std::move(input)), url_(url), base_(base) {}

  // A step handles the character at p_, and the loop then advances by one; a step that wants its
  // successor to see the same character decrements p_ first. With `override_path` set, "?" and "#"
  // are data for the path, and "#" is data for the query, to be escaped instead of ending the
  // part.
  std::expected<void, ParseError> run(State state, bool override_path) {
    override_ = override_path;
    state_ = state;
    for (p_ = 0;; ++p_) {
      auto step = dispatch();
      if (!step) return std::unexpected(step.error());
      // Tested after the step, so that end of input is dispatched too and pending buffers are
      // flushed. A step that moves back from the end, as authority() does, keeps the loop running
      // for the next state.
      if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;  // EOF processed
    }
    return {};
  }

  // A whole parse of `input` (against `base` when given) as Url::parse does it.
  static std::expected<Url, ParseError> parse_special(std::string_view input, const Url* base);

 private:
  using Step = std::expected<void, ParseError>;

  int c() const { return at(p_); }
  // -1 marks both ends of the input. Bytes are widened as unsigned, so 0xFF reads as 255 and
  // cannot be taken for it.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i]) : -1;
  }
  bool eof() const { return c() == -1; }
  bool slash_or_backslash() const { return c() == '/' || c() == '\\'; }
  static std::unexpected<ParseError> fail(ParseErrorKind kind) { return std::unexpected(ParseError(kind)); }

  Step dispatch() {
    switch (state_) {
      case State::SchemeStart: return scheme_start();
      case State::Scheme: return scheme();
      case State::NoScheme: return no_scheme();
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority();
      case State::SpecialAuthoritySlashes: return special_authority_slashes();
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes();
      case State::Relative: return relative();
      case State::RelativeSlash: return relative_slash();
      case State::Authority: return authority();
      case State::Host: return host();
      case State::Port: return port();
      case State::PathStart: return path_start();
      case State::Path: return path();
      case State::Query: return query();
      case State::Fragment: return fragment();
    }
    return {};
  }

  Step scheme_start() {
    if (is_ascii_alpha(c())) {
      buffer_.push_back(ascii_lower(c()));
      state_ = State::Scheme;
    } else {
      state_ = State::NoScheme;
      --p_;
    }
    return {};
  }

  Step scheme() {
    const int ch = c();
    if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
      buffer_.push_back(ascii_lower(ch));
      return {};
    }
    if (ch == ':') {
      // ftp is parsed like the special schemes only to learn whether it is
      // well-formed; Url::parse then refuses it.
      if (!default_port(buffer_) && buffer_ != "ftp") {
        auto has_host = detail::other_scheme_has_host(buffer_, std::string_view(in_).substr(p_ + 1));
        if (!has_host) return fail(has_host.error());
        return std::unexpected(ParseError(ParseErrorKind::UnsupportedScheme, buffer_, *has_host));
      }
      url_.scheme_ = std::move(buffer_);
      buffer_.clear();
      if (base_ != nullptr && base_->scheme_ == url_.scheme_) {
        state_ = State::SpecialRelativeOrAuthority;
      } else {
        state_ = State::SpecialAuthoritySlashes;
      }
      return {};
    }
    // Not a scheme after all: the loop's increment turns -1 into 0, so the whole text is read
    // again as a relative reference.
    buffer_.clear();
    state_ = State::NoScheme;
    p_ = -1;
    return {};
  }

  Step no_scheme() {
    if (base_ == nullptr) return fail(ParseErrorKind::MissingScheme);
    state_ = State::Relative;
    --p_;
    return {};
  }

  Step special_relative_or_authority() {
    if (c() == '/' && at(p_ + 1) == '/') {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++p_;
    } else {
      state_ = State::Relative;
      --p_;
    }
    return {};
  }

  Step special_authority_slashes() {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    if (c() == '/' && at(p_ + 1) == '/') {
      ++p_;
    } else {
      --p_;
    }
    return {};
  }

  Step special_authority_ignore_slashes() {
    if (!slash_or_backslash()) {
      state_ = State::Authority;
      --p_;
    }
    return {};
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  Step relative() {
    url_.scheme_ = base_->scheme_;
    if (slash_or_backslash()) {
      state_ = State::RelativeSlash;
      return {};
    }
    copy_authority_from_base();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c() == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c() == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (!eof()) {
      url_.query_.reset();
      shorten_path();
      state_ = State::Path;
      --p_;
    }
    return {};
  }

  // A second slash means a new authority, as in "//other/x". A single one keeps the base's
  // authority but not its path, which is still uncopied here, so "/x" replaces the whole path.
  Step relative_slash() {
    if (slash_or_backslash()) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else {
      copy_authority_from_base();
      state_ = State::Path;
      --p_;
    }
    return {};
  }

  // Where the credentials end is known only at the last "@", so text is buffered and moved to them
  // each time one is met. What is left at the delimiter is host and port, which p_ goes back to
  // read again.
  Step authority() {
    if (c() == '@') {
      // The earlier "@" was part of the credentials and is put back escaped: "a@b@h" gives
      // username "a%40b" and host "h".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char ch : buffer_) {
        // Only the first ":" splits; a later one belongs to the password and is written as "%3A".
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        auto& target = password_token_seen_ ? url_.password_ : url_.username_;
        detail::percent_encode_append(target, static_cast<unsigned char>(ch), detail::EncodeSet::Userinfo);
      }
      buffer_.clear();
      return {};
    }
    if (eof() || slash_or_backslash() || c() == '?' || c() == '#') {
      if (at_sign_seen_ && buffer_.empty()) return fail(ParseErrorKind::InvalidCredentials);
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return {};
    }
    buffer_.push_back(static_cast<char>(c()));
    return {};
  }

  // The host gathered so far, parsed; then on to `next`.
  Step take_host(State next) {
    if (buffer_.empty()) return fail(ParseErrorKind::EmptyHost);
    auto parsed = detail::parse_host(buffer_);
    if (!parsed) return fail(parsed.error());
    url_.host_ = std::move(*parsed);
    buffer_.clear();
    state_ = next;
    return {};
  }

  // Brackets are tracked so that the colons inside "[::1]:80" are not taken for the one before the
  // port.
  Step host() {
    if (c() == ':' && !inside_brackets_) return take_host(State::Port);
    if (eof() || slash_or_backslash() || c() == '?' || c() == '#') {
      --p_;
      return take_host(State::PathStart);
    }
    if (c() == '[') inside_brackets_ = true;
    if (c() == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c()));
    return {};
  }

  Step port() {
    if (is_ascii_digit(c())) {
      buffer_.push_back(static_cast<char>(c()));
      return {};
    }
    if (eof() || slash_or_backslash() || c() == '?' || c() == '#') {
      if (!buffer_.empty()) {
        std::uint32_t value = 0;
        for (char d : buffer_) {
          value = value * 10 + static_cast<std::uint32_t>(d - '0');
          // Checking after each digit also keeps the 32-bit value from wrapping: it cannot exceed
          // 655359 before the test.
          if (value > 65535) return fail(ParseErrorKind::InvalidPort);
        }
        const auto port = static_cast<std::uint16_t>(value);
        if (default_port(url_.scheme_) == port) {
          url_.port_.reset();
        } else {
          url_.port_ = port;
        }
        buffer_.clear();
      }
      state_ = State::PathStart;
      --p_;
      return {};
    }
    return fail(ParseErrorKind::InvalidPort);
  }

  Step path_start() {
    state_ = State::Path;
    if (!slash_or_backslash()) --p_;
    return {};
  }

  // With no segments left nothing happens, so ".." cannot climb above the root.
  void shorten_path() {
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  Step path() {
    const bool ends_segment = eof() || slash_or_backslash() || (!override_ && (c() == '?' || c() == '#'));
    if (!ends_segment) {
      detail::percent_encode_append(buffer_, static_cast<unsigned char>(c()), detail::EncodeSet::Path);
      return {};
    }
    // A dot segment that ends the path leaves an empty segment behind, which becomes the trailing
    // slash: "/a/b/.." gives {"a", ""}, serialized as "/a/", while "/a/b/../c" gives "/a/c".
    if (is_double_dot(buffer_)) {
      shorten_path();
      if (!slash_or_backslash()) url_.path_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash_or_backslash()) url_.path_.emplace_back();
    } else {
      url_.path_.push_back(buffer_);
    }
    buffer_.clear();
    if (c() == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c() == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    }
    return {};
  }

  // Whoever enters this state must have given query_ a value first, because the result is appended
  // through it.
  Step query() {
    if (eof() || (!override_ && c() == '#')) {
      detail::percent_encode_append(*url_.query_, buffer_, detail::EncodeSet::SpecialQuery);
      buffer_.clear();
      if (c() == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      }
      return {};
    }
    buffer_.push_back(static_cast<char>(c()));
    return {};
  }

  Step fragment() {
    if (!eof()) {
      detail::percent_encode_append(*url_.fragment_, static_cast<unsigned char>(c()), detail::EncodeSet::Fragment);
    }
    return {};
  }

  std::string in_;
  Url& url_;
  const Url* base_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::SchemeStart;
  // Shared by the states from Scheme to Query; each has to leave it empty for the next one.
  std::string buffer_;
  bool override_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
};

namespace {

// Runs after the full parse, so a malformed ftp URL reports its own error, such as EmptyHost, and
// only a well-formed one is called unsupported.
std::expected<void, ParseError> refuse_ftp(const Url& url) {
  // A well-formed ftp URL always has a host.
  if (url.scheme() == "ftp") return std::unexpected(ParseError(ParseErrorKind::UnsupportedScheme, "ftp", true));
  return {};
}

}  // namespace

std::expected<Url, ParseError> Parser::parse_special(std::string_view input, const Url* base) {
  Url url;
  Parser parser(preprocess(input, true), url, base);
  if (auto ok = parser.run(State::SchemeStart, false); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_ftp(url); !ok) return std::unexpected(ok.error());
  url.update_href();
  return url;
}

std::expected<Url, ParseError> Url::parse(std::string_view input) { return Parser::parse_special(input, nullptr); }

std::expected<Url, ParseError> Url::parse(std::string_view input, const Url& base) {
  return Parser::parse_special(input, &base);
}

namespace {

// The path of a non-special URL from its first "/" up to "?", "#" or the
// end: "/" alone separates segments, dot segments are resolved.
std::vector<std::string> non_special_path(std::string_view text) {
  std::vector<std::string> path;
  if (text.empty()) return path;
  text.remove_prefix(1);  // the "/" that starts the path
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const bool end = i >= text.size();
    if (!end && text[i] != '/') {
      detail::percent_encode_append(buffer, static_cast<unsigned char>(text[i]), detail::EncodeSet::Path);
      continue;
    }
    const bool slash = !end;
    if (is_double_dot(buffer)) {
      if (!path.empty()) path.pop_back();
      if (!slash) path.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!slash) path.emplace_back();
    } else {
      path.push_back(buffer);
    }
    buffer.clear();
    if (end) break;
  }
  return path;
}

}  // namespace

// Unlike parse(), this also accepts ftp and schemes without special rules. The scheme is read here
// by hand to choose between three ways: parse() itself, Parser without the ftp refusal, and
// delimiter searches for the rest.
std::expected<Url, ParseError> Url::parse_absolute(std::string_view input) {
  const std::string text = preprocess(input, true);
  std::size_t colon = 0;
  if (text.empty() || !is_ascii_alpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected(ParseError(ParseErrorKind::MissingScheme));
  }
  for (colon = 1; colon < text.size(); ++colon) {
    const auto ch = static_cast<unsigned char>(text[colon]);
    if (ch == ':') break;
    if (!is_ascii_alpha(ch) && !is_ascii_digit(ch) && ch != '+' && ch != '-' && ch != '.') {
      return std::unexpected(ParseError(ParseErrorKind::MissingScheme));
    }
  }
  if (colon >= text.size()) return std::unexpected(ParseError(ParseErrorKind::MissingScheme));
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme.push_back(ascii_lower(static_cast<unsigned char>(text[i])));

  // parse() turns "file" down, with UnsupportedScheme or the kind that other_scheme_has_host
  // reports.
  if (default_port(scheme) || scheme == "file") return parse(text);
  if (scheme == "ftp") {
    Url url;
    Parser parser(text, url, nullptr);
    if (auto ok = parser.run(State::SchemeStart, false); !ok) return std::unexpected(ok.error());
    // default_port has no entry for ftp, so Parser stored 21 like any other number and it is
    // dropped here.
    if (url.port_ == 21) url.port_.reset();
    url.update_href();
    return url;
  }

  Url url;
  url.scheme_ = std::move(scheme);
  url.special_ = false;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // Query and fragment first: neither may hold the other's marks unencoded.
  std::string_view fragment;
  bool has_fragment = false;
  // The "#" has to be cut before the "?": in "foo:a#b?c" the fragment is "b?c" and there is no
  // query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  std::string_view query;
  bool has_query = false;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::unexpected(ParseError(ParseErrorKind::InvalidCredentials));
      const auto sep = userinfo.find(':');
      detail::percent_encode_append(url.username_, userinfo.substr(0, sep), detail::EncodeSet::Userinfo);
      if (sep != std::string_view::npos) {
        detail::percent_encode_append(url.password_, userinfo.substr(sep + 1), detail::EncodeSet::Userinfo);
      }
    }
    std::string_view host = authority;
    const bool bracketed = host.starts_with('[');
    // Colons inside brackets belong to the address, so the search starts at "]". Without a "]" it
    // starts at npos, finds no port, and the whole text goes to parse_host.
    const auto port_colon = bracketed ? host.find(':', host.find(']')) : host.find(':');
    if (port_colon != std::string_view::npos) {
      const std::string_view port = host.substr(port_colon + 1);
      host = host.substr(0, port_colon);
      if (host.empty()) return std::unexpected(ParseError(ParseErrorKind::EmptyHost));
      std::uint32_t value = 0;
      for (char d : port) {
        if (!is_ascii_digit(static_cast<unsigned char>(d))) return std::unexpected(ParseError(ParseErrorKind::InvalidPort));
        value = value * 10 + static_cast<std::uint32_t>(d - '0');
        if (value > 65535) return std::unexpected(ParseError(ParseErrorKind::InvalidPort));
      }
      if (!port.empty()) url.port_ = static_cast<std::uint16_t>(value);
    }
    if (bracketed) {
      auto parsed = detail::parse_host(host);
      if (!parsed) return std::unexpected(ParseError(parsed.error()));
      url.host_ = std::move(*parsed);
    } else {
      for (char c : host) {
        if (detail::is_forbidden_host_code_point(c)) return std::unexpected(ParseError(ParseErrorKind::InvalidHost));
      }
      // The text is kept as written apart from escapes: it is not lower-cased, and numbers are not
      // read as IPv4.
      url.host_.kind = HostKind::Opaque;
      detail::percent_encode_append(url.host_.domain, host, detail::EncodeSet::C0Control);
    }
    url.has_host_ = true;
    url.path_ = non_special_path(rest);
  } else if (rest.starts_with('/')) {
    url.has_host_ = false;
    url.path_ = non_special_path(rest);
  } else {
    // An opaque path, as in "mailto:x@h", is not split into segments or resolved; its spaces stay,
    // since C0Control leaves them alone.
    url.has_host_ = false;
    std::string opaque;
    detail::percent_encode_append(opaque, rest, detail::EncodeSet::C0Control);
    url.opaque_path_ = std::move(opaque);
  }
  if (has_query) {
    url.query_ = std::string();
    detail::percent_encode_append(*url.query_, query, detail::EncodeSet::Query);
  }
  if (has_fragment) {
    url.fragment_ = std::string();
    detail::percent_encode_append(*url.fragment_, fragment, detail::EncodeSet::Fragment);
  }
  url.update_href();
  return url;
}

// Parser appends to path_, so the old segments are moved out first. An empty `path` stores one
// empty segment, and "?" or "#" in it is escaped.
void Url::set_pathname(std::string_view path) {
  std::vector<std::string> previous = std::move(path_);
  path_.clear();
  Parser parser(preprocess(path, false), *this, nullptr);
  // The path states cannot fail; keep the old path if that ever changes.
  if (!parser.run(State::PathStart, true)) path_ = std::move(previous);
  update_href();
}

// An empty text removes the query, while "?" alone leaves an empty one, which keeps its "?" in the
// href. Just one leading "?" is dropped, and spaces at the ends are kept as "%20".
void Url::set_search(std::string_view search) {
  if (search.empty()) {
    query_.reset();
    update_href();
    return;
  }
  if (search.front() == '?') search.remove_prefix(1);
  query_ = std::string();
  Parser parser(preprocess(search, false), *this, nullptr);
  // The query state cannot fail; an empty query is what remains if it did.
  if (!parser.run(State::Query, true)) query_ = std::string();
  update_href();
}

FormFields Url::search_params() const { return parse_form_urlencoded(query_.value_or(std::string())); }

void Url::set_search_params(const FormFields& fields) {
  std::string text = serialize_form_urlencoded(fields);
  if (text.empty()) {
    query_.reset();
  } else {
    query_ = std::move(text);
  }
  update_href();
}

void Url::clear_fragment() {
  fragment_.reset();
  update_href();
}

std::string Url::host() const {
  if (!has_host_) return {};
  std::string out = host_.serialize();
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

// 0 stands for no port given and a scheme without a default.
std::uint16_t Url::port_or_default() const { return port_ ? *port_ : default_port(scheme_).value_or(0); }

std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

bool Url::host_is_loopback() const {
  switch (host_.kind) {
    case HostKind::Domain: {
      const std::string_view d = host_.domain;
      // The leading dot admits "a.localhost" but keeps "alocalhost" out.
      constexpr std::string_view suffix = ".localhost";
      return d == "localhost" || d.ends_with(suffix);
    }
    case HostKind::Ipv4:
      return (host_.ipv4 >> 24) == 127;
    case HostKind::Ipv6:
      return host_.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case HostKind::Opaque:
      return false;
  }
  return false;
}

void Url::update_href() {
  href_ = scheme_ + ":";
  if (has_host_) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) href_ += ":" + password_;
      href_ += '@';
    }
    href_ += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    href_ += "/.";  // keeps "foo:/.//x" from reading back as a host
  }
  href_ += pathname();
  if (query_) href_ += "?" + *query_;
  if (fragment_) href_ += "#" + *fragment_;
}

}  // namespace vpntolvek::url
