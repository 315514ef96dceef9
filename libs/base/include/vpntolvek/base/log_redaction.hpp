#pragma once
// The one redaction of log messages, shared by every log of the product
// (the agent's client log, the desktop app's log).

#include <string>
#include <string_view>

namespace vpntolvek::base {

inline constexpr std::string_view kRedactedText = "[REDACTED]";

// The message split at white space and re-joined with single blanks, each
// word with a secret removed: the value after a key of the key table (first
// key of the table found, ASCII case ignored), "bearer" and the word after
// it, and a word holding "@" unless it begins with "component=".
std::string redact_log_message(std::string_view message);

}  // namespace vpntolvek::base
