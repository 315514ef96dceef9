#pragma once
// The checks a page action's numbers and resource form pass before the
// bridge queues anything: counters as decimal texts, and the form's fields
// in their fixed order (the first failure gives the answer).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/desktop_action.hpp"
#include "vpntolvek/desktop_protocol/page_records.hpp"

namespace vpntolvek::bridge {

namespace dp = desktop_protocol;

inline constexpr std::string_view kInvalidGeneration = "desktop_invalid_generation";

// ASCII digits only, non-empty, at most 2^64 - 1; leading zeros allowed.
std::optional<std::uint64_t> parse_generation(std::string_view text);

struct ValidResourceForm {
  std::string display_name;
  std::string label;
  std::string origin_host;
  std::uint16_t origin_port = 0;
};

// "resource_field_too_long", "resource_required_field",
// "resource_invalid_origin" or "resource_invalid_port", checked in that order
// (the description first).
std::expected<ValidResourceForm, std::string_view> validate_resource_form(const ResourceFormDto& form);

// The form's port, white space removed at both ends, read as an unsigned
// 16-bit decimal number ("+80" is 80).
std::optional<std::uint16_t> parse_form_port(std::string_view text);

// The description the agent gets: trimmed, absent when the form has none or
// it is empty (for a replace: empty when the item has one, to clear it).
std::optional<std::string> create_description(const ResourceFormDto& form);
std::optional<std::string> replace_description(const ResourceFormDto& form, const dp::ResourceManagementItem& item);

// Whether the item's decisions allow replacing it by the form.
bool replace_allowed(const ResourceFormDto& form, const dp::ResourceManagementItem& item);

}  // namespace vpntolvek::bridge
