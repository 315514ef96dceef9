#pragma once
// Views between text and bytes: protected files, digests and signatures work
// on bytes, while records and tokens are text.

#include <cstdint>
#include <span>
#include <string_view>

namespace vpntolvek::base {

inline std::span<const std::uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vpntolvek::base
