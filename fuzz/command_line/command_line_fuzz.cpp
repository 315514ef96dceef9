// The agent's argv and the texts its messages quote or log come from
// outside: the parse must never crash, and what it shows must stay on one
// line, free of raw controls, in valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client_log/client_log.hpp"
#include "runtime/command_line.hpp"
#include "vpntolvek/base/quote.hpp"
#include "vpntolvek/base/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_raw_control(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Arguments are separated by NUL bytes, as in /proc/<pid>/cmdline.
  std::vector<std::string> args{"vpntolvek"};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  const auto parsed = vpntolvek::runtime::parse_command_line(args);
  if (!parsed) {
    const auto& message = parsed.error().message();
    check(vpntolvek::base::is_valid_utf8(message));
    check(!has_raw_control(message));
  }

  const auto quoted = vpntolvek::base::quote(input);
  check(vpntolvek::base::is_valid_utf8(quoted));
  check(!has_raw_control(quoted));

  const auto redacted = vpntolvek::client_log::redact(input);
  check(redacted.find('\n') == std::string::npos);
  if (vpntolvek::base::is_valid_utf8(input)) check(vpntolvek::base::is_valid_utf8(redacted));
  return 0;
}
