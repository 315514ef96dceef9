#pragma once
// Strict unpadded base64url (RFC 4648, section 5).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::base {

// Decodes unpadded base64url. Refused: any "=", any character outside
// A-Z a-z 0-9 - _ (white space, "+" and "/" included), a length of 4n+1, and
// a last character whose unused low bits are not zero. "" decodes to nothing.
Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

// Encodes without padding.
std::string encode_base64url(std::span<const std::uint8_t> bytes);

}  // namespace vpntolvek::base
