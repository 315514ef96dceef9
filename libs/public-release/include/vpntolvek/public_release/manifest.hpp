#pragma once
// The signed update manifest: a JSON envelope whose payload (the release
// description, itself JSON) is unpadded base64url, signed with Ed25519. The
// signature is verified over the decoded payload bytes before any of them is
// read as JSON. Everything here is a pure function of its arguments.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/semver.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/url/url.hpp"

namespace vpntolvek::public_release {

// The `component` of every release of this program.
inline constexpr std::string_view kReleaseComponent = "public-client";
// The `platform` of manifests and release records for this build.
inline constexpr std::string_view kReleasePlatform = platform::kPlatformName;

using ReleaseVersion = base::SemanticVersion;
using base::encode_hex_lower;

struct UpdateManifestEnvelope {
  std::uint32_t schema_version = 0;
  std::string payload_encoding;
  std::string signature_algorithm;
  std::string key_id;
  std::string payload;
  std::string signature;

  static constexpr auto fields = std::tuple{
      base::field("schema_version", &UpdateManifestEnvelope::schema_version),
      base::field("payload_encoding", &UpdateManifestEnvelope::payload_encoding),
      base::field("signature_algorithm", &UpdateManifestEnvelope::signature_algorithm),
      base::field("key_id", &UpdateManifestEnvelope::key_id),
      base::field("payload", &UpdateManifestEnvelope::payload),
      base::field("signature", &UpdateManifestEnvelope::signature)};
};

struct UpdateArtifact {
  std::string file_name;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;

  static constexpr auto fields = std::tuple{
      base::field("file_name", &UpdateArtifact::file_name), base::field("url", &UpdateArtifact::url),
      base::field("sha256", &UpdateArtifact::sha256), base::field("size_bytes", &UpdateArtifact::size_bytes)};
};

struct UpdateRollout {
  bool enabled = true;
  std::uint8_t percentage = 0;

  static constexpr auto fields = std::tuple{base::field("enabled", &UpdateRollout::enabled, {.may_omit = true}),
                                            base::field("percentage", &UpdateRollout::percentage)};
};

struct UpdateManifestPayload {
  std::uint32_t schema_version = 0;
  std::string component;
  std::string platform;
  std::string channel;
  std::string release_id;
  std::string version;
  std::optional<std::string> min_supported_version;
  std::string published_at_utc;
  UpdateArtifact artifact;
  std::optional<UpdateArtifact> bundle;
  std::vector<UpdateArtifact> sidecars;
  std::optional<UpdateRollout> rollout;

  static constexpr auto fields = std::tuple{
      base::field("schema_version", &UpdateManifestPayload::schema_version),
      base::field("component", &UpdateManifestPayload::component),
      base::field("platform", &UpdateManifestPayload::platform),
      base::field("channel", &UpdateManifestPayload::channel),
      base::field("release_id", &UpdateManifestPayload::release_id),
      base::field("version", &UpdateManifestPayload::version),
      base::field("min_supported_version", &UpdateManifestPayload::min_supported_version),
      base::field("published_at_utc", &UpdateManifestPayload::published_at_utc),
      base::field("artifact", &UpdateManifestPayload::artifact),
      base::field("bundle", &UpdateManifestPayload::bundle),
      base::field("sidecars", &UpdateManifestPayload::sidecars, {.may_omit = true}),
      base::field("rollout", &UpdateManifestPayload::rollout)};
};

struct VerifiedUpdateManifest {
  std::string key_id;
  UpdateManifestPayload payload;
};

// The limits and keys a verification runs with (from the client config).
struct ManifestPolicy {
  std::string_view public_key_b64;  // unpadded base64url of 32 bytes
  bool allow_insecure_urls = false;
  std::uint64_t max_artifact_bytes = 0;
};

base::Result<VerifiedUpdateManifest> parse_signed_manifest(std::string_view manifest, const ManifestPolicy& policy);

// The envelope rules, in order.
base::Result<> validate_manifest_envelope(const UpdateManifestEnvelope& envelope);
// The payload rules, in order.
base::Result<> validate_manifest_payload(const UpdateManifestPayload& payload, bool allow_insecure_urls,
                                         std::uint64_t max_artifact_bytes);
base::Result<> validate_update_artifact(const UpdateArtifact& artifact, bool allow_insecure_urls,
                                        std::uint64_t max_artifact_bytes);

// Ed25519 (RFC 8032) over exactly `payload`; the key text is decoded anew.
base::Result<> verify_manifest_signature(std::string_view public_key_b64, std::span<const std::uint8_t> payload,
                                         std::string_view signature_b64);

// decode_base64url with "failed to decode {label} as base64url".
base::Result<std::vector<std::uint8_t>> decode_base64url(std::string_view text, std::string_view label);

// "invalid {label}: {text}" with the parse error as cause.
base::Result<ReleaseVersion> invalid_value_error(base::Result<ReleaseVersion> parsed, std::string_view label,
                                                 std::string_view text);
base::Result<ReleaseVersion> parse_version_labelled(std::string_view text, std::string_view label);

base::Result<ReleaseVersion> parse_release_version(const UpdateManifestPayload& payload);
base::Result<bool> is_newer_release(const UpdateManifestPayload& payload, std::string_view running_version);

// An absolute URL whose scheme is https (http only when insecure URLs are
// allowed). Failures: "invalid {label}" (parse error as cause),
// "{label} must use HTTPS".
base::Result<url::Url> parse_release_url(std::string_view text, bool allow_insecure_urls, std::string_view label);

}  // namespace vpntolvek::public_release
