#pragma once
// The transport supervisor's handle on the authorization coordinator: ask for
// an access token with a minimum remaining validity, and report that the
// server demands a new sign-in. Cheap to copy; usable from any task.

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "auth/browser_authorization_error.hpp"
#include "auth/coordinator_messages.hpp"

namespace vpntolvek::auth {

class StandardTransportAuthorization {
 public:
  StandardTransportAuthorization(RequestSender requests, ClientStopReceiver stop)
      : requests_(std::move(requests)), stop_(std::move(stop)) {}

  // ShuttingDown once the client stops; Unavailable (14) when the coordinator
  // is gone or dropped the request while the client is not stopping.
  boost::asio::awaitable<std::expected<AccessTokenReply, BrowserAuthorizationError>> access_token(
      std::chrono::nanoseconds min_validity, bool force) const;

  // Success once the coordinator has given the credential up (or held none);
  // CredentialStoreUnavailable (16) when the stored credential could be
  // neither removed nor neutralised; Unavailable (14) when stopping or gone.
  boost::asio::awaitable<CoordinatorResult> report_reauth_required() const;

 private:
  bool stopping() const;

  RequestSender requests_;
  ClientStopReceiver stop_;
};

}  // namespace vpntolvek::auth
