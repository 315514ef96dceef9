/*
 * Translates message kinds between wire name, numeric index and position in the TunnelMessage
 * variant list, and checks the rules of an overview. A kind is its position in that list, so
 * reordering the variants changes the indexes.
 */
#include "vpntolvek/tunnel_protocol/messages.hpp"

#include <limits>

#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::tunnel_protocol {

std::optional<std::size_t> tunnel_message_kind_from_name(std::string_view name) {
  return base::variant_from_wire<TunnelMessage>(name);
}

std::optional<std::size_t> tunnel_message_kind_from_index(std::uint64_t index) {
  // Compared in 64 bits before narrowing, so a huge index cannot wrap into a valid kind.
  if (index >= tunnel_message_kind_count) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::string_view tunnel_message_kind_name(std::size_t kind) {
  std::string_view name;
  std::size_t i = 0;
  base::for_each_variant<TunnelMessage>([&](const auto& c) {
    // Counts through the variants in order; a kind past the last one leaves the name empty.
    if (i++ == kind) name = c.wire;
  });
  return name;
}

namespace {

bool valid_dns_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    // An empty label is refused, so "a..b", ".a" and "a." all fail.
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Returns nothing when the overview is valid, otherwise the code of the first rule broken.
std::optional<std::string_view> check_dralvex_overview(const OverviewWire& overview) {
  // Taken as a signed number: 2^63 and above are negative, hence invalid.
  if (static_cast<std::int64_t>(overview.contract_id) < 2) return "dralvex_overview_contract_invalid";
  if (!overview.resource) return std::nullopt;
  const DralvexBaseResourceV1& resource = *overview.resource;
  const auto id = base::parse_canonical_uuid(resource.resource_id);
  if (!id || id->is_nil()) return "dralvex_overview_resource_invalid";
  // Without an address, neither status nor reason is restricted.
  if (!resource.address) return std::nullopt;
  if (overview.reason || resource.status != DralvexBaseResourceStatus::available) {
    return "dralvex_overview_address_restricted";
  }
  const std::string_view host = std::visit([](const auto& a) -> std::string_view { return a.host; },
                                           resource.address->value);
  // Tested before the host, so a zero port is reported even when the host is bad too.
  if (const auto* tcp = std::get_if<DralvexPublicAddressV1::Tcp>(&resource.address->value); tcp && tcp->port == 0) {
    return "dralvex_overview_port_invalid";
  }
  if (!valid_dns_host(host)) return "dralvex_overview_host_invalid";
  return std::nullopt;
}

}  // namespace vpntolvek::tunnel_protocol
