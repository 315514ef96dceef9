#pragma once
// The MessagePack engine of described records: one writer and one reader for
// every record, tagged record and field kind, driven by the descriptions of
// base/record.hpp.
//
// Field kinds by C++ type: unsigned integers (any integer node in range),
// std::int64_t (signed), bool (boolean nodes only), std::string and
// base::SecretString (text: str or bin holding valid UTF-8), StreamBytes
// (bin, str bytes, or an array of 0..255), std::optional (nil is absent),
// std::vector (list: an array node), Box, code tables, records and tagged
// records.
//
// Reading rules: records come as arrays (fields in order; trailing fields
// marked may_omit may be missing) or as maps keyed by name (str or bin,
// exact bytes) or by position; a position, a code index and a variant index
// are taken only from an 8-bit or 64-bit unsigned node (positive fixint,
// uint 8, uint 64). A key naming no field fails, except in records whose
// options skip unknown keys. Duplicates fail; a missing field fails unless it
// is optional or may be omitted.

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"
#include "vpntolvek/tunnel_protocol/msgpack.hpp"

namespace vpntolvek::tunnel_protocol::mp {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<Box<T>> : std::true_type {};

template <class T>
concept Unsigned = std::unsigned_integral<T> && !std::same_as<T, bool>;

// ------------------------------------------------------------------ write

template <class T>
bool write_value(BoundedTunnelWriter& w, const T& v);

template <class F, class M>
bool field_left_out(const F& f, const M& m) {
  if constexpr (is_optional<M>::value) {
    if (f.options.omit_when_absent && !m.has_value()) return true;
  }
  if constexpr (is_vector<M>::value) {
    if (f.options.omit_when_empty && m.empty()) return true;
  }
  return false;
}

// Writes the fields of R (after `extra` leading entries already counted by
// the caller: the tag of a tagged record).
template <class R>
bool write_record_body(BoundedTunnelWriter& w, const R& r, std::string_view tag_key = {},
                       std::string_view tag = {}) {
  const bool as_map = w.records_as_maps();
  std::uint32_t count = tag.empty() ? 0 : 1;
  base::for_each_field<R>([&](const auto& f) {
    if (!field_left_out(f, f.get(r))) ++count;
  });
  if (!(as_map ? write_map_header(w, count) : write_array_header(w, count))) return false;
  if (!tag.empty()) {
    if (as_map && !write_str(w, tag_key)) return false;
    if (!write_str(w, tag)) return false;
  }
  bool ok = true;
  base::for_each_field<R>([&](const auto& f) {
    if (!ok || field_left_out(f, f.get(r))) return;
    if (as_map && !write_str(w, f.name)) {
      ok = false;
      return;
    }
    ok = write_value(w, f.get(r));
  });
  return ok;
}

template <class T>
bool write_value(BoundedTunnelWriter& w, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return write_bool(w, v);
  } else if constexpr (Unsigned<T>) {
    return write_uint(w, v);
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return write_int(w, v);
  } else if constexpr (std::same_as<T, std::string>) {
    // Never put a str on the wire that the peer must refuse.
    return base::is_valid_utf8(v) && write_str(w, v);
  } else if constexpr (std::same_as<T, base::SecretString>) {
    return base::is_valid_utf8(v.view()) && write_str(w, v.view());
  } else if constexpr (std::same_as<T, StreamBytes>) {
    return write_bin(w, v);
  } else if constexpr (is_optional<T>::value) {
    return v.has_value() ? write_value(w, *v) : write_nil(w);
  } else if constexpr (is_vector<T>::value) {
    if (!write_array_header(w, static_cast<std::uint32_t>(v.size()))) return false;
    for (const auto& e : v) {
      if (!write_value(w, e)) return false;
    }
    return true;
  } else if constexpr (is_box<T>::value) {
    return write_value(w, *v);
  } else if constexpr (base::CodedEnum<T>) {
    return write_str(w, base::code_wire(v));
  } else if constexpr (base::TaggedRecord<T>) {
    const std::string_view tag = base::variant_wire(v);
    return std::visit([&](const auto& alt) { return write_record_body(w, alt, T::tag_key, tag); }, v.value);
  } else {
    static_assert(base::DescribedRecord<T>, "no MessagePack form for this field type");
    return write_record_body(w, v);
  }
}

// ------------------------------------------------------------------- read

using NodeIndex = std::size_t;

inline bool is_index_node(const Node& n) {
  // Positions and indices: positive fixint / uint 8 (width 1) or uint 64.
  return n.type == NodeType::uint && (n.width == 1 || n.width == 8);
}

inline bool is_name_node(const Node& n) { return n.type == NodeType::str || n.type == NodeType::bin; }

template <class T>
bool read_value(const ValueTree& t, NodeIndex i, T& out);

template <Unsigned T>
bool read_unsigned(const Node& n, T& out) {
  if (n.type == NodeType::uint) {
    if (n.value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(n.value);
    return true;
  }
  if (n.type == NodeType::sint) {
    const auto v = static_cast<std::int64_t>(n.value);
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

inline bool read_text(const ValueTree& t, const Node& n, std::string_view& out) {
  if (!is_name_node(n)) return false;
  out = t.text(n);
  return base::is_valid_utf8(out);
}

template <base::CodedEnum E>
bool code_from_key(const ValueTree& t, const Node& key, E& out) {
  std::optional<E> found;
  if (is_name_node(key)) {
    found = base::code_from_wire<E>(t.text(key));
  } else if (is_index_node(key)) {
    found = base::code_from_position<E>(key.value);
  }
  if (!found) return false;
  out = *found;
  return true;
}

template <base::CodedEnum E>
bool read_code(const ValueTree& t, NodeIndex i, E& out) {
  const Node& n = t.node(i);
  if (n.type == NodeType::str) {
    const auto found = base::code_from_wire<E>(t.text(n));
    if (!found) return false;
    out = *found;
    return true;
  }
  if (n.type == NodeType::map && n.count == 1) {
    const Node& value = t.node(t.next(i + 1));
    const bool unit = value.type == NodeType::nil || (value.type == NodeType::map && value.count == 0);
    return unit && code_from_key(t, t.node(i + 1), out);
  }
  return false;
}

// Calls f(field) for the field at runtime position k.
template <class R, class F>
void visit_field(std::size_t k, F&& f) {
  std::size_t i = 0;
  base::for_each_field<R>([&](const auto& fld) {
    if (i++ == k) f(fld);
  });
}

template <class R>
constexpr std::size_t required_array_elements() {
  // Trailing fields that may be left out.
  std::size_t n = base::field_count<R>();
  std::size_t trailing = 0;
  bool still_trailing = true;
  std::array<bool, base::field_count<R>() + 1> omit{};
  std::size_t k = 0;
  base::for_each_field<R>([&](const auto& f) { omit[k++] = f.options.may_omit; });
  for (std::size_t j = n; j-- > 0;) {
    if (still_trailing && omit[j]) {
      ++trailing;
    } else {
      still_trailing = false;
    }
  }
  return n - trailing;
}

template <class R>
bool field_may_be_missing(std::size_t k) {
  bool may = false;
  visit_field<R>(k, [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    may = f.options.may_omit || is_optional<M>::value;
  });
  return may;
}

template <class R>
bool after_read(const R& r) {
  if constexpr (requires { accept_after_read(r); }) {
    return accept_after_read(r);
  } else {
    return true;
  }
}

// The fields of R from `count` array elements starting at node `first`.
template <class R>
bool read_record_elements(const ValueTree& t, NodeIndex first, std::size_t count, R& out) {
  constexpr std::size_t n = base::field_count<R>();
  if (count < required_array_elements<R>() || count > n) return false;
  NodeIndex at = first;
  std::size_t k = 0;
  bool ok = true;
  base::for_each_field<R>([&](const auto& f) {
    if (!ok || k >= count) return;
    ok = read_value(t, at, f.get(out));
    at = t.next(at);
    ++k;
  });
  return ok && after_read(out);
}

// The fields of R from `entries` map entries starting at node `first`,
// leaving out the entry at `skip_key` (the tag's key node), if any.
template <class R>
bool read_record_entries(const ValueTree& t, NodeIndex first, std::size_t entries, NodeIndex skip_key, R& out) {
  constexpr std::size_t n = base::field_count<R>();
  constexpr bool skip_unknown = base::record_options<R>().skip_unknown_keys;
  static_assert(n <= 64);
  if constexpr (n == 0) {
    // A variant without fields reads past whatever else the map holds.
    return after_read(out);
  }
  std::uint64_t seen = 0;
  NodeIndex key = first;
  for (std::size_t e = 0; e < entries; ++e) {
    const NodeIndex value = t.next(key);
    const NodeIndex following = t.next(value);
    if (key == skip_key) {
      key = following;
      continue;
    }
    const Node& k = t.node(key);
    std::optional<std::size_t> position;
    if (is_name_node(k)) {
      const std::string_view name = t.text(k);
      std::size_t j = 0;
      base::for_each_field<R>([&](const auto& f) {
        if (!position && f.name == name) position = j;
        ++j;
      });
    } else if (is_index_node(k)) {
      if (k.value < n) position = static_cast<std::size_t>(k.value);
    } else {
      return false;
    }
    if (!position) {
      if (!skip_unknown) return false;
      key = following;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << *position;
    if (seen & bit) return false;
    seen |= bit;
    bool ok = false;
    visit_field<R>(*position, [&](const auto& f) { ok = read_value(t, value, f.get(out)); });
    if (!ok) return false;
    key = following;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!(seen & (std::uint64_t{1} << j)) && !field_may_be_missing<R>(j)) return false;
  }
  return after_read(out);
}

template <class R>
bool read_record(const ValueTree& t, NodeIndex i, R& out) {
  const Node& n = t.node(i);
  if (n.type == NodeType::array) return read_record_elements(t, i + 1, n.count, out);
  if (n.type == NodeType::map) return read_record_entries(t, i + 1, n.count, static_cast<NodeIndex>(-1), out);
  return false;
}

// Emplaces variant `index` of R and reads it with `read_alt`.
template <class R, class F>
bool with_variant(R& out, std::size_t index, F&& read_alt) {
  bool ok = false;
  std::size_t j = 0;
  base::for_each_variant<R>([&](const auto& c) {
    if (j++ != index) return;
    using V = typename std::remove_cvref_t<decltype(c)>::type;
    ok = read_alt(out.value.template emplace<V>());
  });
  return ok;
}

template <base::TaggedRecord R>
std::optional<std::size_t> variant_from_node(const ValueTree& t, const Node& n) {
  if (is_name_node(n)) return base::variant_from_wire<R>(t.text(n));
  if (is_index_node(n) && n.value < base::variant_count<R>()) return static_cast<std::size_t>(n.value);
  return std::nullopt;
}

template <base::TaggedRecord R>
bool read_tagged(const ValueTree& t, NodeIndex i, R& out) {
  const Node& n = t.node(i);
  if (n.type == NodeType::array) {
    if (n.count == 0) return false;
    const auto index = variant_from_node<R>(t, t.node(i + 1));
    if (!index) return false;
    const NodeIndex rest = t.next(i + 1);
    return with_variant(out, *index,
                        [&](auto& alt) { return read_record_elements(t, rest, n.count - 1, alt); });
  }
  if (n.type == NodeType::map) {
    NodeIndex tag_key = static_cast<NodeIndex>(-1);
    NodeIndex key = i + 1;
    for (std::size_t e = 0; e < n.count; ++e) {
      const Node& k = t.node(key);
      if (is_name_node(k) && t.text(k) == R::tag_key) {
        if (tag_key != static_cast<NodeIndex>(-1)) return false;
        tag_key = key;
      }
      key = t.next(t.next(key));
    }
    if (tag_key == static_cast<NodeIndex>(-1)) return false;
    const auto index = variant_from_node<R>(t, t.node(t.next(tag_key)));
    if (!index) return false;
    return with_variant(out, *index,
                        [&](auto& alt) { return read_record_entries(t, i + 1, n.count, tag_key, alt); });
  }
  return false;
}

inline bool read_bytes(const ValueTree& t, NodeIndex i, StreamBytes& out) {
  const Node& n = t.node(i);
  if (n.type == NodeType::bin || n.type == NodeType::str) {
    const auto bytes = t.bytes(n);
    // Where the payload's storage is shared, the bytes stay where they are.
    out = t.owner() ? StreamBytes(t.owner(), bytes.data(), bytes.size()) : StreamBytes(bytes);
    return true;
  }
  if (n.type == NodeType::array) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(n.count);
    for (NodeIndex e = i + 1; e < t.next(i); e = t.next(e)) {
      std::uint8_t b;
      if (!read_unsigned(t.node(e), b)) return false;
      bytes.push_back(b);
    }
    out = StreamBytes(std::span<const std::uint8_t>(bytes));
    return true;
  }
  return false;
}

template <class T>
bool read_value(const ValueTree& t, NodeIndex i, T& out) {
  const Node& n = t.node(i);
  if constexpr (std::same_as<T, bool>) {
    if (n.type != NodeType::boolean) return false;
    out = n.boolean;
    return true;
  } else if constexpr (Unsigned<T>) {
    return read_unsigned(n, out);
  } else if constexpr (std::same_as<T, std::int64_t>) {
    if (n.type == NodeType::sint) {
      out = static_cast<std::int64_t>(n.value);
      return true;
    }
    if (n.type == NodeType::uint && n.value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(n.value);
      return true;
    }
    return false;
  } else if constexpr (std::same_as<T, std::string>) {
    std::string_view text;
    if (!read_text(t, n, text)) return false;
    out.assign(text);
    return true;
  } else if constexpr (std::same_as<T, base::SecretString>) {
    std::string_view text;
    if (!read_text(t, n, text)) return false;
    out = base::SecretString(text);
    return true;
  } else if constexpr (std::same_as<T, StreamBytes>) {
    return read_bytes(t, i, out);
  } else if constexpr (is_optional<T>::value) {
    if (n.type == NodeType::nil) {
      out.reset();
      return true;
    }
    return read_value(t, i, out.emplace());
  } else if constexpr (is_vector<T>::value) {
    if (n.type != NodeType::array) return false;
    out.clear();
    out.reserve(n.count);
    for (NodeIndex e = i + 1; e < t.next(i); e = t.next(e)) {
      if (!read_value(t, e, out.emplace_back())) return false;
    }
    return true;
  } else if constexpr (is_box<T>::value) {
    return read_value(t, i, *out);
  } else if constexpr (base::CodedEnum<T>) {
    return read_code(t, i, out);
  } else if constexpr (base::TaggedRecord<T>) {
    return read_tagged(t, i, out);
  } else {
    static_assert(base::DescribedRecord<T>, "no MessagePack form for this field type");
    return read_record(t, i, out);
  }
}

// Reads a whole payload as one value of T (pre-check with the given limits,
// no trailing bytes). For tests and tools; the codec's entry points add the
// size limit, the direction and the validation.
template <class T>
std::optional<T> read_payload(std::span<const std::uint8_t> payload, const PrecheckLimits& limits = {}) {
  auto checked = check_payload(payload, limits);
  if (!checked || checked->end_offset != payload.size()) return std::nullopt;
  const ValueTree tree(payload, *checked);
  T out{};
  if (!read_value(tree, 0, out)) return std::nullopt;
  return out;
}

// Writes one value of T, as arrays or (as_maps) as maps, without limit.
template <class T>
base::SecretBytes write_payload(const T& value, bool as_maps = false) {
  BoundedTunnelWriter w(initial_writer_capacity, std::numeric_limits<std::size_t>::max());
  w.set_records_as_maps(as_maps);
  write_value(w, value);
  return w.take();
}

}  // namespace vpntolvek::tunnel_protocol::mp
