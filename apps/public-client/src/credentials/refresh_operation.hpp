#pragma once
// The refresh operation in flight, kept in state/agent-refresh-operation.v1
// so an interrupted refresh is repeated under the same operation id (its
// idempotency key) for as long as the credential it was started for is the
// stored one. The record is bound to that credential by its identifiers,
// subject and a digest of the credential's stored text.

#include <cstdint>
#include <string>

#include "credentials/credential.hpp"
#include "credentials/state_record_store.hpp"
#include "credentials/subjects.hpp"

namespace vpntolvek::credentials {

inline constexpr std::size_t kMaxRefreshOperationBytes = 4096;

struct RefreshOperationRecord {
  std::uint16_t version = 1;
  base::Uuid operation_id;
  AuthSource auth_source = AuthSource::Standard;
  base::Uuid agent_id;
  base::Uuid endpoint_id;
  RefreshOperationSubject subject;
  std::string credential_digest;

  bool operator==(const RefreshOperationRecord&) const = default;
  using R = RefreshOperationRecord;
  static constexpr auto fields = std::tuple{
      base::field("version", &R::version),         base::field("operation_id", &R::operation_id),
      base::field("auth_source", &R::auth_source), base::field("agent_id", &R::agent_id),
      base::field("endpoint_id", &R::endpoint_id), base::field("subject", &R::subject),
      base::field("credential_digest", &R::credential_digest)};

  // A record for `credential` under `operation_id`.
  static StoreResult<RefreshOperationRecord> create(const base::Uuid& operation_id, const AgentCredential& credential);

  bool validate() const;
  // Whether the record was made for exactly this credential (token included).
  StoreResult<bool> matches(const AgentCredential& credential) const;
  StoreResult<std::string> encode() const;
};

// SHA-256 over a fixed 48-byte label and the credential's file text.
StoreResult<std::string> compute_credential_digest(const AgentCredential& credential);

class RefreshOperationStore final : public StateRecordStore<RefreshOperationRecord> {
 public:
  static StoreResult<std::unique_ptr<RefreshOperationStore>> create(
      const StatePaths& paths, StateEnvironment environment = StateEnvironment::system());

  StoreResult<std::optional<RefreshOperationRecord>> load() override;
  StoreResult<> save(const RefreshOperationRecord& record) override;
  StoreResult<> remove() override;

 private:
  explicit RefreshOperationStore(ProtectedStateConfig config) : config_(std::move(config)) {}
  std::filesystem::path path() const { return config_.root / kStateDirectoryName / kRefreshOperationFileName; }
  ProtectedStateConfig config_;
};

}  // namespace vpntolvek::credentials
