#pragma once
// Facts about the running process.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

// The id of the calling process.
std::uint32_t current_process_id();

// The full path of the running executable, as the kernel knows it.
std::expected<std::filesystem::path, SystemError> current_executable();

}  // namespace vpntolvek::platform
