/*
 * Wraps errno values in an error object and answers questions about them. A message is either the
 * detail text or the system's wording with the number.
 */
#include "vpntolvek/platform/system_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vpntolvek::platform {

SystemError SystemError::from_errno(int code) { return SystemError{code, {}}; }

// Call it right after the failure, since a later library call may change errno.
SystemError SystemError::last() { return from_errno(errno); }

std::string SystemError::message() const {
  if (!detail.empty()) return detail;
  char buffer[256] = {};
  // The GNU strerror_r returns the text, possibly not in `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

std::string SystemError::diagnostic() const { return fmt::format("Os({})", code); }

bool SystemError::not_found() const { return code == ENOENT; }
bool SystemError::already_exists() const { return code == EEXIST; }
bool SystemError::interrupted() const { return code == EINTR; }

}  // namespace vpntolvek::platform
