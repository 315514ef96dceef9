#pragma once
// The messages of the authorization coordinator: what other tasks ask it
// (CoordinatorRequest, each with a one-shot reply), what its own background
// tasks report (CoordinatorEvent), and the values it answers and publishes.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "auth/browser_authorization_error.hpp"
#include "auth/service_auth_state.hpp"
#include "auth/token_api.hpp"
#include "credentials/subjects.hpp"
#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::auth {

// The watched boolean that stops every task of the standard client; a value
// of true, or every sender gone, means stop.
using ClientStopReceiver = async::WatchReceiver<bool>;

inline constexpr std::size_t kRequestChannelCapacity = 32;
inline constexpr std::size_t kEventChannelCapacity = 16;

// The reply of a request that only succeeds or fails.
using CoordinatorResult = std::expected<void, BrowserAuthorizationError>;

// The desktop connection a login attempt belongs to. Ownership is decided by
// the connection id alone; the process and session ids are informative.
struct AttemptOwner {
  std::array<std::uint8_t, 16> connection_id{};
  std::uint32_t pid = 0;
  std::uint32_t session_id = 0;

  bool same_connection(const AttemptOwner& other) const { return connection_id == other.connection_id; }
};

namespace sign_in_reply {
struct Rejected {
  BrowserAuthorizationError error;
};
struct Status {
  ServiceAuthState state;
  std::optional<base::Uuid> request_id;
};
struct LoginStarted {
  std::string authorization_url;
  std::optional<base::Uuid> request_id;
};
struct StateChanged {
  ServiceAuthState state;
  std::optional<base::Uuid> request_id;
};
}  // namespace sign_in_reply

using SignInReply =
    std::variant<sign_in_reply::Rejected, sign_in_reply::Status, sign_in_reply::LoginStarted, sign_in_reply::StateChanged>;

// Success carries the operation id of the revocation.
using RevocationReply = std::expected<base::Uuid, BrowserAuthorizationError>;

namespace access_token_reply {
struct Token {
  base::SecretString access_token;
  credentials::CredentialSubject subject;
  base::Uuid agent_id;
  std::uint64_t expires_at_unix_seconds = 0;
  credentials::AuthSource auth_source = credentials::AuthSource::Standard;
};
// A refresh is needed or under way: ask again later.
struct Pending {};
// No credential is held.
struct NotAuthenticated {};
// The client is stopping; produced by the transport handle only.
struct ShuttingDown {};
}  // namespace access_token_reply

using AccessTokenReply = std::variant<access_token_reply::Token, access_token_reply::Pending,
                                      access_token_reply::NotAuthenticated, access_token_reply::ShuttingDown>;

namespace dralvex_status {
struct Absent {
  bool operator==(const Absent&) const = default;
};
struct Active {
  base::Uuid tenant_id;
  std::uint64_t contract_id = 0;
  base::Uuid agent_id;
  bool operator==(const Active&) const = default;
};
struct RevocationPending {
  base::Uuid operation_id;
  bool operator==(const RevocationPending&) const = default;
};
struct RemotelyRevoked {
  base::Uuid operation_id;
  bool operator==(const RemotelyRevoked&) const = default;
};
struct StoreFailed {
  bool operator==(const StoreFailed&) const = default;
};
}  // namespace dralvex_status

// What the Dralvex observer sees of the coordinator's Dralvex credential.
using DralvexCredentialStatus =
    std::variant<dralvex_status::Absent, dralvex_status::Active, dralvex_status::RevocationPending,
                 dralvex_status::RemotelyRevoked, dralvex_status::StoreFailed>;

namespace request {
// kind: "get_status", "begin_standard_login", "reopen_login", "cancel_login";
// any other text is refused as an invalid command.
struct SignInCommand {
  std::string kind;
  std::optional<base::Uuid> request_id;
  AttemptOwner owner;
  async::OneshotSender<SignInReply> reply;
};
struct ReleaseLoginAttempt {
  AttemptOwner owner;
  async::OneshotSender<std::monostate> reply;
};
struct RequestAccessToken {
  std::uint64_t min_validity_seconds = 0;
  std::uint32_t min_validity_nanos = 0;
  bool force = false;
  async::OneshotSender<AccessTokenReply> reply;
};
struct ReportReauthRequired {
  async::OneshotSender<CoordinatorResult> reply;
};
struct InstallDralvexCredential {
  TokenGrant grant;
  async::OneshotSender<CoordinatorResult> reply;
};
struct DisconnectDralvex {
  async::OneshotSender<RevocationReply> reply;
};
struct LogoutStandard {
  async::OneshotSender<RevocationReply> reply;
};
struct CompleteDralvexRevocation {
  async::OneshotSender<CoordinatorResult> reply;
};
}  // namespace request

using CoordinatorRequest =
    std::variant<request::SignInCommand, request::ReleaseLoginAttempt, request::RequestAccessToken,
                 request::ReportReauthRequired, request::InstallDralvexCredential, request::DisconnectDralvex,
                 request::LogoutStandard, request::CompleteDralvexRevocation>;

// The end of a server disconnect: success, or the TokenApiError it failed
// with (its HTTP status included).
using DisconnectOutcome = std::expected<void, TokenApiError>;

namespace event {
struct CallbackReceived {
  base::Uuid attempt_id;
  CallbackOutcome outcome;
};
struct ExchangeCompleted {
  base::Uuid attempt_id;
  TokenResult<TokenGrant> outcome;
  std::unique_ptr<CallbackResponder> responder;
};
struct RefreshCompleted {
  base::Uuid attempt_id;
  TokenResult<TokenGrant> outcome;
};
struct RefreshDue {
  base::Uuid attempt_id;
};
struct DisconnectCompleted {
  base::Uuid attempt_id;
  DisconnectOutcome outcome;
};
struct DisconnectRetryDue {
  base::Uuid attempt_id;
};
}  // namespace event

using CoordinatorEvent = std::variant<event::CallbackReceived, event::ExchangeCompleted, event::RefreshCompleted,
                                      event::RefreshDue, event::DisconnectCompleted, event::DisconnectRetryDue>;

using RequestSender = async::ChannelSender<CoordinatorRequest>;

}  // namespace vpntolvek::auth
