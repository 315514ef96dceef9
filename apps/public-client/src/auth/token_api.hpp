#pragma once
// The service's token and lifecycle endpoints as the coordinator sees them:
// begin a browser sign-in, exchange its code, refresh a credential, and
// disconnect one. Implementations never retry, persist or log; every failure
// is one TokenApiError kind.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/browser_authorization_error.hpp"
#include "credentials/credential.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::auth {

class TokenApiError {
 public:
  enum class Kind : std::uint8_t {
    AuthorizationExpired = 0,
    InvalidAuthorizationCode = 1,
    TimedOut = 2,
    Transport = 3,
    HttpStatus = 4,
    InvalidGrant = 5,
    InvalidResponse = 6,
    ResponseTooLarge = 7,
  };

  constexpr TokenApiError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static constexpr TokenApiError http_status(std::uint16_t status) {
    TokenApiError e(Kind::HttpStatus);
    e.status_ = status;
    return e;
  }

  Kind kind() const { return kind_; }
  // The one-byte code of the kind (0..7).
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }
  // Meaningful for HttpStatus only; 0 otherwise.
  std::uint16_t status() const { return status_; }

  std::string message() const;
  std::string diagnostic() const;
  bool operator==(const TokenApiError&) const = default;

 private:
  Kind kind_;
  std::uint16_t status_ = 0;
};

// A credential handed out by the token endpoint, with its access token.
struct TokenGrant {
  credentials::AgentCredential credential;
  base::SecretString access_token;
  // Monotonic time at which the reply was accepted.
  std::chrono::steady_clock::time_point received_at{};
  std::uint64_t access_token_expires_at = 0;  // Unix seconds

  TokenGrant clone() const {
    return TokenGrant{credential.clone(), access_token.clone(), received_at, access_token_expires_at};
  }
};

template <class T>
using TokenResult = std::expected<T, TokenApiError>;

// What the code exchange needs of a started sign-in.
struct PendingBrowserAuthorization {
  std::string redirect_uri;
  base::SecretString code_verifier;
  std::chrono::system_clock::time_point expires_at{};
  base::Uuid endpoint_id;
};

// The open browser connection of a received callback. respond() writes the
// redirect to the success or failure page and closes the connection; dropping
// the responder closes it without an answer.
class CallbackResponder {
 public:
  virtual ~CallbackResponder() = default;
  // Success, or ResponseFailed when the answer could not be written in time.
  virtual boost::asio::awaitable<std::expected<void, BrowserAuthorizationError>> respond(bool failed) = 0;
};

namespace callback_outcome {
struct Code {
  base::SecretString code;
  PendingBrowserAuthorization pending;
  std::unique_ptr<CallbackResponder> responder;
};
struct Denied {};
struct Failed {
  BrowserAuthorizationError error;
};
}  // namespace callback_outcome

// What the wait for the browser's callback ends with.
using CallbackOutcome = std::variant<callback_outcome::Code, callback_outcome::Denied, callback_outcome::Failed>;

// A started browser sign-in. The callback wait owns the loopback listener;
// dropping it (awaited or not) closes the listener.
struct BrowserAuthorization {
  std::string authorization_url;
  std::uint64_t expires_at_unix_seconds = 0;
  boost::asio::awaitable<CallbackOutcome> callback_wait;
};

struct StandardDisconnectRequest {
  base::SecretString refresh_token;
  base::Uuid operation_id;
  base::Uuid agent_id;
  base::Uuid endpoint_id;
};

struct DralvexDisconnectRequest {
  base::SecretString refresh_token;
  base::Uuid operation_id;
  base::Uuid agent_id;
  base::Uuid endpoint_id;
  base::Uuid tenant_id;
  std::uint64_t contract_id = 0;
};

// Each operation owns copies of its inputs; dropping the awaitable abandons
// the request. Implementations are immutable and may be shared between tasks.
class StandardTokenApi {
 public:
  virtual ~StandardTokenApi() = default;
  // Fails only with BrowserUnavailable; nothing is left behind on failure.
  virtual boost::asio::awaitable<std::expected<BrowserAuthorization, BrowserAuthorizationError>>
  begin_browser_authorization(base::Uuid endpoint_id, std::string machine_display_name) = 0;
  virtual boost::asio::awaitable<TokenResult<TokenGrant>> exchange_code(PendingBrowserAuthorization pending,
                                                                        base::SecretString code) = 0;
  virtual boost::asio::awaitable<TokenResult<TokenGrant>> refresh(base::SecretString refresh_token,
                                                                  base::Uuid operation_id) = 0;
  virtual boost::asio::awaitable<TokenResult<void>> disconnect(StandardDisconnectRequest request) = 0;
};

class DralvexTokenApi {
 public:
  virtual ~DralvexTokenApi() = default;
  virtual boost::asio::awaitable<TokenResult<TokenGrant>> refresh(base::SecretString refresh_token,
                                                                  base::Uuid operation_id) = 0;
  virtual boost::asio::awaitable<TokenResult<void>> disconnect(DralvexDisconnectRequest request) = 0;
};

}  // namespace vpntolvek::auth
