// The readers of the token and lifecycle replies, fed arbitrary bytes: no
// crash, and a grant is only built from a reply that meets every rule.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/token_replies.hpp"
#include "credentials/token.hpp"

using namespace vpntolvek;
using namespace vpntolvek::auth;

// Tries the same bytes as each kind of reply in turn, every reader starting from the raw text. The
// two token replies go on to the grant builders, whose grants are checked against the credential
// rules, while the last three readers only have to return. Both clock values are constants, so
// replaying an input gives the builders the same times.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600));
  const auto receipt = std::chrono::steady_clock::time_point{};

  if (auto reply = read_standard_token_reply(text)) {
    for (auto rule : {GrantRule::Exchange, GrantRule::Refresh}) {
      // The builder is handed its response by move, so each rule gets a copy with cloned tokens
      // and the reply stays whole for the second pass.
      auto copy = StandardTokenResponse{reply->access_token.clone(), reply->token_type,        reply->expires_in,
                                        reply->refresh_token.clone(), reply->refresh_token_expires_in,
                                        reply->agent_id,             reply->account_id,        reply->endpoint_id};
      if (auto grant = standard_grant_from_response(std::move(copy), rule, receipt, now)) {
        if (grant->credential.check() || grant->access_token.view().empty()) std::abort();
        if (!credentials::is_canonical_token(grant->credential.refresh_token.view())) std::abort();
      }
    }
  }
  if (auto reply = read_dralvex_token_reply(text)) {
    if (auto grant = dralvex_grant_from_response(std::move(*reply), receipt, now)) {
      // A subject of another kind makes std::get throw, which ends the run just as abort does.
      if (grant->credential.check() || !credentials::valid_contract_id(
                                           std::get<credentials::DralvexSubject>(grant->credential.subject).contract_id)) {
        std::abort();
      }
    }
  }
  (void)read_oauth_error_reply(text);
  (void)read_disconnect_reply(text);
  (void)parse_canonical_identifier(text);
  return 0;
}
