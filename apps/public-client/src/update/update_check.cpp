#include "update/update_check.hpp"

namespace vpntolvek::update {

boost::asio::awaitable<base::Result<UpdateCheckOutcome>> run_update_check(UpdateSettings settings, StorePaths paths,
                                                                          ReleaseFetcher* fetcher) {
  if (auto r = ensure_release_layout(paths); !r) co_return std::unexpected(std::move(r).error());
  auto body = co_await fetch_update_manifest(settings, fetcher);
  if (!body) co_return std::unexpected(std::move(body).error());
  auto verified = verify_manifest_for_channel(*body, settings.public_key_b64, settings.channel,
                                              settings.allow_insecure_urls, settings.max_artifact_bytes);
  if (!verified) co_return std::unexpected(std::move(verified).error());
  auto newer = public_release::is_newer_release(verified->payload, settings.client_version);
  if (!newer) co_return std::unexpected(std::move(newer).error());
  if (!*newer) co_return UpdateCheckOutcome{UpToDate{std::move(*verified)}};
  if (!verified->payload.bundle) {
    co_return std::unexpected(base::Error("public-client update manifest must include a bundle"));
  }
  auto downloaded = co_await download_update_artifact(settings, paths, verified->payload.release_id,
                                                      *verified->payload.bundle, fetcher);
  if (!downloaded) co_return std::unexpected(std::move(downloaded).error());
  auto stored = store_signed_manifest(paths, *verified, *body);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return UpdateCheckOutcome{UpdateReady{std::move(*verified), std::move(*stored), downloaded->path,
                                           downloaded->size_bytes}};
}

}  // namespace vpntolvek::update
