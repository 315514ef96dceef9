#pragma once
// Every "now" comes from a Clock passed in. Production code uses
// real_clock(); tests use the manual clock of libs/async, which also drives
// timers in virtual time.

#include <chrono>
#include <cstdint>

namespace vpntolvek::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;

  // Whole Unix milliseconds and seconds of system_now().
  std::int64_t unix_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
  }
  std::int64_t unix_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
  }
};

// The process's real steady and system clocks.
const Clock& real_clock();

}  // namespace vpntolvek::base
