#pragma once
// The repair of the active release's installed files at every service start:
// each file the stored signed manifest describes (through the release's
// bundle, or its sidecars when it has no bundle) that is missing or differs
// is restored, as a flushed new file renamed over the old one, so a program
// running from the damaged file is never written into.

#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "update/release_paths.hpp"
#include "update/update_settings.hpp"
#include "update/updater.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::update {

inline constexpr std::string_view kBundleRepairDir = "bundle-repair";

// The restored files' paths in the release folder, in the order restored;
// empty when nothing needed restoring or there is nothing to repair from (no
// active record, no stored manifest, `current` elsewhere).
boost::asio::awaitable<base::Result<std::vector<std::filesystem::path>>> repair_active_release_artifacts(
    UpdateSettings settings, StorePaths paths, ReleaseFetcher* fetcher);

}  // namespace vpntolvek::update
