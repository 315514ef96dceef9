#pragma once
// The field rules of tunnel messages and of the records nested in them. Each
// returns ok or the first rule broken, in the protocol's fixed order (which
// callers can observe). TunnelMessage::validate applies them per kind.

#include <optional>
#include <string_view>

#include "vpntolvek/tunnel_protocol/error.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::tunnel_protocol {

inline constexpr std::size_t max_text_bytes = 512;
inline constexpr std::size_t max_description_chars = 500;
inline constexpr std::size_t max_capabilities = 64;
inline constexpr std::size_t max_page_entries = 32;

// Not blank (Unicode white space aside) and at most 512 bytes, untrimmed.
TunnelResult<void> check_text_field(std::string_view text, std::string_view label);
TunnelResult<void> check_optional_text_field(const std::optional<std::string>& text, std::string_view label);
// Any of the four UUID text forms, not nil.
TunnelResult<void> check_identifier(std::string_view text, std::string_view label);
// Exactly 64 characters of 0-9 and a-f.
bool is_state_token(std::string_view text);
// The canonical dotted-decimal text of an IPv4 address in an allowed range:
// for a host kind its range, without one any of loopback and the three
// private ranges.
bool is_allowed_origin_host(std::string_view host, std::optional<ResourceOriginHostKind> kind);

TunnelResult<void> validate_desired_state_item(const ResourceDesiredStateItem& item);
TunnelResult<void> validate_restriction_operation(const ResourceRestrictionOperation& operation);
TunnelResult<void> validate_action_decision(const ResourceManagementActionDecision& decision);
TunnelResult<void> validate_configuration(const ResourceManagementConfiguration& configuration);
TunnelResult<void> validate_deployment(const ResourceManagementDeployment& deployment);
TunnelResult<void> validate_management_item(const ResourceManagementItem& item);
TunnelResult<void> validate_snapshot_page(const ResourceManagementSnapshotPage& page);
TunnelResult<void> validate_mutation(const ResourceManagementMutation& mutation);

}  // namespace vpntolvek::tunnel_protocol
