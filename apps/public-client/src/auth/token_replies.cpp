/*
 * Parses reply bodies into typed structs and, in a second step, turns a token reply into a
 * TokenGrant if its values obey the rules. The readers judge only the JSON; token type, lifetimes
 * and token form are checked by the grant builders, so a parsed reply is not yet acceptable. Both
 * builders run common_rules, fill in the identity and finish in build_grant, which sets the times.
 * Nothing here reads a clock: the caller supplies the receipt and current time.
 */
#include "auth/token_replies.hpp"

#include <limits>
#include <utility>

#include "credentials/service_reply.hpp"

namespace vpntolvek::auth {
namespace {

using credentials::AgentCredential;
using credentials::AuthSource;

// Keeps only the message text of the reader's error, so all four readers share one error type.
template <class R>
ReplyResult<R> read_reply(std::string_view body, std::string_view description) {
  auto record = credentials::read_service_reply<R>(body, description);
  if (!record) return std::unexpected(TokenReplyError{record.error().message()});
  return std::move(*record);
}

// One value for every broken rule, so the result does not reveal which check failed.
const TokenApiError kInvalid(TokenApiError::Kind::InvalidResponse);

// A time before 1970 gives nullopt, because casting a negative count to unsigned would wrap to a
// huge value. Fractions are cut off: 1,700,000,000.9 s becomes 1,700,000,000.
std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool common_rules(std::string_view token_type, const base::SecretString& access_token,
                  const base::SecretString& refresh_token, std::uint64_t expires_in,
                  std::uint64_t refresh_expires_in, GrantRule rule) {
  // The type is compared exactly, so "bearer" in lower case is refused.
  if (token_type != "Bearer" || access_token.view().empty()) return false;
  if (!credentials::is_canonical_token(refresh_token.view())) return false;
  // Both ends are included: 60 and 86,400 seconds pass, 59 and 86,401 do not.
  if (expires_in < 60 || expires_in > 86'400) return false;
  // A new sign-in must come with the full lifetime of 7,776,000 seconds, while a refresh may
  // return what remains, down to one second.
  if (rule == GrantRule::Exchange) return refresh_expires_in == kRefreshTokenLifetimeSeconds;
  return refresh_expires_in >= 1 && refresh_expires_in <= kRefreshTokenLifetimeSeconds;
}

TokenResult<TokenGrant> build_grant(AgentCredential credential, base::SecretString access_token,
                                    std::uint64_t expires_in, std::uint64_t refresh_expires_in,
                                    std::chrono::steady_clock::time_point receipt,
                                    std::chrono::system_clock::time_point now_time) {
  const auto now = unix_seconds(now_time);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Subtracting from the maximum tests for overflow without causing it; adding first would wrap to
  // a small number and look like a valid early time.
  if (!now || *now > kMax - refresh_expires_in || *now > kMax - expires_in) return std::unexpected(kInvalid);
  credential.version = credentials::kCredentialVersion;
  credential.issued_at_unix_seconds = *now;
  // With now at 1,700,000,000 and 7,776,000 seconds of refresh lifetime, the credential expires at
  // 1,707,776,000. An access token of 3,600 seconds ends at 1,700,003,600 and is kept in the
  // grant, not in the credential.
  credential.expires_at_unix_seconds = *now + refresh_expires_in;
  // Runs last, once identity, version and times are all set. A result that tests true means
  // refusal.
  if (credential.check()) return std::unexpected(kInvalid);
  return TokenGrant{std::move(credential), std::move(access_token), receipt, *now + expires_in};
}

}  // namespace

ReplyResult<StandardTokenResponse> read_standard_token_reply(std::string_view body) {
  return read_reply<StandardTokenResponse>(body, "a strict token response");
}
ReplyResult<DralvexTokenResponse> read_dralvex_token_reply(std::string_view body) {
  return read_reply<DralvexTokenResponse>(body, "struct DralvexTokenResponse");
}
ReplyResult<OAuthErrorResponse> read_oauth_error_reply(std::string_view body) {
  return read_reply<OAuthErrorResponse>(body, "struct OAuthErrorResponse");
}
ReplyResult<DisconnectResponse> read_disconnect_reply(std::string_view body) {
  return read_reply<DisconnectResponse>(body, "struct StandardDisconnectResponse");
}

ReplyResult<base::Uuid> parse_canonical_identifier(std::string_view text) {
  auto id = base::parse_uuid(text);
  if (!id) return std::unexpected(TokenReplyError{"identifier is invalid"});
  // Writing the parsed id back and comparing it with the input refuses every alternative spelling
  // without listing them.
  if (id->is_nil() || id->canonical() != text) return std::unexpected(TokenReplyError{"identifier is not canonical"});
  return *id;
}

TokenResult<TokenGrant> standard_grant_from_response(StandardTokenResponse reply, GrantRule rule,
                                                     std::chrono::steady_clock::time_point receipt,
                                                     std::chrono::system_clock::time_point now) {
  // The rules read the tokens, so they must run before the moves below empty them.
  if (!common_rules(reply.token_type, reply.access_token, reply.refresh_token, reply.expires_in,
                    reply.refresh_token_expires_in, rule)) {
    return std::unexpected(kInvalid);
  }
  AgentCredential c;
  c.auth_source = AuthSource::Standard;
  c.agent_id = reply.agent_id.value;
  c.subject = credentials::StandardSubject{reply.account_id.value};
  c.endpoint_id = reply.endpoint_id.value;
  c.refresh_token = std::move(reply.refresh_token);
  return build_grant(std::move(c), std::move(reply.access_token), reply.expires_in, reply.refresh_token_expires_in,
                     receipt, now);
}

// Takes no rule, because the Dralvex interface offers only a refresh, and so always applies
// GrantRule::Refresh.
TokenResult<TokenGrant> dralvex_grant_from_response(DralvexTokenResponse reply,
                                                    std::chrono::steady_clock::time_point receipt,
                                                    std::chrono::system_clock::time_point now) {
  if (reply.auth_source != "dralvex") return std::unexpected(kInvalid);
  if (!common_rules(reply.token_type, reply.access_token, reply.refresh_token, reply.expires_in,
                    reply.refresh_token_expires_in, GrantRule::Refresh)) {
    return std::unexpected(kInvalid);
  }
  // These ids arrive as plain strings, unlike the CanonicalId members of the standard reply, so
  // their form is checked here. One bad id refuses the whole reply.
  auto agent = parse_canonical_identifier(reply.agent_id);
  auto tenant = parse_canonical_identifier(reply.dralvex_tenant_id);
  auto endpoint = parse_canonical_identifier(reply.endpoint_id);
  if (!agent || !tenant || !endpoint) return std::unexpected(kInvalid);
  AgentCredential c;
  c.auth_source = AuthSource::Dralvex;
  c.agent_id = *agent;
  c.subject = credentials::DralvexSubject{*tenant, reply.contract_id};
  c.endpoint_id = *endpoint;
  c.refresh_token = std::move(reply.refresh_token);
  return build_grant(std::move(c), std::move(reply.access_token), reply.expires_in, reply.refresh_token_expires_in,
                     receipt, now);
}

}  // namespace vpntolvek::auth
