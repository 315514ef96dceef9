#pragma once
// The credential identity attestation, state/credential-identity.v1: three
// SHA-256 digests tying the stored credential to this machine (the endpoint
// id, the credential's identity without token and times, and the credential
// file's bytes as stored). Plain JSON, no secret in it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "credentials/credential.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::credentials {

inline constexpr std::size_t kMaxAttestationBytes = 4096;

struct CredentialIdentityAttestation {
  std::uint16_t schema_version = 1;
  std::string endpoint_id_sha256;
  std::string credential_identity_sha256;
  std::string credential_blob_sha256;
  bool operator==(const CredentialIdentityAttestation&) const = default;

  static constexpr auto fields = std::tuple{
      base::field("schema_version", &CredentialIdentityAttestation::schema_version),
      base::field("endpoint_id_sha256", &CredentialIdentityAttestation::endpoint_id_sha256),
      base::field("credential_identity_sha256", &CredentialIdentityAttestation::credential_identity_sha256),
      base::field("credential_blob_sha256", &CredentialIdentityAttestation::credential_blob_sha256)};
};

class CredentialIdentityAttestationError {
 public:
  enum class Kind : std::uint8_t {
    InvalidCredential, EncodingFailed, InvalidFormat, UnsupportedVersion, NonCanonicalDigest, EndpointMismatch,
    BlobMismatch,
  };
  explicit CredentialIdentityAttestationError(Kind kind,
                                              CredentialValidationError reason = CredentialValidationError::InvalidIdentifier)
      : kind_(kind), reason_(reason) {}
  Kind kind() const { return kind_; }
  CredentialValidationError reason() const { return reason_; }
  std::string message() const;
  std::string diagnostic() const;
  bool operator==(const CredentialIdentityAttestationError&) const = default;

 private:
  Kind kind_;
  CredentialValidationError reason_;
};

template <class T = void>
using AttestationResult = std::expected<T, CredentialIdentityAttestationError>;

// The compact identity text: version, auth_source, agent_id, subject, endpoint_id.
std::string credential_identity_text(const AgentCredential& credential);

AttestationResult<CredentialIdentityAttestation> derive_credential_identity_attestation(
    const AgentCredential& credential, std::string_view blob_digest);
AttestationResult<CredentialIdentityAttestation> parse_credential_identity_attestation(std::string_view bytes);
// The stored identity digest when the endpoint and blob digests match.
AttestationResult<std::string> attestation_matches(const CredentialIdentityAttestation& attestation,
                                                   std::string_view endpoint_digest, std::string_view blob_digest);
std::string encode_attestation(const CredentialIdentityAttestation& attestation);

// Brings the attestation file in line with the credential and its blob
// digest; writes only when it is missing or differs.
StoreResult<> reconcile_credential_identity_attestation(const StateEnvironment& environment,
                                                        const std::filesystem::path& root,
                                                        const AgentCredential& credential,
                                                        std::string_view blob_digest);

// A check from scratch of the credential file and the attestation on disk;
// returns the identity digest.
base::Result<std::string> verify_reconciled_attestation(const StateEnvironment& environment,
                                                        const std::filesystem::path& root,
                                                        const AgentCredential& credential);

// The process runs as the machine's service account (uid 0).
base::Result<void> require_local_system();

struct RepairContext {
  StateEnvironment environment = StateEnvironment::system();
  // Resolved from the product's paths when not given.
  std::optional<std::filesystem::path> product_data_dir;
};
// Loads the credential for the existing endpoint id (rewriting a legacy
// file and reconciling the attestation), then verifies the result.
base::Result<std::string> repair_credential_identity_attestation(const RepairContext& context);

// The console command: runs the repair and prints its line on success.
base::Result<void> repair_credential_identity_attestation_command(const RepairContext& context);

}  // namespace vpntolvek::credentials
