#pragma once
// The loopback side of a browser sign-in: the listener on 127.0.0.1, the
// wait for the browser's one callback request, and the responder that sends
// the browser to its final page.
//
//   auto started = co_await start_browser_authorization(settings, clock, endpoint_id, name);
//   auto outcome = co_await std::move(started->callback_wait);   // Code, Denied or Failed
//   co_await std::get<callback_outcome::Code>(outcome).responder->respond(false);
//
// - One connection at a time, at most 16 per sign-in; every refused request
//   gets the fixed 400 page and the wait goes on.
// - Each read of a request head is bounded by the read timeout (and the
//   sign-in's deadline); every answer's write by the read timeout.
// - The listener and any held connection close when the wait ends or is dropped.

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/browser_authorization_error.hpp"
#include "auth/pkce.hpp"
#include "auth/token_api.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/net/tcp.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::auth {

inline constexpr std::chrono::seconds kBrowserAuthorizationLifetime{900};

struct CallbackWait {
  net::TcpListener listener;
  async::SteadyTime deadline;
  // CLIENT_HTTP_REQUEST_TIMEOUT_MS: bounds each head read and each answer.
  std::chrono::milliseconds read_timeout{10000};
  base::SecretString state;
  BrowserTargets targets;
  PendingBrowserAuthorization pending;
};

// `clock` must outlive the wait and the responder it hands out.
boost::asio::awaitable<CallbackOutcome> wait_for_callback(CallbackWait wait, const async::Clock& clock);

// Checks the inputs, draws the PKCE values, binds 127.0.0.1:0 and builds the
// authorization URL; every failure is BrowserUnavailable.
boost::asio::awaitable<std::expected<BrowserAuthorization, BrowserAuthorizationError>> start_browser_authorization(
    const url::Url& authorize_url, std::chrono::milliseconds read_timeout, const async::Clock& clock,
    base::Uuid endpoint_id, std::string machine_display_name);

// The responder over an accepted connection.
class SocketCallbackResponder final : public CallbackResponder {
 public:
  SocketCallbackResponder(net::TcpStream stream, std::string authorized, std::string failed,
                          std::chrono::milliseconds write_timeout, const async::Clock& clock);
  boost::asio::awaitable<std::expected<void, BrowserAuthorizationError>> respond(bool failed) override;

 private:
  net::TcpStream stream_;
  std::string authorized_;
  std::string failed_;
  std::chrono::milliseconds write_timeout_;
  const async::Clock* clock_;
};

}  // namespace vpntolvek::auth
