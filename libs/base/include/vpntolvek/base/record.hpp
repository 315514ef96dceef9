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
// Per-record and per-field differences are options here, not copied code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vpntolvek::base {

struct FieldOptions {
  // The field may be left out: at the end of an array form, or as a missing
  // key in a map form (it then takes its default value).
  bool may_omit = false;
  // JSON: an absent optional value leaves the key out instead of writing null.
  bool omit_when_absent = false;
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
