/*
 * Derives filesystem paths from one root, "/" unless an environment variable names another, so a
 * changed root moves them together.
 */
#include "vpntolvek/platform/locations.hpp"

#include <string>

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

std::filesystem::path user_runtime_dir(uid_t uid) {
  return system_root() / "run/user" / std::to_string(uid) / "vpntolvek";
}

std::filesystem::path uninstall_exit_socket_path(uid_t uid, std::uint32_t session_id, pid_t pid) {
  // Uid 1000, session 2 and pid 77 give run/user/1000/vpntolvek/UninstallExit.v1.s2.p77 below the
  // root.
  return user_runtime_dir(uid) / ("UninstallExit.v1.s" + std::to_string(session_id) + ".p" + std::to_string(pid));
}

}  // namespace vpntolvek::platform
