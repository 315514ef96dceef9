/*
 * Builds the errors for reading an enum whose variant name sits under "type" and whose content
 * sits under "payload". Each function only formats a ReadError from what was found and what was
 * expected; returning it up the read path is left to the caller.
 */
#include "vpntolvek/desktop_protocol/adjacent_tagged.hpp"

namespace vpntolvek::desktop_protocol::adjacent_detail {

json::ReadError stray_member(std::string_view key) {
  return json::detail::invalid_value("\"" + std::string(key) + "\"", "\"type\" or \"payload\"");
}

// The value passed in is the content of the member, not the whole enum, so the error is placed
// under the "payload" key.
json::ReadError bad_unit_payload(const json::Value& payload, std::string_view type_name, std::string_view wire) {
  return json::detail::invalid_type(payload, "unit variant " + std::string(type_name) + "::" + std::string(wire))
      .within_key("payload");
}

json::ReadError bad_struct_payload(const json::Value& payload, std::string_view type_name, std::string_view wire) {
  return json::detail::invalid_type(payload, "struct variant " + std::string(type_name) + "::" + std::string(wire))
      .within_key("payload");
}

json::ReadError bad_shape(const json::Value& v, std::string_view type_name) {
  return json::detail::invalid_type(v, "adjacently tagged enum " + std::string(type_name));
}

json::ReadError bad_array_length(std::size_t got, std::string_view type_name) {
  return json::detail::invalid_length(got, "adjacently tagged enum " + std::string(type_name));
}

// Index 7 with a count of 3 reports integer `7` against "variant index 0 <= i < 3"; the largest
// valid index is count - 1.
json::ReadError bad_index(std::uint64_t index, std::size_t count) {
  return json::detail::invalid_value("integer `" + std::to_string(index) + "`",
                                     "variant index 0 <= i < " + std::to_string(count));
}

}  // namespace vpntolvek::desktop_protocol::adjacent_detail
