#pragma once
// Branch: one arm of select(). It only observes readiness and never takes
// anything, so a branch that loses costs nothing. After select() returns an
// index, take from that source with its non-waiting call (try_recv(),
// borrow_and_update(), ...) or its waiting call, which then completes at once.

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace vpntolvek::async {

struct Branch {
  // True when the source is ready now (checked without waiting).
  std::function<bool()> is_ready;
  // Completes when the source may have become ready; cancellable, consumes nothing.
  std::function<boost::asio::awaitable<void>()> wait_ready;
};

}  // namespace vpntolvek::async
