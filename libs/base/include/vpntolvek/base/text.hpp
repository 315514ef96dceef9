#pragma once
// UTF-8 and Unicode white space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpntolvek::base {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Replaces every maximal ill-formed subsequence with U+FFFD, as the Unicode
// standard recommends (and as WHATWG's decoder and Rust's lossy conversion do).
std::string utf8_lossy(std::string_view bytes);

// Decodes valid UTF-8 into code points; nullopt when it is not valid.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point (the caller passes a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing Unicode white space from valid UTF-8.
std::string_view trim_white_space(std::string_view utf8);

// Splits valid UTF-8 at runs of Unicode white space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view utf8);

// Number of code points in valid UTF-8.
std::size_t count_code_points(std::string_view utf8);

}  // namespace vpntolvek::base
