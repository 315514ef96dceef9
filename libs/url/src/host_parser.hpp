#pragma once

#include <expected>
#include <string_view>

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::url::detail {

// The host parser of the URL Standard for special URLs.
std::expected<Host, ParseErrorKind> parse_host(std::string_view input);

}  // namespace vpntolvek::url::detail
