#include "vpntolvek/base/quote.hpp"

#include <fmt/format.h>

#include "vpntolvek/base/text.hpp"

namespace vpntolvek::base {

bool is_non_printable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x00AD ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

std::string quote(std::string_view text) {
  const auto decoded = decode_utf8(utf8_lossy(text));
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char32_t cp : *decoded) {  // lossy text always decodes
    switch (cp) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\t': out.append("\\t"); break;
      case U'\r': out.append("\\r"); break;
      case U'\n': out.append("\\n"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (is_non_printable(cp)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp)));
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vpntolvek::base
