#include "vpntolvek/platform/process.hpp"

#include <unistd.h>

namespace vpntolvek::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace vpntolvek::platform
