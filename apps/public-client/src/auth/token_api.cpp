/*
 * Turns a TokenApiError into text, a sentence from message() and a short name from diagnostic(),
 * both read from one table by code().
 */
#include "auth/token_api.hpp"

#include <array>

#include <fmt/format.h>

namespace vpntolvek::auth {
namespace {

struct KindText {
  const char* name;
  const char* message;
};
// Rows are found by position, so their order must match the values of code().
constexpr std::array<KindText, 8> kTexts{{
    {"AuthorizationExpired", "browser authorization expired before the code exchange"},
    {"InvalidAuthorizationCode", "authorization code is invalid"},
    {"TimedOut", "token request timed out"},
    {"Transport", "token request failed"},
    {"HttpStatus", "token endpoint answered with HTTP status {}"},
    {"InvalidGrant", "token endpoint refused the grant"},
    {"InvalidResponse", "token endpoint reply is invalid"},
    {"ResponseTooLarge", "token endpoint reply is too large"},
}};

}  // namespace

std::string TokenApiError::message() const {
  const auto& t = kTexts[code()];
  // The format string comes from the table at run time, hence fmt::runtime; the other messages are
  // returned unformatted.
  if (kind_ == Kind::HttpStatus) return fmt::format(fmt::runtime(t.message), status_);
  return t.message;
}

std::string TokenApiError::diagnostic() const {
  const auto& t = kTexts[code()];
  if (kind_ == Kind::HttpStatus) return fmt::format("{}({})", t.name, status_);
  return t.name;
}

}  // namespace vpntolvek::auth
