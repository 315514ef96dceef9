/*
 * Checks the conversion of RFC 3339 text to whole Unix seconds with one table of accepted
 * spellings and one of refused ones. Refusals must also carry one fixed message, whatever the
 * reason was.
 */
#include "vpntolvek/base/rfc3339.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using vpntolvek::base::parse_rfc3339_unix_seconds;

TEST(Rfc3339, ParsesToWholeUnixSeconds) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  // The offset is subtracted from the local time: 06:30 at -05:30 is 12:00 UTC, and midnight of
  // 2000-01-01 at +23:59 is 946684800 - 86340 = 946598460. A fraction is dropped, which rounds
  // towards the past: 23:59:59.9 on the last day of 1969 gives -1 and not 0.
  const Case cases[] = {
      {"2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01t13:00:00.999+01:00", 1740830400},
      {"2025-03-01T12:00:00.5z", 1740830400},
      {"2025-03-01T06:30:00-05:30", 1740830400},
      {"2025-03-01T12:00:00.000000000001+00:00", 1740830400},
      {"2025-03-01T12:00:00-00:00", 1740830400},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.9Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2016-12-31T23:59:60Z", 1483228800},  // leap second: the next minute's first second
      {"2000-01-01T00:00:00+23:59", 946598460},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"0000-01-01T00:00:00Z", -62167219200},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339_unix_seconds(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.seconds) << c.text;
  }
}

TEST(Rfc3339, RefusesWhatIsNotAnRfc3339DateTime) {
  // Second 61 is refused although 60 is accepted above. The entry ending in \xEF\xBC\xBA has the
  // full-width letter U+FF3A in place of an ASCII Z.
  const char* const cases[] = {
      "2023-02-29T00:00:00Z",       // no such day
      "2025-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-01T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-03-01T24:00:00Z",       // hour 24
      "2025-03-01T12:60:00Z",
      "2025-03-01T12:00:61Z",
      "2025-03-01T12:00:00",        // no offset
      "2025-03-01T12:00:00.5",
      "2025-03-01T12:00:00+0100",   // offset without its colon
      "2025-03-01T12:00:00+01",
      "2025-03-01T12:00:00+24:00",
      "2025-03-01T12:00:00+01:60",
      "2025-03-01 12:00:00Z",       // a space for "T"
      "2025-03-01",
      "2025-03-01T12:00Z",
      "2025-03-01T12:00:00.Z",
      "2025-03-01T1:00:00Z",
      "25-03-01T12:00:00Z",
      "+2025-03-01T12:00:00Z",
      " 2025-03-01T12:00:00Z",
      "2025-03-01T12:00:00Z ",
      "2025-03-01T12:00:00ZZ",
      "2025-03-01T12:00:00UTC",
      "2025-03-01T12:00:00\xEF\xBC\xBA",
      "",
  };
  for (const char* text : cases) {
    auto parsed = parse_rfc3339_unix_seconds(text);
    EXPECT_FALSE(parsed.has_value()) << text << " gave " << (parsed ? *parsed : 0);
    // The check above does not stop the test, and error() may not be called on a result that holds
    // a value.
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(), "invalid RFC 3339 date-time");
    }
  }
}

}  // namespace
