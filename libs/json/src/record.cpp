/*
 * Converts parsed values to integers, UUIDs and enum names, and builds the errors for values that
 * do not fit. The readers check the kind of a value first and its content afterwards, and return
 * either the result or a ReadError. Two private helpers supply the shared wording: one describes
 * the value found, the other lists the names that would have been accepted. The errors built here
 * carry no position, and a path only where a variant's content is at fault.
 */
#include "vpntolvek/json/record.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vpntolvek::json::detail {
namespace {

// What a value of the wrong type is, in the words of the error messages: its
// kind and length, never its content (a token in the wrong field must not
// reach an error text or a log).
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::Number:
      // The number `12.50` is described as "floating point of 5 characters", and `-0` also counts
      // as floating point.
      return v.is_integer_text() ? fmt::format("integer of {} characters", v.text().size())
                                 : fmt::format("floating point of {} characters", v.text().size());
    case Kind::String: return fmt::format("string of {} bytes", v.text().size());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Three names a, b and c give "one of `a`, `b`, `c`"; an empty list gives a full phrase, since
// there is nothing to quote.
std::string expected_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// An integer's text as the reader keeps it: an optional minus sign and digits.
struct IntegerText {
  bool negative;
  // A view into the Value's own text, valid only as long as that Value is alive and unchanged.
  std::string_view digits;
};

// `-5` becomes negative with digits `5`. The result is empty for anything that is not a number,
// for a fraction or exponent, and for `-0`.
std::optional<IntegerText> integer_text(const Value& v) {
  if (!v.is_integer_text()) return std::nullopt;
  std::string_view t = v.text();
  const bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  return IntegerText{negative, t};
}

}  // namespace

ReadError invalid_type(const Value& got, std::string_view expected) {
  return ReadError(ReadErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", describe(got), expected));
}

ReadError invalid_value(std::string_view got, std::string_view expected) {
  return ReadError(ReadErrorKind::InvalidValue, fmt::format("invalid value: {}, expected {}", got, expected));
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return ReadError(ReadErrorKind::UnknownField,
                   fmt::format("unknown field `{}`, expected {}", key, expected_list(expected)));
}

ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return ReadError(ReadErrorKind::UnknownVariant,
                   fmt::format("unknown variant `{}`, expected {}", name, expected_list(expected)));
}

ReadError missing_field(std::string_view name) {
  return ReadError(ReadErrorKind::MissingField, fmt::format("missing field `{}`", name));
}

ReadError duplicate_field(std::string_view name) {
  return ReadError(ReadErrorKind::DuplicateKey, fmt::format("duplicate field `{}`", name));
}

ReadError invalid_length(std::size_t got, std::string_view expected) {
  return ReadError(ReadErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", got, expected));
}

ReadError trailing_elements() { return ReadError(ReadErrorKind::TrailingCharacters, "trailing characters"); }

// Accepts 0 to `max` inclusive. A wrong kind or form is an invalid type; a whole number outside
// the range is an invalid value.
std::expected<std::uint64_t, ReadError> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, expected));
  auto t = integer_text(v);
  if (!t) return std::unexpected(invalid_type(v, expected));
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t->digits.data(), t->digits.data() + t->digits.size(), n);
  // The sign has already been split off, so a negative number whose digits exceed 64 bits also
  // ends up here and not in the range check below.
  if (ec == std::errc::result_out_of_range) {
    // Beyond 64 bits a JSON integer is only a floating-point number.
    return std::unexpected(
        ReadError(ReadErrorKind::InvalidType, fmt::format("invalid type: floating point `{}`, expected {}", v.text(),
                                                          expected)));
  }
  // from_chars stops at the first non-digit without an error, so the end must be compared too.
  // This matters for number values assembled in code, whose text the reader has not checked.
  if (ec != std::errc{} || end != t->digits.data() + t->digits.size()) {
    return std::unexpected(invalid_type(v, expected));
  }
  // The digits of `-5` parse as 5, so the sign has to be tested separately from the limit.
  if (t->negative || n > max) {
    return std::unexpected(invalid_value(fmt::format("integer `{}`", v.text()), expected));
  }
  return n;
}

std::expected<std::int64_t, ReadError> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                   std::string_view expected) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, expected));
  if (!v.is_integer_text()) return std::unexpected(invalid_type(v, expected));
  const std::string_view t = v.text();
  std::int64_t n = 0;
  // For a signed type from_chars takes the leading minus itself, so the text is passed whole.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec == std::errc::result_out_of_range) {
    // Beyond 64 bits: a floating-point number, or an unsigned one above i64.
    const bool fits_u64 = t.front() != '-' && t.size() <= 20 && t <= std::string_view("18446744073709551615");
    // Fewer than 20 digits always fit in an unsigned 64-bit integer; with exactly 20, comparing as
    // text equals comparing as numbers because the lengths match. So 9223372036854775808 is an
    // invalid value, while 18446744073709551616 is reported as floating point.
    if (t.front() != '-' && (t.size() < 20 || fits_u64)) {
      return std::unexpected(invalid_value(fmt::format("integer `{}`", t), expected));
    }
    return std::unexpected(ReadError(
        ReadErrorKind::InvalidType, fmt::format("invalid type: floating point `{}`, expected {}", t, expected)));
  }
  if (ec != std::errc{} || end != t.data() + t.size()) return std::unexpected(invalid_type(v, expected));
  // Both bounds are inclusive.
  if (n < min || n > max) return std::unexpected(invalid_value(fmt::format("integer `{}`", t), expected));
  return n;
}

std::expected<base::Uuid, ReadError> read_uuid(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a formatted UUID string"));
  auto id = base::parse_uuid(v.text());
  if (!id) {
    return std::unexpected(ReadError(
        ReadErrorKind::InvalidUuid,
        fmt::format("UUID parsing failed: `{}` is not a UUID in hyphenated, simple, braced or URN form", v.text())));
  }
  return *id;
}

// Returns the name as a view into `v`, so `v` must outlive the result. The name is not compared
// with any list of variants here.
std::expected<std::string_view, ReadError> read_enum_name(const Value& v, const ReadContext& ctx) {
  if (v.is_string()) return v.text();
  // With alternate forms on, a variant without content may also be written as a map:
  // `{"name":null}` reads as `name`.
  if (v.is_object() && ctx.options->alternate_forms) {
    const auto members = v.members();
    if (members.size() != 1) {
      if (ctx.inside_tagged) return std::unexpected(invalid_value("map", "map with a single key"));
      return std::unexpected(invalid_type(v, "a string or a map with a single key"));
    }
    const Value& unit = members[0].value;
    const bool empty_map = unit.is_object() && unit.members().empty();
    // Inside a tagged value `{"name":{}}` is accepted as well; elsewhere only null is. The error
    // gets the variant's key as its path, since the fault lies in the content under that key.
    if (!unit.is_null() && !(ctx.inside_tagged && empty_map)) {
      return std::unexpected(invalid_type(unit, "unit variant").within_key(members[0].key));
    }
    return std::string_view(members[0].key);
  }
  return std::unexpected(invalid_type(v, "a variant name"));
}

}  // namespace vpntolvek::json::detail
