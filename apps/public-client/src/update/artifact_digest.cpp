/*
 * Hashes release files in pieces and compares them with an expected size and digest. A path-based
 * check answers yes or no for a file that may be absent, while the bundle check treats every
 * mismatch as an error and hands back the open handle. Both compare the size before hashing, so a
 * file of the wrong length costs no full read. Both hashing entry points share one read loop.
 */
#include "update/artifact_digest.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "vpntolvek/base/context.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::update {
namespace {

using base::Error;
namespace fs = std::filesystem;

// Large enough that a hash runs at disk speed, small enough to stay flat.
constexpr std::size_t kDigestChunkBytes = 256 * 1024;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

std::unexpected<Error> inspect_failure(const fs::path& path, Error cause) {
  return fail(fmt::format("failed to inspect update artifact {}", base::display(path)), std::move(cause));
}

std::unexpected<Error> read_failure(const fs::path& path, Error cause) {
  return std::unexpected(Error(fmt::format("failed to read file for sha256 {}", base::display(path)), std::move(cause)));
}

// Reads from the current position, so the caller must pass a file that stands at its start;
// `shown` is used only in the error text.
template <class File>
base::Result<std::string> digest_to_end(File& file, const fs::path& shown) {
  base::Sha256 digest;
  std::vector<std::uint8_t> buffer(kDigestChunkBytes);
  while (true) {
    auto n = file.read(buffer);
    if (!n) return read_failure(shown, Error(n.error()));
    if (*n == 0) break;
    // Only the first *n bytes are fresh. With full reads, a 600 KiB file arrives as 256, 256 and
    // 88 KiB, and the last read leaves 168 KiB of the previous piece in the buffer.
    digest.update(std::span<const std::uint8_t>(buffer.data(), *n));
  }
  return digest.finish_hex();
}

}  // namespace

base::Result<std::string> sha256_file_hex(const fs::path& path) {
  auto file = platform::ReadFile::open(path);
  if (!file) return read_failure(path, Error(file.error()));
  return digest_to_end(*file, path);
}

base::Result<std::string> sha256_file_hex(platform::InspectedFile& file, const fs::path& shown) {
  // The handle may already have been read, and hashing from a later position would give the digest
  // of a tail only.
  if (auto r = file.rewind(); !r) return read_failure(shown, Error(r.error()));
  return digest_to_end(file, shown);
}

base::Result<bool> file_matches_digest(const fs::path& path, std::uint64_t size, std::string_view sha256) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A missing file or a parent that is not a directory is an answer, false, and not a failure;
  // other errors, such as denied access, are reported.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return std::unexpected(Error(fmt::format("failed to inspect artifact {}", base::display(path)), Error(ec.message())));
  }
  if (ec || !fs::is_regular_file(status)) return false;
  const auto length = fs::file_size(path, ec);
  if (ec) {
    // The file can vanish between the two calls, which counts as missing, just as above.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(Error(fmt::format("failed to inspect artifact {}", base::display(path)), Error(ec.message())));
  }
  if (length != size) return false;
  const auto computed = TRY(sha256_file_hex(path));
  return base::digest_matches(computed, sha256);
}

base::Result<platform::InspectedFile> open_verified_bundle(const fs::path& path,
                                                            const public_release::UpdateArtifact& bundle) {
  auto file = platform::InspectedFile::open(path);
  if (!file) return inspect_failure(path, Error(file.error()));
  auto reason = file->unprotected_reason();
  if (!reason) return inspect_failure(path, Error(reason.error()));
  // An engaged reason means the path is not protected. This is settled before the size and digest,
  // since a match means little if others can still change the file.
  if (*reason) return fail(fmt::format("update path is not protected: {}", base::display(path)), Error(**reason));
  auto status = file->status();
  if (!status) return inspect_failure(path, Error(status.error()));
  if (status->size != bundle.size_bytes) {
    return fail(fmt::format("update artifact size mismatch: expected {}, got {}", bundle.size_bytes, status->size));
  }
  const auto computed = TRY(sha256_file_hex(*file, path));
  if (!base::digest_matches(computed, bundle.sha256)) {
    return fail(fmt::format("update artifact sha256 mismatch: expected {}, got {}", bundle.sha256, computed));
  }
  // The hash has read this handle to its end, so a reader that depends on the position must rewind
  // it first.
  return std::move(*file);
}

}  // namespace vpntolvek::update
