#include "vpntolvek/base/log_redaction.hpp"

#include <array>

#include "vpntolvek/base/text.hpp"

namespace vpntolvek::base {
namespace {

constexpr std::array<std::string_view, 11> kRedactionKeys{
    "token=",   "access_token=", "refresh_token=", "authorization=", "password=",      "email=",
    "agent_id=", "payload=",      "code=",          "state=",         "code_verifier=",
};

std::string ascii_lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string redact_log_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool redact_next = false;
  for (const auto word : split_white_space(message)) {
    if (!out.empty()) out.push_back(' ');
    if (redact_next) {
      out.append(kRedactedText);
      redact_next = false;
      continue;
    }
    const auto lower = ascii_lower(word);
    bool keyed = false;
    for (const auto key : kRedactionKeys) {
      const auto at = lower.find(key);
      if (at == std::string::npos) continue;
      out.append(word.substr(0, at + key.size()));
      out.append(kRedactedText);
      keyed = true;
      break;
    }
    if (keyed) continue;
    if (lower == "bearer") {
      out.append(kRedactedText);
      redact_next = true;
    } else if (word.find('@') != std::string_view::npos && !word.starts_with("component=")) {
      out.append(kRedactedText);
    } else {
      out.append(word);
    }
  }
  return out;
}

}  // namespace vpntolvek::base
