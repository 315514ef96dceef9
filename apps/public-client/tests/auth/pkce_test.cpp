/*
 * Checks the values a browser sign-in starts from: fresh random secrets, the S256 challenge, the
 * authorization URL with its landing pages, and which machine display names are accepted. The
 * tests share no state and open no connection; each compares a pure result with a literal or a
 * rule.
 */
#include "auth/pkce.hpp"

#include <gtest/gtest.h>

#include "credentials/token.hpp"

namespace vpntolvek::auth {
namespace {

TEST(PkceTest, FreshCanonicalValues) {
  auto a = generate_pkce().value();
  auto b = generate_pkce().value();
  EXPECT_TRUE(credentials::is_canonical_token(a.state.view()));
  EXPECT_TRUE(credentials::is_canonical_token(a.code_verifier.view()));
  EXPECT_NE(a.state.view(), a.code_verifier.view());
  // A second call must repeat neither value, so nothing may be cached between sign-ins.
  EXPECT_NE(a.state.view(), b.state.view());
  EXPECT_NE(a.code_verifier.view(), b.code_verifier.view());
}

TEST(PkceTest, S256ChallengeOfRfc7636) {
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, AuthorizationUrlHasSevenKeysInOrder) {
  // The query and fragment on the base must vanish: neither prompt=x nor #frag survives in the
  // expected URLs.
  auto base = url::Url::parse("https://auth.test:8443/oauth/authorize?prompt=x#frag").value();
  const auto endpoint = *base::parse_uuid("11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(authorization_url(base, endpoint, "Jo's PC+1", "http://127.0.0.1:53124/callback", "STATE", "CHAL"),
            "https://auth.test:8443/oauth/authorize?client_id=vpntolvek-desktop"
            "&endpoint_id=11111111-1111-4111-8111-111111111111&machine_display_name=Jo%27s+PC%2B1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53124%2Fcallback&state=STATE&code_challenge=CHAL"
            "&code_challenge_method=S256");
  auto targets = browser_targets(base);
  EXPECT_EQ(targets.authorized, "https://auth.test:8443/desktop/authorized");
  EXPECT_EQ(targets.failed, "https://auth.test:8443/desktop/authorization-failed");
  EXPECT_EQ(targets.cancelled, "https://auth.test:8443/desktop/authorization-cancelled");
}

// The limit counts bytes, not characters: 127 + 2 + 126 = 255 passes, 127 + 2 + 127 = 256 fails.
// Control characters are refused, including two-byte U+0085, while spaces around a visible name
// are kept.
TEST(PkceTest, DisplayNameRules) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases{
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {std::string(127, 'a').append("\xC3\xA9").append(126, 'a'), true},   // 255 bytes
      {std::string(127, 'a').append("\xC3\xA9").append(127, 'a'), false},  // 256 bytes, 255 characters
      {"   ", false},
      {"", false},
      {"a\tb", false},
      {"a\xC2\x85" "b", false},
      {"a\x7F", false},
      {" host ", true},
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_machine_display_name(c.name), c.ok) << c.name.size();
}

}  // namespace
}  // namespace vpntolvek::auth
