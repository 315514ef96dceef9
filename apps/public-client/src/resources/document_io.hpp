#pragma once
// Reading and writing a resource state document: the size limit, the strict
// reader with the forms these files accept, the compact writer. Included by
// the document sources only (it brings in the JSON engine).

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "resources/store_errors.hpp"
#include "resources/store_records.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::resources::detail {

// These files also accept the positional array form of records and the
// one-member object form of enumerations; unknown and repeated keys are refused.
inline constexpr json::RecordReadOptions kStoreReadOptions{.unknown_keys = json::UnknownKeys::Refuse,
                                                           .alternate_forms = true};

// Plain content to envelope: `TooLarge` before reading, `Malformed` for any
// reading fault (its detail is not kept).
template <class Envelope, class Error>
std::expected<Envelope, Error> decode_document(std::string_view plaintext, std::size_t limit) {
  if (plaintext.size() > limit) return std::unexpected(Error(Error::Kind::TooLarge));
  auto envelope = json::read_document<Envelope>(plaintext, kStoreReadOptions);
  if (!envelope) return std::unexpected(Error(Error::Kind::Malformed));
  return std::move(*envelope);
}

// Envelope to compact JSON; `TooLarge` when it exceeds the file's limit.
template <class Envelope, class Error>
std::expected<std::string, Error> encode_document(const Envelope& envelope, std::size_t limit) {
  std::string out = json::to_json(envelope);
  if (out.size() > limit) {
    base::secure_wipe(out.data(), out.size());
    return std::unexpected(Error(Error::Kind::TooLarge));
  }
  return out;
}

// Operation ids pairwise distinct: the 16-byte ids sorted, neighbours compared.
template <class Entries>
bool operation_ids_distinct(const Entries& entries) {
  std::vector<base::Uuid> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.operation_id);
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

}  // namespace vpntolvek::resources::detail
