/*
 * Reads, validates and extracts update bundles. read_manifest_from takes magic, length and JSON in
 * that order and validates the manifest; extract_from goes on from the same file position, since
 * the contents carry no offsets and must be read in manifest order. Both are templates so that a
 * ReadFile and an InspectedFile share one implementation. Each file is hashed while it is written,
 * and nothing here removes files already extracted when a later step fails, so a destination
 * counts as complete only on success.
 */
#include "vpntolvek/public_release/bundle.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <unordered_set>

#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/public_release/manifest.hpp"
#include "vpntolvek/public_release/path_rules.hpp"

namespace vpntolvek::public_release {
namespace {

using base::Error;
namespace fs = std::filesystem;

constexpr std::size_t kCopyBufferBytes = 65536;
// Extracted files include the programs the installer runs.
constexpr unsigned kExtractedFileMode = 0755;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// Lowers only A to Z, whatever the locale, so "Bin/App" and "bin/app" become equal. Bytes outside
// ASCII stay as they are.
std::string fold_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads until `out` is full or the file ends; an early end is an error.
template <class File>
base::Result<> read_exact(File& file, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // A read may return less than asked for, so each call gets only the unfilled rest: after 3 of
    // 8 bytes, the span of the last 5.
    auto n = file.read(out.subspan(filled));
    if (!n) return std::unexpected(Error(n.error()));
    if (*n == 0) return fail(fmt::format("unexpected end of file after {} of {} bytes", filled, out.size()));
    filled += *n;
  }
  return {};
}

template <class File>
base::Result<UpdateBundleManifest> read_manifest_from(File& bundle) {
  std::array<std::uint8_t, 27> magic{};
  // The array size is written out as a number; this stops the build if the magic text ever changes
  // length.
  static_assert(kBundleMagic.size() == 27);
  if (auto r = read_exact(bundle, magic); !r) {
    return std::unexpected(Error("failed to read update bundle magic", std::move(r).error()));
  }
  if (std::memcmp(magic.data(), kBundleMagic.data(), magic.size()) != 0) return fail("invalid update bundle magic");
  std::array<std::uint8_t, 8> length_bytes{};
  if (auto r = read_exact(bundle, length_bytes); !r) {
    return std::unexpected(Error("failed to read update bundle manifest length", std::move(r).error()));
  }
  std::uint64_t length = 0;
  // The length is little-endian: bytes 2C 01 followed by zeros give 44 + 256 = 300. The cast comes
  // before the shift because a byte is promoted to int, which is too narrow for shifts up to 56.
  for (std::size_t i = 0; i < 8; ++i) length |= static_cast<std::uint64_t>(length_bytes[i]) << (8 * i);
  // Checked before the allocation below, so a false length cannot ask for more than 1 MiB.
  if (length == 0 || length > kMaxBundleManifestBytes) return fail("update bundle manifest length is invalid");
  std::vector<std::uint8_t> json(static_cast<std::size_t>(length));
  if (auto r = read_exact(bundle, json); !r) {
    return std::unexpected(Error("failed to read update bundle manifest", std::move(r).error()));
  }
  auto manifest = parse_bundle_manifest(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!manifest) return std::unexpected(Error("failed to parse update bundle manifest", std::move(manifest).error()));
  // Validating here means that every public function that reads a bundle returns only a manifest
  // that passed.
  TRY(validate_bundle_manifest(*manifest));
  return std::move(*manifest);
}

// Declared early for the public functions below. The unnamed namespace further down is the same
// one, so its definition matches.
template <class File>
base::Result<UpdateBundleManifest> extract_from(File& bundle, const fs::path& destination);

}  // namespace

base::Result<UpdateBundleManifest> read_bundle_manifest(platform::ReadFile& bundle) { return read_manifest_from(bundle); }

base::Result<UpdateBundleManifest> read_bundle_manifest(platform::InspectedFile& bundle) {
  return read_manifest_from(bundle);
}

// Stops at the first broken rule, so the order of the checks decides which message a manifest with
// several faults gets.
base::Result<> validate_bundle_manifest(const UpdateBundleManifest& manifest) {
  if (manifest.schema_version != 1) {
    return fail(fmt::format("unsupported update bundle schema version {}", manifest.schema_version));
  }
  TRY(validate_path_segment(manifest.release_id, "bundle release id"));
  TRY(parse_version_labelled(manifest.version, "bundle version"));
  TRY(validate_bundle_path(manifest.entrypoint));
  if (manifest.files.empty()) return fail("update bundle must contain at least one file");
  std::unordered_set<std::string> seen;
  seen.reserve(manifest.files.size());
  for (const auto& file : manifest.files) {
    TRY(validate_bundle_path(file.path));
    if (!base::is_sha256_hex(file.sha256)) {
      return fail(fmt::format("{} must be a 64-character SHA256 hex digest", "bundle file sha256"));
    }
    if (file.size_bytes == 0) return fail("bundle file size_bytes must be greater than zero");
    // Paths are compared in folded form: "App" beside "app" is refused, because on a file system
    // that ignores case the second would land on the first.
    if (!seen.insert(fold_ascii(file.path)).second) return fail("bundle file paths must be unique");
  }
  // The set holds folded paths, so the entrypoint has to be folded for the lookup as well.
  if (!seen.contains(fold_ascii(manifest.entrypoint))) return fail("bundle entrypoint must reference a bundled file");
  return {};
}

// Appends the checked segments one by one instead of the raw text, because appending an absolute
// path with /= would replace root. With root /data, "bin/app" gives /data/bin/app.
base::Result<fs::path> join_bundle_path(const fs::path& root, std::string_view bundle_path) {
  const auto segments = TRY(bundle_path_segments(bundle_path));
  fs::path out = root;
  for (const auto segment : segments) out /= fs::path(std::string(segment));
  return out;
}

base::Result<UpdateBundleManifest> extract_update_bundle(const fs::path& bundle_path, const fs::path& destination) {
  auto opened = platform::ReadFile::open(bundle_path);
  if (!opened) {
    return std::unexpected(Error(fmt::format("failed to open update bundle {}", base::display(bundle_path)), Error(opened.error())));
  }
  return extract_from(*opened, destination);
}

base::Result<UpdateBundleManifest> extract_update_bundle(platform::InspectedFile& bundle,
                                                         const fs::path& destination) {
  // The file may have been read already; without the rewind the magic would be looked for in the
  // middle of it.
  if (auto r = bundle.rewind(); !r) return std::unexpected(Error("failed to rewind update bundle", Error(r.error())));
  return extract_from(bundle, destination);
}

namespace {

template <class File>
base::Result<UpdateBundleManifest> extract_from(File& bundle, const fs::path& destination) {
  // Comes before the destination is created, so a bundle with a bad header or manifest leaves
  // nothing on disk.
  auto manifest = TRY(read_manifest_from(bundle));

  auto root = platform::SafeDirectory::create_and_open(destination);
  if (!root) {
    return std::unexpected(Error(
        fmt::format("failed to create update bundle extraction directory {}", base::display(destination)), Error(root.error())));
  }
  std::vector<std::uint8_t> buffer(kCopyBufferBytes);
  for (const auto& entry : manifest.files) {
    const auto segments = TRY(bundle_path_segments(entry.path));
    // target and parent serve only the error messages; the file itself is created through the open
    // directory handles.
    const auto target = TRY(join_bundle_path(destination, entry.path));
    const auto parent = target.parent_path();

    // Walk the parents one component at a time; a planted symlink stops it.
    std::optional<platform::SafeDirectory> subdir;
    // Stops before the last segment, which is the file name: "a/b/c" opens a and then b, while a
    // plain "c" skips the loop and goes straight into root.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      const auto& from = subdir ? *subdir : *root;
      auto next = from.create_child_directory(segments[i]);
      if (!next) {
        return std::unexpected(Error(
            fmt::format("failed to create update bundle extraction subdirectory {}", base::display(parent)), Error(next.error())));
      }
      // This overwrites the directory that from refers to on later rounds, so the child must be
      // open by now and from must not be used afterwards.
      subdir = std::move(*next);
    }
    const auto& directory = subdir ? *subdir : *root;
    auto out = directory.create_file(segments.back(), kExtractedFileMode);
    if (!out) {
      return std::unexpected(Error(fmt::format("failed to extract bundle file {}", base::display(target)), Error(out.error())));
    }

    base::Sha256 digest;
    auto remaining = entry.size_bytes;
    while (remaining > 0) {
      // Never asks for more than this file still needs, since the next byte belongs to the next
      // file. A file of 100,000 bytes takes at most 65,536 first, which leaves 34,464 if that read
      // is full.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
      auto n = bundle.read(std::span(buffer.data(), want));
      if (!n) {
        return std::unexpected(Error(fmt::format("failed to read bundle content for {}", entry.path), Error(n.error())));
      }
      if (*n == 0) return fail(fmt::format("update bundle ended before file {} was complete", entry.path));
      const std::span<const std::uint8_t> chunk(buffer.data(), *n);
      if (auto w = out->write_all(chunk); !w) {
        return std::unexpected(Error(fmt::format("failed to write bundle file {}", base::display(target)), Error(w.error())));
      }
      digest.update(chunk);
      remaining -= *n;
    }
    const auto computed = digest.finish_hex();
    // The digest is known only after the last byte has been written, so a file that fails here has
    // already reached the disk.
    if (!base::digest_matches(computed, entry.sha256)) {
      return fail(fmt::format("update bundle file {} sha256 mismatch: expected {}, got {}", entry.path, entry.sha256,
                              computed));
    }
    // Closed explicitly because a delayed write error may show up only now.
    if (auto c = out->close(); !c) {
      return std::unexpected(Error(fmt::format("failed to write bundle file {}", base::display(target)), Error(c.error())));
    }
  }

  // The listed sizes must account for the whole bundle: one more read has to hit the end of the
  // file, or there is data the manifest does not mention.
  std::array<std::uint8_t, 1> trailing{};
  auto n = bundle.read(trailing);
  if (!n) return std::unexpected(Error("failed to inspect trailing update bundle bytes", Error(n.error())));
  if (*n != 0) return fail("update bundle contains trailing bytes");
  return manifest;
}

}  // namespace

}  // namespace vpntolvek::public_release
