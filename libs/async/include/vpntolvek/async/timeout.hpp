#pragma once
// timeout(): run an operation with a deadline on a given clock.
//
//   auto r = co_await async::timeout(clock, 10s, handle.join());
//   if (!r) handle.abort();                   // TimedOut: the join was cancelled, the task runs on
//
// When the deadline passes first the operation is cancelled and awaited
// before timeout() returns. An operation that completed is never discarded,
// even if the deadline passed at the same moment. An exception of the
// operation propagates. Use it only with operations that are safe to cancel
// (every wait of this kit except Channel::send). A limit of Duration::max()
// (or any deadline past the clock's range) never fires.

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/clock.hpp"

namespace vpntolvek::async {

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

// True when `body` completed, false when `deadline` came first (body then cancelled).
asio::awaitable<bool> race_deadline(const Clock* clock, SteadyTime deadline, asio::awaitable<void> body);

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> op,
                                   std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out->emplace(true);
  } else {
    T value = co_await std::move(op);
    out->emplace(std::move(value));
  }
}

template <class T>
asio::awaitable<std::expected<T, TimedOut>> timeout_at(const Clock* clock, SteadyTime deadline, asio::awaitable<T> op) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  bool completed = co_await race_deadline(clock, deadline, store_result<T>(std::move(op), &result));
  if (!completed) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::move(*result);
  }
}

}  // namespace detail

template <class T>
asio::awaitable<std::expected<T, TimedOut>> timeout_at(const Clock& clock, SteadyTime deadline,
                                                       asio::awaitable<T> op) {
  return detail::timeout_at<T>(&clock, deadline, std::move(op));
}

template <class T>
asio::awaitable<std::expected<T, TimedOut>> timeout(const Clock& clock, Duration limit, asio::awaitable<T> op) {
  return detail::timeout_at<T>(&clock, deadline_after(clock, limit), std::move(op));
}

}  // namespace vpntolvek::async
