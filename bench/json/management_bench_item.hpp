/*
 * Builds deterministic management items from a small index, so that benchmarks get the same data
 * on each run. The item builder takes its resource, configuration and deployment ids from the id
 * helper, with a different fill byte for each kind, so ids of different kinds can't collide even
 * for the same index. Nothing is shared between calls.
 */
#pragma once
// One management snapshot item with every optional record present: the item
// the management benchmarks page, cache and publish.

#include <cstdint>
#include <string>

#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::bench {

using namespace vpntolvek::tunnel_protocol;

// The last two bytes hold n with the high byte first, and the other fourteen hold b. For n = 300
// (0x012c) they are 0x01 and 0x2c, so each 16-bit n gives its own id.
inline base::Uuid id(std::uint8_t b, std::uint16_t n = 1) {
  base::Uuid u;
  u.bytes.fill(b);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

inline ResourceManagementItem item(std::uint16_t i) {
  ResourceManagementItem it;
  it.resource_id = id(0x51, i).canonical();
  it.display_name = "Team wiki number " + std::to_string(i);
  it.intent = "active";
  it.generation = 1000 + i;
  it.desired_revision_number = 12;
  it.current_revision_number = 11;
  it.public_host = "wiki-" + std::to_string(i) + ".apps.example.test";
  ResourceManagementConfiguration config{id(0x52, i).canonical(), 12, "wiki", ResourceOriginScheme::https,
                                         "10.20.30.40",          8443, ResourceAccessMode::open};
  it.current_configuration = config;
  it.desired_configuration = config;
  ResourceManagementDeployment deployment{id(0x53, i).canonical(), 7, "active", "recorded", std::nullopt,
                                          "recorded", std::nullopt, "serving", "2026-12-01T10:00:00Z"};
  it.current_deployment = deployment;
  it.publication = ResourceManagementPublication{"published", std::nullopt, "2026-12-01T10:00:00Z",
                                                 "2026-11-30T10:00:00Z", std::nullopt};
  it.policy = ResourceManagementPolicy{"allowed", std::nullopt, 3};
  it.actions.edit_metadata.allowed = true;
  it.actions.edit_route.allowed = true;
  it.actions.pause.allowed = true;
  // Actions that are not allowed carry a reason instead, so both forms of an action occur in each
  // item.
  it.actions.resume.reason = "not_paused";
  it.actions.delete_.allowed = true;
  it.actions.restore.reason = "not_deleted";
  it.created_at = "2026-11-01T10:00:00Z";
  it.updated_at = "2026-12-01T10:00:00Z";
  // The quotes and the newline must be escaped in JSON, so each item takes a reader or writer
  // through its escape handling too.
  it.description = "Wiki of the team \"platform\"\nwith notes";
  return it;
}

}  // namespace vpntolvek::bench
