#pragma once
// Facts about the running process.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

// The id of the calling process.
std::uint32_t current_process_id();

// The id of the calling process's parent as it stands now (after the
// parent ended, the process that adopted it).
std::uint32_t parent_process_id();

// True when standard input and standard output are both terminals (input
// tested first): a person can answer a question.
bool console_is_interactive();

// The full path of the running executable, as the kernel knows it.
std::expected<std::filesystem::path, SystemError> current_executable();

}  // namespace vpntolvek::platform
