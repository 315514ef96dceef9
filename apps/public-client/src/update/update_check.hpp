#pragma once
// `--update-check`: fetch and verify the signed manifest, and when it names
// a newer release, download its bundle and store the manifest beside it.

#include <cstdint>
#include <filesystem>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "update/release_paths.hpp"
#include "update/update_settings.hpp"
#include "update/updater.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::update {

struct UpToDate {
  public_release::VerifiedUpdateManifest manifest;
};

struct UpdateReady {
  public_release::VerifiedUpdateManifest manifest;
  std::filesystem::path manifest_path;
  std::filesystem::path bundle_path;
  std::uint64_t bundle_bytes = 0;
};

using UpdateCheckOutcome = std::variant<UpToDate, UpdateReady>;

boost::asio::awaitable<base::Result<UpdateCheckOutcome>> run_update_check(UpdateSettings settings, StorePaths paths,
                                                                          ReleaseFetcher* fetcher);

}  // namespace vpntolvek::update
