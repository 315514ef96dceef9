#pragma once
// The code of a rejected desktop command.

#include <array>
#include <cstdint>
#include <string_view>

namespace vpntolvek::desktop_protocol {

enum class CommandErrorCode : std::uint8_t {
  LoginAlreadyInProgress,
  LoginNotInProgress,
  NotAttemptOwner,
  InvalidCommand,
  ServiceUnavailable,
  StaleDralvexSnapshot,
  DralvexNotCancellable,
  AuthenticationSourceConflict,
  LifecycleUnavailable,
  ResourceManagementUnsupported,
  ResourceManagementOffline,
  ResourceProjectionStale,
  ResourceInvalid,
  ResourceOperationUnavailable,
};

// The variant names in declaration order, as messages show them.
inline constexpr std::array<std::string_view, 14> kCommandErrorCodeNames{
    "LoginAlreadyInProgress",     "LoginNotInProgress",          "NotAttemptOwner",
    "InvalidCommand",             "ServiceUnavailable",          "StaleDralvexSnapshot",
    "DralvexNotCancellable",      "AuthenticationSourceConflict", "LifecycleUnavailable",
    "ResourceManagementUnsupported", "ResourceManagementOffline", "ResourceProjectionStale",
    "ResourceInvalid",            "ResourceOperationUnavailable",
};

constexpr std::string_view diagnostic_name(CommandErrorCode code) {
  return kCommandErrorCodeNames[static_cast<std::size_t>(code)];
}

}  // namespace vpntolvek::desktop_protocol
