#pragma once
// The account the process runs under.

namespace vpntolvek::platform {

// True when the process runs as the machine's service account (effective
// uid 0), the analogue of LocalSystem.
bool running_as_service_account();

}  // namespace vpntolvek::platform
