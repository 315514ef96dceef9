/*
 * Writes the page records as JSON by walking their `fields` and `variants` tables, and builds the
 * value form by parsing that same text. Enumerations become the text of their code table. The
 * closing scan works on the `dp` resource records, not on the converted page items.
 */
#include "bridge/desktop_snapshot.hpp"

#include <cstdlib>

#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::bridge {

std::string serialize(const DesktopSnapshot& snapshot) { return json::to_json(snapshot); }

json::Value to_json_value(const DesktopSnapshot& snapshot) {
  // Our own text of well-formed records always reads back.
  auto value = json::parse(serialize(snapshot), json::ReadOptions{.max_depth = 127});
  // The return type has no place for an error, so a failed parse ends the process. The deepest
  // path (snapshot, resources, items, item, actions, decision) nests six levels, far below 127.
  if (!value) std::abort();
  return std::move(*value);
}

std::string serialize(const DesktopError& error) { return json::to_json(error); }

json::Value to_json_value(const DesktopError& error) {
  auto value = json::parse(serialize(error));
  if (!value) std::abort();
  return std::move(*value);
}

std::string serialize(const AuxiliaryTarget& target) { return json::to_json(target); }

std::string decimal_text(std::uint64_t value) { return std::to_string(value); }

json::Value to_json_value(tp::DralvexBaseResourceStatus status) { return json::Value::string(base::code_wire(status)); }
json::Value to_json_value(dp::DralvexOverviewReason reason) { return json::Value::string(base::code_wire(reason)); }
json::Value to_json_value(tp::ResourceOriginScheme scheme) { return json::Value::string(base::code_wire(scheme)); }
json::Value to_json_value(dp::ResourceOperationPhase phase) { return json::Value::string(base::code_wire(phase)); }
json::Value to_json_value(dp::CommandErrorCode code) { return json::Value::string(base::code_wire(code)); }

bool has_restriction_pending_item(const std::vector<dp::ResourceManagementItem>& items) {
  constexpr std::string_view kPending = "restriction_pending";
  for (const auto& item : items) {
    // Testing for an absent revision first keeps the dereference valid. Current 3 with desired 4
    // returns true before any decision is read.
    if (!item.current_revision_number || *item.current_revision_number != item.desired_revision_number) return true;
    for (const auto* decision : {&item.actions.pause, &item.actions.resume, &item.actions.delete_, &item.actions.restore}) {
      if (decision->reason && *decision->reason == kPending) return true;
    }
  }
  // An empty list ends here too.
  return false;
}

}  // namespace vpntolvek::bridge
