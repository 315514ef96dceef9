#pragma once
// The delay before the next try, which the refresh's retries and the server
// disconnect's share: each try doubles it up to the maximum, and a success
// sets it back to the first.
//
//   RetryDelay delay(30s, 3600s);
//   sleep(delay.take());  // 30 s, then 60 s, 120 s, ... 3600 s, 3600 s
//   delay.reset();        // after a success: 30 s again
//
// Shared, not one per flow: a sign-out that follows failed refreshes waits
// as long before its first retry as the refresh would have.

#include <algorithm>
#include <chrono>

namespace vpntolvek::auth {

class RetryDelay {
 public:
  RetryDelay(std::chrono::nanoseconds initial, std::chrono::nanoseconds maximum)
      : initial_(initial), maximum_(maximum), next_(initial) {}

  // The delay for this try; the next one is twice as long, up to the maximum.
  std::chrono::nanoseconds take() {
    const auto current = next_;
    next_ = std::min(current * 2, maximum_);
    return current;
  }
  void reset() { next_ = initial_; }

 private:
  std::chrono::nanoseconds initial_;
  std::chrono::nanoseconds maximum_;
  std::chrono::nanoseconds next_;
};

}  // namespace vpntolvek::auth
