#pragma once
// Record descriptions: each record type is described once, and the generic
// engines (MessagePack in tunnel-protocol, JSON in json) read and write every
// described record from that one description.
//
//   struct StreamOpen {
//     std::uint32_t stream_id;
//     std::string target_host;
//     static constexpr auto fields = std::tuple{
//         field("stream_id", &StreamOpen::stream_id),
//         field("target_host", &StreamOpen::target_host)};
//   };
//
// Code tables are enum classes with a table of wire names and positions,
// found by argument-dependent lookup:
//
//   enum class Color { red, green };
//   constexpr std::array<CodeEntry<Color>, 2> code_table(Color) {
//     return {{{Color::red, "red", 0}, {Color::green, "green", 1}}};
//   }
//
// Tagged records (one of several variants, named by a tag) hold a
// std::variant named `value` and list their variants in alternative order;
// the position of a case in `variants` is the variant's index:
//
//   struct Shape {
//     struct Circle { double r; static constexpr auto fields = ...; };
//     struct Empty { static constexpr std::tuple<> fields{}; };
//     std::variant<Circle, Empty> value;
//     static constexpr std::string_view tag_key = "kind";
//     static constexpr auto variants = std::tuple{
//         variant_case<Circle>("circle"), variant_case<Empty>("empty")};
//   };
//
// Per-record and per-field differences are options here, not copied code:
// FieldOptions on a field, and `static constexpr RecordOptions
// record_options{...}` on a record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace vpntolvek::base {

struct FieldOptions {
  // The field may be left out: at the end of an array form, or as a missing
  // key in a map form (it then takes its default value).
  bool may_omit = false;
  // An absent optional value is left out instead of being written as null /
  // nil (MessagePack: only for the last field of an array form).
  bool omit_when_absent = false;
  // An empty list is left out instead of being written (same placement rule).
  bool omit_when_empty = false;
};

// Options of a whole record.
struct RecordOptions {
  // Map form: a key that names no field is skipped with its value instead of
  // failing the read (the top level of a protocol message, where newer peers
  // may add fields).
  bool skip_unknown_keys = false;
};

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view name;
  M R::*member;
  FieldOptions options;

  constexpr M& get(R& r) const { return r.*member; }
  constexpr const M& get(const R& r) const { return r.*member; }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, FieldOptions options = {}) {
  return Field<R, M>{name, member, options};
}

template <class R>
concept DescribedRecord = requires { R::fields; };

template <class R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fld) { (f(fld), ...); }, R::fields);
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
}

template <class R>
constexpr RecordOptions record_options() {
  if constexpr (requires { R::record_options; }) {
    return R::record_options;
  } else {
    return RecordOptions{};
  }
}

// One variant of a tagged record: its type and its wire name (the tag value).
template <class V>
struct VariantCase {
  using type = V;
  std::string_view wire;
};

template <class V>
constexpr VariantCase<V> variant_case(std::string_view wire) {
  return VariantCase<V>{wire};
}

template <class R>
concept TaggedRecord = requires(R r) {
  R::tag_key;
  R::variants;
  r.value;
};

template <class R>
constexpr std::size_t variant_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::variants)>>;
}

// Calls f(case) for each variant case in index order.
template <class R, class F>
constexpr void for_each_variant(F&& f) {
  std::apply([&](const auto&... c) { (f(c), ...); }, R::variants);
}

// The index of a variant by its wire name; nullopt when no variant has it.
template <TaggedRecord R>
constexpr std::optional<std::size_t> variant_from_wire(std::string_view wire) {
  std::optional<std::size_t> found;
  std::size_t i = 0;
  for_each_variant<R>([&](const auto& c) {
    if (!found && c.wire == wire) found = i;
    ++i;
  });
  return found;
}

// The wire name of the variant a tagged record holds.
template <TaggedRecord R>
constexpr std::string_view variant_wire(const R& r) {
  std::string_view wire;
  std::size_t i = 0;
  const std::size_t held = r.value.index();
  for_each_variant<R>([&](const auto& c) {
    if (i++ == held) wire = c.wire;
  });
  return wire;
}

// One entry of a code table: the value, its wire name, and its position
// (the integer index of the code; tables may have gaps).
template <class E>
struct CodeEntry {
  E value;
  std::string_view wire;
  std::uint32_t position;
};

template <class E>
concept CodedEnum = std::is_enum_v<E> && requires { code_table(E{}); };

template <CodedEnum E>
constexpr std::optional<E> code_from_wire(std::string_view wire) {
  for (const auto& entry : code_table(E{})) {
    if (entry.wire == wire) return entry.value;
  }
  return std::nullopt;
}

template <CodedEnum E>
constexpr std::optional<E> code_from_position(std::uint64_t position) {
  for (const auto& entry : code_table(E{})) {
    if (entry.position == position) return entry.value;
  }
  return std::nullopt;
}

template <CodedEnum E>
constexpr std::string_view code_wire(E value) {
  for (const auto& entry : code_table(E{})) {
    if (entry.value == value) return entry.wire;
  }
  return {};
}

}  // namespace vpntolvek::base
