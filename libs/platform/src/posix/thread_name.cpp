/*
 * Names the calling thread, cut to the 15 bytes that Linux allows before the terminator.
 */
#include "vpntolvek/platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace vpntolvek::platform {

void set_current_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace vpntolvek::platform
