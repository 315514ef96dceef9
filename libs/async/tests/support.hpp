#pragma once
// Small helpers shared by the async tests.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vpntolvek/async/async.hpp"

namespace vpntolvek::async::testing {

// Lets every other ready handler of a one-thread runtime run `times` times,
// so that a task spawned before has reached its first real wait.
inline asio::awaitable<void> yield(int times = 16) {
  for (int i = 0; i < times; ++i) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Marks a flag when a task's frame is unwound (normally or by cancellation).
struct SetOnExit {
  std::atomic<bool>* flag;
  ~SetOnExit() { flag->store(true); }
};

}  // namespace vpntolvek::async::testing
