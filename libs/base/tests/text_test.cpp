/*
 * Checks the UTF-8 and white space helpers on small inputs written as raw bytes. Validity and
 * lossy conversion share one table, so well-formed text must also pass through the conversion
 * unchanged.
 */
#include <gtest/gtest.h>

#include "vpntolvek/base/text.hpp"

namespace vpntolvek::base {
namespace {

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  // The number of replacement characters depends on how far a sequence was well-formed. E2 82 is a
  // proper beginning and gives one; F4 90 80 80 lies above U+10FFFF, fails at its second byte and
  // gives four.
  const Case cases[] = {
      {"abc", true, "abc"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xFF", false, "\xEF\xBF\xBD"},
      {"a\xC3", false, "a\xEF\xBF\xBD"},                        // truncated
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},  // one U+FFFD per maximal subpart
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(utf8_lossy(c.input), c.lossy) << c.input;
  }
}

TEST(WhiteSpace, TrimAndSplitUseUnicodeWhiteSpace) {
  // The trailing bytes are U+00A0 and U+3000, both Unicode white space.
  EXPECT_EQ(trim_white_space(" \t\n x y \xC2\xA0\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\x85"), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not white space
  // U+2028 followed by a space counts as one separator, so no empty word appears between "a" and
  // "b".
  const auto words = split_white_space("  a\xE2\x80\xA8 b\tc  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[2], "c");
  EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(Utf8, CodePoints) {
  // Seven bytes, of lengths 1, 2 and 4, make three code points.
  EXPECT_EQ(count_code_points("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  std::string out;
  append_utf8(out, 0x1F600);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_utf8("a\xC3\xA9").value(), U"a\u00e9");
  EXPECT_FALSE(decode_utf8("\xFF").has_value());
}

}  // namespace
}  // namespace vpntolvek::base
