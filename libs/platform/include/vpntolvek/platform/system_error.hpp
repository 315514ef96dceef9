#pragma once
// A failure of an operating-system call, as a typed error.

#include <string>

namespace vpntolvek::platform {

struct SystemError {
  int code = 0;        // the errno value
  std::string detail;  // empty: the system's own text for `code`

  static SystemError from_errno(int code);
  // The last failure of the calling thread.
  static SystemError last();

  // The system's error text and its number: "No such file or directory (os error 2)".
  std::string message() const;
  std::string diagnostic() const;

  bool not_found() const;
  bool already_exists() const;
  bool interrupted() const;
  bool operator==(const SystemError&) const = default;
};

}  // namespace vpntolvek::platform
