/*
 * Checks parse() against documents it must accept or refuse, and the tree it returns for accepted
 * ones. Most refusals sit in one table that compares the error kind; separate tests cover message
 * texts, number texts, duplicate keys, unescaping and the depth limit. The tests share no state
 * beyond the helpers that build nested input.
 */
#include <gtest/gtest.h>

#include <string>

#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::json {
namespace {

// One document and its expected outcome; name appears only in failure output, to tell which row
// broke.
struct Case {
  const char* name;
  std::string input;
  std::optional<ReadErrorKind> refused;  // nullopt: accepted
};

// The count-and-character constructor repeats the bracket: nested(2) is [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `depth` arrays around one empty object. Built in place: a temporary string
// plus a literal makes g++ 12 warn falsely (-Warray-bounds) where the build
// has precompiled headers.
std::string nested_object(std::size_t depth) {
  // The inner object counts as a level too, so nested_object(127) is 128 levels deep and must be
  // refused just as nested(128) is.
  std::string text(depth, '[');
  text += "{}";
  text.append(depth, ']');
  return text;
}

TEST(Reader, AcceptsAndRefuses) {
  const Case cases[] = {
      {"empty document", "", ReadErrorKind::Eof},
      {"white space only", " \n\t\r", ReadErrorKind::Eof},
      {"byte-order mark", "\xEF\xBB\xBF{}", ReadErrorKind::Syntax},
      {"vertical tab is not white space", "\v{}", ReadErrorKind::Syntax},
      {"second value", "{} x", ReadErrorKind::TrailingCharacters},
      {"two documents", "{}{}", ReadErrorKind::TrailingCharacters},
      {"white space after the value", "{} \n\t\r ", std::nullopt},
      {"duplicate key", R"({"a":1,"a":1})", ReadErrorKind::DuplicateKey},
      {"duplicate key by escape", R"({"a":1,"\u0061":2})", ReadErrorKind::DuplicateKey},
      {"same key in two objects", R"({"a":{"a":1}})", std::nullopt},
      {"raw tab in a string", "\"a\tb\"", ReadErrorKind::Syntax},
      {"escaped tab", R"("a\tb")", std::nullopt},
      {"byte 0xff", "\"\xff\"", ReadErrorKind::Syntax},
      {"byte 0xff in a key", "{\"\xff\":1}", ReadErrorKind::Syntax},
      {"lone surrogate in a key", R"({"\udfff":1})", ReadErrorKind::Syntax},
      {"truncated UTF-8 sequence", "\"\xc3\"", ReadErrorKind::Syntax},
      {"overlong encoding", "\"\xc0\xaf\"", ReadErrorKind::Syntax},
      {"raw surrogate", "\"\xed\xa0\x80\"", ReadErrorKind::Syntax},
      {"lone high surrogate", R"("\ud800")", ReadErrorKind::Syntax},
      {"lone high surrogate then text", R"("\ud800x")", ReadErrorKind::Syntax},
      {"lone low surrogate", R"("\udc00")", ReadErrorKind::Syntax},
      {"surrogate pair", R"("\ud83d\ude00")", std::nullopt},
      {"unknown escape", R"("\x")", ReadErrorKind::Syntax},
      {"trailing comma", "[1,]", ReadErrorKind::Syntax},
      {"comment", "[1] // no", ReadErrorKind::TrailingCharacters},
      {"comment inside", "[1, /* no */ 2]", ReadErrorKind::Syntax},
      {"leading zero", "01", ReadErrorKind::TrailingCharacters},
      {"leading zero inside", "[01]", ReadErrorKind::Syntax},
      {"plus sign", "+1", ReadErrorKind::Syntax},
      {"key not a string", "{1:2}", ReadErrorKind::Syntax},
      {"unterminated", "{\"a\":", ReadErrorKind::Eof},
      {"127 levels", nested(127), std::nullopt},
      {"128 levels", nested(128), ReadErrorKind::TooDeep},
      {"128 levels of objects", nested_object(127), ReadErrorKind::TooDeep},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    if (!c.refused) {
      // The streamed text is evaluated only when the check fails, so error() is not called on an
      // accepted document.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      // ASSERT leaves the test at once, because error() below needs a refused result; the rows
      // after it are then not run.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), *c.refused) << c.name << ": " << r.error().message();
    }
  }
}

// Numbers keep their source spelling. 18446744073709551616 is one above the largest unsigned
// 64-bit value and -9223372036854775809 one below the smallest signed one, so neither would
// survive conversion to a 64-bit integer.
TEST(Reader, KeepsNumberTexts) {
  auto r = parse(R"([0,-0,1.0,1e2,18446744073709551616,-9223372036854775809,12])");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> texts;
  for (const auto& v : r->items()) texts.emplace_back(v.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"0", "-0", "1.0", "1e2", "18446744073709551616",
                                             "-9223372036854775809", "12"}));
  EXPECT_TRUE(r->items()[0].is_integer_text());
  // A minus sign before zero is enough to stop the text from counting as an integer, just as a
  // fraction or an exponent is.
  EXPECT_FALSE(r->items()[1].is_integer_text());
  EXPECT_FALSE(r->items()[2].is_integer_text());
  EXPECT_FALSE(r->items()[3].is_integer_text());
}

TEST(Reader, MessagesNameTheFaultAndPosition) {
  EXPECT_EQ(parse("").error().message(), "EOF while parsing a value at line 1 column 0");
  // The stray x has one space before it on its line and is reported at column 1, so the column
  // equals the bytes before the fault.
  EXPECT_EQ(parse("{}\n x").error().message(), "trailing characters at line 2 column 1");
  // detail() is compared without a position, unlike message() above.
  EXPECT_EQ(parse(nested(128)).error().detail(), "recursion limit exceeded");
  EXPECT_EQ(parse(R"({"a":1,"a":2})").error().detail(), "duplicate field `a`");
}

TEST(Reader, LastWinsKeepsTheFirstPositionAndTheLastValue) {
  auto r = parse(R"({"a":1,"b":2,"a":3})", ReadOptions{.duplicate_keys = DuplicateKeys::LastWins});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->members().size(), 2u);
  EXPECT_EQ(r->members()[0].key, "a");
  EXPECT_EQ(r->members()[0].value.text(), "3");
  // The second "a" replaces the value in the slot the first one took, so "a" is still written
  // before "b".
  EXPECT_EQ(write_compact(*r), R"({"a":3,"b":2})");
}

TEST(Reader, DuplicatesInLargeObjectsAreFound) {
  std::string doc = "{";
  // Leaves a trailing comma and no closing brace, so the same text can either be closed or take
  // one more member.
  for (int i = 0; i < 200; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Drops the last comma before closing; the two documents below keep it and add k150 a second
  // time.
  auto ok = parse(doc.substr(0, doc.size() - 1) + "}");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->members().size(), 200u);
  auto dup = parse(doc + "\"k150\":0}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), ReadErrorKind::DuplicateKey);
  auto last = parse(doc + "\"k150\":0}", ReadOptions{.duplicate_keys = DuplicateKeys::LastWins});
  ASSERT_TRUE(last.has_value());
  // The loop gave k150 the value 150, so 0 shows that the later value won.
  EXPECT_EQ(last->find("k150")->text(), "0");
}

TEST(Reader, UnescapesStrings) {
  // The escaped and the raw é must give the same bytes. The third string holds all eight short
  // escapes of JSON, including \/, which the writer never produces.
  auto r = parse(R"(["\u00e9","é","\"\\\/\b\f\n\r\t"])");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->items()[0].text(), "é");
  EXPECT_EQ(r->items()[1].text(), "é");
  EXPECT_EQ(r->items()[2].text(), "\"\\/\b\f\n\r\t");
}

TEST(Reader, DepthLimitIsTheCallers) {
  // max_depth is the deepest nesting still accepted: four arrays pass with a limit of 4, five do
  // not.
  EXPECT_TRUE(parse(nested(4), ReadOptions{.max_depth = 4}).has_value());
  EXPECT_FALSE(parse(nested(5), ReadOptions{.max_depth = 4}).has_value());
}

}  // namespace
}  // namespace vpntolvek::json
