#pragma once
// The name the system shows for a thread (15 bytes at most are kept).

#include <string_view>

namespace vpntolvek::platform {

// Names the calling thread; a longer name is cut to 15 bytes.
void set_current_thread_name(std::string_view name);

}  // namespace vpntolvek::platform
