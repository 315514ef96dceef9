/*
 * Steps a tick schedule along a fixed grid.
 */
#include "lifecycle/refresh_grid.hpp"

namespace vpntolvek::lifecycle {

void RefreshGrid::take(time_point now) {
  ++ticks_;
  const auto elapsed = now - first_;
  // At 12 s with a 5 s period, 2 periods have passed, so the next tick is at 15 s.
  const auto periods = elapsed < elapsed.zero() ? 0 : elapsed / period_;
  next_ = first_ + (periods + 1) * period_;
}

}  // namespace vpntolvek::lifecycle
