// Behaviour of our own beyond what Node's URL shows: refused schemes and
// host names, the error kinds, loopback hosts and the accessors.
#include <gtest/gtest.h>

#include <string>

#include "vpntolvek/base/error.hpp"
#include "vpntolvek/url/url.hpp"

namespace {

using vpntolvek::url::HostKind;
using vpntolvek::url::ParseErrorKind;
using vpntolvek::url::Url;

TEST(Url, FailuresReportTheirKind) {
  struct Case {
    const char* input;
    ParseErrorKind kind;
  };
  // 65536 is one past the largest port. The split literal before "b.example" keeps the "b" from
  // being read as another digit of the \x escape.
  const Case cases[] = {
      {"https://", ParseErrorKind::EmptyHost},
      {"http://[::1", ParseErrorKind::InvalidIpv6},
      {"https://exa mple.com", ParseErrorKind::InvalidHost},
      {"http://1.2.3.4.5/", ParseErrorKind::InvalidIpv4},
      {"http://example.com:65536/", ParseErrorKind::InvalidPort},
      {"http://user@/", ParseErrorKind::InvalidCredentials},
      {"not a url", ParseErrorKind::MissingScheme},
      {"http://xn--a/", ParseErrorKind::InvalidDomain},
      {"http://a\xE2\x80\x8D" "b.example/", ParseErrorKind::InvalidDomain},
      {"http://%EF%BF%BD.example/", ParseErrorKind::InvalidDomain},
  };
  for (const auto& c : cases) {
    auto parsed = Url::parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.input << ": " << parsed.error().diagnostic();
  }
}

TEST(Url, OtherSchemesAreRefusedAndNamed) {
  struct Case {
    const char* input;
    const char* scheme;
    bool host;
  };
  // The scheme is expected in lower case even for "FTP", and the two file URLs differ in whether a
  // host follows the slashes.
  const Case cases[] = {
      {"mailto:someone@example.com", "mailto", false},
      {"FTP://files.example/x", "ftp", true},
      {"file:///etc/passwd", "file", false},
      {"file://server/share", "file", true},
      {"data:text/plain,hi", "data", false},
  };
  for (const auto& c : cases) {
    auto parsed = Url::parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().kind(), ParseErrorKind::UnsupportedScheme);
    EXPECT_EQ(parsed.error().scheme(), c.scheme);
    EXPECT_EQ(parsed.error().has_host(), c.host) << c.input;
  }
  EXPECT_EQ(Url::parse("ftp://x").error().message(), "unsupported URL scheme \"ftp\"");
}

// An Error built from a ParseError carries the text of message(), not that of diagnostic().
TEST(Url, ParseErrorBecomesAnErrorCause) {
  const vpntolvek::base::Error error(Url::parse("http://[::1").error());
  EXPECT_EQ(error.message(), "invalid IPv6 address");
}

TEST(Url, LoopbackHosts) {
  struct Case {
    const char* input;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost/", true},       {"http://LOCALHOST:1/", true},   {"http://a.b.localhost/", true},
      {"http://127.0.0.1/", true},       {"http://127.255.0.9/", true},   {"http://127.1/", true},
      {"http://2130706433/", true},      {"http://[::1]/", true},         {"http://[0::1]/", true},
      {"http://localhost.example/", false}, {"http://alocalhost/", false}, {"http://128.0.0.1/", false},
      {"http://[::2]/", false},          {"http://[::ffff:127.0.0.1]/", false}, {"http://example.com/", false},
  };
  for (const auto& c : cases) {
    auto parsed = Url::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed->host_is_loopback(), c.loopback) << c.input;
  }
}

TEST(Url, HostRecordAndPorts) {
  auto v4 = Url::parse("http://0x7f.1:8080/").value();
  EXPECT_EQ(v4.host_record().kind, HostKind::Ipv4);
  EXPECT_EQ(v4.host_record().ipv4, 0x7F000001u);
  EXPECT_EQ(v4.port(), 8080);
  EXPECT_EQ(v4.port_or_default(), 8080);

  auto v6 = Url::parse("wss://[2001:db8::1]/t").value();
  EXPECT_EQ(v6.host_record().kind, HostKind::Ipv6);
  EXPECT_EQ(v6.hostname(), "[2001:db8::1]");
  // No port was written, so port() stays empty and port_or_default() takes 443 from the scheme.
  EXPECT_FALSE(v6.port().has_value());
  EXPECT_EQ(v6.port_or_default(), 443);
  EXPECT_EQ(Url::parse("ws://h/").value().port_or_default(), 80);
}

TEST(Url, EmptyQueryAndFragmentArePresent) {
  auto url = Url::parse("http://h/p?#").value();
  ASSERT_TRUE(url.query().has_value());
  ASSERT_TRUE(url.fragment().has_value());
  // An empty query gives an empty search(), without the "?", so query() is what tells that it is
  // there.
  EXPECT_EQ(url.search(), "");
  EXPECT_EQ(url.hash(), "");
  auto plain = Url::parse("http://h/p").value();
  EXPECT_FALSE(plain.query().has_value());
  EXPECT_FALSE(plain.fragment().has_value());
}

TEST(Url, InvalidUtf8InputIsReadAsReplacementCharacters) {
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, whose three UTF-8 bytes are then escaped
  // one by one.
  auto url = Url::parse("http://h/\xFF").value();
  EXPECT_EQ(url.pathname(), "/%EF%BF%BD");
}

}  // namespace
