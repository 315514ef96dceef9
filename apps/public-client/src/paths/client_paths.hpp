#pragma once
// The product data directory, from which every component derives its files.

#include <filesystem>
#include <string_view>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::paths {

inline constexpr std::string_view kProductDataDirVariable = "CLIENT_PRODUCT_DATA_DIR";

// Names below the product data directory.
inline constexpr std::string_view kStateDirName = "state";
inline constexpr std::string_view kLogsDirName = "logs";
inline constexpr std::string_view kReleasesDirName = "releases";
inline constexpr std::string_view kDownloadsDirName = "downloads";
inline constexpr std::string_view kCurrentName = "current";

struct ClientPaths {
  // Exactly as resolved: not made canonical, not checked to exist.
  std::filesystem::path data_dir;

  // `CLIENT_PRODUCT_DATA_DIR` trimmed of white space, which must then be an
  // absolute path; when unset, the product data directory under the system
  // root. Reads only the environment, touches no file.
  static base::Result<ClientPaths> resolve();

  std::filesystem::path state_dir() const { return data_dir / kStateDirName; }
  std::filesystem::path logs_dir() const { return data_dir / kLogsDirName; }

  bool operator==(const ClientPaths&) const = default;
};

// Refuses a data directory another account could redirect or write in: the
// directory (when it exists) and every folder above it must be root's and
// writable by root alone, never a link; a shared sticky folder such as /tmp
// may lie above a root-owned one. What is missing yet is made by root later.
base::Result<> check_data_dir_protected(const ClientPaths& paths);

}  // namespace vpntolvek::paths
