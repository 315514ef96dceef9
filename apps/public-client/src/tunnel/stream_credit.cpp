/*
 * Counts the bytes a stream may still send, in one state that every copy of the credit shares.
 * Grants raise the count and takes lower it under a mutex; a take that finds none listens for the
 * next change, which grant and close announce after unlocking.
 */
#include "tunnel/stream_credit.hpp"

#include <algorithm>
#include <limits>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::tunnel {

struct StreamCredit::State {
  explicit State(std::uint32_t initial) : available(initial) {}
  mutable std::mutex mutex;
  std::uint32_t available;
  bool closed = false;
  async::Notify changed;
};

StreamCredit::StreamCredit(std::uint32_t initial_window) : state_(std::make_shared<State>(initial_window)) {}

std::expected<void, StreamCreditError> StreamCredit::grant(std::uint32_t bytes) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(StreamCreditError(StreamCreditErrorKind::Closed));
    // Subtracting from the maximum keeps the check itself from wrapping: with 4,294,967,290
    // available, a grant of 6 is refused and the count stays as it was.
    if (bytes > std::numeric_limits<std::uint32_t>::max() - state_->available) {
      return std::unexpected(StreamCreditError(StreamCreditErrorKind::Overflow));
    }
    state_->available += bytes;
  }
  state_->changed.notify_waiters();
  return {};
}

std::expected<CreditPoll, StreamCreditError> StreamCredit::try_take(std::size_t max_bytes) const {
  // Without this check a request for 0 would take 0 while credit is there, and take() would then
  // wait on a listener that was not set.
  if (max_bytes == 0) return std::unexpected(StreamCreditError(StreamCreditErrorKind::ZeroRequest));
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(StreamCreditError(StreamCreditErrorKind::Closed));
  if (state_->available > 0) {
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(state_->available, max_bytes));
    state_->available -= n;
    return CreditPoll{n, std::nullopt};
  }
  // Registered under the lock: a grant or close after the unlock wakes it.
  return CreditPoll{0, state_->changed.listen()};
}

boost::asio::awaitable<std::expected<std::uint32_t, StreamCreditError>> StreamCredit::take(
    std::size_t max_bytes) const {
  // A wake-up promises no credit, since another copy may have taken it first. Each round therefore
  // checks again, and after close() that check fails and ends the loop.
  for (;;) {
    auto poll = try_take(max_bytes);
    CO_RETURN_IF_ERROR(poll);
    if (poll->taken > 0) co_return poll->taken;
    co_await poll->listener->wait();
  }
}

void StreamCredit::close() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_waiters();
}

std::uint32_t StreamCredit::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

bool StreamCredit::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace vpntolvek::tunnel
