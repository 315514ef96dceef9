#pragma once
// The new endpoint identity after the Dralvex observer found that this
// machine's identity belongs to another contract (a cloned machine).

#include <array>
#include <string_view>

#include "paths/client_paths.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/registry.hpp"

namespace vpntolvek::runtime {

// The state files bound to the endpoint identity, in the order they go.
inline constexpr std::array<std::string_view, 9> kIdentityBoundStateFiles{
    "agent-credential.v1",          "credential-identity.v1",        "agent-refresh-operation.v1",
    "dralvex-intent.v1",            "resource-desired-state.v1",     "resource-restrictions.v1",
    "resource-management-cache.v1", "resource-management-journal.v1", "dralvex-revocation.v1",
};

// Deletes the nine identity-bound state files (failures, a missing file
// included, are ignored), then writes a new random endpoint id under
// `registry_key`. Deleting first means that a crash between the two steps
// never leaves the new id beside state of the old one.
base::Result<base::Uuid> rotate_endpoint_identity(const platform::Registry& registry, std::string_view registry_key,
                                                  const paths::ClientPaths& paths);

}  // namespace vpntolvek::runtime
