#pragma once
// Canonical tokens and identifiers: the forms every stored record requires.

#include <expected>
#include <string_view>

#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/json/error.hpp"
#include "vpntolvek/json/value.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::credentials {

// True when `text` is the unpadded base64url encoding of exactly 32 bytes
// (43 characters that decode and encode back to themselves). The decoded
// bytes are wiped.
bool is_canonical_token(std::string_view text);

// A UUID as 36-character lower-case hyphenated text, not nil.
bool is_canonical_identifier(std::string_view text);

// Reads one member value of a stored record as a canonical identifier: a JSON
// string (else the reader's type error) that parses as a UUID (else the UUID
// parser's error), is not nil and equals its canonical rendering byte for
// byte (else "identifier is not canonical").
std::expected<base::Uuid, json::ReadError> read_canonical_identifier(const json::Value& value);

// A UUID member that must be canonical when read; written canonical.
struct CanonicalId {
  base::Uuid value;
  bool operator==(const CanonicalId&) const = default;
};
std::expected<void, json::ReadError> json_read(const json::Value& v, CanonicalId& out, const json::ReadContext& ctx);
void json_write(json::Writer& w, const CanonicalId& id);

// True for 64 characters of 0-9 and a-f.
bool is_canonical_digest(std::string_view text);

}  // namespace vpntolvek::credentials
