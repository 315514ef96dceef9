/*
 * Walks a parsed JSON tree and refuses it if a member with one of a fixed set of keys holds a
 * badly formed identifier. The walk goes through nested objects and arrays and stops at the first
 * failure. The frame decoder runs the same check on each body it completes.
 */
#include "vpntolvek/desktop_protocol/canonical_identifiers.hpp"

#include <array>

#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/frame.hpp"

namespace vpntolvek::desktop_protocol {

namespace {

constexpr std::array<std::string_view, 8> kIdentifierKeys{
    "agent_id",    "request_id",    "account_id",     "resource_id",
    "operation_id", "deployment_id", "correlation_id", "resource_revision_id",
};

// Null passes, so an identifier may be absent by value; the nil UUID, a number or an object fails.
bool is_canonical_identifier(const json::Value& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  auto id = base::parse_canonical_uuid(value.text());
  return id && !id->is_nil();
}

}  // namespace

bool is_identifier_key(std::string_view key) {
  // Most keys fail the cheap tests: identifier keys are 8 to 20 bytes and end in "_id".
  if (key.size() < 8 || key.size() > 20 || key.substr(key.size() - 3) != "_id") return false;
  for (auto k : kIdentifierKeys) {
    if (k == key) return true;
  }
  return false;
}

bool check_canonical_identifiers(const json::Value& value) {
  if (value.is_object()) {
    for (const json::Member& m : value.members()) {
      if (is_identifier_key(m.key)) {
        // An identifier's value is judged whole and not walked into, so an object or array under
        // such a key is refused.
        if (!is_canonical_identifier(m.value)) return false;
      } else if (!check_canonical_identifiers(m.value)) {
        return false;
      }
    }
    return true;
  }
  if (value.is_array()) {
    for (const json::Value& item : value.items()) {
      if (!check_canonical_identifiers(item)) return false;
    }
  }
  return true;
}

bool parse_and_check_ipc_message(std::string_view body) {
  auto tree = json::parse(body, kPipeReadOptions);
  return tree && check_canonical_identifiers(*tree);
}

}  // namespace vpntolvek::desktop_protocol
