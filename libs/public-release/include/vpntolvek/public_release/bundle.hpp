#pragma once
// The update bundle: a fixed header, a JSON manifest listing the release's
// files, then their contents back to back. Extraction reads the bundle once,
// from one open file, digesting each file on its way to disk, and writes only
// below the destination folder without following any symlink there.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/path_protection.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::public_release {

inline constexpr std::string_view kBundleMagic = "VPNTOLVEK_UPDATE_BUNDLE_V1\n";
inline constexpr std::uint64_t kMaxBundleManifestBytes = 1024 * 1024;

struct UpdateBundleFile {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;

  static constexpr auto fields = std::tuple{base::field("path", &UpdateBundleFile::path),
                                            base::field("sha256", &UpdateBundleFile::sha256),
                                            base::field("size_bytes", &UpdateBundleFile::size_bytes)};
};

struct UpdateBundleManifest {
  std::uint32_t schema_version = 0;
  std::string release_id;
  std::string version;
  std::string entrypoint;
  std::vector<UpdateBundleFile> files;

  static constexpr auto fields = std::tuple{
      base::field("schema_version", &UpdateBundleManifest::schema_version),
      base::field("release_id", &UpdateBundleManifest::release_id),
      base::field("version", &UpdateBundleManifest::version),
      base::field("entrypoint", &UpdateBundleManifest::entrypoint),
      base::field("files", &UpdateBundleManifest::files)};
};

// Reads header and manifest from a file positioned at its first byte and
// leaves it at the first content byte.
base::Result<UpdateBundleManifest> read_bundle_manifest(platform::ReadFile& bundle);
base::Result<UpdateBundleManifest> read_bundle_manifest(platform::InspectedFile& bundle);

// Parses the manifest bytes strictly (no validation).
base::Result<UpdateBundleManifest> parse_bundle_manifest(std::string_view json);

base::Result<> validate_bundle_manifest(const UpdateBundleManifest& manifest);

// `root` extended by the normal segments of a bundle path.
base::Result<std::filesystem::path> join_bundle_path(const std::filesystem::path& root, std::string_view bundle_path);

// Extracts every listed file under `destination` (created with its parents)
// and returns the validated manifest.
base::Result<UpdateBundleManifest> extract_update_bundle(const std::filesystem::path& bundle,
                                                         const std::filesystem::path& destination);
// The same from an already open bundle, read again from its first byte: the
// bytes extracted are those of the file that was checked, even when its name
// now leads elsewhere.
base::Result<UpdateBundleManifest> extract_update_bundle(platform::InspectedFile& bundle,
                                                         const std::filesystem::path& destination);

}  // namespace vpntolvek::public_release
