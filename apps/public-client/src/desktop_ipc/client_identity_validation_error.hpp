#pragma once
// The refusal of a desktop pipe client that is not a local interactive user.

#include <string>

namespace vpntolvek::desktop_ipc {

struct ClientIdentityValidationError {
  std::string message() const { return "desktop pipe client identity is not a local interactive user"; }
  std::string diagnostic() const { return "ClientIdentityValidationError"; }
  bool operator==(const ClientIdentityValidationError&) const = default;
};

}  // namespace vpntolvek::desktop_ipc
