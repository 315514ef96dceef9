/*
 * Turns the text of a signed update manifest into a checked record and compares release versions.
 * Control runs through parse_signed_manifest: read the envelope, check its fixed fields, decode
 * the payload, verify the signature over the decoded bytes, and only then parse and validate the
 * payload. The first failing step ends the run and its error goes back to the caller. The
 * validators keep no state and can be called on their own, with limits and the URL rule passed in
 * as arguments.
 */
#include "vpntolvek/public_release/manifest.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "manifest_reading.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/public_release/path_rules.hpp"

namespace vpntolvek::public_release {
namespace {

using base::Error;

// Text made only of white space counts as empty, so a field holding just spaces fails the same
// check as a missing value.
bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

// Folds A to Z only, independent of locale, and leaves other bytes as they are. "Setup.EXE"
// becomes "setup.exe".
std::string fold_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The returned std::unexpected converts to a Result of whatever value type the caller returns.
std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace

// Passes a successful parse through unchanged. On failure the new message names the field and the
// rejected text, and the parser's own error is kept beneath it as the cause.
base::Result<ReleaseVersion> invalid_value_error(base::Result<ReleaseVersion> parsed, std::string_view label,
                                                 std::string_view text) {
  if (parsed) return std::move(*parsed);
  return std::unexpected(Error(fmt::format("invalid {}: {}", label, text), std::move(parsed).error()));
}

base::Result<ReleaseVersion> parse_version_labelled(std::string_view text, std::string_view label) {
  return invalid_value_error(base::parse_semantic_version(text), label, text);
}

base::Result<ReleaseVersion> parse_release_version(const UpdateManifestPayload& payload) {
  return parse_version_labelled(payload.version, "release version");
}

// The comparison is strict, so a release equal to the running version is not newer. The running
// version is parsed first, and its error is the one reported when both texts are bad.
base::Result<bool> is_newer_release(const UpdateManifestPayload& payload, std::string_view running_version) {
  const auto running = TRY(parse_version_labelled(running_version, "current version"));
  const auto release = TRY(parse_release_version(payload));
  return release > running;
}

// Checks the form of the envelope before any decoding. The encoding and algorithm names must match
// exactly, including case. Whether the signature holds is decided later by
// verify_manifest_signature.
base::Result<> validate_manifest_envelope(const UpdateManifestEnvelope& envelope) {
  if (envelope.schema_version != 1) {
    return fail(fmt::format("unsupported update manifest envelope schema version {}", envelope.schema_version));
  }
  if (envelope.payload_encoding != "base64url-json") return fail("unsupported update manifest payload encoding");
  if (envelope.signature_algorithm != "Ed25519") return fail("unsupported update manifest signature algorithm");
  if (is_blank(envelope.key_id)) return fail("update manifest key_id must not be empty");
  if (is_blank(envelope.payload)) return fail("update manifest payload must not be empty");
  if (is_blank(envelope.signature)) return fail("update manifest signature must not be empty");
  return {};
}

// Applies to the main artifact, the bundle and each sidecar alike, so the messages say "artifact"
// for all three.
base::Result<> validate_update_artifact(const UpdateArtifact& artifact, bool allow_insecure_urls,
                                        std::uint64_t max_artifact_bytes) {
  TRY(validate_path_segment(artifact.file_name, "artifact file name"));
  // Only the outcome of the URL check matters here; the parsed URL is dropped and the artifact
  // keeps its text.
  TRY(parse_release_url(artifact.url, allow_insecure_urls, "artifact url"));
  if (!base::is_sha256_hex(artifact.sha256)) {
    return fail(fmt::format("{} must be a 64-character SHA256 hex digest", "artifact sha256"));
  }
  if (artifact.size_bytes == 0) return fail("artifact size_bytes must be greater than zero");
  // The limit is inclusive: with a maximum of 1000, a size of 1000 passes and 1001 fails.
  if (artifact.size_bytes > max_artifact_bytes) return fail("artifact size_bytes exceeds configured maximum");
  return {};
}

// Works from the cheap fixed fields towards the artifacts, stopping at the first error. Optional
// fields are checked only when present.
base::Result<> validate_manifest_payload(const UpdateManifestPayload& payload, bool allow_insecure_urls,
                                         std::uint64_t max_artifact_bytes) {
  if (payload.schema_version != 1) {
    return fail(fmt::format("unsupported update manifest payload schema version {}", payload.schema_version));
  }
  if (payload.component != kReleaseComponent) return fail(fmt::format("unexpected update component {}", payload.component));
  if (payload.platform != kReleasePlatform) return fail(fmt::format("unexpected update platform {}", payload.platform));
  if (is_blank(payload.channel)) return fail("update channel must not be empty");
  TRY(validate_path_segment(payload.release_id, "release id"));
  const auto version = TRY(parse_version_labelled(payload.version, "release version"));
  if (payload.min_supported_version) {
    const auto minimum = TRY(parse_version_labelled(*payload.min_supported_version, "minimum supported version"));
    // A minimum equal to the release version is allowed; only a greater one is refused.
    if (minimum > version) return fail("minimum supported version must not be greater than release version");
  }
  if (is_blank(payload.published_at_utc)) return fail("published_at_utc must not be empty");
  if (payload.rollout && payload.rollout->percentage > 100) return fail("rollout percentage must be between 0 and 100");
  TRY(validate_update_artifact(payload.artifact, allow_insecure_urls, max_artifact_bytes));
  // Holds the folded names seen so far. Names differing only in ASCII case count as duplicates, so
  // an artifact "Setup.exe" and a sidecar "setup.exe" are refused together.
  std::unordered_set<std::string> names;
  // Room for every sidecar plus the artifact and the optional bundle.
  names.reserve(payload.sidecars.size() + 2);
  names.insert(fold_ascii(payload.artifact.file_name));
  if (payload.bundle) {
    TRY(validate_update_artifact(*payload.bundle, allow_insecure_urls, max_artifact_bytes));
    // insert reports false when the name was already there. Only the artifact's name is in the set
    // at this point, which is why the message can name it.
    if (!names.insert(fold_ascii(payload.bundle->file_name)).second) {
      return fail("bundle file name must not duplicate artifact file name");
    }
  }
  for (const auto& sidecar : payload.sidecars) {
    TRY(validate_update_artifact(sidecar, allow_insecure_urls, max_artifact_bytes));
    if (!names.insert(fold_ascii(sidecar.file_name)).second) return fail("update artifact file names must be unique");
  }
  return {};
}

// The verification key comes from the policy, while the envelope's key_id is handed back as
// written. The order of steps must stay as it is: decoding needs a checked envelope, and parsing
// the payload needs a verified signature.
base::Result<VerifiedUpdateManifest> parse_signed_manifest(std::string_view manifest, const ManifestPolicy& policy) {
  auto envelope = detail::read_manifest_envelope(manifest);
  if (!envelope) {
    return std::unexpected(Error("failed to parse update manifest envelope", std::move(envelope).error()));
  }
  TRY(validate_manifest_envelope(*envelope));
  // The signature covers these decoded bytes, not the base64url text, and the same buffer is
  // parsed below, so what was verified is what gets read.
  auto payload_bytes = TRY(decode_base64url(envelope->payload, "release manifest payload"));
  TRY(verify_manifest_signature(policy.public_key_b64, payload_bytes, envelope->signature));
  // Only now, with the signature holding, is any payload byte read as JSON.
  auto payload = detail::read_manifest_payload(
      std::string_view(reinterpret_cast<const char*>(payload_bytes.data()), payload_bytes.size()));
  if (!payload) return std::unexpected(Error("failed to parse update manifest payload", std::move(payload).error()));
  TRY(validate_manifest_payload(*payload, policy.allow_insecure_urls, policy.max_artifact_bytes));
  // Both parts are moved out, so envelope and payload must not be read after this.
  return VerifiedUpdateManifest{std::move(envelope->key_id), std::move(*payload)};
}

}  // namespace vpntolvek::public_release
