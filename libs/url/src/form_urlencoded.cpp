/*
 * Converts between form-encoded text and ordered name-value pairs. Parsing cuts the text into
 * pieces and decodes name and value separately, so an encoded "&" or "=" can't split a field.
 * Serializing escapes both halves before joining them, and order and duplicate names survive in
 * both directions.
 */
#include "vpntolvek/url/form_urlencoded.hpp"

#include "percent_encoding.hpp"
#include "vpntolvek/base/text.hpp"

namespace vpntolvek::url {
namespace {

std::string decode_part(std::string_view part) {
  std::string spaced(part);
  for (char& c : spaced) {
    // This must happen before percent-decoding: a literal plus arrives as "%2B" and would
    // otherwise turn into a space too.
    if (c == '+') c = ' ';
  }
  std::string bytes = detail::percent_decode(spaced);
  return base::is_valid_utf8(bytes) ? bytes : base::utf8_lossy(bytes);
}

void encode_part(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const std::string valid = base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                       c == '-' || c == '.' || c == '_';
    if (plain) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, so the byte 0xE9 becomes "%E9".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
}

}  // namespace

FormFields parse_form_urlencoded(std::string_view text) {
  FormFields fields;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(decode_part(piece), std::string());
    } else {
      fields.emplace_back(decode_part(piece.substr(0, eq)), decode_part(piece.substr(eq + 1)));
    }
  }
  return fields;
}

std::string serialize_form_urlencoded(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Even a field with empty name and value leaves "=" in `out`, so the separator is missing only
    // before the first field.
    if (!out.empty()) out.push_back('&');
    encode_part(out, name);
    out.push_back('=');
    encode_part(out, value);
  }
  return out;
}

}  // namespace vpntolvek::url
