#pragma once
// SHA-256 of a short byte string without touching the heap: a plain
// implementation of FIPS 180-4 for hot paths that must not allocate (the
// reconnect jitter draw). For streaming input use base::Sha256 (hex.hpp).

#include <array>
#include <cstdint>
#include <span>

namespace vpntolvek::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `bytes`; never allocates, never fails.
Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace vpntolvek::base
