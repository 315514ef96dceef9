#pragma once
// An exclusive flock with a bounded wait. Holders keep these locks for a few
// file operations only, so polling in short steps bounds the wait without a
// timer; a holder that hangs makes the caller fail instead of hang with it.

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vpntolvek::platform::posix {

// 0 when the lock is held, otherwise an errno value (ETIMEDOUT after `timeout`).
inline int flock_exclusive_within(int fd, std::chrono::milliseconds timeout) {
  constexpr auto step = std::chrono::milliseconds(5);
  auto waited = std::chrono::milliseconds(0);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (waited >= timeout) return ETIMEDOUT;
    std::this_thread::sleep_for(step);
    waited += step;
  }
  return 0;
}

}  // namespace vpntolvek::platform::posix
