/*
 * Checks how JSON token replies turn into grants, and which replies are refused. Flat field lists
 * are edited one key at a time and rendered to JSON text, so a refused case usually differs from
 * an accepted body in a single detail. The text goes through a reader, which gives a typed reply,
 * and then through a conversion that takes fixed receipt and wall-clock times. The remaining tests
 * call the error, disconnect and identifier readers directly.
 */
#include "auth/token_replies.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../credentials/fixtures.hpp"

namespace vpntolvek::auth {
namespace {

namespace ct = credentials::test;
using namespace std::chrono_literals;

// Wall-clock time fixes the absolute expiry stamps, while the steady time below is only carried
// through as received_at. Fixing both lets the tests compare exact values.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
const auto kReceipt = std::chrono::steady_clock::time_point(5s);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Values go in as raw JSON text, so a string must already be quoted while a number or null is
// passed bare. Nothing is escaped. For example {{"a", "1"}, {"b", q("x")}} gives {"a":1,"b":"x"}.
std::string object(const Fields& fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    // The opening brace already counts as one character, so a larger size means a field was
    // written before this one.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

// Takes the list by value, so the caller's fields stay unchanged. A present key has its first
// match replaced, or removed when value is nullopt. An absent key is appended, or ignored for
// nullopt. It therefore cannot produce a duplicate key.
Fields with(Fields f, const std::string& key, std::optional<std::string> value) {
  for (auto it = f.begin(); it != f.end(); ++it) {
    if (it->first == key) {
      if (value) {
        it->second = *value;
      } else {
        // Erasing invalidates the iterator, so the function has to return without stepping the
        // loop again.
        f.erase(it);
      }
      return f;
    }
  }
  if (value) f.emplace_back(key, *value);
  return f;
}

std::string q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The accepted baseline: eight keys, with both lifetimes in seconds as bare JSON numbers.
Fields standard_fields() {
  return {{"access_token", q("at")},
          {"token_type", q("Bearer")},
          {"expires_in", "3600"},
          {"refresh_token", q(ct::token(0x42))},
          {"refresh_token_expires_in", "7776000"},
          {"agent_id", q("33333333-3333-4333-8333-333333333333")},
          {"account_id", q("44444444-4444-4444-8444-444444444444")},
          {"endpoint_id", q("11111111-1111-4111-8111-111111111111")}};
}

// Swaps account_id for three keys of its own, which makes ten keys in all. The remaining standard
// fields keep their values.
Fields dralvex_fields() {
  auto f = with(standard_fields(), "account_id", std::nullopt);
  f.emplace_back("auth_source", q("dralvex"));
  f.emplace_back("dralvex_tenant_id", q("55555555-5555-4555-8555-555555555555"));
  f.emplace_back("contract_id", "2");
  return f;
}

// Runs reader and conversion as one step. A reader failure becomes InvalidResponse, the kind the
// table also expects from the conversion, so a case does not depend on which step refuses it.
TokenResult<TokenGrant> standard_grant(std::string_view body, GrantRule rule) {
  auto reply = read_standard_token_reply(body);
  if (!reply) return std::unexpected(TokenApiError(TokenApiError::Kind::InvalidResponse));
  return standard_grant_from_response(std::move(*reply), rule, kReceipt, kNow);
}

TokenResult<TokenGrant> dralvex_grant(std::string_view body) {
  auto reply = read_dralvex_token_reply(body);
  if (!reply) return std::unexpected(TokenApiError(TokenApiError::Kind::InvalidResponse));
  return dralvex_grant_from_response(std::move(*reply), kReceipt, kNow);
}

TEST(TokenRepliesTest, StandardReplyBecomesAGrant) {
  auto g = standard_grant(object(standard_fields()) + "\n", GrantRule::Exchange);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->access_token.view(), "at");
  EXPECT_EQ(g->received_at, kReceipt);
  // Lifetimes are added to kNow, not to the steady receipt time: 1767225600 + 3600 = 1767229200
  // here, and 1767225600 + 7776000 = 1775001600 for the refresh token below.
  EXPECT_EQ(g->access_token_expires_at, 1'767'225'600u + 3600);
  EXPECT_EQ(g->credential.issued_at_unix_seconds, 1'767'225'600u);
  EXPECT_EQ(g->credential.expires_at_unix_seconds, 1'767'225'600u + 7'776'000);
  EXPECT_EQ(g->credential.agent_id, ct::kAgent);
  EXPECT_EQ(g->credential.endpoint_id, ct::kEndpoint);
  EXPECT_EQ(g->credential.subject, credentials::CredentialSubject(credentials::StandardSubject{ct::kAccount}));
  EXPECT_EQ(g->credential.refresh_token.view(), ct::token(0x42));
}

TEST(TokenRepliesTest, StandardReplyRules) {
  struct Case {
    const char* name;
    std::string body;
    GrantRule rule;
    bool ok;
  };
  const auto f = standard_fields();
  const auto canonical = object(f);
  // Bounds are tested on both sides: expires_in passes at 60 and 86400 and fails at 59 and 86401.
  // Exchange refuses a refresh lifetime of 7775999, while Refresh accepts it but still refuses 0
  // and 7776001. The duplicate key case cuts the closing brace and appends the field by hand,
  // repeating the same value so that the repetition is the only difference.
  std::vector<Case> cases{
      {"ninth key", object(with(f, "scope", q("x"))), GrantRule::Exchange, false},
      {"missing account", object(with(f, "account_id", std::nullopt)), GrantRule::Exchange, false},
      {"duplicate key", canonical.substr(0, canonical.size() - 1) + ",\"expires_in\":3600}", GrantRule::Exchange, false},
      {"expires 60", object(with(f, "expires_in", "60")), GrantRule::Exchange, true},
      {"expires 86400", object(with(f, "expires_in", "86400")), GrantRule::Exchange, true},
      {"expires 59", object(with(f, "expires_in", "59")), GrantRule::Exchange, false},
      {"expires 86401", object(with(f, "expires_in", "86401")), GrantRule::Exchange, false},
      {"expires fraction", object(with(f, "expires_in", "3600.0")), GrantRule::Exchange, false},
      {"expires exponent", object(with(f, "expires_in", "36e2")), GrantRule::Exchange, false},
      {"expires negative", object(with(f, "expires_in", "-1")), GrantRule::Exchange, false},
      {"lower bearer", object(with(f, "token_type", q("bearer"))), GrantRule::Exchange, false},
      {"empty access token", object(with(f, "access_token", q(""))), GrantRule::Exchange, false},
      {"null access token", object(with(f, "access_token", "null")), GrantRule::Exchange, false},
      {"44-char refresh token", object(with(f, "refresh_token", q(ct::token(1) + "A"))), GrantRule::Exchange, false},
      {"upper agent", object(with(f, "agent_id", q("33333333-3333-4333-8333-33333333333A"))), GrantRule::Exchange, false},
      {"braced agent", object(with(f, "agent_id", q("{33333333-3333-4333-8333-333333333333}"))), GrantRule::Exchange, false},
      {"simple agent", object(with(f, "agent_id", q("33333333333343338333333333333333"))), GrantRule::Exchange, false},
      {"nil agent", object(with(f, "agent_id", q("00000000-0000-0000-0000-000000000000"))), GrantRule::Exchange, false},
      {"array", "[\"at\",\"Bearer\",3600]", GrantRule::Exchange, false},
      {"second value", canonical + "{}", GrantRule::Exchange, false},
      {"trailing spaces", " \t" + canonical + "\r\n", GrantRule::Exchange, true},
      {"exchange lifetime short", object(with(f, "refresh_token_expires_in", "7775999")), GrantRule::Exchange, false},
      {"refresh lifetime short", object(with(f, "refresh_token_expires_in", "7775999")), GrantRule::Refresh, true},
      {"refresh lifetime 0", object(with(f, "refresh_token_expires_in", "0")), GrantRule::Refresh, false},
      {"refresh lifetime over", object(with(f, "refresh_token_expires_in", "7776001")), GrantRule::Refresh, false},
  };
  for (const auto& c : cases) {
    auto g = standard_grant(c.body, c.rule);
    EXPECT_EQ(g.has_value(), c.ok) << c.name;
    // error() may be read only when there is no value, so a wrongly accepted body is reported by
    // the check above and skipped here.
    if (!c.ok && !g) {
      EXPECT_EQ(g.error().kind(), TokenApiError::Kind::InvalidResponse) << c.name;
    }
  }
}

TEST(TokenRepliesTest, DralvexReplyRules) {
  const auto f = dralvex_fields();
  auto g = dralvex_grant(object(with(f, "refresh_token_expires_in", "7776000")));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->credential.auth_source, credentials::AuthSource::Dralvex);
  EXPECT_EQ(g->credential.subject, credentials::CredentialSubject(credentials::DralvexSubject{ct::kTenant, 2}));
  struct Case {
    const char* name;
    std::string body;
  };
  // Contract 2 is accepted above and 1 is refused. 9223372036854775808 is one more than a signed
  // 64-bit integer can hold. The account key case adds back the field that dralvex_fields removed,
  // so an extra key is refused as well.
  const std::vector<Case> refused{
      {"standard source", object(with(f, "auth_source", q("standard")))},
      {"unknown source", object(with(f, "auth_source", q("other")))},
      {"contract 1", object(with(f, "contract_id", "1"))},
      {"contract 2^63", object(with(f, "contract_id", "9223372036854775808"))},
      {"lifetime 0", object(with(f, "refresh_token_expires_in", "0"))},
      {"upper tenant", object(with(f, "dralvex_tenant_id", q("55555555-5555-4555-8555-55555555555A")))},
      {"no uuid", object(with(f, "endpoint_id", q("endpoint")))},
      {"account key", object(with(f, "account_id", q("44444444-4444-4444-8444-444444444444")))},
  };
  for (const auto& c : refused) EXPECT_FALSE(dralvex_grant(c.body).has_value()) << c.name;
}

TEST(TokenRepliesTest, ErrorAndDisconnectReplies) {
  EXPECT_EQ(read_oauth_error_reply(R"({"error":"invalid_grant"})").value().error, "invalid_grant");
  EXPECT_FALSE(read_oauth_error_reply(R"({"error":5})").has_value());
  EXPECT_FALSE(read_oauth_error_reply(R"({"error":"x","error_description":"y"})").has_value());
  EXPECT_FALSE(read_oauth_error_reply("<html></html>").has_value());
  EXPECT_EQ(read_disconnect_reply(R"({"status":"disconnected"})").value().status, "disconnected");
  EXPECT_FALSE(read_disconnect_reply(R"({"status":null})").has_value());
  EXPECT_FALSE(read_disconnect_reply(R"({})").has_value());
}

TEST(TokenRepliesTest, CanonicalIdentifierMessages) {
  EXPECT_EQ(parse_canonical_identifier("33333333-3333-4333-8333-333333333333").value(), ct::kAgent);
  // Two messages are told apart: text that is no UUID at all is invalid, while a UUID in upper
  // case, braces, URN or undashed form is not canonical. The nil UUID falls in the second group
  // although its layout is the plain dashed one.
  const std::map<std::string, std::string> refused{
      {"not a uuid", "identifier is invalid"},
      {"33333333-3333-4333-8333-33333333333A", "identifier is not canonical"},
      {"{33333333-3333-4333-8333-333333333333}", "identifier is not canonical"},
      {"urn:uuid:33333333-3333-4333-8333-333333333333", "identifier is not canonical"},
      {"33333333333343338333333333333333", "identifier is not canonical"},
      {"00000000-0000-0000-0000-000000000000", "identifier is not canonical"},
  };
  for (const auto& [text, message] : refused) {
    auto r = parse_canonical_identifier(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(TokenRepliesTest, GrantTimesMustFit) {
  auto reply = read_standard_token_reply(object(standard_fields())).value();
  // One second before the epoch gives -1, which has no place in an unsigned count of Unix seconds.
  // The reply itself is the accepted baseline, so the time alone causes the refusal.
  const auto before_epoch = std::chrono::system_clock::time_point(-1s);
  EXPECT_FALSE(standard_grant_from_response(std::move(reply), GrantRule::Exchange, kReceipt, before_epoch).has_value());
}

}  // namespace
}  // namespace vpntolvek::auth
