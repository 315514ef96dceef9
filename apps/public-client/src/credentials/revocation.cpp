/*
 * Encodes, decodes and stores the record of a credential revocation in its two phases. Decoding
 * tries the current version 2 form first and then the legacy version 1 form, and either one must
 * encode back to exactly the text that was read. Loading a legacy record converts it and saves it
 * in the current form before handing it out, so a load can also write. Encoding does not validate
 * by itself; saving does that first.
 */
#include "credentials/revocation.hpp"

#include "credentials/token.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace vpntolvek::credentials {
namespace {

std::unexpected<CredentialStoreError> invalid_format() {
  return std::unexpected(CredentialStoreError::invalid_format());
}

// The legacy form keeps the operation id inside the identity, next to the subject's fields; the
// current form holds it beside the subject. The key names must stay as they are, since decoding
// writes this structure out again and compares the text.
struct LegacyDralvexRevocationIdentity {
  base::Uuid operation_id;
  base::Uuid agent_id;
  base::Uuid endpoint_id;
  base::Uuid tenant_id;
  std::uint64_t contract_id = 0;
  using R = LegacyDralvexRevocationIdentity;
  static constexpr auto fields = std::tuple{
      base::field("operation_id", &R::operation_id), base::field("agent_id", &R::agent_id),
      base::field("endpoint_id", &R::endpoint_id), base::field("tenant_id", &R::tenant_id),
      base::field("contract_id", &R::contract_id)};
  bool valid() const {
    return !operation_id.is_nil() && !agent_id.is_nil() && !endpoint_id.is_nil() && !tenant_id.is_nil() &&
           valid_contract_id(contract_id);
  }
};

struct LegacyPendingRemote {
  // The default 0 is refused by valid(), which requires 1.
  std::uint16_t version = 0;
  LegacyDralvexRevocationIdentity identity;
  base::SecretString refresh_token;
  using R = LegacyPendingRemote;
  static constexpr auto fields = std::tuple{base::field("version", &R::version),
                                            base::field("identity", &R::identity),
                                            base::field("refresh_token", &R::refresh_token)};
};

struct LegacyRemoteRevoked {
  std::uint16_t version = 0;
  LegacyDralvexRevocationIdentity identity;
  using R = LegacyRemoteRevoked;
  static constexpr auto fields =
      std::tuple{base::field("version", &R::version), base::field("identity", &R::identity)};
};

// The tag key and both phase names equal those of the current record, so the phase cannot tell the
// forms apart; the version and the layout do.
struct LegacyDralvexRevocationRecord {
  std::variant<LegacyPendingRemote, LegacyRemoteRevoked> value;
  static constexpr std::string_view tag_key = "phase";
  static constexpr auto variants =
      std::tuple{base::variant_case<LegacyPendingRemote>("pending_remote"),
                 base::variant_case<LegacyRemoteRevoked>("remote_revoked_pending_local_cleanup")};

  bool valid() const {
    if (const auto* p = std::get_if<LegacyPendingRemote>(&value)) {
      return p->version == 1 && p->identity.valid() && is_canonical_token(p->refresh_token.view());
    }
    const auto& r = std::get<LegacyRemoteRevoked>(value);
    return r.version == 1 && r.identity.valid();
  }

  // Expects a record that passed valid(), as nothing is checked here. The phase is kept, the
  // version goes from 1 to 2, the operation id moves up out of the identity, and the remaining
  // four identity fields become a Dralvex subject. For example, a version 1 "pending_remote"
  // record becomes a version 2 pending revocation with the same operation id and a clone of its
  // token.
  CredentialRevocationRecord convert() const {
    auto subject = [](const LegacyDralvexRevocationIdentity& id) {
      return CredentialRevocationSubject{DralvexRevocationSubject{id.agent_id, id.endpoint_id, id.tenant_id,
                                                                  id.contract_id}};
    };
    CredentialRevocationRecord out;
    if (const auto* p = std::get_if<LegacyPendingRemote>(&value)) {
      out.value = PendingRemoteRevocation{2, p->identity.operation_id, subject(p->identity), p->refresh_token.clone()};
    } else {
      const auto& r = std::get<LegacyRemoteRevoked>(value);
      out.value = RemoteRevokedRevocation{2, r.identity.operation_id, subject(r.identity)};
    }
    return out;
  }
};

bool same_text(const base::SecretString& canonical, std::string_view text) { return canonical.view() == text; }

}  // namespace

bool CredentialRevocationRecord::validate() const {
  if (const auto* p = std::get_if<PendingRemoteRevocation>(&value)) {
    return p->version == 2 && !p->operation_id.is_nil() && is_canonical_token(p->refresh_token.view()) &&
           p->subject.is_valid();
  }
  // With only two alternatives, a value that is not pending is the revoked one, which carries no
  // token to check.
  const auto& r = std::get<RemoteRevokedRevocation>(value);
  return r.version == 2 && !r.operation_id.is_nil() && r.subject.is_valid();
}

// Writes the record even if it is invalid, unlike the refresh operation's encode(), so callers
// must validate first. The text leaves the writer as a secret string because a pending record
// includes the token.
base::SecretString CredentialRevocationRecord::encode() const {
  json::Writer w;
  json::write_value(w, *this);
  return w.take_secret();
}

// The token is duplicated through its own clone(), so the pending phase is rebuilt field by field;
// the other phase holds no secret and is copied whole.
CredentialRevocationRecord CredentialRevocationRecord::clone() const {
  CredentialRevocationRecord out;
  if (const auto* p = std::get_if<PendingRemoteRevocation>(&value)) {
    out.value = PendingRemoteRevocation{p->version, p->operation_id, p->subject, p->refresh_token.clone()};
  } else {
    out.value = std::get<RemoteRevokedRevocation>(value);
  }
  return out;
}

StoreResult<DecodedRevocation> decode_revocation_record(std::string_view text) {
  // Any failure here, whether in parsing, validation or the text comparison, falls through to the
  // legacy attempt instead of ending the decode. The order of the conditions matters, since the
  // record may be used only once parsing has succeeded. A version 1 text cannot pass, because
  // validate() demands 2.
  if (auto current = json::read_document<CredentialRevocationRecord>(text);
      current && current->validate() && same_text(current->encode(), text)) {
    return DecodedRevocation{std::move(*current), false};
  }
  auto legacy = json::read_document<LegacyDralvexRevocationRecord>(text);
  if (!legacy || !legacy->valid()) return invalid_format();
  // The legacy record is compared in its own form, before conversion; the converted record would
  // encode with version 2 and never equal the text.
  json::Writer w;
  json::write_value(w, *legacy);
  if (!same_text(w.take_secret(), text)) return invalid_format();
  return DecodedRevocation{legacy->convert(), true};
}

StoreResult<std::unique_ptr<DralvexRevocationOutbox>> DralvexRevocationOutbox::create(const StatePaths& paths,
                                                                                     StateEnvironment environment) {
  if (auto r = check_state_layout(paths); !r) return std::unexpected(r.error());
  ProtectedStateConfig config;
  config.root = paths.product_data_dir;
  config.max_plaintext_bytes = kMaxRevocationBytes;
  config.max_protected_bytes = kMaxRevocationBytes;
  config.environment = std::move(environment);
  return std::unique_ptr<DralvexRevocationOutbox>(new DralvexRevocationOutbox(std::move(config)));
}

StoreResult<std::optional<CredentialRevocationRecord>> DralvexRevocationOutbox::load() {
  auto text = read_protected_state_file(config_, path());
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<CredentialRevocationRecord>{};
  auto decoded = decode_revocation_record((*text)->view());
  if (!decoded) return std::unexpected(decoded.error());
  // save() validates the converted record before replacing the file. If it fails, the load fails
  // too and the record is withheld, even when the new file is already in place and only its
  // durability is uncertain. Once the rewrite has succeeded, the next load finds version 2 and
  // writes nothing.
  if (decoded->converted) {
    if (auto saved = save(decoded->record); !saved) return std::unexpected(saved.error());
  }
  return std::optional<CredentialRevocationRecord>(std::move(decoded->record));
}

StoreResult<> DralvexRevocationOutbox::save(const CredentialRevocationRecord& record) {
  if (!record.validate()) return invalid_format();
  const base::SecretString text = record.encode();
  // The kind names the temporary file, as in ".dralvex-revocation.{32 hex}.tmp", not the target.
  return write_protected_state_file(config_, path(), "dralvex-revocation", base::byte_span(text.view()));
}

StoreResult<> DralvexRevocationOutbox::remove() { return remove_protected_state_file(config_, path()); }

// Neither reads nor decodes the file, so it also works on an outbox that load() rejects as
// malformed.
StoreResult<bool> DralvexRevocationOutbox::set_aside() {
  return quarantine_protected_state_file(config_, path(), kRevocationQuarantineName);
}

}  // namespace vpntolvek::credentials
