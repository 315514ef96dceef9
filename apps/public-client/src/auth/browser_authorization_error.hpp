#pragma once
// The answer of the standard authorization coordinator to a desktop command
// of the standard sign-in.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vpntolvek/base/kind_error.hpp"
#include "vpntolvek/desktop_protocol/command_error_code.hpp"

namespace vpntolvek::auth {

class BrowserAuthorizationError {
 public:
  enum class Kind {
    CommandRejected,
    Unavailable,
    EndpointUnavailable,
    CredentialStoreUnavailable,
    BrowserUnavailable,
    Cancelled,
    AuthorizationExpired,
    CallbackFailed,
    ResponseFailed,
  };

  // Names and messages; the message of CommandRejected is a template filled
  // with the code's name.
  static constexpr std::array<base::KindText<Kind>, 9> kTexts{{
      {Kind::CommandRejected, "CommandRejected", "desktop command was rejected: {}"},
      {Kind::Unavailable, "Unavailable", "standard authorization coordinator is unavailable"},
      {Kind::EndpointUnavailable, "EndpointUnavailable", "endpoint identity is unavailable"},
      {Kind::CredentialStoreUnavailable, "CredentialStoreUnavailable", "standard credential store is unavailable"},
      {Kind::BrowserUnavailable, "BrowserUnavailable", "browser authorization could not be started"},
      {Kind::Cancelled, "Cancelled", "browser authorization was cancelled"},
      {Kind::AuthorizationExpired, "AuthorizationExpired", "browser authorization expired"},
      {Kind::CallbackFailed, "CallbackFailed", "browser callback failed"},
      {Kind::ResponseFailed, "ResponseFailed", "browser callback response failed"},
  }};

  // Any kind but CommandRejected.
  constexpr BrowserAuthorizationError(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  static constexpr BrowserAuthorizationError command_rejected(desktop_protocol::CommandErrorCode code) {
    BrowserAuthorizationError e(Kind::CommandRejected);
    e.code_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  // The one-byte value: 0..13 a rejected command's code, 14..21 the others
  // in declaration order.
  constexpr std::uint8_t value() const {
    if (kind_ == Kind::CommandRejected) return static_cast<std::uint8_t>(code_);
    return static_cast<std::uint8_t>(13 + static_cast<int>(kind_));
  }
  // Meaningful for CommandRejected only.
  desktop_protocol::CommandErrorCode code() const { return code_; }

  std::string message() const;
  std::string diagnostic() const;
  bool operator==(const BrowserAuthorizationError&) const = default;

 private:
  Kind kind_;
  desktop_protocol::CommandErrorCode code_ = desktop_protocol::CommandErrorCode::InvalidCommand;
};

}  // namespace vpntolvek::auth
