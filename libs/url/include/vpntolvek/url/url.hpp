#pragma once
// URLs by the WHATWG URL Standard, for the special schemes http, https, ws
// and wss. Internationalised host names go through IDNA (UTS #46 as the
// standard sets it) and come out in their ASCII "xn--" form, as in browsers.
// `Url::parse_absolute` also reads absolute URLs of other schemes ("mailto:x",
// "foo://host/x") as the standard's non-special URLs, for texts that may name
// any scheme; such a URL is only read and shown, never used to connect.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vpntolvek::url {

// Name-value pairs of an application/x-www-form-urlencoded text, in order.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Why a text is not a URL this library accepts.
enum class ParseErrorKind : std::uint8_t {
  MissingScheme,      // relative reference without a base
  UnsupportedScheme,  // a scheme other than http, https, ws, wss
  EmptyHost,
  InvalidCredentials,  // "@" with nothing after it
  InvalidHost,         // forbidden code point in a domain
  InvalidDomain,       // refused by IDNA (bad punycode, disallowed code point, ...)
  InvalidIpv4,
  InvalidIpv6,
  InvalidPort,
};

class ParseError {
 public:
  explicit ParseError(ParseErrorKind kind, std::string scheme = {}, bool has_host = false)
      : kind_(kind), scheme_(std::move(scheme)), has_host_(has_host) {}

  ParseErrorKind kind() const { return kind_; }
  // For UnsupportedScheme: the scheme, lower-cased, and whether the URL has a
  // host, as a browser's non-empty hostname says: "ftp:///x" has "x",
  // "file:///x" and "file://localhost/x" have none. A URL of another scheme
  // that is not well-formed fails with its own kind instead.
  const std::string& scheme() const { return scheme_; }
  bool has_host() const { return has_host_; }

  std::string message() const;
  std::string diagnostic() const;

  bool operator==(const ParseError&) const = default;

 private:
  ParseErrorKind kind_;
  std::string scheme_;
  bool has_host_;
};

// Opaque: the host of a non-special URL, kept percent-encoded as written
// (in `domain`); it may be empty ("foo:///x").
enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque };

struct Host {
  HostKind kind = HostKind::Domain;
  std::string domain;                     // lower-case ASCII, for Domain
  std::uint32_t ipv4 = 0;                 // for Ipv4
  std::array<std::uint16_t, 8> ipv6{};    // for Ipv6

  // "example.com", "127.0.0.1", "[::1]".
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

class Url {
 public:
  // Parses an absolute URL.
  static std::expected<Url, ParseError> parse(std::string_view input);
  // Parses `input` as a reference relative to `base` (it may be absolute).
  static std::expected<Url, ParseError> parse(std::string_view input, const Url& base);

  // An absolute URL of any scheme but file: the special ones as parse() reads
  // them, every other as a non-special URL (an opaque path such as
  // "mailto:x@y", or an opaque host after "//"). Relative references fail
  // with MissingScheme; file URLs stay UnsupportedScheme.
  static std::expected<Url, ParseError> parse_absolute(std::string_view input);

  // The same as parse(reference, *this).
  std::expected<Url, ParseError> join(std::string_view reference) const { return parse(reference, *this); }

  // The serialization, as the URL Standard's href.
  const std::string& href() const { return href_; }

  const std::string& scheme() const { return scheme_; }  // "https"
  std::string protocol() const { return scheme_ + ":"; }  // "https:"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const Host& host_record() const { return host_; }
  std::string hostname() const { return has_host_ ? host_.serialize() : std::string(); }
  std::string host() const;  // hostname and ":port" when the port is not the default
  // The explicit port; absent when none was given or it is the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::uint16_t port_or_default() const;
  std::string port_text() const { return port_ ? std::to_string(*port_) : std::string(); }
  std::string pathname() const;
  const std::vector<std::string>& path_segments() const { return path_; }
  // Absent when there is no "?" at all; an empty query is present.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  std::string search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }
  std::string hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

  // localhost, *.localhost, 127.0.0.0/8 or ::1 (never an opaque host).
  bool host_is_loopback() const;

  // http, https, ws, wss (and ftp, which parse_absolute also reads).
  bool is_special() const { return special_; }
  // False for a non-special URL without "//" ("mailto:x", "foo:/x").
  bool has_host() const { return has_host_; }
  // "mailto:x@y": the path is one opaque text, not segments.
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // Replaces the path as the URL Standard's pathname setter does.
  void set_pathname(std::string_view path);
  // Replaces the query as the search setter does: one leading "?" is dropped,
  // the rest percent-encoded; an empty text removes the query.
  void set_search(std::string_view search);
  void clear_query() { set_search({}); }
  // The query read as form fields, as URLSearchParams reads it.
  FormFields search_params() const;
  // The query becomes `fields`, form-encoded; no fields remove the query.
  void set_search_params(const FormFields& fields);
  // Removes the fragment, "#" included.
  void clear_fragment();

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class Parser;
  Url() = default;
  void update_href();

  std::string scheme_;
  std::string username_;
  std::string password_;
  Host host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = true;
  bool has_host_ = true;
  std::optional<std::string> opaque_path_;
  std::string href_;
};

// The default port of a special scheme, if `scheme` is one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vpntolvek::url
