/*
 * Derives the attestation a credential should have and compares it with the one on disk.
 * Reconciling writes the derived record when the stored one differs; verifying never writes, but
 * hashes the credential file again and derives from that. The repair chains them: privilege check,
 * paths, endpoint id, a store load that reconciles, then verification, so the load has to come
 * first. Attestation errors become store errors on the reconciling path and plain text errors on
 * the verifying one.
 */
#include "credentials/attestation.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "credentials/endpoint_identity.hpp"
#include "credentials/token.hpp"
#include "paths/client_paths.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/platform/privilege.hpp"
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/secure_file.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace vpntolvek::credentials {
namespace {

namespace fs = std::filesystem;
using AErr = CredentialIdentityAttestationError;

std::unexpected<AErr> afail(AErr::Kind kind) { return std::unexpected(AErr(kind)); }
std::unexpected<base::Error> efail(std::string message) { return std::unexpected(base::Error(std::move(message))); }

// Asked of records just parsed and of records about to be written, so both directions keep the
// same digest form.
bool digests_canonical(const CredentialIdentityAttestation& a) {
  return is_canonical_digest(a.endpoint_id_sha256) && is_canonical_digest(a.credential_identity_sha256) &&
         is_canonical_digest(a.credential_blob_sha256);
}

std::string system_error_text(int code) { return fmt::format("os error {}", code); }

}  // namespace

std::string CredentialIdentityAttestationError::message() const {
  switch (kind_) {
    // Only this kind has a meaningful reason; the others carry the constructor's default, which
    // should not be shown.
    case Kind::InvalidCredential:
      return fmt::format("credential identity attestation credential is invalid: {}", validation_text(reason_));
    case Kind::EncodingFailed: return "credential identity attestation encoding failed";
    case Kind::InvalidFormat: return "credential identity attestation format is invalid";
    case Kind::UnsupportedVersion: return "credential identity attestation version is unsupported";
    case Kind::NonCanonicalDigest: return "credential identity attestation digest is not canonical";
    case Kind::EndpointMismatch: return "credential identity attestation endpoint does not match";
    case Kind::BlobMismatch: return "credential identity attestation blob does not match";
  }
  // Reached only by a value outside the enumeration.
  return "credential identity attestation failed";
}

std::string CredentialIdentityAttestationError::diagnostic() const {
  // Indexed by the numeric value of Kind, so the names must keep the enumeration's order; a kind
  // added without its name here would read the wrong entry or run past the end.
  static constexpr const char* kNames[] = {"InvalidCredential", "EncodingFailed",   "InvalidFormat", "UnsupportedVersion",
                                           "NonCanonicalDigest", "EndpointMismatch", "BlobMismatch"};
  return kNames[static_cast<int>(kind_)];
}

// This text is hashed, so key order, key names and value spelling are all part of the stored
// digest; changing any of them makes existing attestations differ until they are reconciled. As
// token and times are left out, a renewed token alters the blob digest but not the identity
// digest.
std::string credential_identity_text(const AgentCredential& credential) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  w.unsigned_integer(kCredentialVersion);
  w.key("auth_source");
  w.string(auth_source_text(credential.auth_source));
  w.key("agent_id");
  w.string(credential.agent_id.canonical());
  w.key("subject");
  w.begin_object();
  // The keys inside the subject tell the two kinds apart. A third variant alternative would make
  // the std::get below throw, so it needs its own branch.
  if (const auto* s = std::get_if<StandardSubject>(&credential.subject)) {
    w.key("account_id");
    w.string(s->account_id.canonical());
  } else {
    const auto& d = std::get<DralvexSubject>(credential.subject);
    w.key("tenant_id");
    w.string(d.tenant_id.canonical());
    w.key("contract_id");
    w.unsigned_integer(d.contract_id);
  }
  w.end_object();
  w.key("endpoint_id");
  w.string(credential.endpoint_id.canonical());
  w.end_object();
  return w.take();
}

AttestationResult<CredentialIdentityAttestation> derive_credential_identity_attestation(
    const AgentCredential& credential, std::string_view blob_digest) {
  // Checked before anything is hashed, and the specific reason travels with the error so that
  // reconciling can pass it on.
  if (auto reason = credential.check()) return std::unexpected(AErr(AErr::Kind::InvalidCredential, *reason));
  // The caller's digest is stored as given, so its form has to be right on entry.
  if (!is_canonical_digest(blob_digest)) return afail(AErr::Kind::NonCanonicalDigest);
  const std::string identity = credential_identity_text(credential);
  if (identity.empty()) return afail(AErr::Kind::EncodingFailed);
  CredentialIdentityAttestation a;
  a.schema_version = 1;
  // The hash covers the canonical text of the id, not its binary form;
  // verify_reconciled_attestation hashes the same text, and the two must stay alike.
  a.endpoint_id_sha256 = base::sha256_hex(credential.endpoint_id.canonical());
  a.credential_identity_sha256 = base::sha256_hex(identity);
  a.credential_blob_sha256 = std::string(blob_digest);
  return a;
}

AttestationResult<CredentialIdentityAttestation> parse_credential_identity_attestation(std::string_view bytes) {
  auto a = json::read_document<CredentialIdentityAttestation>(bytes);
  if (!a) return afail(AErr::Kind::InvalidFormat);
  // The version is looked at only after the whole record has parsed, so a newer layout that does
  // not fit these fields reports InvalidFormat, not UnsupportedVersion.
  if (a->schema_version != 1) return afail(AErr::Kind::UnsupportedVersion);
  if (!digests_canonical(*a)) return afail(AErr::Kind::NonCanonicalDigest);
  return std::move(*a);
}

AttestationResult<std::string> attestation_matches(const CredentialIdentityAttestation& a,
                                                   std::string_view endpoint_digest, std::string_view blob_digest) {
  // The caller's digests are tested as well, so a malformed argument is reported as such and not
  // as a mismatch.
  if (!digests_canonical(a) || !is_canonical_digest(endpoint_digest) || !is_canonical_digest(blob_digest)) {
    return afail(AErr::Kind::NonCanonicalDigest);
  }
  // The endpoint goes first: a record that differs in both digests reports EndpointMismatch.
  if (a.endpoint_id_sha256 != endpoint_digest) return afail(AErr::Kind::EndpointMismatch);
  if (a.credential_blob_sha256 != blob_digest) return afail(AErr::Kind::BlobMismatch);
  return a.credential_identity_sha256;
}

std::string encode_attestation(const CredentialIdentityAttestation& a) { return json::to_json(a); }

StoreResult<> reconcile_credential_identity_attestation(const StateEnvironment& environment, const fs::path& root,
                                                        const AgentCredential& credential,
                                                        std::string_view blob_digest) {
  // Derived before the directory is opened, so an invalid credential leaves the disk untouched.
  auto expected = derive_credential_identity_attestation(credential, blob_digest);
  if (!expected) {
    // Only an invalid credential has a reason worth keeping; the other kinds all become an invalid
    // format.
    if (expected.error().kind() == AErr::Kind::InvalidCredential) {
      return std::unexpected(CredentialStoreError::invalid_credential(expected.error().reason()));
    }
    return std::unexpected(CredentialStoreError::invalid_format());
  }
  auto dir = open_state_directory(environment, root);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = verify_state_directory(*dir); !r) return r;

  // A missing, empty, oversized, unreadable or outdated attestation is
  // simply written again; only a failing call or a wrong file kind stops us.
  auto opened = open_existing_state_file(*dir, kAttestationFileName);
  if (!opened) return std::unexpected(opened.error());
  if (*opened && (*opened)->size >= 1 && (*opened)->size <= kMaxAttestationBytes) {
    const std::uint64_t size = (*opened)->size;
    auto bytes = read_opened_state_file(*dir, **opened, kMaxAttestationBytes);
    if (!bytes) return std::unexpected(bytes.error());
    // A length other than the one seen at opening means the file changed in between, so its
    // content is not used and the record is written again.
    if (bytes->size() == size) {
      auto parsed = parse_credential_identity_attestation(bytes->view());
      // An identical record ends the work here, so repeated calls do not rewrite the file.
      if (parsed && *parsed == *expected) return {};
    }
  }
  // Lets go of the old file before the same name is written.
  opened->reset();

  // The parser refuses non-canonical digests, so a record stored with one would never match and
  // would be rewritten on every call.
  if (!digests_canonical(*expected)) return std::unexpected(CredentialStoreError::invalid_format());
  const std::string text = encode_attestation(*expected);
  if (text.empty()) return std::unexpected(CredentialStoreError::invalid_format());
  return write_state_file(*dir, kAttestationFileName, "credential-identity", base::byte_span(text));
}

base::Result<std::string> verify_reconciled_attestation(const StateEnvironment& environment, const fs::path& root,
                                                        const AgentCredential& credential) {
  platform::FileOps& ops = *environment.ops;
  const fs::path state = root / kStateDirectoryName;
  const fs::path blob_path = state / kCredentialFileName;
  const fs::path attestation_path = state / kAttestationFileName;
  auto dir = platform::open_directory_path(ops, state, std::nullopt);
  // Without the directory neither file can be looked at; the error names the credential file, the
  // first one the loop would inspect.
  if (!dir) {
    return std::unexpected(base::Error(fmt::format("failed to inspect credential blob {}", base::display(blob_path)),
                                       base::Error(system_error_text(dir.error().code))));
  }
  struct Entry {
    std::string_view label;
    std::string_view name;
    // A reference, valid because both paths are locals that outlive the loop.
    const fs::path& path;
  };
  std::uint64_t attestation_size = 0;
  for (const Entry& e : {Entry{"credential blob", kCredentialFileName, blob_path},
                         Entry{"credential identity attestation", kAttestationFileName, attestation_path}}) {
    // Both names are inspected before any content is read, so a missing attestation is reported
    // before the credential file is hashed.
    auto st = ops.stat_at(dir->get(), e.name);
    if (!st) {
      return std::unexpected(base::Error(fmt::format("failed to inspect {} {}", e.label, base::display(e.path)),
                                         base::Error(system_error_text(st.error()))));
    }
    // Turns away directories and symbolic links by name; any other kind goes on to
    // open_regular_at.
    if (st->type == platform::FileType::Directory || st->type == platform::FileType::Symlink) {
      return efail(fmt::format("{} is not a regular file", e.label));
    }
    if (e.name == kAttestationFileName) attestation_size = st->size;
  }
  // 1 to 4096 bytes pass; an empty file or one of 4097 is refused before it is opened.
  if (attestation_size < 1 || attestation_size > kMaxAttestationBytes) {
    return efail("credential identity attestation size is invalid");
  }

  // Hash the credential file as stored.
  std::string blob_digest;
  {
    auto fd = platform::open_regular_at(ops, dir->get(), kCredentialFileName, platform::OpenKind::ReadExisting);
    if (!fd) {
      return std::unexpected(base::Error("failed to hash credential blob after attestation repair",
                                         base::Error(system_error_text(fd.error().code))));
    }
    base::Sha256 hash;
    std::uint8_t chunk[8192];
    // Fixed chunks keep memory use constant whatever the file size, and the digest does not depend
    // on how the reads fall. With full reads, 20,000 bytes arrive as 8192, 8192 and 3616, then 0
    // ends the loop.
    while (true) {
      auto n = ops.read(fd->get(), chunk, sizeof chunk);
      if (!n) {
        return std::unexpected(base::Error("failed to hash credential blob after attestation repair",
                                           base::Error(system_error_text(n.error()))));
      }
      if (*n == 0) break;
      hash.update(std::span<const std::uint8_t>(chunk, *n));
    }
    blob_digest = hash.finish_hex();
  }

  auto fd = platform::open_regular_at(ops, dir->get(), kAttestationFileName, platform::OpenKind::ReadExisting);
  if (!fd) return efail(fmt::format("failed to read credential identity attestation {}", base::display(attestation_path)));
  auto bytes = platform::read_all(ops, fd->get(), kMaxAttestationBytes);
  // The limit applies again while reading, as the file may have grown since its size was taken.
  if (!bytes || bytes->over_limit) {
    return efail(fmt::format("failed to read credential identity attestation {}", base::display(attestation_path)));
  }
  auto parsed = parse_credential_identity_attestation(bytes->bytes.view());
  if (!parsed) return efail(fmt::format("reconciled credential identity attestation is invalid: {}", parsed.error().message()));
  auto expected = derive_credential_identity_attestation(credential, blob_digest);
  if (!expected) {
    return efail(fmt::format("failed to derive expected credential identity attestation: {}", expected.error().message()));
  }
  // Compares all fields. attestation_matches does not compare the identity digest, so this test is
  // what ties that digest to the credential in hand.
  if (!(*parsed == *expected)) return efail("reconciled credential identity attestation does not represent the current credential");
  // Supplies the identity digest to return, with the endpoint digest computed from the credential
  // and the blob digest from the file just hashed.
  auto identity = attestation_matches(*parsed, base::sha256_hex(credential.endpoint_id.canonical()), blob_digest);
  if (!identity) {
    return efail(fmt::format("reconciled credential identity attestation validation failed: {}", identity.error().message()));
  }
  return std::move(*identity);
}

base::Result<void> require_local_system() {
  if (!platform::running_as_service_account()) return efail("credential identity attestation repair requires LocalSystem");
  return {};
}

base::Result<std::string> repair_credential_identity_attestation(const RepairContext& context) {
  // Comes first so that an unprivileged run stops before it touches paths, registry or store.
  TRY(require_local_system());
  // The paths come first: where both are broken, the setting the operator
  // can mend is the one reported.
  std::filesystem::path root;
  // A given directory bypasses path resolution altogether, so a failure there cannot affect it.
  if (context.product_data_dir) {
    root = *context.product_data_dir;
  } else {
    root = TRY(paths::ClientPaths::resolve()).data_dir;
  }
  const platform::Registry registry(context.environment.system_root, *context.environment.ops);
  auto endpoint = TRY(read_endpoint_id(registry, kDefaultRegistryKey));
  // The repair creates no endpoint id; the load below needs an existing one to find the credential
  // for.
  if (!endpoint) return efail("credential identity attestation repair requires an existing endpoint");
  const StatePaths paths = StatePaths::for_product_data_dir(root);
  if (auto r = check_state_layout(paths); !r) return efail(r.error().message());
  auto store = StandardCredentialStore::create(paths, context.environment);
  if (!store) return efail(store.error().message());
  auto credential = (*store)->load(*endpoint);
  // Two layers: the outer one holds a failed load, the inner one is empty when no credential is
  // stored. Both end the repair, with different messages.
  if (!credential) return efail(credential.error().message());
  if (!*credential) return efail("credential identity attestation repair requires an existing credential");
  return verify_reconciled_attestation(context.environment, root, **credential);
}

base::Result<void> repair_credential_identity_attestation_command(const RepairContext& context) {
  // The digest is dropped, and a failure returns here, so the line below is printed only after
  // verification succeeded.
  TRY(repair_credential_identity_attestation(context));
  std::fputs("VPN Tolvek credential identity attestation reconciled.\n", stdout);
  // Pushes the line out now instead of leaving it in the buffer until exit.
  std::fflush(stdout);
  return {};
}

}  // namespace vpntolvek::credentials
