/*
 * Turns each call into one message on the coordinator's request channel, carrying the sending half
 * of a fresh one-shot slot, then waits on the receiving half. The stop flag is read before
 * sending, so a stopping client queues nothing new. A failed send and a slot closed without an
 * answer share one fallthrough, so the caller gets an error instead of an endless wait.
 */
#include "auth/transport_authorization.hpp"

#include <utility>

namespace vpntolvek::auth {

// With no value to borrow, the answer is true, so a lost stop signal counts as stopping.
bool StandardTransportAuthorization::stopping() const { return stop_.borrow_or(true); }

boost::asio::awaitable<std::expected<AccessTokenReply, BrowserAuthorizationError>>
StandardTransportAuthorization::access_token(std::chrono::nanoseconds min_validity, bool force) const {
  using Reply = std::expected<AccessTokenReply, BrowserAuthorizationError>;
  if (stopping()) co_return Reply(access_token_reply::ShuttingDown{});
  // A negative duration would wrap to a huge unsigned number of seconds below.
  if (min_validity < std::chrono::nanoseconds::zero()) min_validity = std::chrono::nanoseconds::zero();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(min_validity);
  // 1.5 s travels as 1 and 500,000,000; the remainder stays below one billion and fits 32 bits.
  const auto nanos = (min_validity - seconds).count();
  // The request is a named local: g++ 12 mishandles a temporary that owns a
  // reply slot inside a co_await expression (the slot is closed early).
  auto slot = async::Oneshot<AccessTokenReply>::create();
  auto reply_rx = std::move(slot.second);
  CoordinatorRequest req{request::RequestAccessToken{static_cast<std::uint64_t>(seconds.count()),
                                                     static_cast<std::uint32_t>(nanos), force, std::move(slot.first)}};
  const bool sent = co_await requests_.send(std::move(req));
  if (sent) {
    auto answer = co_await reply_rx.recv();
    if (answer) co_return Reply(std::move(*answer));
  }
  // The stop may have come during either wait, so the flag is read again before blaming the
  // coordinator.
  if (stopping()) co_return Reply(access_token_reply::ShuttingDown{});
  co_return std::unexpected(BrowserAuthorizationError::Kind::Unavailable);
}

boost::asio::awaitable<CoordinatorResult> StandardTransportAuthorization::report_reauth_required() const {
  if (stopping()) co_return std::unexpected(BrowserAuthorizationError::Kind::Unavailable);
  auto slot = async::Oneshot<CoordinatorResult>::create();
  auto reply_rx = std::move(slot.second);
  CoordinatorRequest req{request::ReportReauthRequired{std::move(slot.first)}};
  const bool sent = co_await requests_.send(std::move(req));
  if (sent) {
    auto answer = co_await reply_rx.recv();
    if (answer) co_return std::move(*answer);
  }
  co_return std::unexpected(BrowserAuthorizationError::Kind::Unavailable);
}

}  // namespace vpntolvek::auth
