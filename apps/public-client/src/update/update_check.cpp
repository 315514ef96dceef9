/*
 * Runs one update check as a coroutine: fetch the manifest, verify it, compare versions, then
 * download the bundle and store the manifest. Settings and paths are taken by value so they live
 * in the coroutine frame across suspensions, while the fetcher must outlive it.
 */
#include "update/update_check.hpp"

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::update {

boost::asio::awaitable<base::Result<UpdateCheckOutcome>> run_update_check(UpdateSettings settings, StorePaths paths,
                                                                          ReleaseFetcher* fetcher) {
  if (auto r = ensure_release_layout(paths); !r) co_return std::unexpected(std::move(r).error());
  auto body = co_await fetch_update_manifest(settings, fetcher);
  CO_RETURN_IF_ERROR(body);
  auto verified = verify_manifest_for_channel(*body, settings.public_key_b64, settings.channel,
                                              settings.allow_insecure_urls, settings.max_artifact_bytes);
  CO_RETURN_IF_ERROR(verified);
  auto newer = public_release::is_newer_release(verified->payload, settings.client_version);
  CO_RETURN_IF_ERROR(newer);
  if (!*newer) co_return UpdateCheckOutcome{UpToDate{std::move(*verified)}};
  // Asked only for newer releases, so an up-to-date client accepts a manifest without a bundle.
  if (!verified->payload.bundle) {
    co_return std::unexpected(base::Error("public-client update manifest must include a bundle"));
  }
  auto downloaded = co_await download_update_artifact(settings, paths, verified->payload.release_id,
                                                      *verified->payload.bundle, fetcher);
  CO_RETURN_IF_ERROR(downloaded);
  // Stored last, as the apply step takes a folder with a manifest for a finished download. The
  // body is passed as received, so its signature can be verified again.
  auto stored = store_signed_manifest(paths, *verified, *body);
  CO_RETURN_IF_ERROR(stored);
  co_return UpdateCheckOutcome{UpdateReady{std::move(*verified), std::move(*stored), downloaded->path,
                                           downloaded->size_bytes}};
}

}  // namespace vpntolvek::update
