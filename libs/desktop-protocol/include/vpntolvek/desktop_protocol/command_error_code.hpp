/*
 * Gives each reason for refusing a command one enumerator and two spellings, a CamelCase one for
 * messages and a snake_case one for JSON. diagnostic_name finds the first by position in an array;
 * wire_name goes through base::code_wire to the second, which code_table pairs with its enumerator
 * explicitly. A new reason needs an entry in the enum, the name array and the table, and both
 * array sizes must grow with it.
 */
#pragma once
// The code of a rejected desktop command.

#include <array>
#include <cstdint>
#include <string_view>

#include "vpntolvek/base/record.hpp"

namespace vpntolvek::desktop_protocol {

// The values run from 0 without gaps because diagnostic_name uses them as array indexes. An
// enumerator inserted in the middle shifts the later ones, so its name must go in at the same
// place.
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

// The wire names, written as a bare JSON string in "command_rejected".
constexpr std::array<base::CodeEntry<CommandErrorCode>, 14> code_table(CommandErrorCode) {
  using C = CommandErrorCode;
  // The third value of each row repeats the enumerator's own number, from 0 to 13.
  return {{{C::LoginAlreadyInProgress, "login_already_in_progress", 0},
           {C::LoginNotInProgress, "login_not_in_progress", 1},
           {C::NotAttemptOwner, "not_attempt_owner", 2},
           {C::InvalidCommand, "invalid_command", 3},
           {C::ServiceUnavailable, "service_unavailable", 4},
           {C::StaleDralvexSnapshot, "stale_dralvex_snapshot", 5},
           {C::DralvexNotCancellable, "dralvex_not_cancellable", 6},
           {C::AuthenticationSourceConflict, "authentication_source_conflict", 7},
           {C::LifecycleUnavailable, "lifecycle_unavailable", 8},
           {C::ResourceManagementUnsupported, "resource_management_unsupported", 9},
           {C::ResourceManagementOffline, "resource_management_offline", 10},
           {C::ResourceProjectionStale, "resource_projection_stale", 11},
           {C::ResourceInvalid, "resource_invalid", 12},
           {C::ResourceOperationUnavailable, "resource_operation_unavailable", 13}}};
}

constexpr std::string_view wire_name(CommandErrorCode code) { return base::code_wire(code); }

// StaleDralvexSnapshot has the value 5 and so yields the sixth name. The code must be a declared
// enumerator, since the array ends at index 13.
constexpr std::string_view diagnostic_name(CommandErrorCode code) {
  return kCommandErrorCodeNames[static_cast<std::size_t>(code)];
}

}  // namespace vpntolvek::desktop_protocol
