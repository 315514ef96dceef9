#include <gtest/gtest.h>

#include "vpntolvek/base/quote.hpp"

namespace vpntolvek::base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Several rows pair neighbours to fix the edges of the escaped ranges: U+200A stays as it is
  // while U+200B is escaped, and U+2064 is escaped while U+2065 is not. The nul row gives its
  // length, 5, because a view built from the literal alone would end at the zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"--install", R"("--install")"},
      {"a\tb\x1b\xc3\xa9\"", R"("a\tb\u{1b}é\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {std::string_view("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u{80}\\u{9f}\xc2\xa0\""},   // C1 controls; NBSP is printable
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
      {"\xc2\xad", R"("\u{ad}")"},
      {"\xe2\x80\x8a\xe2\x80\x8b\xe2\x80\x8f\xe2\x80\x90", "\"\xe2\x80\x8a\\u{200b}\\u{200f}\xe2\x80\x90\""},
      {"\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf", "\"\\u{2029}\\u{202a}\\u{202e}\xe2\x80\xaf\""},
      {"\xe2\x81\xa0\xe2\x81\xa4\xe2\x81\xa5", "\"\\u{2060}\\u{2064}\xe2\x81\xa5\""},
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      {"'single' quotes", R"("'single' quotes")"},
      {"\xf0\x9f\x98\x80 emoji", "\"\xf0\x9f\x98\x80 emoji\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\xe2\x82z", "\"a\xef\xbf\xbdz\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace vpntolvek::base
