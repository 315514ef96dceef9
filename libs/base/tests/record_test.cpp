/*
 * Declares a small enum, a tagged record and a plain record, then checks the compile-time
 * descriptions that the record helpers read from them. Codes are looked up by wire text or by
 * position, variants by tag text. Properties known at compile time are tested with static_assert,
 * so a break there stops the build.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "vpntolvek/base/record.hpp"

namespace vpntolvek::base {
namespace {

enum class Colour { red, blue };
// The unnamed parameter carries no data; its type picks the table. The last number of an entry is
// its position, and positions may have gaps.
constexpr std::array<CodeEntry<Colour>, 2> code_table(Colour) {
  return {{{Colour::red, "red", 0}, {Colour::blue, "blue", 3}}};
}

struct Shape {
  struct Circle {
    std::uint32_t radius = 0;
    static constexpr auto fields = std::tuple{field("radius", &Circle::radius)};
  };
  struct Empty {
    static constexpr std::tuple<> fields{};
  };
  std::variant<Circle, Empty> value;
  static constexpr std::string_view tag_key = "kind";
  static constexpr auto variants = std::tuple{variant_case<Circle>("circle"), variant_case<Empty>("empty")};
};

struct Message {
  std::string name;
  static constexpr RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields = std::tuple{field("name", &Message::name)};
};

TEST(Record, CodeTablesWithGaps) {
  EXPECT_EQ(code_from_wire<Colour>("blue"), Colour::blue);
  EXPECT_EQ(code_from_wire<Colour>("Blue"), std::nullopt);
  // Position 3 finds the second entry, so the lookup goes by the stored number and not by the
  // array index.
  EXPECT_EQ(code_from_position<Colour>(3), Colour::blue);
  EXPECT_EQ(code_from_position<Colour>(1), std::nullopt);
  EXPECT_EQ(code_wire(Colour::red), "red");
}

TEST(Record, TaggedRecordVariants) {
  static_assert(TaggedRecord<Shape>);
  static_assert(!TaggedRecord<Message>);
  static_assert(variant_count<Shape>() == 2);
  // The result is the index in the variants list, where "empty" comes second.
  EXPECT_EQ(variant_from_wire<Shape>("empty"), 1u);
  EXPECT_EQ(variant_from_wire<Shape>("square"), std::nullopt);
  Shape s{Shape::Empty{}};
  EXPECT_EQ(variant_wire(s), "empty");
  s.value = Shape::Circle{4};
  EXPECT_EQ(variant_wire(s), "circle");
}

TEST(Record, RecordOptionsDefaultOff) {
  static_assert(record_options<Message>().skip_unknown_keys);
  // Circle declares no record_options and so gets the defaults.
  static_assert(!record_options<Shape::Circle>().skip_unknown_keys);
}

}  // namespace
}  // namespace vpntolvek::base
