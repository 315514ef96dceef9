#pragma once
// The machine's own name.

#include <expected>
#include <string>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

// The kernel's node name (uname), the machine's DNS host name. A name that is
// not valid UTF-8 fails with EILSEQ.
std::expected<std::string, SystemError> host_name();

}  // namespace vpntolvek::platform
