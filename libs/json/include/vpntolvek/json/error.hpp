#pragma once
// The one error a failed JSON reading yields: what went wrong, where in the
// document (the path of keys and indices, and for syntax faults the line and
// column), and a kind callers and tests can branch on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpntolvek::json {

enum class ReadErrorKind : std::uint8_t {
  Syntax,              // not well-formed JSON (bad token, escape, UTF-8, raw control...)
  Eof,                 // the document ended before its value did
  TrailingCharacters,  // something other than white space after the value
  TooDeep,             // nesting beyond the limit
  DuplicateKey,        // a key given twice in one object
  UnknownField,        // a key that is not a field of the record
  MissingField,        // a required field (or a tag) not given
  UnknownVariant,      // an enumeration name or tag value not known
  InvalidType,         // a value of the wrong JSON type
  InvalidValue,        // the right type, out of range
  InvalidLength,       // a positional array with too few (or, for a variant, too many) values
  InvalidUuid,         // a string in none of the accepted UUID text forms
};

// "Syntax", "UnknownField", ...
std::string_view read_error_kind_name(ReadErrorKind kind);

struct TextPosition {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes into the line, 1-based; 0 before the first byte
  bool operator==(const TextPosition&) const = default;
};

class ReadError {
 public:
  ReadError(ReadErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ReadErrorKind kind() const { return kind_; }
  // The fault alone, e.g. "unknown field `colour`, expected `name`, `size`".
  const std::string& detail() const { return detail_; }
  // Where in the tree, e.g. "entries[3].phase" (empty for the document itself).
  const std::string& path() const { return path_; }
  const std::optional<TextPosition>& position() const { return position_; }

  // "entries[3].phase: missing field `status`", or "trailing characters at line 1 column 3".
  std::string message() const;
  std::string diagnostic() const { return std::string(read_error_kind_name(kind_)); }

  // Prefix the path as the error travels out of a member or an element.
  ReadError&& within_key(std::string_view key) &&;
  ReadError&& within_index(std::size_t index) &&;
  ReadError&& at(TextPosition position) && {
    position_ = position;
    return std::move(*this);
  }

  bool operator==(const ReadError&) const = default;

 private:
  ReadErrorKind kind_;
  std::string detail_;
  std::string path_;
  std::optional<TextPosition> position_;
};

}  // namespace vpntolvek::json
