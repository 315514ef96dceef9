#pragma once
// Domain to ASCII of the URL Standard: UTS #46 processing with the options
// WHATWG sets, done by ICU.

#include <expected>
#include <string>
#include <string_view>

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::url::detail {

// `domain` is the percent-decoded host text (any bytes; ill-formed UTF-8
// reads as U+FFFD, which IDNA refuses). The result is the lower-case ASCII
// form, "xn--" labels for non-ASCII ones; InvalidDomain when IDNA refuses it.
std::expected<std::string, ParseErrorKind> domain_to_ascii(std::string_view domain);

}  // namespace vpntolvek::url::detail
