#pragma once
// Whether the process serving a local socket is a system service: the peer
// runs as root with no audit session (started by the service manager, not
// from a login) and is the unit's main process while the unit is active.
// The peer is pinned by pidfd and start time, and the check is made twice
// with fresh queries; both passes must name the same process.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vpntolvek/platform/system_error.hpp"

namespace vpntolvek::platform {

inline constexpr std::string_view kAgentServiceUnit = "vpntolvek-client.service";

struct ServicePeerError {
  enum class Kind : std::uint8_t {
    System,      // a query about the peer failed (it may have gone)
    Bus,         // the service manager could not be asked (no bus, a time-out, an error reply)
    NotRunning,  // the unit is not active, or has no main process
    Mismatch,    // the peer is not the unit's main process as root outside any session
    Changed,     // the peer or the unit's process changed during the check
  };
  Kind kind = Kind::System;
  SystemError error;   // for System
  std::string detail;  // for Bus

  std::string message() const;
  std::string diagnostic() const;
};

// The service manager's answer about one unit.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The unit's MainPID while its ActiveState is "active" and the pid is not
  // 0; NotRunning otherwise.
  virtual std::expected<std::uint32_t, ServicePeerError> running_main_pid(std::string_view unit) const = 0;
};

// systemd over the system D-Bus (DBUS_SYSTEM_BUS_ADDRESS when set): GetUnit,
// then the unit's ActiveState and MainPID. Each question, from connecting to
// the bus to the last answer, ends within 2 s (a Bus error past that), so a
// whole check of two passes ends within about 4 s whatever the bus does.
const ServiceManager& system_service_manager();

// The two passes described above on the connected socket `fd`.
std::expected<void, ServicePeerError> validate_service_peer(int fd, std::string_view unit,
                                                            const ServiceManager& manager);

}  // namespace vpntolvek::platform
