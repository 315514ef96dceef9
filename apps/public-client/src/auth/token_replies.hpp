#pragma once
// The JSON replies of the token endpoint and the lifecycle endpoints, their
// strict readers (every key required, none twice, no other key), and the
// rules a reply must meet before it becomes a grant.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "auth/token_api.hpp"
#include "credentials/token.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::auth {

// Why a reply was refused; never shown or logged, the caller reports
// InvalidResponse.
struct TokenReplyError {
  std::string text;
  std::string message() const { return text; }
  std::string diagnostic() const { return text; }
};

template <class T>
using ReplyResult = std::expected<T, TokenReplyError>;

// The access and refresh token members both token responses open with, in
// this order, under the same rules.
template <class R>
constexpr auto token_pair_fields() {
  return std::tuple{base::field("access_token", &R::access_token),
                    base::field("token_type", &R::token_type),
                    base::field("expires_in", &R::expires_in),
                    base::field("refresh_token", &R::refresh_token),
                    base::field("refresh_token_expires_in", &R::refresh_token_expires_in)};
}

struct StandardTokenResponse {
  base::SecretString access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  base::SecretString refresh_token;
  std::uint64_t refresh_token_expires_in = 0;
  credentials::CanonicalId agent_id;
  credentials::CanonicalId account_id;
  credentials::CanonicalId endpoint_id;

  using R = StandardTokenResponse;
  static constexpr auto fields = std::tuple_cat(token_pair_fields<R>(), std::tuple{
      base::field("agent_id", &R::agent_id),
      base::field("account_id", &R::account_id),
      base::field("endpoint_id", &R::endpoint_id)});
};

struct DralvexTokenResponse {
  base::SecretString access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  base::SecretString refresh_token;
  std::uint64_t refresh_token_expires_in = 0;
  std::string agent_id;
  std::string endpoint_id;
  std::string auth_source;
  std::string dralvex_tenant_id;
  std::uint64_t contract_id = 0;

  using R = DralvexTokenResponse;
  static constexpr auto fields = std::tuple_cat(token_pair_fields<R>(), std::tuple{
      base::field("agent_id", &R::agent_id),
      base::field("endpoint_id", &R::endpoint_id),
      base::field("auth_source", &R::auth_source),
      base::field("dralvex_tenant_id", &R::dralvex_tenant_id),
      base::field("contract_id", &R::contract_id)});
};

struct OAuthErrorResponse {
  std::string error;
  static constexpr auto fields = std::tuple{base::field("error", &OAuthErrorResponse::error)};
};

struct DisconnectResponse {
  std::string status;
  static constexpr auto fields = std::tuple{base::field("status", &DisconnectResponse::status)};
};
using StandardDisconnectResponse = DisconnectResponse;
using DralvexDisconnectResponse = DisconnectResponse;

ReplyResult<StandardTokenResponse> read_standard_token_reply(std::string_view body);
ReplyResult<DralvexTokenResponse> read_dralvex_token_reply(std::string_view body);
ReplyResult<OAuthErrorResponse> read_oauth_error_reply(std::string_view body);
ReplyResult<DisconnectResponse> read_disconnect_reply(std::string_view body);

// "identifier is invalid" (no UUID at all) or "identifier is not canonical"
// (nil, capitals, braces, a URN prefix, no hyphens).
ReplyResult<base::Uuid> parse_canonical_identifier(std::string_view text);

// The refresh token lifetime: exactly 90 days for a code exchange, 1 s to 90
// days for a refresh.
enum class GrantRule : std::uint8_t { Exchange, Refresh };

inline constexpr std::uint64_t kRefreshTokenLifetimeSeconds = 7'776'000;

// The value rules, then the grant: received at `receipt` (monotonic), issued
// `now` (whole Unix seconds of the system clock). Any failure is
// InvalidResponse; the reply's tokens are wiped with it.
TokenResult<TokenGrant> standard_grant_from_response(StandardTokenResponse reply, GrantRule rule,
                                                     std::chrono::steady_clock::time_point receipt,
                                                     std::chrono::system_clock::time_point now);
TokenResult<TokenGrant> dralvex_grant_from_response(DralvexTokenResponse reply,
                                                    std::chrono::steady_clock::time_point receipt,
                                                    std::chrono::system_clock::time_point now);

}  // namespace vpntolvek::auth
