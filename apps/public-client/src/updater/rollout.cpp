/*
 * Answers whether an endpoint takes a manifest's release now. An installed version under the
 * manifest's minimum is let in at once; otherwise the endpoint's hash bucket is held against the
 * rollout percentage. Nothing is stored, so the same endpoint, release and manifest give the same
 * answer on every check.
 */
#include "updater/rollout.hpp"

#include <vector>

#include <fmt/format.h>

#include "vpntolvek/base/semver.hpp"
#include "vpntolvek/base/sha256.hpp"

namespace vpntolvek::updater {
namespace {

base::Result<base::SemanticVersion> parse_labelled(std::string_view text, std::string_view label) {
  auto parsed = base::parse_semantic_version(text);
  if (!parsed) return std::unexpected(base::Error(fmt::format("invalid {}: {}", label, parsed.error().message())));
  return parsed;
}

}  // namespace

std::uint32_t rollout_bucket(const base::Uuid& endpoint_id, std::string_view release_id) {
  std::vector<std::uint8_t> input(endpoint_id.bytes.begin(), endpoint_id.bytes.end());
  input.insert(input.end(), release_id.begin(), release_id.end());
  const auto digest = base::sha256_digest(std::span<const std::uint8_t>(input.data(), input.size()));
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return static_cast<std::uint32_t>(value % 100);
}

base::Result<bool> is_below_minimum_supported_version(const public_release::UpdateManifestPayload& payload,
                                                      std::string_view current_version) {
  // Without a minimum the current version is not parsed, so a malformed one raises no error here.
  if (!payload.min_supported_version) return false;
  const auto current = TRY(parse_labelled(current_version, "current version"));
  const auto minimum = TRY(parse_labelled(*payload.min_supported_version, "minimum supported version"));
  // Strictly below: with a minimum of 2.0.0, 1.9.9 gives true and 2.0.0 itself gives false.
  return current < minimum;
}

base::Result<bool> decide_rollout_eligibility(const public_release::UpdateManifestPayload& payload,
                                              const base::Uuid& endpoint_id, std::string_view current_version) {
  // Comes before the rollout tests so that a disabled or narrow rollout cannot hold back an
  // endpoint below the minimum.
  if (TRY(is_below_minimum_supported_version(payload, current_version))) return true;
  if (!payload.rollout) return true;
  if (!payload.rollout->enabled) return false;
  // Buckets end at 99, so 0 percent admits nobody and 100 percent everybody.
  return rollout_bucket(endpoint_id, payload.release_id) < payload.rollout->percentage;
}

}  // namespace vpntolvek::updater
