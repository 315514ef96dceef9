/*
 * Checks that with_context puts a filled-in message in front of an error's causes and leaves a
 * success untouched. It is tried on Result and on std::expected with a typed error, whose message
 * becomes a link of the resulting chain. Counted reveals whether the message was formatted at all,
 * and the path tests show what display makes of bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "vpntolvek/base/context.hpp"

namespace vpntolvek::base {
namespace {

inline constexpr std::string_view kRead = "failed to read release record {}";
inline constexpr std::string_view kCopy = "failed to copy source release file {} -> {}";

// An argument that counts how often it is formatted.
struct Counted {
  // A pointer, so that copies of the argument still count into the test's own integer.
  int* formatted;
};

}  // namespace
}  // namespace vpntolvek::base

// A specialization of fmt::formatter cannot be declared inside vpntolvek::base, so the namespace
// is closed above and reopened below. It has to stand before the first test that formats a
// Counted.
template <>
struct fmt::formatter<vpntolvek::base::Counted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vpntolvek::base::Counted& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace vpntolvek::base {
namespace {

struct OsLikeError {
  std::string message() const { return "No such file or directory (os error 2)"; }
  std::string diagnostic() const { return "Os(2)"; }
};

TEST(Context, SuccessPassesThroughWithoutFilling) {
  int formatted = 0;
  const auto ok = with_context(Result<int>(3), kRead, Counted{&formatted});
  EXPECT_EQ(ok.value(), 3);
  const auto typed_ok = with_context(std::expected<void, OsLikeError>{}, kRead, Counted{&formatted});
  EXPECT_TRUE(typed_ok.has_value());
  EXPECT_EQ(formatted, 0);
}

TEST(Context, FailureKeepsTheWholeCause) {
  const std::filesystem::path record = "/var/lib/vpntolvek/active-release.json";
  const auto failed = with_context(Result<int>(std::unexpected(Error("parse failed", Error("line 1")))), kRead,
                                   display(record));
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"failed to read release record /var/lib/vpntolvek/active-release.json",
                                      "parse failed", "line 1"}));
  const auto typed = with_context(std::expected<void, OsLikeError>(std::unexpected(OsLikeError{})), kCopy,
                                  display("/a"), display("/b"));
  // The typed error contributes its message() to the chain; the text "Os(2)" from diagnostic()
  // does not appear.
  EXPECT_EQ(typed.error().chain(), (std::vector<std::string>{"failed to copy source release file /a -> /b",
                                                             "No such file or directory (os error 2)"}));
}

TEST(Context, PathsThatCannotBeShownPrintReplacementCharacters) {
  const std::filesystem::path odd = "/srv/\xff\xfe" "x";
  const auto failed = with_context(Result<void>(std::unexpected(Error("cause"))), kRead, display(odd));
  // Each of the two bad bytes becomes its own U+FFFD, while the ASCII around them is kept.
  EXPECT_EQ(failed.error().message(), "failed to read release record /srv/\xef\xbf\xbd\xef\xbf\xbdx");
  EXPECT_EQ(display_string(odd), "/srv/\xef\xbf\xbd\xef\xbf\xbdx");
}

}  // namespace
}  // namespace vpntolvek::base
