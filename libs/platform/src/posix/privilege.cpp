/*
 * Takes effective uid 0 as the service account, whatever the real uid.
 */
#include "vpntolvek/platform/privilege.hpp"

#include <unistd.h>

namespace vpntolvek::platform {

bool running_as_service_account() { return ::geteuid() == 0; }

}  // namespace vpntolvek::platform
