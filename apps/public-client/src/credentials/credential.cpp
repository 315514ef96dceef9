/*
 * Turns an agent credential into compact JSON and back, and keeps it on disk as a sealed blob.
 * Saving checks the credential, encodes and seals it, writes the file, then brings the identity
 * attestation in step using the SHA-256 of the sealed bytes. Loading runs the other way, picks a
 * record layout from the version and auth source, and refuses a credential of another endpoint. A
 * version 1 record found by a load is saved again in the current form before the credential is
 * handed out, so a load can write to disk.
 */
#include "credentials/credential.hpp"

#include "credentials/attestation.hpp"
#include "credentials/token.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace vpntolvek::credentials {
namespace {

// Wraps the error so that one return statement fits every StoreResult type used here, since
// std::unexpected converts to each of them.
std::unexpected<CredentialStoreError> fail(CredentialStoreError e) { return std::unexpected(std::move(e)); }

// The first reading: the version and, when present, the auth source.
struct WireCredentialVersion {
  std::uint16_t version = 0;
  // Optional so that a record without the key is told apart from one that has it; decoding refuses
  // the former before any envelope is tried.
  std::optional<std::string> auth_source;
  // The probe runs over the complete record, so the keys that belong to the envelopes have to be
  // passed over here.
  static constexpr base::RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields = std::tuple{base::field("version", &WireCredentialVersion::version),
                                            base::field("auth_source", &WireCredentialVersion::auth_source)};
};

// Versions 1 (legacy) and 2 of a standard credential share their keys.
struct WireStandardCredentialEnvelope {
  std::uint16_t version = 0;
  std::string auth_source;
  CanonicalId agent_id;
  CanonicalId account_id;
  CanonicalId endpoint_id;
  base::SecretString refresh_token;
  std::uint64_t issued_at_unix_seconds = 0;
  std::uint64_t expires_at_unix_seconds = 0;
  using W = WireStandardCredentialEnvelope;
  static constexpr auto fields = std::tuple{
      base::field("version", &W::version), base::field("auth_source", &W::auth_source),
      base::field("agent_id", &W::agent_id), base::field("account_id", &W::account_id),
      base::field("endpoint_id", &W::endpoint_id), base::field("refresh_token", &W::refresh_token),
      base::field("issued_at_unix_seconds", &W::issued_at_unix_seconds),
      base::field("expires_at_unix_seconds", &W::expires_at_unix_seconds)};
};

// Carries tenant_id and contract_id where the standard envelope has account_id. Decoding accepts
// it with version 2 alone, so a version 1 record that says "dralvex" is InvalidFormat.
struct WireDralvexCredentialEnvelope {
  std::uint16_t version = 0;
  std::string auth_source;
  CanonicalId agent_id;
  CanonicalId tenant_id;
  std::uint64_t contract_id = 0;
  CanonicalId endpoint_id;
  base::SecretString refresh_token;
  std::uint64_t issued_at_unix_seconds = 0;
  std::uint64_t expires_at_unix_seconds = 0;
  using W = WireDralvexCredentialEnvelope;
  static constexpr auto fields = std::tuple{
      base::field("version", &W::version), base::field("auth_source", &W::auth_source),
      base::field("agent_id", &W::agent_id), base::field("tenant_id", &W::tenant_id),
      base::field("contract_id", &W::contract_id), base::field("endpoint_id", &W::endpoint_id),
      base::field("refresh_token", &W::refresh_token),
      base::field("issued_at_unix_seconds", &W::issued_at_unix_seconds),
      base::field("expires_at_unix_seconds", &W::expires_at_unix_seconds)};
};

// The checks after the version, shared by check() and decoding.
std::optional<CredentialValidationError> check_after_version(const AgentCredential& c) {
  // A subject that does not fit the auth source is reported as a bad identifier too, just like a
  // nil agent or endpoint id. The order of the checks decides which error a credential with
  // several defects gets.
  if (c.agent_id.is_nil() || c.endpoint_id.is_nil() || !subject_agrees(c.subject, c.auth_source)) {
    return CredentialValidationError::InvalidIdentifier;
  }
  if (!is_canonical_token(c.refresh_token.view())) return CredentialValidationError::InvalidRefreshToken;
  // The lifetime must be longer than zero: issued at 1000 and expiring at 1000 fails, expiring at
  // 1001 passes. Nothing is compared with the current time, so an expired credential still passes.
  if (c.expires_at_unix_seconds <= c.issued_at_unix_seconds) return CredentialValidationError::InvalidTimestamps;
  return std::nullopt;
}

}  // namespace

// Copies member by member because the secret token is duplicated through its own clone(). A member
// added to the struct must be added here as well, or the copy silently keeps that member's
// default.
AgentCredential AgentCredential::clone() const {
  AgentCredential c;
  c.version = version;
  c.auth_source = auth_source;
  c.agent_id = agent_id;
  c.subject = subject;
  c.endpoint_id = endpoint_id;
  c.refresh_token = refresh_token.clone();
  c.issued_at_unix_seconds = issued_at_unix_seconds;
  c.expires_at_unix_seconds = expires_at_unix_seconds;
  return c;
}

std::optional<CredentialValidationError> AgentCredential::check() const {
  // Decoding skips this test because it sets the version itself; a credential handed to the store
  // for writing goes through it.
  if (version != kCredentialVersion) return CredentialValidationError::UnsupportedVersion;
  return check_after_version(*this);
}

base::SecretString AgentCredential::encode() const {
  json::Writer w;
  w.begin_object();
  w.key("version");
  // Writes the constant and not the version member, so the text is in the current form whatever
  // the object says. The two agree for stored files because write_credential_file runs check()
  // first.
  w.unsigned_integer(kCredentialVersion);
  w.key("auth_source");
  w.string(auth_source_text(auth_source));
  w.key("agent_id");
  w.string(agent_id.canonical());
  // The subject held by the variant selects the keys, while auth_source was written from its own
  // member. Encoding does not compare them; check() does, and has to come before this for the
  // record to be readable again.
  if (const auto* s = std::get_if<StandardSubject>(&subject)) {
    w.key("account_id");
    w.string(s->account_id.canonical());
  } else {
    const auto& d = std::get<DralvexSubject>(subject);
    w.key("tenant_id");
    w.string(d.tenant_id.canonical());
    w.key("contract_id");
    w.unsigned_integer(d.contract_id);
  }
  w.key("endpoint_id");
  w.string(endpoint_id.canonical());
  w.key("refresh_token");
  w.string(refresh_token.view());
  w.key("issued_at_unix_seconds");
  w.unsigned_integer(issued_at_unix_seconds);
  w.key("expires_at_unix_seconds");
  w.unsigned_integer(expires_at_unix_seconds);
  w.end_object();
  return w.take_secret();
}

StoreResult<DecodedCredential> decode_agent_credential(std::string_view text) {
  auto probe = json::read_document<WireCredentialVersion>(text);
  if (!probe || !probe->auth_source) return fail(CredentialStoreError::invalid_format());
  DecodedCredential out;
  AgentCredential& c = out.credential;
  // Legacy and current standard records go through the same branch because their keys are the
  // same; the version matters again only for the legacy flag.
  if ((probe->version == 1 || probe->version == 2) && *probe->auth_source == "standard") {
    auto env = json::read_document<WireStandardCredentialEnvelope>(text);
    // The envelope is read from the same text as the probe and must agree with it, since the
    // branch and the legacy flag rest on the probe's values.
    if (!env || env->version != probe->version || env->auth_source != "standard") {
      return fail(CredentialStoreError::invalid_format());
    }
    out.legacy = probe->version == 1;
    c.auth_source = AuthSource::Standard;
    c.agent_id = env->agent_id.value;
    c.subject = StandardSubject{env->account_id.value};
    c.endpoint_id = env->endpoint_id.value;
    c.refresh_token = std::move(env->refresh_token);
    c.issued_at_unix_seconds = env->issued_at_unix_seconds;
    c.expires_at_unix_seconds = env->expires_at_unix_seconds;
  } else if (probe->version == 2 && *probe->auth_source == "dralvex") {
    auto env = json::read_document<WireDralvexCredentialEnvelope>(text);
    if (!env || env->version != 2 || env->auth_source != "dralvex") return fail(CredentialStoreError::invalid_format());
    c.auth_source = AuthSource::Dralvex;
    c.agent_id = env->agent_id.value;
    c.subject = DralvexSubject{env->tenant_id.value, env->contract_id};
    c.endpoint_id = env->endpoint_id.value;
    c.refresh_token = std::move(env->refresh_token);
    c.issued_at_unix_seconds = env->issued_at_unix_seconds;
    c.expires_at_unix_seconds = env->expires_at_unix_seconds;
  } else {
    return fail(CredentialStoreError::invalid_format());
  }
  // A legacy credential also gets the current version in memory. That lets load() pass it straight
  // to save(), whose check() would otherwise refuse version 1.
  c.version = kCredentialVersion;
  // Text that parsed but holds bad values is reported as an invalid credential with its reason,
  // distinct from the InvalidFormat used above.
  if (auto reason = check_after_version(c)) return fail(CredentialStoreError::invalid_credential(*reason));
  return out;
}

StoreResult<std::unique_ptr<StandardCredentialStore>> StandardCredentialStore::create(const StatePaths& paths,
                                                                                     StateEnvironment environment) {
  if (auto r = check_state_layout(paths); !r) return std::unexpected(r.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<StandardCredentialStore>(
      new StandardCredentialStore(paths.product_data_dir, std::move(environment)));
}

StoreResult<std::optional<CredentialFile>> StandardCredentialStore::read_credential_file(
    const base::Uuid& current_endpoint_id) const {
  auto dir = open_state_directory(environment_, root_);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = verify_state_directory(*dir); !r) return std::unexpected(r.error());
  auto blob = read_state_file(*dir, kCredentialFileName, kMaxCredentialFileBytes);
  if (!blob) return std::unexpected(blob.error());
  // No file is a normal result, returned as an empty optional and not as an error.
  if (!*blob) return std::optional<CredentialFile>{};
  // The digest covers the sealed bytes, as in write_credential_file, so the attestation gets the
  // same kind of digest on load as on save.
  std::string digest = base::sha256_hex((*blob)->bytes());
  auto plain = unprotect_blob(environment_, std::nullopt, (*blob)->bytes());
  if (!plain) return std::unexpected(plain.error());
  auto decoded = decode_agent_credential(plain->view());
  if (!decoded) return std::unexpected(decoded.error());
  // Comes before the result is returned, so load() neither rewrites nor attests a credential that
  // belongs to another endpoint.
  if (decoded->credential.endpoint_id != current_endpoint_id) return fail(CredentialStoreError::endpoint_mismatch());
  return std::optional<CredentialFile>(
      CredentialFile{std::move(decoded->credential), std::move(digest), decoded->legacy});
}

StoreResult<std::string> StandardCredentialStore::write_credential_file(const AgentCredential& credential) {
  if (auto reason = credential.check()) return fail(CredentialStoreError::invalid_credential(*reason));
  auto dir = open_state_directory(environment_, root_);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = verify_state_directory(*dir); !r) return std::unexpected(r.error());
  const base::SecretString text = credential.encode();
  if (text.empty()) return fail(CredentialStoreError::invalid_format());
  auto protected_blob = protect_blob(environment_, std::nullopt, base::byte_span(text.view()));
  if (!protected_blob) return std::unexpected(protected_blob.error());
  base::SecretBytes blob(*protected_blob);
  // The sealed bytes now live in the SecretBytes copy, so the first buffer is wiped. This must
  // stay after the copy, or the blob would be built from wiped memory.
  base::secure_wipe(protected_blob->data(), protected_blob->size());
  // A blob of 65536 bytes is still accepted and one of 65537 is not. An empty blob shares the same
  // error. Both are stopped before the existing file is touched.
  if (blob.empty() || blob.size() > kMaxCredentialFileBytes) return fail(CredentialStoreError::blob_too_large());
  std::string digest = base::sha256_hex(blob.bytes());
  auto written = write_state_file(*dir, kCredentialFileName, "agent-credential", blob.bytes());
  if (!written) {
    if (written.error().kind() != CredentialStoreError::Kind::DurabilityUncertain) {
      return std::unexpected(written.error());
    }
    // The new file is in place: keep its attestation in step, but the
    // update stays of uncertain durability.
    (void)reconcile_credential_identity_attestation(environment_, root_, credential, digest);
    return std::unexpected(written.error());
  }
  return digest;
}

StoreResult<> StandardCredentialStore::save(const AgentCredential& credential) {
  auto digest = write_credential_file(credential);
  if (!digest) return std::unexpected(digest.error());
  // The credential file is already replaced at this point, so a failed attestation is reported as
  // uncertain durability and not as a save that did nothing.
  if (!reconcile_credential_identity_attestation(environment_, root_, credential, *digest)) {
    return fail(CredentialStoreError::durability_uncertain());
  }
  return {};
}

StoreResult<std::optional<AgentCredential>> StandardCredentialStore::load(const base::Uuid& current_endpoint_id) {
  auto file = read_credential_file(current_endpoint_id);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<AgentCredential>{};
  CredentialFile& f = **file;
  if (f.legacy) {
    auto saved = save(f.credential);
    if (saved) return std::optional<AgentCredential>(std::move(f.credential));
    // Other errors end the load here. Uncertain durability may mean that the new file is in place,
    // so that case is settled by reading it back.
    if (saved.error().kind() != CredentialStoreError::Kind::DurabilityUncertain) return std::unexpected(saved.error());
    // Read back what is on disk now.
    auto again = read_credential_file(current_endpoint_id);
    if (!again) return std::unexpected(again.error());
    // The upgrade counts as done only if the file exists, is no longer version 1 and equals the
    // credential that was to be saved. In any other case the uncertainty is passed on.
    if (!*again || (*again)->legacy || (*again)->credential != f.credential) {
      return fail(CredentialStoreError::durability_uncertain());
    }
    // Uses the digest of the file just read back; f.blob_sha256 describes the version 1 bytes that
    // were replaced.
    if (auto r = reconcile_credential_identity_attestation(environment_, root_, (*again)->credential,
                                                           (*again)->blob_sha256);
        !r) {
      return std::unexpected(r.error());
    }
    return std::optional<AgentCredential>(std::move((*again)->credential));
  }
  // A current file is attested on every load too, and a failure here withholds the credential from
  // the caller.
  if (auto r = reconcile_credential_identity_attestation(environment_, root_, f.credential, f.blob_sha256); !r) {
    return std::unexpected(r.error());
  }
  return std::optional<AgentCredential>(std::move(f.credential));
}

StoreResult<> StandardCredentialStore::remove() {
  auto dir = open_state_directory(environment_, root_);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = verify_state_directory(*dir); !r) return std::unexpected(r.error());
  // The credential goes first, and the first failure ends the loop. If deleting the credential
  // fails, its attestation is left untouched.
  for (std::string_view name : {kCredentialFileName, kAttestationFileName}) {
    auto removed = delete_state_file(*dir, name);
    if (!removed) return std::unexpected(removed.error());
  }
  // Both deletions succeeded, but without a flushed directory they may not survive a crash, so the
  // caller is told that the outcome is uncertain.
  if (!verify_state_directory(*dir) || !flush_state_directory(*dir)) {
    return fail(CredentialStoreError::durability_uncertain());
  }
  return {};
}

}  // namespace vpntolvek::credentials
