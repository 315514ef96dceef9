#include "paths/client_paths.hpp"

#include <fmt/format.h>

#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/env.hpp"
#include "vpntolvek/platform/locations.hpp"

namespace vpntolvek::paths {

base::Result<ClientPaths> ClientPaths::resolve() {
  const auto value = platform::env_var(kProductDataDirVariable);
  if (!value) {
    return std::unexpected(base::Error(fmt::format("failed to read {}", kProductDataDirVariable), value.error()));
  }
  if (!value->has_value()) return ClientPaths{platform::location(platform::Location::ProductDataDir)};
  const auto trimmed = base::trim_white_space(**value);
  if (trimmed.empty()) {
    return std::unexpected(base::Error(fmt::format("{} must not be empty when set", kProductDataDirVariable)));
  }
  if (!trimmed.starts_with('/')) {
    return std::unexpected(base::Error(fmt::format("{} must be an absolute path when set", kProductDataDirVariable)));
  }
  return ClientPaths{std::filesystem::path(std::string(trimmed))};
}

}  // namespace vpntolvek::paths
