/*
 * Looks up the kTexts row of the error's kind for both texts; CommandRejected alone adds the name
 * of the stored code, so diagnostic() gives CommandRejected(name) where another kind gives its
 * bare name.
 */
#include "auth/browser_authorization_error.hpp"

#include <fmt/format.h>

namespace vpntolvek::auth {

std::string BrowserAuthorizationError::message() const {
  const auto& text = base::kind_text(kTexts, kind_);
  if (kind_ == Kind::CommandRejected) {
    return fmt::format(fmt::runtime(text.message), desktop_protocol::diagnostic_name(code_));
  }
  return std::string(text.message);
}

std::string BrowserAuthorizationError::diagnostic() const {
  const auto& text = base::kind_text(kTexts, kind_);
  if (kind_ == Kind::CommandRejected) {
    return fmt::format("{}({})", text.name, desktop_protocol::diagnostic_name(code_));
  }
  return std::string(text.name);
}

}  // namespace vpntolvek::auth
