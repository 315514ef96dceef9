#pragma once
// Small shared pieces of the resource manager: identifiers received from
// the server, and the management holds the coordinator hands over.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "resources/store_records.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::resources {

// A pending management pause or delete: the resource stays out of the
// published routes while its generation is at most `expected_generation`.
struct ManagementHold {
  base::Uuid operation_id;
  base::Uuid resource_id;
  std::uint64_t expected_generation = 0;
  bool operator==(const ManagementHold&) const = default;
};

// The holds last accepted from the coordinator, with the identity they belong to.
struct KeptHolds {
  ResourceManagementIdentity identity;
  std::vector<ManagementHold> holds;
};

// Any text form the UUID parser accepts (hyphenated, simple, braced, URN,
// either case); the nil UUID gives nothing.
std::optional<base::Uuid> parse_nonnil_uuid(std::string_view text);

// Whether an id received as text names `id`. Compared as parsed values, so
// that another spelling of the same id cannot slip past a hold.
bool text_names_id(std::string_view text, const base::Uuid& id);

// True when the kept holds belong to `identity`, are not empty, and one of
// them has no equal hold in `holds`.
bool holds_lifted(const std::optional<KeptHolds>& kept, const ResourceManagementIdentity& identity,
                  const std::vector<ManagementHold>& holds);

}  // namespace vpntolvek::resources
