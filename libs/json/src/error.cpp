/*
 * Renders a read error as text and grows the path that says where in the document it arose. The
 * path is built from the inside out: a caller on the way up adds its own key or index in front of
 * what deeper levels have already put there. message() then joins path, detail and position,
 * leaving out path or position when unset.
 */
#include "vpntolvek/json/error.hpp"

#include <fmt/format.h>

namespace vpntolvek::json {

std::string_view read_error_kind_name(ReadErrorKind kind) {
  switch (kind) {
    case ReadErrorKind::Syntax: return "Syntax";
    case ReadErrorKind::Eof: return "Eof";
    case ReadErrorKind::TrailingCharacters: return "TrailingCharacters";
    case ReadErrorKind::TooDeep: return "TooDeep";
    case ReadErrorKind::DuplicateKey: return "DuplicateKey";
    case ReadErrorKind::UnknownField: return "UnknownField";
    case ReadErrorKind::MissingField: return "MissingField";
    case ReadErrorKind::UnknownVariant: return "UnknownVariant";
    case ReadErrorKind::InvalidType: return "InvalidType";
    case ReadErrorKind::InvalidValue: return "InvalidValue";
    case ReadErrorKind::InvalidLength: return "InvalidLength";
    case ReadErrorKind::InvalidUuid: return "InvalidUuid";
  }
  return "ReadError";
}

std::string ReadError::message() const {
  std::string out;
  if (!path_.empty()) out = fmt::format("{}: ", path_);
  out += detail_;
  if (position_) out += fmt::format(" at line {} column {}", position_->line, position_->column);
  return out;
}

ReadError&& ReadError::within_key(std::string_view key) && {
  // A dot separates two keys but not a key and an index: `[2].name` within `items` becomes
  // `items[2].name`.
  if (path_.empty()) {
    path_ = std::string(key);
  } else if (path_.front() == '[') {
    path_ = fmt::format("{}{}", key, path_);
  } else {
    path_ = fmt::format("{}.{}", key, path_);
  }
  return std::move(*this);
}

ReadError&& ReadError::within_index(std::size_t index) && {
  // Index 2 gives `[2][0]` before `[0]` and `[2].name` before `name`.
  if (path_.empty() || path_.front() == '[') {
    path_ = fmt::format("[{}]{}", index, path_);
  } else {
    path_ = fmt::format("[{}].{}", index, path_);
  }
  return std::move(*this);
}

}  // namespace vpntolvek::json
