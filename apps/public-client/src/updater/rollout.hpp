#pragma once
// Staged rollout: whether this endpoint takes a newer release now. Pure:
// every endpoint falls into one of 100 buckets from its identifier and the
// release id, and a rollout of p percent admits buckets 0 to p - 1.

#include <cstdint>
#include <string_view>

#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::updater {

// SHA-256 of the identifier's 16 bytes (in text order) followed by the
// release id's bytes; the first 8 digest bytes big-endian, modulo 100.
std::uint32_t rollout_bucket(const base::Uuid& endpoint_id, std::string_view release_id);

base::Result<bool> is_below_minimum_supported_version(const public_release::UpdateManifestPayload& payload,
                                                      std::string_view current_version);

base::Result<bool> decide_rollout_eligibility(const public_release::UpdateManifestPayload& payload,
                                              const base::Uuid& endpoint_id, std::string_view current_version);

}  // namespace vpntolvek::updater
