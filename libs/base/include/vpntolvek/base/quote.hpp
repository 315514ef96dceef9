#pragma once
// Quoting of untrusted text inside messages, so a control or invisible
// character in an argument can never disguise what a message says.

#include <string>
#include <string_view>

namespace vpntolvek::base {

// True for the characters that quoting writes as an escape: C0 and C1
// controls, DEL, the line and paragraph separators, and the invisible
// format characters (soft hyphen, zero-width and direction marks, bidi
// embeddings and overrides, word joiner and invisible operators, BOM).
bool is_non_printable(char32_t cp);

// The text inside double quotes: `"` and `\` get a backslash, tab, carriage
// return, line feed and NUL become \t \r \n \0, other non-printable
// characters \u{hex} in lower case; everything else stays as it is.
// Bytes that are not valid UTF-8 are shown as U+FFFD.
std::string quote(std::string_view text);

}  // namespace vpntolvek::base
