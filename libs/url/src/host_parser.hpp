#pragma once

#include <expected>
#include <string_view>

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::url::detail {

// The host parser of the URL Standard for special URLs.
std::expected<Host, ParseErrorKind> parse_host(std::string_view input);

// The standard's forbidden host code points (what an opaque host may not
// hold); the forbidden domain code points are these, C0 controls, "%" and DEL.
bool is_forbidden_host_code_point(char c);

}  // namespace vpntolvek::url::detail
