// The one translation unit that instantiates Boost.JSON's parser: it is
// heavy, and nothing else needs to see it.
#include "vpntolvek/json/reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vpntolvek::json {
namespace {

namespace bj = boost::json;

// Past this many members an object's keys are also kept in a hash map, so a
// hostile document cannot make duplicate checks quadratic.
constexpr std::size_t kLinearKeyScan = 16;

// An open array or object. Its children wait on the builder's shared
// staging stacks and move into an exactly sized vector when it closes, so
// no container reallocates while it grows.
struct Frame {
  bool object;
  std::size_t first;  // index of its first child on the staging stack
  // Objects: the key waiting for its value, and where it goes when it repeats
  // a key under last-wins.
  std::string pending_key;
  // An absolute position in the builder's members_, not relative to `first`. It stays valid while
  // a nested value is read, because nested members are pushed above it and removed again before
  // the value arrives.
  std::optional<std::size_t> replace_at;
  // Null until the object outgrows the linear scan; then it maps each key to its absolute position
  // in members_.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
};

// Handler that Boost.JSON's parser calls for each token. Scalars and closed containers all go
// through put(), which hands them to the innermost open container or makes them the root. A
// callback that returns false with an error code set stops the parse.
class TreeBuilder {
 public:
  // The parser requires these four limits of its handler; the largest size_t in effect switches
  // them off, leaving nesting depth as the limit set through the options.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  explicit TreeBuilder(DuplicateKeys duplicates) : duplicates_(duplicates) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    // `first` records the current height of items_. For `[1,[2,3]]` the outer frame has first 0
    // and the inner one first 1, so closing the inner array takes only 2 and 3 and leaves 1 for
    // the outer.
    stack_.push_back(Frame{false, items_.size(), {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    const std::size_t first = stack_.back().first;
    std::vector<Value> items;
    items.reserve(items_.size() - first);
    std::move(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.end(), std::back_inserter(items));
    // Drops the moved-from elements, so the stack is back at the height it had when this array
    // opened.
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(first), items_.end());
    // The frame must go before put() runs; otherwise the finished array would be added to itself
    // rather than to its parent.
    stack_.pop_back();
    return put(Value::array(std::move(items)));
  }
  bool on_object_begin(bj::error_code&) {
    stack_.push_back(Frame{true, members_.size(), {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    const std::size_t first = stack_.back().first;
    std::vector<Member> members;
    members.reserve(members_.size() - first);
    std::move(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end(), std::back_inserter(members));
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end());
    // As with arrays, the pop comes before put(). It also discards the key map, whose positions
    // point at members that have just been removed.
    stack_.pop_back();
    return put(Value::object(std::move(members)));
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    // The parser may deliver a string in pieces; this call brings the last one, so text_ holds the
    // full content only after the append.
    text_.append(s.data(), s.size());
    Value v = Value::string(std::string_view(text_.data(), text_.size()));
    // clear() keeps the buffer and its bytes, so the content is overwritten first; the size is
    // still needed here, which fixes the order.
    base::secure_wipe(text_.data(), text_.size());
    text_.clear();
    return put(std::move(v));
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key_.append(s.data(), s.size());
    Frame& frame = stack_.back();
    frame.replace_at.reset();
    // The check runs as soon as the key is complete, so under Refuse a repeated key fails before
    // its value is read.
    if (auto seen = find_key(frame, key_)) {
      if (duplicates_ == DuplicateKeys::Refuse) {
        failure_ = ReadError(ReadErrorKind::DuplicateKey, fmt::format("duplicate field `{}`", key_));
        ec = bj::error::test_failure;  // any code: the failure above is what is reported
        return false;
      }
      // Under last-wins the new value overwrites the old one in its place: `{"a":1,"b":2,"a":3}`
      // yields a=3, then b=2.
      frame.replace_at = *seen;
    }
    frame.pending_key = std::move(key_);
    // A moved-from string has unspecified content, and the next key is appended to key_, so it
    // must be emptied explicitly.
    key_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored in all three callbacks; only the text is kept, so `1.0` and
  // `-0` survive unchanged.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) { return put(Value::boolean(b)); }
  bool on_null(bj::error_code&) { return put(Value::null()); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  std::optional<Value>& root() { return root_; }
  std::optional<ReadError>& failure() { return failure_; }

  // Covers a string left half read when the parse stopped early, including bytes held inside the
  // string object itself.
  ~TreeBuilder() { base::secure_wipe(text_.data(), text_.capacity()); }

 private:
  bool number(bj::string_view s) {
    number_.append(s.data(), s.size());
    Value v = Value::number(number_);
    number_.clear();
    return put(std::move(v));
  }

  std::optional<std::size_t> find_key(const Frame& frame, const std::string& key) const {
    if (frame.index) {
      auto it = frame.index->find(key);
      if (it == frame.index->end()) return std::nullopt;
      return it->second;
    }
    // Starting at frame.first keeps keys of enclosing objects out of the comparison, so
    // `{"a":{"a":1}}` has no duplicate.
    for (std::size_t i = frame.first; i < members_.size(); ++i) {
      if (members_[i].key == key) return i;
    }
    return std::nullopt;
  }

  bool put(Value v) {
    // With no container open, the value is the document's top-level value.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& frame = stack_.back();
    if (!frame.object) {
      items_.push_back(std::move(v));
      return true;
    }
    if (frame.replace_at) {
      // Key and position stay as they were, so the key map needs no update.
      members_[*frame.replace_at].value = std::move(v);
      frame.replace_at.reset();
      return true;
    }
    // pending_key is consumed here, so on_key must have run for this frame before each value of an
    // object.
    members_.push_back(Member{std::move(frame.pending_key), std::move(v)});
    frame.pending_key.clear();
    const std::size_t count = members_.size() - frame.first;
    if (frame.index) {
      // The 17th member is the first to exceed the limit: it builds the map from all 17 members,
      // and later ones are added singly. This must follow the push, since it reads
      // members_.back().
      frame.index->emplace(members_.back().key, members_.size() - 1);
    } else if (count > kLinearKeyScan) {
      frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = frame.first; i < members_.size(); ++i) frame.index->emplace(members_[i].key, i);
    }
    return true;
  }

  DuplicateKeys duplicates_;
  std::vector<Frame> stack_;
  std::vector<Value> items_;     // elements of the open arrays, innermost last
  std::vector<Member> members_;  // members of the open objects, innermost last
  std::optional<Value> root_;
  std::optional<ReadError> failure_;
  Value::Text text_;
  std::string key_;
  std::string number_;
};

// Only `\n` ends a line, and the column counts bytes since the last one, not characters. For
// offset 3 in `a\nbc` (with a real line break) the second line starts at 2, so the column is 1.
TextPosition position_of(std::string_view bytes, std::size_t offset) {
  TextPosition pos;
  std::size_t line_start = 0;
  offset = std::min(offset, bytes.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

// Also true for empty input, which is therefore reported as a missing value rather than a
// broken-off one.
bool only_white_space(std::string_view bytes) {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Codes with a wording of their own are matched first; the rest are described by the byte at the
// offset where the parser stopped.
ReadError syntax_error(const bj::error_code& ec, std::string_view bytes, std::size_t offset) {
  if (ec == bj::error::extra_data) {
    return ReadError(ReadErrorKind::TrailingCharacters, "trailing characters").at(position_of(bytes, offset));
  }
  if (ec == bj::error::too_deep) {
    return ReadError(ReadErrorKind::TooDeep, "recursion limit exceeded").at(position_of(bytes, offset));
  }
  if (ec == bj::error::incomplete) {
    std::string_view what = only_white_space(bytes) ? "EOF while parsing a value" : "EOF while parsing";
    return ReadError(ReadErrorKind::Eof, std::string(what)).at(position_of(bytes, bytes.size()));
  }
  std::string detail;
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape) {
    detail = "lone surrogate in escape";
  } else if (ec == bj::error::expected_hex_digit) {
    detail = "invalid escape";
  } else if (ec == bj::error::exponent_overflow) {
    detail = "number out of range";
  } else if (offset < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[offset]);
    // Control bytes are shown in hex, as printing them would break up the message: a raw line
    // break inside a string gives `0x0a`.
    if (byte < 0x20) {
      detail = fmt::format("unexpected control character 0x{:02x}", byte);
    } else if (byte >= 0x80) {
      detail = "invalid UTF-8 or unexpected byte";
    } else {
      detail = fmt::format("unexpected character `{}`", static_cast<char>(byte));
    }
  } else {
    // The parser stopped at the end of the input, so there is no byte to quote.
    detail = ec.message();
  }
  return ReadError(ReadErrorKind::Syntax, std::move(detail)).at(position_of(bytes, offset));
}

}  // namespace

std::expected<Value, ReadError> parse(std::string_view bytes, const ReadOptions& options) {
  bj::parse_options opts;
  opts.max_depth = options.max_depth;
  opts.allow_comments = false;
  opts.allow_trailing_commas = false;
  opts.allow_invalid_utf8 = false;
  // The arguments after the options are forwarded to the TreeBuilder constructor.
  bj::basic_parser<TreeBuilder> parser(opts, options.duplicate_keys);
  bj::error_code ec;
  std::size_t consumed = 0;
  try {
    // `false` says no more data will follow, so a document that breaks off is reported as
    // incomplete instead of being left suspended. write_some does not fail on bytes after a
    // complete document, hence the comparison of `consumed` further down.
    consumed = parser.write_some(false, bytes.data(), bytes.size(), ec);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadError(ReadErrorKind::Syntax, "out of memory while reading"));
  }
  auto& handler = parser.handler();
  // Must be tested before `ec`: for a duplicate key, `ec` holds only a placeholder code and the
  // real error is in the handler.
  if (handler.failure()) {
    return std::unexpected(std::move(*handler.failure()).at(position_of(bytes, consumed)));
  }
  if (ec) return std::unexpected(syntax_error(ec, bytes, consumed));
  if (consumed != bytes.size()) {
    return std::unexpected(
        ReadError(ReadErrorKind::TrailingCharacters, "trailing characters").at(position_of(bytes, consumed)));
  }
  if (!handler.root()) {
    return std::unexpected(ReadError(ReadErrorKind::Eof, "EOF while parsing a value").at(position_of(bytes, consumed)));
  }
  return std::move(*handler.root());
}

}  // namespace vpntolvek::json
