#pragma once
// Adjacently tagged types of the desktop pipe: one object with "type" (the
// variant's wire name) and "payload" (its record). Every envelope, command
// and event has this form, and so do the tagged states inside the status
// records. A type joins by being a tagged record (base/record.hpp) with
// tag_key "type" and `static constexpr AdjacentOptions adjacent{...}`; the
// JSON engine then reads and writes it through the hooks below.
//
// Writing: "type" first, then "payload"; a variant without fields is written
// with "type" alone. Reading: "type" and "payload" in either order; a member
// other than these two is refused unless the type is tolerant; a variant
// with fields needs "payload", an object (or, for newtype variants, whatever
// the payload type accepts); a variant without fields takes no payload or
// null. With alternate forms (the desktop app's reading) the tag may also be
// a one-member object and the whole value a [tag, payload] array.

#include <string>
#include <string_view>
#include <utility>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::desktop_protocol {

struct AdjacentOptions {
  // The type's name in reading errors ("DesktopEvent").
  std::string_view name;
  // The alternatives are the payloads themselves (the envelopes), read by
  // their own readers; otherwise each alternative is a record read from an
  // object only.
  bool newtype = false;
  // Members other than "type" and "payload" are skipped, not refused.
  bool tolerant = false;
};

template <class R>
concept AdjacentlyTagged = base::TaggedRecord<R> && requires {
  { R::adjacent } -> std::convertible_to<AdjacentOptions>;
};

namespace adjacent_detail {

json::ReadError stray_member(std::string_view key);
json::ReadError bad_unit_payload(const json::Value& payload, std::string_view type_name, std::string_view wire);
json::ReadError bad_struct_payload(const json::Value& payload, std::string_view type_name, std::string_view wire);
json::ReadError bad_shape(const json::Value& v, std::string_view type_name);
json::ReadError bad_array_length(std::size_t got, std::string_view type_name);
json::ReadError bad_index(std::uint64_t index, std::size_t count);

template <class V>
constexpr bool object_only() {
  if constexpr (requires { V::object_only; }) {
    return V::object_only;
  } else {
    return false;
  }
}

// A variant without fields: written with "type" alone.
template <class V>
constexpr bool is_unit() {
  if constexpr (base::DescribedRecord<V>) {
    return base::field_count<V>() == 0;
  } else {
    return false;
  }
}

// `held_back`: the payload was met before its tag was known (the object
// form), or lies inside one that was; the readers' widenings apply only
// there.
template <AdjacentlyTagged R, std::size_t K>
json::ReadResult read_alternative(const json::Value* payload, R& out, const json::ReadContext& ctx,
                                  std::string_view wire, bool held_back) {
  using V = typename std::remove_cvref_t<decltype(std::get<K>(R::variants))>::type;
  constexpr AdjacentOptions opts = R::adjacent;
  V alt{};
  if constexpr (!opts.newtype && is_unit<V>()) {
    if (payload && !payload->is_null()) return std::unexpected(bad_unit_payload(*payload, opts.name, wire));
  } else {
    if (!payload) return std::unexpected(json::detail::missing_field("payload"));
    if constexpr (!opts.newtype || object_only<V>()) {
      if (!payload->is_object()) return std::unexpected(bad_struct_payload(*payload, opts.name, wire));
    }
    json::ReadContext inner{ctx.options, held_back};
    auto r = json::read_into(*payload, alt, inner);
    if (!r) return std::unexpected(std::move(r.error()).within_key("payload"));
  }
  out.value.template emplace<K>(std::move(alt));
  return {};
}

template <AdjacentlyTagged R, std::size_t... I>
json::ReadResult read_at(std::size_t index, const json::Value* payload, R& out, const json::ReadContext& ctx,
                         std::string_view wire, bool held_back, std::index_sequence<I...>) {
  json::ReadResult result;
  ((I == index ? (void)(result = read_alternative<R, I>(payload, out, ctx, wire, held_back)) : void()), ...);
  return result;
}

template <AdjacentlyTagged R>
constexpr auto wire_names() {
  std::array<std::string_view, base::variant_count<R>()> names{};
  std::size_t i = 0;
  base::for_each_variant<R>([&](const auto& c) { names[i++] = c.wire; });
  return names;
}

}  // namespace adjacent_detail

template <AdjacentlyTagged R>
json::ReadResult json_read(const json::Value& v, R& out, const json::ReadContext& ctx) {
  static constexpr auto names = adjacent_detail::wire_names<R>();
  constexpr AdjacentOptions opts = R::adjacent;
  const bool alternate = ctx.options->alternate_forms;
  const json::Value* tag = nullptr;
  const json::Value* payload = nullptr;
  std::optional<std::size_t> index;
  if (v.is_object()) {
    for (const json::Member& m : v.members()) {
      if (m.key == "type") {
        tag = &m.value;
      } else if (m.key == "payload") {
        payload = &m.value;
      } else if (!opts.tolerant) {
        return std::unexpected(adjacent_detail::stray_member(m.key));
      }
    }
    if (!tag) return std::unexpected(json::detail::missing_field("type"));
  } else if (v.is_array() && alternate) {
    const auto items = v.items();
    if (items.size() != 2) return std::unexpected(adjacent_detail::bad_array_length(items.size(), opts.name));
    tag = &items[0];
    payload = &items[1];
    // Inside a payload the tag may also be the variant's position.
    if (ctx.inside_tagged && tag->is_number() && tag->is_integer_text() && tag->text().front() != '-') {
      auto n = json::detail::read_unsigned(*tag, ~std::uint64_t{0}, "u64");
      if (!n || *n >= names.size()) {
        return std::unexpected(adjacent_detail::bad_index(n ? *n : ~std::uint64_t{0}, names.size()));
      }
      index = static_cast<std::size_t>(*n);
    } else if (!tag->is_string()) {
      return std::unexpected(json::detail::invalid_type(*tag, "variant identifier"));
    }
  } else {
    return std::unexpected(adjacent_detail::bad_shape(v, opts.name));
  }
  std::string_view wire;
  if (!index) {
    json::ReadContext tag_ctx{ctx.options, true};
    auto name = tag->is_string() ? std::expected<std::string_view, json::ReadError>(tag->text())
                                 : json::detail::read_enum_name(*tag, tag_ctx);
    if (!name) return std::unexpected(std::move(name.error()).within_key("type"));
    index = base::variant_from_wire<R>(*name);
    if (!index) return std::unexpected(json::detail::unknown_variant(*name, names).within_key("type"));
  }
  wire = names[*index];
  // In the array form the payload follows its tag: it is held back only
  // when an enclosing object-form payload was.
  const bool held_back = ctx.inside_tagged || v.is_object();
  return adjacent_detail::read_at(*index, payload, out, ctx, wire, held_back,
                                  std::make_index_sequence<base::variant_count<R>()>{});
}

template <AdjacentlyTagged R>
void json_write(json::Writer& w, const R& r) {
  constexpr AdjacentOptions opts = R::adjacent;
  w.begin_object();
  w.key("type");
  w.string(base::variant_wire(r));
  std::visit(
      [&](const auto& alt) {
        using V = std::remove_cvref_t<decltype(alt)>;
        if constexpr (!opts.newtype && adjacent_detail::is_unit<V>()) {
          return;
        } else {
          w.key("payload");
          json::write_value(w, alt);
        }
      },
      r.value);
  w.end_object();
}

}  // namespace vpntolvek::desktop_protocol
