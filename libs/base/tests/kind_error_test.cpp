/*
 * Builds a sample error type from an enum and a text table and checks what it reports, alone and
 * wrapped around a lower error. Wrapping nests the diagnostics and exposes the lower error as the
 * cause, which then shows up in the printed report. The last test sends the type through TRY into
 * a plain Result.
 */
#include <gtest/gtest.h>

#include "vpntolvek/base/kind_error.hpp"
#include "vpntolvek/base/report.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::base {
namespace {

enum class SampleKind { Wrapper, Plain };
// The second column is what diagnostic() returns and the third is what message() returns.
inline constexpr std::array<KindText<SampleKind>, 2> kSampleTexts{{
    {SampleKind::Wrapper, "Wrapper", "sample security operation failed"},
    {SampleKind::Plain, "Plain", "sample is plain"},
}};
using SampleError = KindError<SampleKind, kSampleTexts>;

struct Lower {
  std::string message() const { return "failed to read state"; }
  std::string diagnostic() const { return "Io(Read)"; }
  std::optional<Error> cause() const { return Error("No such file or directory (os error 2)"); }
};

TEST(KindError, PlainKind) {
  const SampleError e(SampleKind::Plain);
  EXPECT_EQ(e.message(), "sample is plain");
  EXPECT_EQ(e.diagnostic(), "Plain");
  EXPECT_FALSE(e.cause().has_value());
  EXPECT_EQ(Error(e).chain(), std::vector<std::string>{"sample is plain"});
}

TEST(KindError, WrappingExposesTheLowerErrorAsCause) {
  const auto e = SampleError::wrapping(SampleKind::Wrapper, Lower{});
  EXPECT_EQ(e.message(), "sample security operation failed");
  // The lower diagnostic is put in parentheses after the kind's own name.
  EXPECT_EQ(e.diagnostic(), "Wrapper(Io(Read))");
  EXPECT_EQ(format_report(Error(e)),
            "Error: sample security operation failed\n\nCaused by:\n"
            "    0: failed to read state\n    1: No such file or directory (os error 2)\n");

  const auto untyped = SampleError::wrapping(SampleKind::Wrapper, Error("lower"));
  // Wrapping a plain Error adds nothing in parentheses, yet it still becomes the cause.
  EXPECT_EQ(untyped.diagnostic(), "Wrapper");
  EXPECT_EQ(Error(untyped).chain(), (std::vector<std::string>{"sample security operation failed", "lower"}));
}

TEST(KindError, LiftsThroughTry) {
  auto fails = []() -> std::expected<int, SampleError> { return std::unexpected(SampleError(SampleKind::Plain)); };
  // The return type is spelled out so that TRY has to convert SampleError to Error.
  auto outer = [&]() -> Result<int> { return TRY(fails()); };
  EXPECT_EQ(outer().error().message(), "sample is plain");
}

}  // namespace
}  // namespace vpntolvek::base
