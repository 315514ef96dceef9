#pragma once
// JSON writers. Texts are escaped exactly one way everywhere: `\"` `\\`
// `\b` `\f` `\n` `\r` `\t`, every other control character as `\u00xx` in
// lower case, everything else (the solidus, DEL, all of U+0080 upward) raw.
// Compact output has no white space and no final line break; pretty output
// indents by two spaces, puts one member or element on a line and writes
// `"key": value` (empty containers stay `{}` and `[]`).
//
// The output buffer is wiped when it is released or grows: documents may
// carry tokens. `take()` hands over plain bytes, `take_secret()` a SecretString.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/json/value.hpp"

namespace vpntolvek::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view key);

  void null();
  void boolean(bool value);
  void string(std::string_view utf8);
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // A number given as its JSON text (from a Value), written unchanged.
  void number_text(std::string_view text);
  // A whole tree.
  void value(const Value& value);

  std::string_view view() const { return {out_.data(), out_.size()}; }
  std::size_t size() const { return out_.size(); }
  std::string take();
  base::SecretString take_secret();

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void close(char bracket);

  struct Level {
    bool object;
    bool empty;
  };
  Style style_;
  Value::Text out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends `utf8` as a JSON string literal (with its quotes) to `out`.
void append_quoted(Value::Text& out, std::string_view utf8);
void append_quoted(std::string& out, std::string_view utf8);

std::string write_compact(const Value& value);
std::string write_pretty(const Value& value);

}  // namespace vpntolvek::json
