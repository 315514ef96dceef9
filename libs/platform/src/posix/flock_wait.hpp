#pragma once
// An exclusive flock with a bounded wait. Holders keep these locks for a few
// file operations only, so polling in short steps bounds the wait without a
// timer; a holder that hangs makes the caller fail instead of hang with it.
// A caller that is asked to stop must not sit out the whole bound either: the
// pause between two tries also ends at once on the caller's stop request.

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vpntolvek::platform::posix {

// 0 when the lock is held, otherwise an errno value: ETIMEDOUT after
// `timeout`, ECANCELED once `stop` was requested while the lock was taken by
// someone else. A free lock is taken even when the stop was requested.
inline int flock_exclusive_within(int fd, std::chrono::milliseconds timeout, std::stop_token stop = {}) {
  constexpr auto step = std::chrono::milliseconds(5);
  auto waited = std::chrono::milliseconds(0);
  std::mutex mutex;
  std::condition_variable_any pause;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (stop.stop_requested()) return ECANCELED;
    if (waited >= timeout) return ETIMEDOUT;
    std::unique_lock lock(mutex);
    // Wakes early only on the stop request; the next turn then reports it.
    pause.wait_for(lock, stop, step, [] { return false; });
    waited += step;
  }
  return 0;
}

}  // namespace vpntolvek::platform::posix
