/*
 * Exercises the Error chain from creation to printed report. Small functions that fail or succeed
 * feed TRY, which either yields the value or returns early with the error, and context, which adds
 * an outer message. The report table then fixes the exact layout of the printed causes.
 */
#include <gtest/gtest.h>

#include "vpntolvek/base/report.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::base {
namespace {

struct Typed {
  std::string message() const { return "typed failure"; }
  std::string diagnostic() const { return "Typed"; }
  std::optional<Error> cause() const { return Error("inner", Error("innermost")); }
};

Result<int> fails() { return std::unexpected(Error("step failed")); }
Result<int> succeeds() { return 7; }
std::expected<int, Typed> typed_fails() { return std::unexpected(Typed{}); }

Result<int> add_one(bool fail) {
  const int v = TRY(fail ? fails() : succeeds());
  return v + 1;
}

Result<int> lift_typed() {
  // The callee fails with Typed but this function returns Result<int>, so the error is converted
  // on the way out and keeps its nested causes.
  const int v = TRY(typed_fails());
  return v;
}

TEST(Error, TryPropagatesAndYields) {
  EXPECT_EQ(add_one(false).value(), 8);
  EXPECT_EQ(add_one(true).error().message(), "step failed");
}

TEST(Error, TypedErrorBecomesItsMessageThenItsCauses) {
  const auto e = lift_typed().error();
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"typed failure", "inner", "innermost"}));
}

TEST(Error, ContextRunsOnlyOnFailure) {
  int calls = 0;
  auto ok = succeeds().context([&] {
    ++calls;
    return std::string("never");
  });
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(calls, 0);
  auto bad = fails().context([&] {
    ++calls;
    return std::string("failed to read x");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bad.error().chain(), (std::vector<std::string>{"failed to read x", "step failed"}));
  auto typed = context(typed_fails(), [] { return std::string("outer"); });
  // Four links: "outer", "typed failure", "inner" and "innermost".
  EXPECT_EQ(typed.error().chain().size(), 4u);
}

TEST(Report, Forms) {
  struct Case {
    Error error;
    std::string expected;
  };
  // A single cause is printed without a number; two or more are numbered from 0. Further lines of
  // a numbered cause are indented to line up with its text, past the "0: ".
  const Case cases[] = {
      {Error("m"), "Error: m\n"},
      {Error("m", Error("a")), "Error: m\n\nCaused by:\n    a\n"},
      {Error("m", Error("a", Error("b"))), "Error: m\n\nCaused by:\n    0: a\n    1: b\n"},
      {Error("m", Error("line1\nline2")), "Error: m\n\nCaused by:\n    line1\n    line2\n"},
      {Error("m", Error("a\nb", Error("c"))), "Error: m\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_report(c.error), c.expected);
  Error deep("m");
  // Eleven wraps give one headline and eleven causes, numbered 0 to 10. The two-digit number takes
  // one space less of indent, so the texts stay aligned.
  for (int i = 0; i < 11; ++i) deep = Error("m", std::move(deep));
  EXPECT_NE(format_report(deep).find("\n   10: m\n"), std::string::npos);
}

}  // namespace
}  // namespace vpntolvek::base
