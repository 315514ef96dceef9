/*
 * Checks that a token, identifier or digest has its one accepted spelling, so equal values always
 * have equal text. The JSON hooks for CanonicalId use the same identifier check when reading and
 * write the canonical form back.
 */
#include "credentials/token.hpp"

#include "vpntolvek/base/base64url.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::credentials {

bool is_canonical_token(std::string_view text) {
  if (text.size() != 43) return false;
  auto decoded = base::decode_base64url(text);
  if (!decoded) return false;
  bool ok = decoded->size() == 32;
  if (ok) {
    // 43 characters carry 258 bits for 256 bits of data, so texts differing in the two spare bits
    // could decode alike; encoding again accepts just one of them.
    const std::string again = base::encode_base64url(*decoded);
    ok = again == text;
    base::secure_wipe(const_cast<char*>(again.data()), again.size());
  }
  base::secure_wipe(decoded->data(), decoded->size());
  return ok;
}

bool is_canonical_identifier(std::string_view text) {
  auto id = base::parse_canonical_uuid(text);
  return id && !id->is_nil();
}

std::expected<base::Uuid, json::ReadError> read_canonical_identifier(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::detail::invalid_type(value, "a string"));
  auto id = json::detail::read_uuid(value);
  if (!id) return std::unexpected(std::move(id.error()));
  if (id->is_nil() || id->canonical() != value.text()) {
    return std::unexpected(json::ReadError(json::ReadErrorKind::InvalidValue, "identifier is not canonical"));
  }
  return *id;
}

// On failure the error is passed on and out keeps its old value.
std::expected<void, json::ReadError> json_read(const json::Value& v, CanonicalId& out, const json::ReadContext&) {
  auto id = read_canonical_identifier(v);
  if (!id) return std::unexpected(std::move(id.error()));
  out.value = *id;
  return {};
}

void json_write(json::Writer& w, const CanonicalId& id) { w.string(id.value.canonical()); }

bool is_canonical_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper-case hex is refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vpntolvek::credentials
