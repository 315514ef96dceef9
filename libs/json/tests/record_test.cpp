/*
 * Exercises the mapping between JSON documents and C++ structs that describe themselves through
 * static fields tuples, or through tag_key and variants for tagged unions. The sample types come
 * first; the tests then read documents into them with read_document, write them back with to_json,
 * and compare values, error kinds and exact messages. Later tests turn on options that skip
 * unknown keys or accept alternate forms, and check that the defaults stay strict.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vpntolvek/json/record.hpp"

namespace vpntolvek::json {
namespace {

using base::field;
using base::variant_case;

enum class Scheme { http, https, tcp };
// The parameter has no name because only its type matters: it picks this table for Scheme. Names
// are matched exactly, so "HTTP" and " http" are both refused.
constexpr std::array<base::CodeEntry<Scheme>, 3> code_table(Scheme) {
  return {{{Scheme::http, "http", 0}, {Scheme::https, "https", 1}, {Scheme::tcp, "tcp", 2}}};
}

struct Origin {
  Scheme scheme = Scheme::http;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
  // The order here is the order of writing, and also the order of elements when a record is read
  // from an array.
  static constexpr auto fields = std::tuple{field("scheme", &Origin::scheme), field("port", &Origin::port)};
};

struct Item {
  std::string name;
  std::uint64_t generation = 0;
  // Has no options in fields, yet it may be missing on reading; when absent it is written as null.
  std::optional<std::string> deleted_at;
  base::Uuid id;
  Origin origin;
  std::vector<std::int32_t> tags;
  bool enabled = false;
  // Unlike deleted_at, it is left out of the output when absent, because of omit_when_absent.
  std::optional<std::string> description;
  bool operator==(const Item&) const = default;
  static constexpr auto fields = std::tuple{
      field("name", &Item::name),
      field("generation", &Item::generation),
      field("deleted_at", &Item::deleted_at),
      field("id", &Item::id),
      field("origin", &Item::origin),
      field("tags", &Item::tags),
      field("enabled", &Item::enabled),
      field("description", &Item::description, {.may_omit = true, .omit_when_absent = true})};
};

// A tagged union: the "status" key selects the alternative, and that alternative's own fields sit
// beside the tag in the same object.
struct Phase {
  // Has no fields, so it is written as the tag alone.
  struct Pending {
    bool operator==(const Pending&) const = default;
    static constexpr std::tuple<> fields{};
  };
  struct Conflict {
    Scheme code = Scheme::http;
    bool operator==(const Conflict&) const = default;
    static constexpr auto fields = std::tuple{field("code", &Conflict::code)};
  };
  // A default-constructed Phase holds Pending, the first alternative.
  std::variant<Pending, Conflict> value;
  bool operator==(const Phase&) const = default;
  static constexpr std::string_view tag_key = "status";
  static constexpr auto variants =
      std::tuple{variant_case<Pending>("pending"), variant_case<Conflict>("conflict")};
};

// All fields may be omitted, so each document in the range test can carry a single number and fail
// for that number alone.
struct Narrow {
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  bool operator==(const Narrow&) const = default;
  static constexpr auto fields =
      std::tuple{field("u16", &Narrow::u16, {.may_omit = true}), field("u64", &Narrow::u64, {.may_omit = true}),
                 field("i8", &Narrow::i8, {.may_omit = true})};
};

// The id has no hyphens and there is no description, so a test can see the id change on writing
// and the missing field stay out.
const char* const kItem =
    R"({"name":"a","generation":7,"deleted_at":null,"id":"0123456789abcdef0123456789abcdef",)"
    R"("origin":{"scheme":"https","port":443},"tags":[-1,2],"enabled":true})";

TEST(RecordRead, ReadsAnObjectInAnyOrder) {
  auto item = read_document<Item>(kItem);
  ASSERT_TRUE(item.has_value()) << item.error().message();
  EXPECT_EQ(item->name, "a");
  EXPECT_EQ(item->generation, 7u);
  EXPECT_FALSE(item->deleted_at);
  // The plain 32-digit input comes back hyphenated in groups of 8, 4, 4, 4 and 12.
  EXPECT_EQ(item->id.canonical(), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(item->origin, (Origin{Scheme::https, 443}));
  EXPECT_EQ(item->tags, (std::vector<std::int32_t>{-1, 2}));
  EXPECT_FALSE(item->description);

  // Besides the new key order, this spells the id with braces and capitals and leaves out
  // deleted_at; the result must still equal the first one.
  auto reordered = read_document<Item>(
      R"({"enabled":true,"tags":[-1,2],"origin":{"port":443,"scheme":"https"},)"
      R"("id":"{01234567-89AB-CDEF-0123-456789ABCDEF}","generation":7,"name":"a"})");
  ASSERT_TRUE(reordered.has_value()) << reordered.error().message();
  EXPECT_EQ(*reordered, *item);
}

TEST(RecordWrite, WritesFieldOrderNullsAndLeavesOutDescription) {
  auto item = read_document<Item>(kItem);
  ASSERT_TRUE(item.has_value());
  // Differs from kItem only in the hyphenated id. The missing deleted_at would show up as null,
  // while description does not appear at all.
  EXPECT_EQ(to_json(*item),
            R"({"name":"a","generation":7,"deleted_at":null,"id":"01234567-89ab-cdef-0123-456789abcdef",)"
            R"("origin":{"scheme":"https","port":443},"tags":[-1,2],"enabled":true})");
  item->description = "d\x1f/";
  EXPECT_TRUE(to_json(*item).ends_with(R"("enabled":true,"description":"d\u001f/"})"));
}

TEST(RecordWrite, PrettyForm) {
  // Conflict holds a Scheme, so this covers a tag and an enumeration code in pretty style, with
  // the tag on the first line.
  Phase phase{Phase::Conflict{Scheme::tcp}};
  EXPECT_EQ(to_json(Origin{Scheme::https, 443}, Style::Pretty), "{\n  \"scheme\": \"https\",\n  \"port\": 443\n}");
  EXPECT_EQ(to_json(phase, Style::Pretty), "{\n  \"status\": \"conflict\",\n  \"code\": \"tcp\"\n}");
}

TEST(RecordRead, RefusesWithTheFirstFault) {
  // Faults in the text come before missing keys: {"x":1} lacks name too, but reports the unknown
  // key. Nested faults carry a path such as origin.scheme or tags[1]. In the duplicate-key row,
  // column 17 is the closing quote of the second "name", counting from 0. An empty message means
  // that only the kind is compared.
  const struct {
    const char* name;
    std::string doc;
    ReadErrorKind kind;
    std::string message;
  } cases[] = {
      {"unknown key", R"({"name":"a","colour":1})", ReadErrorKind::UnknownField,
       "unknown field `colour`, expected one of `name`, `generation`, `deleted_at`, `id`, `origin`, `tags`, "
       "`enabled`, `description`"},
      {"first missing key", R"({"name":"a","deleted_at":null})", ReadErrorKind::MissingField,
       "missing field `generation`"},
      {"unknown key before missing", R"({"x":1})", ReadErrorKind::UnknownField, ""},
      {"null for a required text", R"({"name":null})", ReadErrorKind::InvalidType,
       "name: invalid type: null, expected a string"},
      {"digits for a number", R"({"name":"a","generation":"80"})", ReadErrorKind::InvalidType,
       "generation: invalid type: string of 2 bytes, expected u64"},
      {"nested fault has a path", R"({"name":"a","generation":1,"origin":{"scheme":"HTTP"}})",
       ReadErrorKind::UnknownVariant, "origin.scheme: unknown variant `HTTP`, expected one of `http`, `https`, `tcp`"},
      {"enumeration with a space", R"({"origin":{"scheme":" http"}})", ReadErrorKind::UnknownVariant, ""},
      {"element fault has an index", R"({"tags":[1,"2"]})", ReadErrorKind::InvalidType,
       "tags[1]: invalid type: string of 1 bytes, expected i32"},
      {"bad uuid", R"({"id":"0123456789abcdef0123456789abcde"})", ReadErrorKind::InvalidUuid, ""},
      {"uuid as number", R"({"id":5})", ReadErrorKind::InvalidType,
       "id: invalid type: integer of 1 characters, expected a formatted UUID string"},
      {"duplicate key", R"({"name":"a","name":"a"})", ReadErrorKind::DuplicateKey, "duplicate field `name` at line 1 column 17"},
      {"array form off by default", R"(["a"])", ReadErrorKind::InvalidType,
       "invalid type: sequence, expected a map"},
  };
  // A secret in a field of the wrong type: neither it nor any part of it
  // reaches the error text.
  {
    auto r = read_document<Item>(R"({"name":"a","generation":"eyJhbGciOi.s3cr3t-T0KEN"})");
    ASSERT_FALSE(r.has_value());
    // The text gives the length of the string, 23 bytes, in place of its content. The two searches
    // below look for its start and its end.
    EXPECT_EQ(r.error().message(), "generation: invalid type: string of 23 bytes, expected u64");
    EXPECT_EQ(r.error().message().find("eyJ"), std::string::npos);
    EXPECT_EQ(r.error().message().find("T0KEN"), std::string::npos);
  }
  for (const auto& c : cases) {
    auto r = read_document<Item>(c.doc);
    // Stops the test at the first accepted document, since the checks below read error().
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST(RecordRead, IntegersAreRangeChecked) {
  // The kind tells two failures apart. An integer that fits a 64-bit type but not the field is
  // InvalidValue: 65536 for u16, or 18446744073709551615 for i8. Text that is no plain integer,
  // such as -0, 1.0 or 1e2, or that lies outside 64 bits, such as 18446744073709551616 for u64, is
  // InvalidType.
  const struct {
    std::string doc;
    std::optional<ReadErrorKind> refused;
  } cases[] = {
      {R"({"u16":0})", std::nullopt},
      {R"({"u16":65535})", std::nullopt},
      {R"({"u16":65536})", ReadErrorKind::InvalidValue},
      {R"({"u16":-1})", ReadErrorKind::InvalidValue},
      {R"({"u16":-0})", ReadErrorKind::InvalidType},
      {R"({"u16":1.0})", ReadErrorKind::InvalidType},
      {R"({"u16":1e2})", ReadErrorKind::InvalidType},
      {R"({"u16":"80"})", ReadErrorKind::InvalidType},
      {R"({"u64":18446744073709551615})", std::nullopt},
      {R"({"u64":18446744073709551616})", ReadErrorKind::InvalidType},
      {R"({"i8":-128})", std::nullopt},
      {R"({"i8":127})", std::nullopt},
      {R"({"i8":128})", ReadErrorKind::InvalidValue},
      {R"({"i8":-129})", ReadErrorKind::InvalidValue},
      {R"({"i8":-0})", ReadErrorKind::InvalidType},
      {R"({"i8":18446744073709551615})", ReadErrorKind::InvalidValue},
      {R"({"i8":-99999999999999999999})", ReadErrorKind::InvalidType},
  };
  for (const auto& c : cases) {
    auto r = read_document<Narrow>(c.doc);
    if (!c.refused) {
      EXPECT_TRUE(r.has_value()) << c.doc << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_EQ(r.error().kind(), *c.refused) << c.doc << ": " << r.error().message();
    }
  }
  // Compares the value itself: a path through double would round 2^64 - 1 up to 2^64.
  EXPECT_EQ(read_document<Narrow>(R"({"u64":18446744073709551615})")->u64, 18446744073709551615u);
}

TEST(RecordRead, UnknownKeysMaySkipped) {
  // The skipped value is itself nested, so the reader must pass over all of it to reach port.
  auto r = read_document<Origin>(R"({"scheme":"tcp","extra":{"deep":[1,2]},"port":1})",
                                 RecordReadOptions{.unknown_keys = UnknownKeys::Skip});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Origin{Scheme::tcp, 1}));
}

TEST(RecordRead, AlternateForms) {
  const RecordReadOptions alt{.alternate_forms = true};
  // Elements are matched to fields by position: "https" is scheme and 8 is port.
  auto positional = read_document<Origin>(R"(["https",8])", alt);
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  EXPECT_EQ(*positional, (Origin{Scheme::https, 8}));
  EXPECT_EQ(read_document<Origin>(R"(["https"])", alt).error().message(),
            "invalid length 1, expected struct with 2 elements");
  // Surplus elements count as trailing characters here, whereas a tagged record reports
  // InvalidLength for them.
  EXPECT_EQ(read_document<Origin>(R"(["https",8,9])", alt).error().kind(), ReadErrorKind::TrailingCharacters);
  // An enumeration may also be an object whose single key is the code and whose value is null. In
  // a plain record {}, 1 or an empty object in its place is refused.
  EXPECT_EQ(read_document<Origin>(R"({"scheme":{"https":null},"port":1})", alt)->scheme, Scheme::https);
  EXPECT_FALSE(read_document<Origin>(R"({"scheme":{"https":{}},"port":1})", alt).has_value());
  EXPECT_FALSE(read_document<Origin>(R"({"scheme":{"https":1},"port":1})", alt).has_value());
  EXPECT_FALSE(read_document<Origin>(R"({"scheme":{},"port":1})", alt).has_value());
  // The same document as the accepted one, without the option: the object form is off by default.
  EXPECT_FALSE(read_document<Origin>(R"({"scheme":{"https":null},"port":1})").has_value());
}

TEST(TaggedRecord, ReadsTheTagAnywhereAndWritesItFirst) {
  // The tag comes last, so the type that "code" belongs to is not known when it is met. Writing
  // puts the tag first whatever the input order was.
  auto last = read_document<Phase>(R"({"code":"tcp","status":"conflict"})");
  ASSERT_TRUE(last.has_value()) << last.error().message();
  ASSERT_TRUE(std::holds_alternative<Phase::Conflict>(last->value));
  EXPECT_EQ(std::get<Phase::Conflict>(last->value).code, Scheme::tcp);
  EXPECT_EQ(to_json(*last), R"({"status":"conflict","code":"tcp"})");

  // Pending accepts the extra key under default options and drops it on writing, while Conflict
  // refuses an unknown key.
  auto pending = read_document<Phase>(R"({"status":"pending","extra":1})");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(to_json(*pending), R"({"status":"pending"})");
}

TEST(TaggedRecord, Refusals) {
  // The tag must be present, be a string and match a variant name exactly, capitals included. Once
  // it selects Conflict, that type's own rules apply: code is required and x is unknown.
  const struct {
    std::string doc;
    ReadErrorKind kind;
  } cases[] = {
      {R"({"code":"tcp"})", ReadErrorKind::MissingField},
      {R"({"status":"Conflict","code":"tcp"})", ReadErrorKind::UnknownVariant},
      {R"({"status":1})", ReadErrorKind::InvalidType},
      {R"({"status":"conflict"})", ReadErrorKind::MissingField},
      {R"({"status":"conflict","code":"tcp","x":1})", ReadErrorKind::UnknownField},
      {R"("conflict")", ReadErrorKind::InvalidType},
  };
  for (const auto& c : cases) {
    auto r = read_document<Phase>(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().kind(), c.kind) << c.doc << ": " << r.error().message();
  }
}

TEST(TaggedRecord, AlternateForms) {
  const RecordReadOptions alt{.alternate_forms = true};
  // The first element is the tag and the rest fill the chosen alternative's fields in order.
  auto arr = read_document<Phase>(R"(["conflict","https"])", alt);
  ASSERT_TRUE(arr.has_value()) << arr.error().message();
  EXPECT_EQ(std::get<Phase::Conflict>(arr->value).code, Scheme::https);
  EXPECT_EQ(read_document<Phase>(R"(["conflict","https",1])", alt).error().kind(), ReadErrorKind::InvalidLength);
  // With no first element there is no tag, which counts as a missing field and not as a wrong
  // length.
  EXPECT_EQ(read_document<Phase>(R"([])", alt).error().kind(), ReadErrorKind::MissingField);
  // Inside a variant an enumeration's object form also takes {}.
  auto unit = read_document<Phase>(R"({"status":"conflict","code":{"https":{}}})", alt);
  ASSERT_TRUE(unit.has_value()) << unit.error().message();
  // Here the object for code is itself empty and so names no code; in the accepted document above,
  // {} is the value under "https".
  EXPECT_EQ(read_document<Phase>(R"({"status":"conflict","code":{}})", alt).error().kind(),
            ReadErrorKind::InvalidValue);
}

// Has no operator==, unlike the other records, so its test compares through view().
struct Secretive {
  base::SecretString token;
  static constexpr auto fields = std::tuple{field("token", &Secretive::token)};
};

TEST(RecordRead, SecretStrings) {
  auto r = read_document<Secretive>(R"({"token":"t\u00e9"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->token.view(), "té");
  // to_json writes the token in full, as ordinary text. The é was read from an escape but is
  // written as raw UTF-8, because the writer escapes only quotes, backslashes and control
  // characters.
  EXPECT_EQ(to_json(*r), R"({"token":"té"})");
}

}  // namespace
}  // namespace vpntolvek::json
