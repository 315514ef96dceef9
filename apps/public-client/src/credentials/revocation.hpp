#pragma once
// The credential revocation record kept in state/dralvex-revocation.v1 while
// a credential is being given up: still to be revoked at the server (with
// the refresh token that authorises the request), or revoked there with only
// the local clean-up left. The legacy form (version 1, Dralvex only) is
// still read and converted; only the current form is written.

#include <cstdint>
#include <string>
#include <variant>

#include "credentials/protected_state.hpp"
#include "credentials/state_record_store.hpp"
#include "credentials/subjects.hpp"
#include "vpntolvek/base/secret.hpp"

namespace vpntolvek::credentials {

inline constexpr std::size_t kMaxRevocationBytes = 65536;

struct PendingRemoteRevocation {
  std::uint16_t version = 2;
  base::Uuid operation_id;
  CredentialRevocationSubject subject;
  base::SecretString refresh_token;
  bool operator==(const PendingRemoteRevocation&) const = default;
  using R = PendingRemoteRevocation;
  static constexpr auto fields = std::tuple{base::field("version", &R::version),
                                            base::field("operation_id", &R::operation_id),
                                            base::field("subject", &R::subject),
                                            base::field("refresh_token", &R::refresh_token)};
};

struct RemoteRevokedRevocation {
  std::uint16_t version = 2;
  base::Uuid operation_id;
  CredentialRevocationSubject subject;
  bool operator==(const RemoteRevokedRevocation&) const = default;
  using R = RemoteRevokedRevocation;
  static constexpr auto fields = std::tuple{base::field("version", &R::version),
                                            base::field("operation_id", &R::operation_id),
                                            base::field("subject", &R::subject)};
};

struct CredentialRevocationRecord {
  std::variant<PendingRemoteRevocation, RemoteRevokedRevocation> value;
  bool operator==(const CredentialRevocationRecord&) const = default;
  static constexpr std::string_view tag_key = "phase";
  static constexpr auto variants =
      std::tuple{base::variant_case<PendingRemoteRevocation>("pending_remote"),
                 base::variant_case<RemoteRevokedRevocation>("remote_revoked_pending_local_cleanup")};

  // Version 2, a non-nil operation id, a canonical token while pending, a
  // valid subject, in either phase and for either kind of subject: a
  // standard sign-in's record may wait for its local clean-up after the
  // server's confirmation, and the sign-in coordinator finishes that
  // clean-up when it starts and whenever such a record is pending.
  bool validate() const;
  // The canonical compact text (secret: it may hold the refresh token).
  base::SecretString encode() const;
  CredentialRevocationRecord clone() const;
};

struct DecodedRevocation {
  CredentialRevocationRecord record;
  bool converted = false;  // the text held the legacy form
};
// Accepts exactly the canonical text of a valid current record, or of a valid
// legacy record (converted); anything else is InvalidFormat.
StoreResult<DecodedRevocation> decode_revocation_record(std::string_view text);

class DralvexRevocationOutbox final : public StateRecordStore<CredentialRevocationRecord> {
 public:
  static StoreResult<std::unique_ptr<DralvexRevocationOutbox>> create(
      const StatePaths& paths, StateEnvironment environment = StateEnvironment::system());

  // A legacy record is written back in the current form before it is returned.
  StoreResult<std::optional<CredentialRevocationRecord>> load() override;
  StoreResult<> save(const CredentialRevocationRecord& record) override;
  StoreResult<> remove() override;
  // Renames the outbox file aside as "dralvex-revocation.v1.quarantined",
  // replacing an older copy; a link is moved, never followed. False when
  // there was no file.
  StoreResult<bool> set_aside();

 private:
  explicit DralvexRevocationOutbox(ProtectedStateConfig config) : config_(std::move(config)) {}
  std::filesystem::path path() const { return config_.root / kStateDirectoryName / kRevocationFileName; }
  ProtectedStateConfig config_;
};

}  // namespace vpntolvek::credentials
