/*
 * Turns bytes of URL parts into percent escapes and back. The encoders ask one membership test,
 * keyed by the part being written, whether a byte must be escaped; the decoder accepts only digits
 * that the hex helper recognises.
 */
#pragma once
// The percent-encode sets of the URL Standard, as Node's URL applies them.

#include <cstdint>
#include <string>
#include <string_view>

namespace vpntolvek::url::detail {

enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other: SpecialQuery and Path extend Query, and Userinfo extends Path. "%"
// is in none of them, so text that is already escaped, such as "%2F", passes through unchanged
// instead of becoming "%252F".
inline bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Input is UTF-8, so encoding byte by byte is encoding the code point's UTF-8 form.
inline void percent_encode_append(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0F]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

inline void percent_encode_append(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) percent_encode_append(out, static_cast<unsigned char>(c), set);
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands: "%4" and "%zz" stay, "%41"
    // becomes "A". The bounds test comes first so that both digits can be read.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace vpntolvek::url::detail
