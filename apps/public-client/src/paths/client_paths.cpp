/*
 * Settles the product data directory from the environment or the platform default, and separately
 * checks that its folder chain is protected. The two steps are independent: resolve() looks only
 * at the text of the path.
 */
#include "paths/client_paths.hpp"

#include <fmt/format.h>

#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/env.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/path_protection.hpp"

namespace vpntolvek::paths {

base::Result<ClientPaths> ClientPaths::resolve() {
  const auto value = platform::env_var(kProductDataDirVariable);
  if (!value) {
    return std::unexpected(base::Error(fmt::format("failed to read {}", kProductDataDirVariable), value.error()));
  }
  // Unset takes the default, but set and blank is an error, so a misconfigured variable does not
  // pass for the default.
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

base::Result<> check_data_dir_protected(const ClientPaths& paths) {
  auto existing = paths.data_dir.lexically_normal();
  std::error_code ec;
  // Climbs to the nearest existing ancestor: with only /var/lib present, /var/lib/a/b ends at
  // /var/lib. Links are not followed, so a dangling link counts as existing and is checked.
  while (existing.has_relative_path() && std::filesystem::symlink_status(existing, ec).type() ==
                                              std::filesystem::file_type::not_found) {
    existing = existing.parent_path();
  }
  if (auto checked = platform::check_protected_directory_chain(existing); !checked) {
    return std::unexpected(
        base::Error(fmt::format("product data directory is not protected: {}", base::display(checked.error().path)),
                    base::Error(checked.error().reason)));
  }
  return {};
}

}  // namespace vpntolvek::paths
