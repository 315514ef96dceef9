#pragma once
// The agent credential (a standard account or a Dralvex tenant) and the store
// that keeps it in the protected file state/agent-credential.v1. The file
// holds the credential's compact JSON text sealed by the machine data
// protection; the access token is never stored.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "credentials/errors.hpp"
#include "credentials/protected_state.hpp"
#include "credentials/subjects.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::credentials {

inline constexpr std::uint16_t kCredentialVersion = 2;
inline constexpr std::size_t kMaxCredentialFileBytes = 65536;

struct AgentCredential {
  std::uint16_t version = kCredentialVersion;
  AuthSource auth_source = AuthSource::Standard;
  base::Uuid agent_id;
  CredentialSubject subject;
  base::Uuid endpoint_id;
  base::SecretString refresh_token;
  std::uint64_t issued_at_unix_seconds = 0;
  std::uint64_t expires_at_unix_seconds = 0;

  AgentCredential clone() const;
  bool operator==(const AgentCredential&) const = default;

  // Version, identifiers and subject, token form, times: the first failure.
  std::optional<CredentialValidationError> check() const;
  // The compact JSON text of the credential file (keys in fixed order).
  base::SecretString encode() const;
};

struct DecodedCredential {
  AgentCredential credential;
  bool legacy = false;
};
// Reads the unprotected file text: version 1 "standard" (legacy), version 2
// "standard" or "dralvex"; everything else InvalidFormat. The credential
// check (all but the version) then applies.
StoreResult<DecodedCredential> decode_agent_credential(std::string_view text);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual StoreResult<std::optional<AgentCredential>> load(const base::Uuid& current_endpoint_id) = 0;
  virtual StoreResult<> save(const AgentCredential& credential) = 0;
  virtual StoreResult<> remove() = 0;
};

struct CredentialFile {
  AgentCredential credential;
  std::string blob_sha256;  // of the file's bytes as stored
  bool legacy = false;
};

class StandardCredentialStore final : public CredentialStore {
 public:
  // Checks the layout; reads and creates nothing.
  static StoreResult<std::unique_ptr<StandardCredentialStore>> create(
      const StatePaths& paths, StateEnvironment environment = StateEnvironment::system());

  StoreResult<std::optional<AgentCredential>> load(const base::Uuid& current_endpoint_id) override;
  StoreResult<> save(const AgentCredential& credential) override;
  StoreResult<> remove() override;

  // The load half: the credential, its blob digest and the legacy flag.
  StoreResult<std::optional<CredentialFile>> read_credential_file(const base::Uuid& current_endpoint_id) const;

  const std::filesystem::path& product_data_dir() const { return root_; }
  const StateEnvironment& environment() const { return environment_; }

 private:
  StandardCredentialStore(std::filesystem::path root, StateEnvironment environment)
      : root_(std::move(root)), environment_(std::move(environment)) {}
  // Writes the credential file; returns the digest of the bytes written.
  StoreResult<std::string> write_credential_file(const AgentCredential& credential);

  std::filesystem::path root_;
  StateEnvironment environment_;
};

}  // namespace vpntolvek::credentials
