#pragma once
// SHA-256 digests of release files, read in a stream of fixed-size pieces so
// memory stays flat whatever the size of the file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/path_protection.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::update {

using base::sha256_hex;

// The digest of the whole file as 64 lower-case hex digits. A FIFO or device
// is refused without blocking. Failure: "failed to read file for sha256 {}".
base::Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The same of an open file, from its first byte; `shown` names it in errors.
base::Result<std::string> sha256_file_hex(platform::InspectedFile& file, const std::filesystem::path& shown);

// True when the file exists with exactly `size` bytes and the digest
// `sha256` (ASCII case ignored). A missing file, or anything but a regular
// file, is false; a file of another size is never read. Failure: "failed to
// inspect artifact {}".
base::Result<bool> file_matches_digest(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256);

// A downloaded bundle opened once: checked to be protected, sized and hashed
// through this handle, so what is extracted from it is what was checked.
// Failures: "failed to inspect update artifact {}", "update path is not
// protected: {}", "update artifact size mismatch: ...", "update artifact
// sha256 mismatch: ...".
base::Result<platform::InspectedFile> open_verified_bundle(const std::filesystem::path& path,
                                                            const public_release::UpdateArtifact& bundle);

}  // namespace vpntolvek::update
