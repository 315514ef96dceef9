#pragma once
// The identifier rule every desktop pipe message obeys, in both directions:
// a member named like an identifier (`request_id`, `resource_id`, ...), at
// any depth and inside arrays too, holds null or a canonical UUID text (36
// characters, lower-case, hyphenated, not nil). Other members are only
// searched for such members; `operation_ids` itself is not an identifier.

#include <string_view>

#include "vpntolvek/json/value.hpp"

namespace vpntolvek::desktop_protocol {

// True for the eight identifier member names, compared byte for byte.
bool is_identifier_key(std::string_view key);

// True when every identifier member of the tree holds null or a canonical UUID.
bool check_canonical_identifiers(const json::Value& value);

// Reads `body` as one JSON value by the pipe's reading rules (the last
// repeated member wins, at most 127 levels) and applies the rule; false when
// either fails.
bool parse_and_check_ipc_message(std::string_view body);

}  // namespace vpntolvek::desktop_protocol
