#pragma once
// Fetching releases: the signed manifest verified for the configured
// channel, the manifest stored beside its download, and one artifact
// streamed to a partial file and promoted only once its size and SHA-256
// match the manifest. Requests go through a `ReleaseFetcher`, so the update
// code holds no HTTP client of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "update/release_paths.hpp"
#include "update/update_settings.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/public_release/manifest.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::update {

inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr std::size_t kMaxRedirects = 10;
inline constexpr std::string_view kPartialSuffix = ".partial";
// Held from the reuse test through the promotion of a download.
inline constexpr std::string_view kDownloadLockFile = ".download.lock";

// Where a fetch failed, so each caller can name its own step.
enum class FetchFailureKind {
  setup,      // the client could not be made
  transport,  // connecting, the request, the response head, a redirect, the time limit before the head
  status,     // a final status from 400 to 599
  body,       // reading the body, the time limit included
  sink,       // the sink refused a chunk: its error, passed on unchanged
};

struct FetchFailure {
  FetchFailureKind kind = FetchFailureKind::transport;
  base::Error error;
};

// Receives the body in the order and pieces the server sends it.
class FetchSink {
 public:
  virtual ~FetchSink() = default;
  virtual base::Result<> on_chunk(std::span<const std::uint8_t> chunk) = 0;
};

struct FetchRequest {
  url::Url url;
  // One limit for the whole exchange, connecting to the last body byte.
  std::chrono::milliseconds total_timeout{};
  std::size_t max_redirects = kMaxRedirects;
  // Asked before each redirect is followed, with the absolute location; a
  // refusal ends the fetch as a transport failure with this error as cause.
  std::function<base::Result<>(std::string_view location)> accept_redirect;
};

// One GET without a body and without headers of ours.
class ReleaseFetcher {
 public:
  virtual ~ReleaseFetcher() = default;
  virtual boost::asio::awaitable<std::expected<void, FetchFailure>> get(FetchRequest request, FetchSink* sink) = 0;
};

// The redirect rule of every update request: the location must pass the
// release URL rule under the insecure-URL setting.
std::function<base::Result<>(std::string_view)> release_redirect_policy(bool allow_insecure_urls,
                                                                        std::string_view label);

// The manifest verified, then its channel compared byte for byte.
base::Result<public_release::VerifiedUpdateManifest> verify_manifest_for_channel(
    std::string_view manifest_bytes, std::string_view public_key_b64, std::string_view expected_channel,
    bool allow_insecure_urls, std::uint64_t max_artifact_bytes);

// Writes the received bytes, unchanged, as `manifest.json` of the release's
// download folder, replacing any earlier one atomically; gives its path.
base::Result<std::filesystem::path> store_signed_manifest(const StorePaths& paths,
                                                          const public_release::VerifiedUpdateManifest& manifest,
                                                          std::string_view manifest_bytes);

struct DownloadedArtifact {
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
};

// Downloads one artifact of a release into its download folder, or reuses
// the file already there when it matches. Downloads of one release by
// several processes are serialised by `.download.lock` in the folder (a wait
// bounded by the download timeout), and the reuse test is repeated once it
// is held. The promoted file is flushed to disk before and after its rename.
boost::asio::awaitable<base::Result<DownloadedArtifact>> download_update_artifact(
    UpdateSettings settings, StorePaths paths, std::string release_id, public_release::UpdateArtifact artifact,
    ReleaseFetcher* fetcher);

// The manifest body, read only up to its cap ("update manifest exceeds
// maximum size" beyond 1,048,576 bytes).
boost::asio::awaitable<base::Result<std::string>> fetch_update_manifest(UpdateSettings settings,
                                                                        ReleaseFetcher* fetcher);

}  // namespace vpntolvek::update
