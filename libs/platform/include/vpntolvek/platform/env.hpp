#pragma once
// The process environment. Values are bytes on this platform; the product
// treats a value that is not valid UTF-8 as "not valid Unicode", a failure
// distinct from an unset variable.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vpntolvek::platform {

// A variable is set but its value is not valid Unicode. The value itself is
// never shown: an environment may carry secrets.
struct EnvNotUnicode {
  std::string name;

  std::string message() const { return "environment variable was not valid unicode"; }
  std::string diagnostic() const { return "NotUnicode"; }
  bool operator==(const EnvNotUnicode&) const = default;
};

// Absent (nullopt), the value (valid UTF-8), or not valid Unicode.
std::expected<std::optional<std::string>, EnvNotUnicode> env_var(std::string_view name);

// The raw bytes of a variable, for values that are paths; nullopt when unset.
std::optional<std::string> env_var_bytes(std::string_view name);

}  // namespace vpntolvek::platform
