#pragma once
// The strict JSON reader: RFC 8259 exactly, driven by Boost.JSON's
// basic_parser so that it sees every key (duplicates) and the text of every
// number. A byte-order mark is not white space; only space, tab, line feed
// and carriage return may surround the value. Strings must be valid UTF-8
// and escapes may not leave a lone surrogate.

#include <cstddef>
#include <expected>
#include <string_view>

#include "vpntolvek/json/error.hpp"
#include "vpntolvek/json/value.hpp"

namespace vpntolvek::json {

enum class DuplicateKeys : std::uint8_t {
  Refuse,    // a key given twice in one object fails the reading
  LastWins,  // the later value replaces the earlier one, at the earlier position
};

struct ReadOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
  // The most objects and arrays nested inside one another, the outermost
  // counting as the first. Opening one more fails with "recursion limit exceeded".
  std::size_t max_depth = 127;
};

// Reads exactly one JSON document from `bytes`.
std::expected<Value, ReadError> parse(std::string_view bytes, const ReadOptions& options = {});

}  // namespace vpntolvek::json
