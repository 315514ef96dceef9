/*
 * Repeats a release callback on a clock-driven deadline, with the stop signal able to end the wait
 * early.
 */
#include "runtime/kept_memory.hpp"

#include "vpntolvek/async/select.hpp"

namespace vpntolvek::runtime {

boost::asio::awaitable<void> release_kept_memory_every(const async::Clock& clock, std::chrono::nanoseconds period,
                                                       std::function<void()> release,
                                                       async::WatchReceiver<bool> stop) {
  for (;;) {
    // Fixed before the inner loop, so a signal change that leaves the value false resumes the wait
    // without restarting the period.
    const auto due = async::deadline_after(clock, period);
    for (;;) {
      if (stop.borrow_and_update() || stop.sender_gone()) co_return;
      const std::size_t which = co_await async::select_biased(when_changed(stop), async::when_due(clock, due));
      if (which == 1) break;
    }
    release();
  }
}

}  // namespace vpntolvek::runtime
