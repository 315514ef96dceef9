/*
 * Compares identifiers by their parsed UUID value and detects when a kept management hold has gone
 * from a newer list.
 */
#include "resources/resource_helpers.hpp"

#include <algorithm>

namespace vpntolvek::resources {

std::optional<base::Uuid> parse_nonnil_uuid(std::string_view text) {
  auto id = base::parse_uuid(text);
  if (!id || id->is_nil()) return std::nullopt;
  return id;
}

bool text_names_id(std::string_view text, const base::Uuid& id) {
  const auto parsed = base::parse_uuid(text);
  return parsed && *parsed == id;
}

bool holds_lifted(const std::optional<KeptHolds>& kept, const ResourceManagementIdentity& identity,
                  const std::vector<ManagementHold>& holds) {
  if (!kept || !(kept->identity == identity) || kept->holds.empty()) return false;
  return std::any_of(kept->holds.begin(), kept->holds.end(), [&](const ManagementHold& old) {
    // Equality covers the generation too: a hold kept with expected generation 5 and now listed
    // with 6 counts as lifted.
    return std::find(holds.begin(), holds.end(), old) == holds.end();
  });
}

}  // namespace vpntolvek::resources
