/*
 * Reads the kernel's node name and hands it out only when it is valid UTF-8.
 */
#include "vpntolvek/platform/host.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "vpntolvek/base/text.hpp"

namespace vpntolvek::platform {

std::expected<std::string, SystemError> host_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::unexpected(SystemError::last());
  // The field's size bounds the scan, even without a terminating NUL.
  std::string name(names.nodename, ::strnlen(names.nodename, sizeof(names.nodename)));
  if (!base::is_valid_utf8(name)) return std::unexpected(SystemError::from_errno(EILSEQ));
  return name;
}

}  // namespace vpntolvek::platform
