#pragma once
// How every reply of the services the agent signs in with is read: the
// token and lifecycle endpoints and the Dralvex enrolment API. A body is
// bounded before it is read, then read as exactly one JSON document (RFC
// 8259 only, a repeated key refused) into a record: no member the record
// does not name, every required member present.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "vpntolvek/json/error.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/json/value.hpp"

namespace vpntolvek::credentials {

// A reply body longer than this is refused unread (as too large).
inline constexpr std::size_t kMaxServiceReplyBytes = 16384;

// The document of a reply. With `object_expected`, a document that is not an
// object fails at once as "invalid type: expected {object_expected}";
// without it the record reader judges it.
std::expected<json::Value, json::ReadError> parse_service_reply(std::string_view body,
                                                                std::optional<std::string_view> object_expected);

template <class R>
std::expected<R, json::ReadError> read_service_reply(std::string_view body,
                                                     std::optional<std::string_view> object_expected = std::nullopt) {
  auto tree = parse_service_reply(body, object_expected);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return json::read_value<R>(*tree);
}

}  // namespace vpntolvek::credentials
