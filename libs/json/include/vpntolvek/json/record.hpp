#pragma once
// The JSON engine over record descriptions (base/record.hpp): one struct
// description serves MessagePack and JSON alike.
//
//   auto item = json::read_document<Item>(bytes);          // strict reading
//   std::string out = json::to_json(item);                 // compact, field order
//   json::Writer w(json::Style::Pretty); json::write_value(w, item);
//
// Reading a record from an object: members in any order; a key that names no
// field fails ("unknown field") unless the caller or the record skips unknown
// keys; after the object, the first required field not seen, in field order,
// fails ("missing field"). An optional field may be null or left out; a field
// with `may_omit` takes its default when left out. A tagged record reads all
// members, then its tag, then the chosen variant's fields from the rest (a
// variant without fields ignores the rest). Writing puts every field in field
// order, an absent optional as null unless `omit_when_absent`, a tag first.
//
// Field kinds: std::string, base::SecretString, bool, signed and unsigned
// integers (range-checked; a number with a fraction or exponent, or `-0`, is
// never an integer), coded enums (by wire name), base::Uuid (the four
// standard text forms on reading, canonical on writing), std::optional,
// std::vector, described and tagged records. A type of one's own joins by
// providing, found by ADL:
//   std::expected<void, json::ReadError> json_read(const json::Value&, T&, const json::ReadContext&);
//   void json_write(json::Writer&, const T&);

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/json/error.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/value.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::json {

enum class UnknownKeys : std::uint8_t { Refuse, Skip };

struct RecordReadOptions {
  // Keys that name no field: refused, or skipped with their value. A record
  // whose description says `skip_unknown_keys` always skips.
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
  // Also accept the forms other writers of the same records produce (we
  // never write them): a record as a positional array of its values in field
  // order (a tagged record with its tag first), and an enumeration as a
  // one-member object {"name": null} (inside a tagged record also {"name": {}}).
  bool alternate_forms = false;
};

struct ReadContext {
  const RecordReadOptions* options;
  // Reading a member of a tagged record's variant (or something inside one).
  bool inside_tagged = false;
};

using ReadResult = std::expected<void, ReadError>;

// ------------------------------------------------------------ shared helpers

namespace detail {

ReadError invalid_type(const Value& got, std::string_view expected);
ReadError invalid_value(std::string_view got, std::string_view expected);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected);
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError invalid_length(std::size_t got, std::string_view expected);
ReadError trailing_elements();

std::expected<std::uint64_t, ReadError> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
std::expected<std::int64_t, ReadError> read_signed(const Value& v, std::int64_t min, std::int64_t max,
                                                   std::string_view expected);
std::expected<base::Uuid, ReadError> read_uuid(const Value& v);
// The name an enumeration value is given by: a string, or (alternate forms)
// the key of a one-member object.
std::expected<std::string_view, ReadError> read_enum_name(const Value& v, const ReadContext& ctx);

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept CustomJson = requires(const Value& v, T& t, const T& ct, const ReadContext& c, Writer& w) {
  { json_read(v, t, c) } -> std::same_as<ReadResult>;
  json_write(w, ct);
};

template <class R>
constexpr auto field_names() {
  std::array<std::string_view, base::field_count<R>()> names{};
  std::size_t i = 0;
  base::for_each_field<R>([&](const auto& f) { names[i++] = f.name; });
  return names;
}

template <class R>
constexpr auto variant_names() {
  std::array<std::string_view, base::variant_count<R>()> names{};
  std::size_t i = 0;
  base::for_each_variant<R>([&](const auto& c) { names[i++] = c.wire; });
  return names;
}

template <base::CodedEnum E>
constexpr auto code_names() {
  constexpr auto table = code_table(E{});
  std::array<std::string_view, table.size()> names{};
  for (std::size_t i = 0; i < table.size(); ++i) names[i] = table[i].wire;
  return names;
}

template <class R>
constexpr bool record_skips_unknown() {
  return base::record_options<R>().skip_unknown_keys;
}

}  // namespace detail

// ---------------------------------------------------------------- reading

template <class T>
ReadResult read_into(const Value& v, T& out, const ReadContext& ctx);

namespace detail {

template <class R, std::size_t... I>
ReadResult read_field_at(std::size_t index, const Value& v, R& out, const ReadContext& ctx,
                         std::index_sequence<I...>) {
  ReadResult result;
  ((I == index ? (void)(result = read_into(v, std::get<I>(R::fields).get(out), ctx)) : void()), ...);
  return result;
}

// Fields not given: optional ones stay absent, `may_omit` ones keep their
// default, the first other one (in field order) fails.
template <class R>
ReadResult check_missing(std::span<const bool> seen) {
  std::optional<ReadError> missing;
  std::size_t i = 0;
  base::for_each_field<R>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (!missing && !seen[i] && !IsOptional<M>::value && !f.options.may_omit) missing = missing_field(f.name);
    ++i;
  });
  if (missing) return std::unexpected(std::move(*missing));
  return {};
}

// Reads the members of an object into `out`, leaving out the member named
// `skip_key` (a tag already read).
template <class R>
ReadResult read_fields_from_members(std::span<const Member> members, R& out, const ReadContext& ctx, bool skip_unknown,
                                    std::string_view skip_key = {}) {
  constexpr std::size_t n = base::field_count<R>();
  static constexpr auto names = field_names<R>();
  std::array<bool, n> seen{};
  for (const Member& m : members) {
    if (!skip_key.empty() && m.key == skip_key) continue;
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (names[i] == m.key) {
        index = i;
        break;
      }
    }
    if (index == n) {
      if (skip_unknown) continue;
      return std::unexpected(unknown_field(m.key, names));
    }
    if (seen[index]) return std::unexpected(duplicate_field(m.key));
    seen[index] = true;
    if constexpr (n > 0) {
      auto r = read_field_at(index, m.value, out, ctx, std::make_index_sequence<n>{});
      if (!r) return std::unexpected(std::move(r.error()).within_key(m.key));
    }
  }
  return check_missing<R>(seen);
}

// Positional form: one value per field in field order; trailing `may_omit`
// fields may be left off.
template <class R>
ReadResult read_fields_from_items(std::span<const Value> items, R& out, const ReadContext& ctx,
                                  std::string_view length_expected, bool too_many_is_length) {
  constexpr std::size_t n = base::field_count<R>();
  static constexpr auto names = field_names<R>();
  if (items.size() > n) {
    if (too_many_is_length) return std::unexpected(invalid_length(items.size(), length_expected));
    return std::unexpected(trailing_elements());
  }
  std::size_t required = 0;
  std::size_t i = 0;
  base::for_each_field<R>([&](const auto& f) {
    ++i;
    if (!f.options.may_omit) required = i;
  });
  if (items.size() < required) return std::unexpected(invalid_length(items.size(), length_expected));
  if constexpr (n > 0) {
    for (std::size_t k = 0; k < items.size(); ++k) {
      auto r = read_field_at(k, items[k], out, ctx, std::make_index_sequence<n>{});
      if (!r) return std::unexpected(std::move(r.error()).within_key(names[k]));
    }
  }
  return {};
}

template <class R>
std::string length_text(std::string_view kind) {
  // Appended to one named string: g++ 12 on a precompiled header misreads the
  // moves of a chain of temporaries (a false -Warray-bounds).
  std::string text(kind);
  text.append(" with ").append(std::to_string(base::field_count<R>())).append(" elements");
  return text;
}

template <base::DescribedRecord R>
ReadResult read_record(const Value& v, R& out, const ReadContext& ctx) {
  if (v.is_object()) {
    const bool skip = record_skips_unknown<R>() || ctx.options->unknown_keys == UnknownKeys::Skip;
    return read_fields_from_members(v.members(), out, ctx, skip);
  }
  if (v.is_array() && ctx.options->alternate_forms) {
    return read_fields_from_items(v.items(), out, ctx, length_text<R>("struct"), false);
  }
  return std::unexpected(invalid_type(v, ctx.options->alternate_forms ? "a map or a sequence" : "a map"));
}

template <base::TaggedRecord R, std::size_t... I>
ReadResult read_variant_at(std::size_t index, const Value& v, R& out, const ReadContext& ctx,
                           std::index_sequence<I...>) {
  ReadResult result;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using Case = std::remove_cvref_t<decltype(std::get<K>(R::variants))>;
    using V = typename Case::type;
    V alt{};
    ReadContext inner{ctx.options, true};
    if (v.is_object()) {
      // A variant without fields takes no notice of other members.
      const bool skip = base::field_count<V>() == 0 || record_skips_unknown<V>() ||
                        ctx.options->unknown_keys == UnknownKeys::Skip;
      result = read_fields_from_members(v.members(), alt, inner, skip, R::tag_key);
    } else {
      result = read_fields_from_items(v.items().subspan(1), alt, inner, length_text<V>("struct variant"), true);
    }
    if (result) out.value.template emplace<K>(std::move(alt));
  };
  ((I == index ? one(std::integral_constant<std::size_t, I>{}) : void()), ...);
  return result;
}

template <base::TaggedRecord R>
ReadResult read_tagged(const Value& v, R& out, const ReadContext& ctx) {
  static constexpr auto names = variant_names<R>();
  const Value* tag = nullptr;
  if (v.is_object()) {
    for (const Member& m : v.members()) {
      if (m.key != R::tag_key) continue;
      if (tag) return std::unexpected(duplicate_field(R::tag_key));
      tag = &m.value;
    }
  } else if (v.is_array() && ctx.options->alternate_forms) {
    if (!v.items().empty()) tag = &v.items().front();
  } else {
    return std::unexpected(invalid_type(v, "internally tagged enum"));
  }
  if (!tag) return std::unexpected(missing_field(R::tag_key));
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier").within_key(R::tag_key));
  auto index = base::variant_from_wire<R>(tag->text());
  if (!index) return std::unexpected(unknown_variant(tag->text(), names).within_key(R::tag_key));
  return read_variant_at(*index, v, out, ctx, std::make_index_sequence<base::variant_count<R>()>{});
}

}  // namespace detail

template <class T>
ReadResult read_into(const Value& v, T& out, const ReadContext& ctx) {
  if constexpr (detail::CustomJson<T>) {
    return json_read(v, out, ctx);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    auto r = read_into(v, inner, ctx);
    if (!r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    out.assign(v.text());
    return {};
  } else if constexpr (std::same_as<T, base::SecretString>) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    out = base::SecretString(v.text());
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    if (!v.is_bool()) return std::unexpected(detail::invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto n = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!n) return std::unexpected(std::move(n.error()));
    out = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::integer_name<T>());
    if (!n) return std::unexpected(std::move(n.error()));
    out = static_cast<T>(*n);
    return {};
  } else if constexpr (base::CodedEnum<T>) {
    static constexpr auto names = detail::code_names<T>();
    auto name = detail::read_enum_name(v, ctx);
    if (!name) return std::unexpected(std::move(name.error()));
    auto code = base::code_from_wire<T>(*name);
    if (!code) return std::unexpected(detail::unknown_variant(*name, names));
    out = *code;
    return {};
  } else if constexpr (std::same_as<T, base::Uuid>) {
    auto id = detail::read_uuid(v);
    if (!id) return std::unexpected(std::move(id.error()));
    out = *id;
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    T items;
    items.reserve(v.items().size());
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      typename T::value_type item{};
      auto r = read_into(v.items()[i], item, ctx);
      if (!r) return std::unexpected(std::move(r.error()).within_index(i));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (base::TaggedRecord<T>) {
    return detail::read_tagged(v, out, ctx);
  } else if constexpr (base::DescribedRecord<T>) {
    return detail::read_record(v, out, ctx);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

// Reads a T from a value of a tree.
template <class T>
std::expected<T, ReadError> read_value(const Value& v, const RecordReadOptions& options = {}) {
  T out{};
  ReadContext ctx{&options};
  auto r = read_into(v, out, ctx);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Parses `bytes` strictly and reads a T from the document.
template <class T>
std::expected<T, ReadError> read_document(std::string_view bytes, const RecordReadOptions& options = {},
                                          const ReadOptions& syntax = {}) {
  auto tree = parse(bytes, syntax);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_value<T>(*tree, options);
}

// ---------------------------------------------------------------- writing

template <class T>
void write_value(Writer& w, const T& v);

namespace detail {

template <class R>
void write_fields(Writer& w, const R& r) {
  base::for_each_field<R>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    const M& m = f.get(r);
    if constexpr (IsOptional<M>::value) {
      if (!m && f.options.omit_when_absent) return;
    }
    if constexpr (IsVector<M>::value) {
      if (m.empty() && f.options.omit_when_empty) return;
    }
    w.key(f.name);
    write_value(w, m);
  });
}

}  // namespace detail

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (detail::CustomJson<T>) {
    json_write(w, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (std::same_as<T, std::string>) {
    w.string(v);
  } else if constexpr (std::same_as<T, base::SecretString>) {
    w.string(v.view());
  } else if constexpr (std::same_as<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.signed_integer(v);
  } else if constexpr (base::CodedEnum<T>) {
    w.string(base::code_wire(v));
  } else if constexpr (std::same_as<T, base::Uuid>) {
    w.string(v.canonical());
  } else if constexpr (detail::IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.end_array();
  } else if constexpr (base::TaggedRecord<T>) {
    w.begin_object();
    w.key(T::tag_key);
    w.string(base::variant_wire(v));
    std::visit([&](const auto& alt) { detail::write_fields(w, alt); }, v.value);
    w.end_object();
  } else if constexpr (base::DescribedRecord<T>) {
    w.begin_object();
    detail::write_fields(w, v);
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

template <class T>
std::string to_json(const T& v, Style style = Style::Compact) {
  Writer w(style);
  write_value(w, v);
  return w.take();
}

}  // namespace vpntolvek::json
