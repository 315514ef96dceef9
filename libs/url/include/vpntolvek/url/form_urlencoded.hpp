#pragma once
// application/x-www-form-urlencoded, as the URL Standard (and so
// URLSearchParams) parses and serializes it.

#include <string>
#include <string_view>

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::url {

// Splits on "&", skips empty pieces, cuts each at its first "=", reads "+"
// as a space and percent-decodes; bytes that are not UTF-8 become U+FFFD.
FormFields parse_form_urlencoded(std::string_view text);

// "name=value" pairs joined by "&": space as "+", every byte but ASCII
// alphanumerics and "*-._" percent-encoded.
std::string serialize_form_urlencoded(const FormFields& fields);

}  // namespace vpntolvek::url
