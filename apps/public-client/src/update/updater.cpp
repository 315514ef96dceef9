/*
 * Fetches the signed update manifest, checks it against the public key and channel, and downloads
 * the artifact into the release's download folder. Network bodies flow through sinks: the manifest
 * is gathered in memory, while the artifact is counted, hashed and written to a partial file chunk
 * by chunk. The partial file takes the final name only after its size and digest match the
 * expected values. The functions keep no state between calls; processes working on the same
 * release meet at a lock file in the download folder, and a finished file there is reused if it
 * still matches.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <system_error>

#include "update/artifact_digest.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/base/quote.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/release_tree.hpp"

namespace vpntolvek::update {
namespace {

using base::Error;
namespace fs = std::filesystem;
using public_release::UpdateArtifact;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

class ManifestSink final : public FetchSink {
 public:
  base::Result<> on_chunk(std::span<const std::uint8_t> chunk) override {
    // The check comes before the append, so the body never grows past the limit and the
    // subtraction cannot wrap. With a limit of 10 and 8 bytes held, a chunk of 2 fits exactly and
    // a chunk of 3 is refused.
    if (chunk.size() > kMaxManifestBytes - body_.size()) return fail("update manifest exceeds maximum size");
    body_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  }
  // Empties the sink, so it is called once, after the fetch has ended.
  std::string take() { return std::move(body_); }

 private:
  std::string body_;
};

// Counts, caps, digests and writes the artifact body.
class ArtifactSink final : public FetchSink {
 public:
  ArtifactSink(platform::WriteFile file, std::uint64_t cap) : file_(std::move(file)), cap_(cap) {}

  base::Result<> on_chunk(std::span<const std::uint8_t> chunk) override {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The sum stops at the largest value instead of wrapping: at max - 1, a chunk of 4 gives max,
    // not 2, so a huge body cannot appear small to the cap check below.
    count_ = chunk.size() > max - count_ ? max : count_ + chunk.size();
    // Checked before hashing and writing, so the chunk that crosses the cap never reaches the
    // disk. A body of exactly the cap passes.
    if (count_ > cap_) return fail("downloaded artifact exceeds configured maximum");
    digest_.update(chunk);
    if (auto w = file_.write_all(chunk); !w) return fail("failed to write update artifact chunk", Error(w.error()));
    return {};
  }

  // An error that shows up only on closing must fail the download too, so it is returned rather
  // than left to the destructor.
  base::Result<> close() {
    if (auto c = file_.close(); !c) return fail("failed to flush update artifact", Error(c.error()));
    return {};
  }
  std::uint64_t count() const { return count_; }
  // Finishes the hash, so it may be called only once, after the last chunk.
  std::string digest() { return digest_.finish_hex(); }

 private:
  platform::WriteFile file_;
  std::uint64_t cap_;
  std::uint64_t count_ = 0;
  base::Sha256 digest_;
};

// The wording for each step at which a fetch can fail, so that manifest and artifact downloads
// share one mapping but report their own messages.
struct StepTexts {
  std::string_view setup;
  std::string_view transport;
  std::string_view status;
  std::string_view body;
};

constexpr StepTexts kManifestTexts{"failed to create update HTTP client", "failed to fetch update manifest",
                                   "update manifest request failed", "failed to read update manifest response"};
constexpr StepTexts kArtifactTexts{"failed to create update download HTTP client", "failed to download update artifact",
                                   "update artifact request failed", "failed to read update artifact chunk"};

// Wraps the cause in the text for its step. A sink failure is passed on unwrapped, because the
// sink has already said what went wrong, for example that the artifact exceeds the maximum.
Error fetch_error(FetchFailure failure, const StepTexts& texts) {
  switch (failure.kind) {
    case FetchFailureKind::setup: return Error(std::string(texts.setup), std::move(failure.error));
    case FetchFailureKind::transport: return Error(std::string(texts.transport), std::move(failure.error));
    case FetchFailureKind::status: return Error(std::string(texts.status), std::move(failure.error));
    case FetchFailureKind::body: return Error(std::string(texts.body), std::move(failure.error));
    case FetchFailureKind::sink: break;
  }
  return std::move(failure.error);
}

base::Result<> create_download_dir(const fs::path& dir) { return ensure_owned_directory(dir, "update download directory"); }

// The result is dropped because the caller is already returning the error that matters.
void remove_quietly(const fs::path& path) { (void)platform::remove_file(path); }

// Steps from the request to the verified partial file; the caller removes
// the partial file when this fails.
boost::asio::awaitable<base::Result<std::uint64_t>> fetch_to_partial(UpdateSettings settings, UpdateArtifact artifact,
                                                                    fs::path dir, fs::path partial,
                                                                    ReleaseFetcher* fetcher) {
  // The address is checked before anything is created on disk.
  auto parsed = public_release::parse_release_url(artifact.url, settings.allow_insecure_urls, "artifact url");
  CO_RETURN_IF_ERROR(parsed);

  auto directory = platform::SafeDirectory::create_and_open(dir);
  if (!directory) {
    co_return fail(fmt::format("failed to create partial artifact {}", base::display(partial)), Error(directory.error()));
  }
  auto file = directory->create_file(partial.filename().string(), 0644);
  if (!file) {
    co_return fail(fmt::format("failed to create partial artifact {}", base::display(partial)), Error(file.error()));
  }
  // The sink takes over the file handle. It lives in the coroutine frame, so the pointer given to
  // the fetcher stays valid across the await.
  ArtifactSink sink(std::move(*file), settings.max_artifact_bytes);
  FetchRequest request{.url = std::move(*parsed),
                       .total_timeout = settings.download_timeout,
                       .max_redirects = kMaxRedirects,
                       .accept_redirect = release_redirect_policy(settings.allow_insecure_urls, "artifact url")};
  auto fetched = co_await fetcher->get(std::move(request), &sink);
  CO_RETURN_IF_ERROR(fetched, fetch_error(std::move(fetched).error(), kArtifactTexts));
  // Closed before the checks, so that a failed close is reported as such and the later sync by
  // path covers all the written bytes.
  if (auto c = sink.close(); !c) co_return std::unexpected(std::move(c).error());
  // Catches a body that ended early or ran long but stayed under the cap: 990 bytes where 1000
  // were announced fails here, before the digests are compared.
  if (sink.count() != artifact.size_bytes) {
    co_return fail(fmt::format("downloaded artifact size mismatch: expected {}, got {}", artifact.size_bytes,
                               sink.count()));
  }
  const auto computed = sink.digest();
  if (!base::digest_matches(computed, artifact.sha256)) {
    co_return fail(fmt::format("downloaded artifact sha256 mismatch: expected {}, got {}", artifact.sha256, computed));
  }
  // Promoted bytes must survive a power loss: flushed before the rename.
  if (auto s = platform::sync_file(partial); !s) co_return fail("failed to flush update artifact", Error(s.error()));
  co_return sink.count();
}

}  // namespace

// The returned function runs later, during the fetch, so it keeps its own copy of the label; the
// view passed in may be gone by then. Each redirect target has to pass the same URL check as the
// first address, and only the verdict is used, not the parsed URL.
std::function<base::Result<>(std::string_view)> release_redirect_policy(bool allow_insecure_urls,
                                                                        std::string_view label) {
  return [allow_insecure_urls, label = std::string(label)](std::string_view location) -> base::Result<> {
    auto parsed = public_release::parse_release_url(location, allow_insecure_urls, label);
    if (!parsed) {
      return fail(fmt::format("refused redirect to {}", base::quote(location)), std::move(parsed).error());
    }
    return {};
  };
}

base::Result<public_release::VerifiedUpdateManifest> verify_manifest_for_channel(std::string_view manifest_bytes,
                                                                                 std::string_view public_key_b64,
                                                                                 std::string_view expected_channel,
                                                                                 bool allow_insecure_urls,
                                                                                 std::uint64_t max_artifact_bytes) {
  auto verified = TRY(public_release::parse_signed_manifest(
      manifest_bytes, {.public_key_b64 = public_key_b64,
                       .allow_insecure_urls = allow_insecure_urls,
                       .max_artifact_bytes = max_artifact_bytes}));
  // A valid signature is not enough: a properly signed manifest for "beta" is refused when
  // "stable" is expected. The comparison is exact, including case.
  if (verified.payload.channel != expected_channel) {
    return fail(fmt::format("update manifest channel mismatch: expected {}, received {}", expected_channel,
                            verified.payload.channel));
  }
  return verified;
}

// Stores the bytes as they were received, not a new serialisation, so that the signature can be
// checked again later. The manifest only supplies the release id for the path; the caller must
// pass the bytes it was parsed from.
base::Result<fs::path> store_signed_manifest(const StorePaths& paths,
                                             const public_release::VerifiedUpdateManifest& manifest,
                                             std::string_view manifest_bytes) {
  const auto file = TRY(download_manifest_path(paths, manifest.payload.release_id));
  TRY(create_download_dir(file.parent_path()));
  if (auto w = platform::write_file_atomic(file, manifest_bytes); !w) {
    return fail(fmt::format("failed to write signed update manifest {}", base::display(file)), Error(w.error()));
  }
  return file;
}

// The arguments are taken by value because the coroutine may outlive the caller's own objects
// while it is suspended. The fetcher is only a pointer and must live until the download has
// finished.
boost::asio::awaitable<base::Result<DownloadedArtifact>> download_update_artifact(UpdateSettings settings,
                                                                                  StorePaths paths,
                                                                                  std::string release_id,
                                                                                  UpdateArtifact artifact,
                                                                                  ReleaseFetcher* fetcher) {
  auto final_path = download_file_path(paths, release_id, artifact.file_name);
  CO_RETURN_IF_ERROR(final_path);
  // A first look without the lock: if the file is already there with the right size and digest,
  // neither the lock nor the network is needed.
  auto reusable = file_matches_digest(*final_path, artifact.size_bytes, artifact.sha256);
  CO_RETURN_IF_ERROR(reusable);
  if (*reusable) co_return DownloadedArtifact{*final_path, artifact.size_bytes};

  const auto dir = final_path->parent_path();
  if (auto made = create_download_dir(dir); !made) co_return std::unexpected(std::move(made).error());
  // Another process may be fetching the same release into the same files.
  auto lock = platform::AdvisoryLock::acquire(dir / kDownloadLockFile, settings.download_timeout);
  if (!lock) {
    co_return fail(fmt::format("failed to lock update download {}", base::display(dir / kDownloadLockFile)),
                   Error(lock.error()));
  }
  // Looks again, because the process that held the lock may have finished this very file during
  // the wait.
  reusable = file_matches_digest(*final_path, artifact.size_bytes, artifact.sha256);
  if (!reusable) co_return std::unexpected(std::move(reusable).error());
  if (*reusable) co_return DownloadedArtifact{*final_path, artifact.size_bytes};

  // The partial file sits in the same folder as the final one, so promoting it is a plain rename
  // within one file system.
  const auto partial = dir / (artifact.file_name + std::string(kPartialSuffix));
  auto count = co_await fetch_to_partial(settings, artifact, dir, partial, fetcher);
  if (!count) {
    // Runs for every failure from the URL check to the final sync, so no unverified partial file
    // is left for a later step.
    remove_quietly(partial);
    co_return std::unexpected(std::move(count).error());
  }
  // Only a file (or a link) is replaced; a directory there is someone else's
  // (the removal refuses it).
  if (auto removed = platform::remove_file(*final_path); !removed && !removed.error().not_found()) {
    co_return fail(fmt::format("failed to remove existing artifact {}", base::display(*final_path)),
                   Error(removed.error()));
  }
  const auto promote_failure = [&] {
    return fmt::format("failed to promote downloaded artifact {} -> {}", base::display(partial),
                       base::display(*final_path));
  };
  auto promoted = platform::rename_file(partial, *final_path);
  if (!promoted) co_return fail(promote_failure(), Error(promoted.error()));
  // Here the rename itself has worked but flushing it has not, so the new name might be lost in a
  // power cut. This is reported as a failure although the file is in place; a later call can find
  // it and reuse it by digest.
  if (!promoted->durable()) co_return fail(promote_failure(), Error(*promoted->flush_error));
  co_return DownloadedArtifact{*final_path, *count};
}

// Returns the body as received, with no signature checked. The bytes have to go through
// verify_manifest_for_channel before anything in them is relied on.
boost::asio::awaitable<base::Result<std::string>> fetch_update_manifest(UpdateSettings settings,
                                                                        ReleaseFetcher* fetcher) {
  auto parsed =
      public_release::parse_release_url(settings.manifest_url, settings.allow_insecure_urls, "update manifest url");
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  ManifestSink sink;
  FetchRequest request{.url = std::move(*parsed),
                       .total_timeout = settings.request_timeout,
                       .max_redirects = kMaxRedirects,
                       .accept_redirect = release_redirect_policy(settings.allow_insecure_urls, "update manifest url")};
  auto fetched = co_await fetcher->get(std::move(request), &sink);
  // The error is moved out only when the fetch failed; size errors from the sink keep their own
  // text.
  CO_RETURN_IF_ERROR(fetched, fetch_error(std::move(fetched).error(), kManifestTexts));
  co_return sink.take();
}

}  // namespace vpntolvek::update
