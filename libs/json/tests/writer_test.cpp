/*
 * Checks the exact bytes a Writer produces, driven by single calls or by a parsed tree. It covers
 * escaping, both styles, number texts kept through a round trip, and the buffer being empty after
 * take_secret().
 */
#include <gtest/gtest.h>

#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::json {
namespace {

TEST(Writer, EscapesExactly) {
  // The NUL row gives its length explicitly, since a constructor from a C string would stop at
  // once and yield an empty text. 0x7f and UTF-8 bytes pass unescaped.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},
      {"é", "\"é\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"plain text", R"("plain text")"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.string(c.text);
    EXPECT_EQ(w.take(), c.written);
  }
}

TEST(Writer, CompactWritesNoWhiteSpace) {
  Writer w;
  w.begin_object();
  w.key("a");
  w.unsigned_integer(18446744073709551615u);
  w.key("b");
  w.begin_array();
  w.signed_integer(-5);
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("c");
  w.begin_array();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.take(), R"({"a":18446744073709551615,"b":[-5,true,null,{}],"c":[]})");
}

TEST(Writer, PrettyIndentsByTwoSpaces) {
  // Includes an empty object and an empty array, which must stay on one line.
  auto tree = parse(R"({"a":1,"b":[true,{"c":null}],"d":{},"e":[]})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(write_pretty(*tree),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": []\n"
            "}");
}

TEST(Writer, TreeRoundTripsWithNumberTexts) {
  // -0, 1.0 and 1e2 would change if numbers were converted and formatted again.
  const std::string doc = R"({"n":[-0,1.0,1e2,12],"s":"\u001f/\"","t":false})";
  auto tree = parse(doc);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(write_compact(*tree), doc);
}

TEST(Writer, TakeSecretHandsOverTheBytes) {
  Writer w;
  w.string("token");
  EXPECT_EQ(w.take_secret().view(), "\"token\"");
  // The Writer starts over with an empty buffer after the handover.
  EXPECT_EQ(w.size(), 0u);
}

}  // namespace
}  // namespace vpntolvek::json
