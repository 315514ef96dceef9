/*
 * Parses a reply body into a JSON tree for the read_service_reply template, which turns it into a
 * record; parse errors pass through unchanged.
 */
#include "credentials/service_reply.hpp"

#include <string>

#include "vpntolvek/json/reader.hpp"

namespace vpntolvek::credentials {

std::expected<json::Value, json::ReadError> parse_service_reply(std::string_view body,
                                                                std::optional<std::string_view> object_expected) {
  auto tree = json::parse(body);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Parsing succeeds for arrays, strings and null too.
  if (object_expected && !tree->is_object()) {
    return std::unexpected(
        json::ReadError(json::ReadErrorKind::InvalidType, std::string("invalid type: expected ").append(*object_expected)));
  }
  return std::move(*tree);
}

}  // namespace vpntolvek::credentials
