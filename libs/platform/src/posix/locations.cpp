#include "vpntolvek/platform/locations.hpp"

#include "vpntolvek/platform/env.hpp"

namespace vpntolvek::platform {

std::filesystem::path system_root() {
  auto root = env_var_bytes(kSystemRootVariable);
  if (!root || root->empty()) return "/";
  return std::filesystem::path(*root);
}

std::filesystem::path location(Location which) {
  for (const auto& entry : kLocations) {
    if (entry.location == which) return system_root() / entry.relative;
  }
  return system_root();
}

}  // namespace vpntolvek::platform
