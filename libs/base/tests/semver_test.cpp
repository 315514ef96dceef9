/*
 * Checks the strict semantic version parser and the total order of its results. Accepted texts
 * must come back unchanged from text(), and loose spellings must be refused. The ordering test
 * parses an ascending list and compares its entries pairwise, including versions that differ only
 * in build metadata.
 */
#include <gtest/gtest.h>

#include "vpntolvek/base/semver.hpp"

namespace vpntolvek::base {
namespace {

SemanticVersion v(std::string_view text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // A text that fails to parse is reported above; the default version lets the test go on without
  // touching an empty result.
  return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersion, AcceptsTheStrictForm) {
  // Leading zeros are fine in build metadata ("007") but not in a numeric pre-release part, so
  // "1.2.3-01" is refused below.
  const std::string accepted[] = {"0.0.0", "1.2.3", "1.2.3-rc.1", "1.0.0-alpha-beta.0a", "1.2.3+build.007",
                                  "1.2.3-0.a+b.c", "18446744073709551615.0.0", "1.2.3--"};
  for (const auto& t : accepted) {
    const auto parsed = parse_semantic_version(t);
    ASSERT_TRUE(parsed.has_value()) << t;
    EXPECT_EQ(parsed->text(), t);
  }
  const auto p = v("1.2.3-rc.1+b.2");
  EXPECT_EQ(p.major, 1U);
  EXPECT_EQ(p.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(p.build, (std::vector<std::string>{"b", "2"}));
}

TEST(SemanticVersion, RefusesLooseForms) {
  // 18446744073709551616 is 2^64, one more than the largest accepted number.
  const std::string refused[] = {"v1.2.3", "1.2",      "01.2.3",   "1.02.3", "1.2.03", "1.2.3 ",  " 1.2.3",
                                 "1.2.3-",  "1.2.3+",   "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b",
                                 "1.2.3.4", "",         "1..3",     "18446744073709551616.0.0", "1.2.-3",
                                 "1.2.3-\xc3\xa9"};
  for (const auto& t : refused) {
    EXPECT_FALSE(parse_semantic_version(t).has_value()) << t;
  }
}

TEST(SemanticVersion, OrdersByPrecedenceThenBuild) {
  // Each line is strictly below the next.
  const std::string ascending[] = {
      "0.9.9",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-a",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.9",
      "1.0.0-alpha.10",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+1",
      "1.0.0+01",
      "1.0.0+001",
      "1.0.0+2",
      "1.0.0+2.0",
      "1.0.0+a",
      "1.0.0+ab",
      "1.0.0+b",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  // Compares each entry with all later ones and not just its neighbour, which also catches an
  // order that is not transitive. Numeric build parts go by value first and then by fewer leading
  // zeros: 1, 01, 001, 2.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
      EXPECT_LT(v(ascending[i]), v(ascending[j])) << ascending[i] << " < " << ascending[j];
      EXPECT_GT(v(ascending[j]), v(ascending[i]));
    }
    EXPECT_EQ(v(ascending[i]), v(ascending[i]));
  }
  EXPECT_LT(v("1.2.3-rc.1"), v("1.2.3"));
  EXPECT_LT(v("1.2.3+build.1"), v("1.2.3+build.2"));
  // Neither number fits in 64 bits, yet they must compare by value; plain text order would put the
  // 1 before the 9.
  EXPECT_LT(v("1.0.0-99999999999999999999999"), v("1.0.0-100000000000000000000000"));
}

}  // namespace
}  // namespace vpntolvek::base
