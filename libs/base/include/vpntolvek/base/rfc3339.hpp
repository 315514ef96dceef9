#pragma once
// RFC 3339 date-times ("2025-03-01T12:00:00Z", "2025-03-01t13:00:00.999+01:00")
// as whole Unix seconds.

#include <cstdint>
#include <string_view>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::base {

// The instant of an RFC 3339 date-time in whole Unix seconds (negative before
// 1970), the fraction dropped. Strict: "T" (or "t") between date and time, a
// real calendar date, hour 00-23, minute 00-59, second 00-60 (a leap second
// reads as the first second of the next minute), an offset "Z"/"z" or
// "+hh:mm"/"-hh:mm" that is required, and nothing around the text.
Result<std::int64_t> parse_rfc3339_unix_seconds(std::string_view text);

}  // namespace vpntolvek::base
