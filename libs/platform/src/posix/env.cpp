/*
 * Reads environment variables as raw bytes or as checked UTF-8, telling an unset variable from an
 * empty one.
 */
#include "vpntolvek/platform/env.hpp"

#include <cstdlib>

#include "vpntolvek/base/text.hpp"

namespace vpntolvek::platform {

std::optional<std::string> env_var_bytes(std::string_view name) {
  // getenv needs a closing NUL, which a string_view doesn't promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<std::optional<std::string>, EnvNotUnicode> env_var(std::string_view name) {
  auto value = env_var_bytes(name);
  // The error carries the name, not the value.
  if (value && !base::is_valid_utf8(*value)) return std::unexpected(EnvNotUnicode{std::string(name)});
  return value;
}

}  // namespace vpntolvek::platform
