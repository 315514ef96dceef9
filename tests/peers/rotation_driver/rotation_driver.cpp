// rotation_driver: one endpoint identity rotation of the standard client, as
// a process of its own, so crash tests can kill it at any step. Works under
// VPNTOLVEK_SYSTEM_ROOT (registry and product data directory) with the
// default registry key; prints the new endpoint id.
#include <cstdio>

#include "credentials/endpoint_identity.hpp"
#include "paths/client_paths.hpp"
#include "runtime/client_config.hpp"
#include "runtime/endpoint_rotation.hpp"

int main() {
  using namespace vpntolvek;
  auto paths = paths::ClientPaths::resolve();
  if (!paths) {
    std::fprintf(stderr, "rotation_driver: %s\n", paths.error().message().c_str());
    return 1;
  }
  const auto registry = credentials::system_registry();
  auto rotated = runtime::rotate_endpoint_identity(registry, runtime::defaults::kRegistryKey, *paths);
  if (!rotated) {
    std::fprintf(stderr, "rotation_driver: %s\n", rotated.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", rotated->canonical().c_str());
  return 0;
}
