#pragma once
// The standard sign-in state the agent shows the desktop app, and the reason
// code of its two failure states.
//
// These records belong to the desktop pipe protocol, which writes them
// adjacently tagged ("type" and "payload"); they live here until the protocol
// library takes them over, so that the coordinator and its callers already
// share one definition.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::auth {

enum class ErrorCode : std::uint8_t {
  BrowserUnavailable,
  AuthorizationExpired,
  NetworkUnavailable,
  TokenExchangeFailed,
  CredentialPersistenceFailed,
  CredentialInvalid,
  Internal,  // never produced by the agent; the desktop may show it
};
constexpr std::array<base::CodeEntry<ErrorCode>, 7> code_table(ErrorCode) {
  using E = ErrorCode;
  return {{{E::BrowserUnavailable, "browser_unavailable", 0},
           {E::AuthorizationExpired, "authorization_expired", 1},
           {E::NetworkUnavailable, "network_unavailable", 2},
           {E::TokenExchangeFailed, "token_exchange_failed", 3},
           {E::CredentialPersistenceFailed, "credential_persistence_failed", 4},
           {E::CredentialInvalid, "credential_invalid", 5},
           {E::Internal, "internal", 6}}};
}

namespace auth_state {

struct Unauthenticated {
  bool operator==(const Unauthenticated&) const = default;
  static constexpr std::tuple<> fields{};
};
struct Preparing {
  bool operator==(const Preparing&) const = default;
  static constexpr std::tuple<> fields{};
};
struct Waiting {
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const Waiting&) const = default;
  static constexpr auto fields = std::tuple{base::field("expires_at_unix_seconds", &Waiting::expires_at_unix_seconds)};
};
struct Finalizing {
  bool operator==(const Finalizing&) const = default;
  static constexpr std::tuple<> fields{};
};
struct Authorized {
  base::Uuid account_id;
  base::Uuid agent_id;
  bool operator==(const Authorized&) const = default;
  static constexpr auto fields = std::tuple{base::field("account_id", &Authorized::account_id),
                                            base::field("agent_id", &Authorized::agent_id)};
};
struct RecoverableError {
  ErrorCode code = ErrorCode::Internal;
  base::Uuid correlation_id;
  bool operator==(const RecoverableError&) const = default;
  static constexpr auto fields = std::tuple{base::field("code", &RecoverableError::code),
                                            base::field("correlation_id", &RecoverableError::correlation_id)};
};
struct ReauthRequired {
  ErrorCode code = ErrorCode::Internal;
  bool operator==(const ReauthRequired&) const = default;
  static constexpr auto fields = std::tuple{base::field("code", &ReauthRequired::code)};
};

}  // namespace auth_state

// One tag and its payload. The wire names are the variant names the desktop
// sees under "type".
struct ServiceAuthState {
  using Unauthenticated = auth_state::Unauthenticated;
  using Preparing = auth_state::Preparing;
  using Waiting = auth_state::Waiting;
  using Finalizing = auth_state::Finalizing;
  using Authorized = auth_state::Authorized;
  using RecoverableError = auth_state::RecoverableError;
  using ReauthRequired = auth_state::ReauthRequired;

  std::variant<Unauthenticated, Preparing, Waiting, Finalizing, Authorized, RecoverableError, ReauthRequired> value{
      Unauthenticated{}};

  bool operator==(const ServiceAuthState&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr auto variants =
      std::tuple{base::variant_case<Unauthenticated>("unauthenticated"), base::variant_case<Preparing>("preparing"),
                 base::variant_case<Waiting>("waiting"),                 base::variant_case<Finalizing>("finalizing"),
                 base::variant_case<Authorized>("authorized"),
                 base::variant_case<RecoverableError>("recoverable_error"),
                 base::variant_case<ReauthRequired>("reauth_required")};

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

}  // namespace vpntolvek::auth
