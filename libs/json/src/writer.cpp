/*
 * Builds JSON text in one buffer, out_, from single calls or from a whole Value tree. Values and
 * keys first pass through before_value(), which writes the comma and line break due at that point,
 * while levels_ holds one entry per open container. The caller pairs each begin with its end and,
 * inside an object, calls key() before each value. take() and take_secret() copy the text out,
 * then wipe and empty the buffer.
 */
#include "vpntolvek/json/writer.hpp"

#include <charconv>

namespace vpntolvek::json {
namespace {

template <class Out>
void append_quoted_to(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a UTF-8 byte such as 0xc3 would be negative where char is signed, and
    // would pass for a control character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before the escape. For a"b the quote at i = 1 flushes "a" and sets
    // run to 2; the append after the loop writes "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void append_quoted(Value::Text& out, std::string_view utf8) { append_quoted_to(out, utf8); }
void append_quoted(std::string& out, std::string_view utf8) { append_quoted_to(out, utf8); }

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma and indentation for this member, so its value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::Pretty) newline_indent(levels_.size());
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back(Level{true, true});
}

void Writer::close(char bracket) {
  // Read before the pop discards it. After the pop, levels_.size() is the parent's depth, where
  // the closing bracket belongs; an empty container stays {} or [] even in pretty style.
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::Pretty && !empty) newline_indent(levels_.size());
  out_.push_back(bracket);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back(Level{false, true});
}

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view key) {
  before_value();
  append_quoted_to(out_, key);
  out_.push_back(':');
  if (style_ == Style::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool value) {
  before_value();
  if (value) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::string(std::string_view utf8) {
  before_value();
  append_quoted_to(out_, utf8);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  // The longest results take 20 characters, 18446744073709551615 and -9223372036854775808, so
  // to_chars cannot run out of room and ec is not needed.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

// Appends the text unquoted and unchecked, so it must already be a JSON number.
void Writer::number_text(std::string_view text) {
  before_value();
  out_.append(text.data(), text.size());
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.as_bool()); break;
    case Kind::Number: number_text(v.text()); break;
    case Kind::String: string(v.text()); break;
    case Kind::Array:
      begin_array();
      for (const auto& item : v.items()) value(item);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string Writer::take() {
  std::string out(out_.data(), out_.size());
  // Must come before clear(), which sets the size to zero and would leave nothing to wipe.
  base::secure_wipe(out_.data(), out_.size());
  out_.clear();
  return out;
}

base::SecretString Writer::take_secret() {
  base::SecretString out(std::string_view(out_.data(), out_.size()));
  base::secure_wipe(out_.data(), out_.size());
  out_.clear();
  return out;
}

std::string write_compact(const Value& value) {
  Writer w(Style::Compact);
  w.value(value);
  return w.take();
}

std::string write_pretty(const Value& value) {
  Writer w(Style::Pretty);
  w.value(value);
  return w.take();
}

}  // namespace vpntolvek::json
