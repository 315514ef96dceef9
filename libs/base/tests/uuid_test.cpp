/*
 * Checks which spellings of a UUID the lenient and the canonical parser accept, and that random
 * ones have the version 4 form. Whatever spelling the lenient parser takes must print as the same
 * canonical text.
 */
#include <gtest/gtest.h>

#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::base {
namespace {

TEST(Uuid, AcceptedAndRefusedForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string text;
    bool any_form;
    bool canonical_form;
  };
  // Hex digits may be in either case for the lenient parser, but the "urn:uuid:" prefix must be
  // lower case, and braces are accepted only around the hyphenated form.
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true, true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true, false},
      {"67e5504410b1426f9247bb680e5fe0c8", true, false},
      {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", true, false},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true, false},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", false, false},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false, false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false, false},
      {"67e55044_10b1-426f-9247-bb680e5fe0c8", false, false},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    const auto any = parse_uuid(c.text);
    EXPECT_EQ(any.has_value(), c.any_form) << c.text;
    if (any) {
      EXPECT_EQ(any->canonical(), canonical);
    }
    EXPECT_EQ(parse_canonical_uuid(c.text).has_value(), c.canonical_form) << c.text;
  }
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, RandomIsVersion4) {
  const auto a = Uuid::random_v4();
  const auto b = Uuid::random_v4();
  EXPECT_NE(a, b);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it.
  EXPECT_EQ(a.canonical()[14], '4');
  EXPECT_TRUE(parse_canonical_uuid(a.canonical()).has_value());
}

}  // namespace
}  // namespace vpntolvek::base
