#pragma once
// Memory the allocator kept after a peak of the load, given back to the
// system now and then while the standard client runs.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/watch.hpp"

namespace vpntolvek::runtime {

// Calls `release` once every `period` until `stop` turns true or its
// sender is gone. One wake-up a period; the release itself takes no lock of
// ours and fails in no way we could act on.
boost::asio::awaitable<void> release_kept_memory_every(const async::Clock& clock, std::chrono::nanoseconds period,
                                                       std::function<void()> release,
                                                       async::WatchReceiver<bool> stop);

}  // namespace vpntolvek::runtime
