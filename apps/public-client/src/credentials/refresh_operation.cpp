/*
 * Builds, checks and stores the record that ties one refresh attempt to one exact credential.
 * Creation copies the credential's identifiers and subject and adds a digest of its encoded text;
 * matching later recomputes that digest and compares it. The store writes a record as JSON through
 * the protected state file primitives and accepts it back only if it validates and encodes to the
 * same text again. Validation runs on both paths, so an invalid record is neither written nor
 * returned.
 */
#include "credentials/refresh_operation.hpp"

#include "credentials/token.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace vpntolvek::credentials {
namespace {

// Separates this digest from every other digest over the same text.
constexpr std::string_view kDigestLabel = "VpnTolvek.AgentRefreshOperation.CredentialDigest";
// The label is joined to the text without a separator, so its length is pinned: changing the label
// changes every digest, and stored records would stop matching their credentials.
static_assert(kDigestLabel.size() == 48);

std::unexpected<CredentialStoreError> invalid_format() {
  return std::unexpected(CredentialStoreError::invalid_format());
}

// Wipes the whole capacity rather than just the size, so bytes left behind by an earlier, longer
// value go too.
void wipe(std::string& s) {
  base::secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace

// The joined input contains the credential text, so it is built in a secret buffer rather than a
// plain string. An empty encoding is an error, never a digest of the label alone.
StoreResult<std::string> compute_credential_digest(const AgentCredential& credential) {
  const base::SecretString text = credential.encode();
  if (text.empty()) return invalid_format();
  base::SecretBytes buffer;
  buffer.append(base::byte_span(kDigestLabel));
  buffer.append(base::byte_span(text.view()));
  return base::sha256_hex(buffer.bytes());
}

StoreResult<RefreshOperationRecord> RefreshOperationRecord::create(const base::Uuid& operation_id,
                                                                   const AgentCredential& credential) {
  if (operation_id.is_nil()) return invalid_format();
  if (auto reason = credential.check()) return std::unexpected(CredentialStoreError::invalid_credential(*reason));
  auto digest = compute_credential_digest(credential);
  if (!digest) return std::unexpected(digest.error());
  if (!is_canonical_digest(*digest)) return invalid_format();
  RefreshOperationRecord r;
  r.operation_id = operation_id;
  r.auth_source = credential.auth_source;
  r.agent_id = credential.agent_id;
  r.endpoint_id = credential.endpoint_id;
  r.subject = RefreshOperationSubject{credential.subject};
  r.credential_digest = std::move(*digest);
  return r;
}

bool RefreshOperationRecord::validate() const {
  return version == 1 && !operation_id.is_nil() && !agent_id.is_nil() && !endpoint_id.is_nil() &&
         is_canonical_digest(credential_digest) && subject_agrees(subject.value, auth_source);
}

// An invalid record or credential is an error, while a valid pair that differs is plain false. The
// cheap fields are compared first; a credential with the same identifiers but a new token passes
// them and is told apart by the digest.
StoreResult<bool> RefreshOperationRecord::matches(const AgentCredential& credential) const {
  if (!validate()) return invalid_format();
  if (auto reason = credential.check()) return std::unexpected(CredentialStoreError::invalid_credential(*reason));
  if (subject.value != credential.subject || auth_source != credential.auth_source || agent_id != credential.agent_id ||
      endpoint_id != credential.endpoint_id) {
    return false;
  }
  auto digest = compute_credential_digest(credential);
  if (!digest) return std::unexpected(digest.error());
  return digest->size() == 64 && *digest == credential_digest;
}

StoreResult<std::string> RefreshOperationRecord::encode() const {
  if (!validate()) return invalid_format();
  return json::to_json(*this);
}

StoreResult<std::unique_ptr<RefreshOperationStore>> RefreshOperationStore::create(const StatePaths& paths,
                                                                                 StateEnvironment environment) {
  if (auto r = check_state_layout(paths); !r) return std::unexpected(r.error());
  ProtectedStateConfig config;
  config.root = paths.product_data_dir;
  config.max_plaintext_bytes = kMaxRefreshOperationBytes;
  config.max_protected_bytes = kMaxRefreshOperationBytes;
  config.environment = std::move(environment);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<RefreshOperationStore>(new RefreshOperationStore(std::move(config)));
}

StoreResult<std::optional<RefreshOperationRecord>> RefreshOperationStore::load() {
  auto text = read_protected_state_file(config_, path());
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<RefreshOperationRecord>{};
  auto record = json::read_document<RefreshOperationRecord>((*text)->view());
  if (!record || !record->validate()) return invalid_format();
  // Only the exact text the writer produces is accepted.
  auto canonical = record->encode();
  if (!canonical) return std::unexpected(canonical.error());
  // The comparison result is kept before the wipe because wiping also empties the string.
  const bool same = *canonical == (*text)->view();
  wipe(*canonical);
  if (!same) return invalid_format();
  return std::optional<RefreshOperationRecord>(std::move(*record));
}

StoreResult<> RefreshOperationStore::save(const RefreshOperationRecord& record) {
  if (!record.validate()) return invalid_format();
  auto text = record.encode();
  if (!text) return std::unexpected(text.error());
  auto written = write_protected_state_file(config_, path(), "agent-refresh-operation", base::byte_span(*text));
  // The plain text is wiped whether or not the write succeeded.
  wipe(*text);
  return written;
}

StoreResult<> RefreshOperationStore::remove() { return remove_protected_state_file(config_, path()); }

}  // namespace vpntolvek::credentials
