#pragma once
// A small JSON value tree as the strict reader produces it: objects keep
// their members in document order, numbers keep their exact text (so a
// reader of a record can tell `-0`, `1.0` and `1e2` from an integer), and
// string storage is wiped when it is released (documents may hold tokens).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/secret.hpp"

namespace vpntolvek::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view kind_name(Kind kind);

struct Member;

class Value {
 public:
  using Text = std::basic_string<char, std::char_traits<char>, base::WipingAllocator<char>>;

  Value() noexcept;  // null
  static Value null() { return {}; }
  static Value boolean(bool b);
  // `text` must be a JSON number (the reader guarantees it; the writer writes it as is).
  static Value number(std::string_view text);
  static Value string(std::string_view text);
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);

  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&);
  Value& operator=(const Value&);
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  // The number's text exactly as written, or the string's content (unescaped UTF-8).
  std::string_view text() const { return {text_.data(), text_.size()}; }
  // True for a number written without fraction, exponent or the sign of `-0`.
  bool is_integer_text() const;

  std::span<const Value> items() const { return items_; }
  std::span<const Member> members() const;
  // The member named `key` (the first one, should the tree hold duplicates), or nullptr.
  const Value* find(std::string_view key) const;

  // Building (used by the reader and by code that assembles documents).
  std::vector<Value>& mutable_items() { return items_; }
  std::vector<Member>& mutable_members() { return members_; }

  bool operator==(const Value& other) const;

 private:
  void wipe_text() noexcept;

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  Text text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline std::span<const Member> Value::members() const { return members_; }

}  // namespace vpntolvek::json
