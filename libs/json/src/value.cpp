/*
 * Implements the tree node: building, copying, moving, comparing and wiping. The factories set the
 * kind and fill only the store that belongs to it, leaving the others empty. Destruction and move
 * assignment both go through wipe_text(), which reads the current kind to decide whether inline
 * string bytes need overwriting.
 */
#include "vpntolvek/json/value.hpp"

#include <utility>

namespace vpntolvek::json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

Value::Value() noexcept = default;

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(std::string_view text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_.assign(text.data(), text.size());
  return v;
}

Value Value::string(std::string_view text) {
  Value v;
  v.kind_ = Kind::String;
  v.text_.assign(text.data(), text.size());
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

Value::Value(const Value& other)
    : kind_(other.kind_), bool_(other.bool_), text_(other.text_), items_(other.items_), members_(other.members_) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first leaves this value untouched if an allocation fails, and keeps `other` readable
    // when it is a child of this value.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The source keeps its kind, so a moved-from string is still recognised as one when its destructor
// wipes the bytes left inside it.
Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      members_(std::move(other.members_)) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Must run before kind_ is replaced, because wiping depends on the old kind.
    wipe_text();
    kind_ = other.kind_;
    bool_ = other.bool_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = std::move(other.members_);
  }
  return *this;
}

Value::~Value() { wipe_text(); }

void Value::wipe_text() noexcept {
  // Heap storage is wiped by the allocator when it is released; only a short
  // text kept inside the object needs wiping here (also after a move, which
  // leaves the bytes behind).
  if (kind_ == Kind::String && text_.capacity() < sizeof(Text)) base::secure_wipe(text_.data(), text_.capacity());
  text_.clear();
}

bool Value::is_integer_text() const {
  if (kind_ != Kind::Number) return false;
  if (text_ == "-0") return false;
  for (char c : text_) {
    if (c == '.' || c == 'e' || c == 'E') return false;
  }
  return true;
}

// Scans in document order. The pointer refers into members_, so adding or removing members can
// invalidate it.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Numbers compare by text and members by order: `1.0` differs from `1`, and `{"a":1,"b":2}` from
// `{"b":2,"a":1}`.
bool Value::operator==(const Value& other) const {
  return kind_ == other.kind_ && bool_ == other.bool_ && text_ == other.text_ && items_ == other.items_ &&
         members_ == other.members_;
}

}  // namespace vpntolvek::json
