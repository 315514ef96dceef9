#pragma once
// Facts about the running process.

#include <cstdint>

namespace vpntolvek::platform {

// The id of the calling process.
std::uint32_t current_process_id();

}  // namespace vpntolvek::platform
