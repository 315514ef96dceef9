#include "tunnel/wire_text.hpp"

#include "vpntolvek/base/text.hpp"

namespace vpntolvek::tunnel {

std::string wire_text(std::string_view raw, std::string_view fallback) {
  std::string text = base::utf8_lossy(raw);
  if (text.size() > kWireTextLimit) {
    std::size_t cut = kWireTextLimit;
    // Step back over continuation bytes so a code point is never split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  if (base::trim_white_space(text).empty()) return std::string(fallback);
  return text;
}

}  // namespace vpntolvek::tunnel
