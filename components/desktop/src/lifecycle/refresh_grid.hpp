#pragma once
// The 5-second refresh of the desktop app on the monotonic clock: the first
// tick at once, then every multiple of the period counted from it. A tick
// that fell due while the loop was busy is dropped, not made up.
//
//   RefreshGrid grid(clock.steady_now());
//   auto wait = grid.take_tick(clock.steady_now());   // after a tick: the time to the next one

#include <chrono>
#include <cstdint>

namespace vpntolvek::lifecycle {

inline constexpr std::chrono::milliseconds kRefreshPeriod{5000};

class RefreshGrid {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit RefreshGrid(time_point first, std::chrono::milliseconds period = kRefreshPeriod)
      : first_(first), period_(period) {}

  // Whether a tick is due at `now`.
  bool due(time_point now) const { return now >= next_; }
  // Takes the due tick and moves to the next grid point after `now`.
  void take(time_point now);
  time_point next() const { return next_; }
  std::uint64_t ticks() const { return ticks_; }

 private:
  time_point first_;
  std::chrono::milliseconds period_;
  time_point next_ = first_;
  std::uint64_t ticks_ = 0;
};

}  // namespace vpntolvek::lifecycle
