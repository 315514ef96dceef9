#pragma once
// What the library needs to know of a URL whose scheme it does not support:
// whether it is well-formed and has a host.

#include <expected>
#include <string_view>

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::url::detail {

// `scheme` is lower-case and neither special nor "ftp" (which the parser
// itself handles); `rest` is what follows its ":", tabs and newlines removed.
// True when a browser's hostname would be non-empty; the failure kind when it
// would refuse the URL.
std::expected<bool, ParseErrorKind> other_scheme_has_host(std::string_view scheme, std::string_view rest);

}  // namespace vpntolvek::url::detail
