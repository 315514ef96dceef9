#pragma once
// The error of a step that waits on something another process holds: a
// failure, or the end of the wait because the caller was asked to stop.
// Callers that only report errors take it as a plain Error; a caller that
// ends cleanly on a stop (a service still starting) asks `stopped()`.

#include <string>
#include <utility>

#include "vpntolvek/base/error.hpp"

namespace vpntolvek::base {

class StoppableError {
 public:
  StoppableError(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  // A wait the stop request ended; `error` says which wait.
  static StoppableError stopped(Error error) { return StoppableError(std::move(error), true); }

  bool stopped() const { return stopped_; }
  const std::string& message() const { return error_.message(); }
  const Error& error() const& { return error_; }
  Error error() && { return std::move(error_); }
  operator Error() const& { return error_; }               // NOLINT(google-explicit-constructor)
  operator Error() && { return std::move(error_); }        // NOLINT(google-explicit-constructor)

 private:
  StoppableError(Error error, bool stopped) : error_(std::move(error)), stopped_(stopped) {}
  Error error_;
  bool stopped_ = false;
};

}  // namespace vpntolvek::base
