/*
 * Swaps the active release with the previous one and leaves a journal on disk, so that a run that
 * dies midway can be finished by the next. run_release_rollback reads that journal, clears a lock
 * left by a dead owner, takes the update lock and hands over to run_release_transition, which
 * stops the services, switches the junction and records, restarts and checks the result. A failure
 * in those steps goes to compensate, which puts the source release back. The ReleaseTransition is
 * shared by these steps: its snapshots pin the artifact digests of both releases, and its state
 * fence pins the client state that must survive the swap. Its phase may advance only once the step
 * it names is done, and each advance is written to the journal.
 */
#include "update/release_transition.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <vector>

#include "credentials/attestation.hpp"
#include "update/artifact_digest.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/base/quote.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/json/writer.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/process_table.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::update {
namespace {

namespace fs = std::filesystem;
using base::Error;

// Returns std::unexpected rather than a Result, so one helper fits functions with different value
// types: the return converts to whichever Result the caller declares.
std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

constexpr std::string_view kCredentialFile = "agent-credential.v1";
// Not part of kFencedFiles, so its bytes are not hashed into the fence. It enters through
// credential_identity_sha256, which capture_state_fence derives from its parsed content.
constexpr std::string_view kAttestationFile = "credential-identity.v1";

// Pairs the name used in the journal's file_sha256 map with a file name under the state directory.
// Fences are compared by key, so renaming a key makes a journal already on disk mismatch a fresh
// reading even when the file is unchanged.
struct FencedFile {
  std::string_view key;
  std::string_view file;
};
constexpr FencedFile kFencedFiles[] = {
    {kFenceAgentCredential, kCredentialFile},
    {kFenceDralvexIntent, "dralvex-intent.v1"},
    {kFenceResourceDesiredState, "resource-desired-state.v1"},
    {kFenceResourceManagementJournal, "resource-management-journal.v1"},
};

// An embedded error: its message and each cause, joined by ": ".
std::string chain_text(const Error& error) {
  std::string out;
  for (const auto& part : error.chain()) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

// A missing path, a path that is no regular file and a failed inspection all give false, so
// callers cannot tell them apart.
bool exists_as_file(const fs::path& path) {
  auto kind = platform::inspect_follow(path);
  return kind && *kind && **kind == platform::FileKind::regular;
}

// --- journal form ---------------------------------------------------------

void write_snapshot(json::Writer& w, const ReleaseSnapshot& snapshot) {
  w.begin_object();
  w.key("manifest");
  write_release_record_json(w, snapshot.manifest);
  w.key("artifact_sha256");
  w.begin_object();
  for (const auto& [name, digest] : snapshot.artifact_sha256) {
    w.key(name);
    w.string(digest);
  }
  w.end_object();
  w.end_object();
}

// The two identity fields treat absence differently: a missing endpoint digest is written as null,
// while a missing credential identity leaves its key out. read_fence accepts both forms for either
// field.
void write_fence(json::Writer& w, const StateFence& fence) {
  w.begin_object();
  w.key("endpoint_id_sha256");
  if (fence.endpoint_id_sha256) {
    w.string(*fence.endpoint_id_sha256);
  } else {
    w.null();
  }
  if (fence.credential_identity_sha256) {
    w.key("credential_identity_sha256");
    w.string(*fence.credential_identity_sha256);
  }
  w.key("file_sha256");
  w.begin_object();
  for (const auto& [key, digest] : fence.file_sha256) {
    w.key(key);
    // A null digest records that the file did not exist. Dropping the key instead would make the
    // map differ from a fresh file_digests result, which holds an entry for each fenced file.
    if (digest) {
      w.string(*digest);
    } else {
      w.null();
    }
  }
  w.end_object();
  w.end_object();
}

const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

// The returned pointer refers into the given object, so the parsed tree must outlive it. A key
// that is present with a null value counts as found; the type check after it decides whether null
// is allowed.
base::Result<const json::Value*> required(const json::Value& object, std::string_view key, std::string_view where) {
  const auto* found = member(object, key);
  if (found == nullptr) return fail(fmt::format("missing field `{}` in {}", key, where));
  return found;
}

base::Result<std::string> text_of(const json::Value& value, std::string_view key) {
  if (!value.is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
  return std::string(value.text());
}

base::Result<std::optional<std::string>> optional_text(const json::Value& value, std::string_view key) {
  if (value.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(text_of(value, key)));
}

// Accepts only text that from_chars consumes to its end and that fits T. For a 32-bit field
// 4294967295 passes, 4294967296 is out of range, and -1 is refused because from_chars takes no
// minus sign for unsigned types.
template <class T>
base::Result<T> unsigned_of(const json::Value& value, std::string_view key) {
  T out{};
  if (value.is_number() && value.is_integer_text()) {
    const auto text = value.text();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc{} && end == text.data() + text.size()) return out;
  }
  return fail(fmt::format("invalid value for `{}`: expected an unsigned integer", key));
}

base::Result<ReleaseSnapshot> read_snapshot(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return fail(fmt::format("invalid type for `{}`: expected an object", key));
  ReleaseSnapshot snapshot;
  const auto* manifest = TRY(required(value, "manifest", key));
  if (!manifest->is_object()) return fail(fmt::format("invalid type for `{}.manifest`: expected an object", key));
  // Written back to text and parsed again so that the manifest inside the journal follows the same
  // rules and defaults as a record file, including the extra keys.
  snapshot.manifest = TRY(parse_release_record(json::write_compact(*manifest)).context([&] {
    return fmt::format("invalid `{}.manifest`", key);
  }));
  const auto* digests = TRY(required(value, "artifact_sha256", key));
  if (!digests->is_object()) return fail(fmt::format("invalid type for `{}.artifact_sha256`", key));
  for (const auto& m : digests->members()) {
    snapshot.artifact_sha256[std::string(m.key.data(), m.key.size())] = TRY(text_of(m.value, "artifact_sha256"));
  }
  return snapshot;
}

base::Result<StateFence> read_fence(const json::Value& value) {
  if (!value.is_object()) return fail("invalid type for `state_fence`: expected an object");
  StateFence fence;
  // An absent key and a null value both leave the field empty. Only file_sha256 is mandatory,
  // which lets a fence without a credential identity still be read; validate_state_fence has a
  // separate branch for it.
  if (const auto* v = member(value, "endpoint_id_sha256")) {
    fence.endpoint_id_sha256 = TRY(optional_text(*v, "endpoint_id_sha256"));
  }
  if (const auto* v = member(value, "credential_identity_sha256")) {
    fence.credential_identity_sha256 = TRY(optional_text(*v, "credential_identity_sha256"));
  }
  const auto* files = TRY(required(value, "file_sha256", "state_fence"));
  if (!files->is_object()) return fail("invalid type for `file_sha256`: expected an object");
  for (const auto& m : files->members()) {
    fence.file_sha256[std::string(m.key.data(), m.key.size())] = TRY(optional_text(m.value, "file_sha256"));
  }
  return fence;
}

std::optional<ReleaseTransitionPhase> phase_from_text(std::string_view text) {
  // Searches by the text of each phase, so parsing and writing share one spelling. A new phase has
  // to be added to this list as well as to the switch, or a journal holding it is refused as
  // unknown.
  for (auto phase : {ReleaseTransitionPhase::Prepared, ReleaseTransitionPhase::Switched,
                     ReleaseTransitionPhase::Completed, ReleaseTransitionPhase::Compensated}) {
    if (release_transition_phase_text(phase) == text) return phase;
  }
  return std::nullopt;
}

// --- fence helpers ----------------------------------------------------------

base::Result<std::optional<std::string>> endpoint_digest(const FenceEnvironment& env) {
  // Only the SHA-256 of the id leaves this function, so the journal never holds the endpoint id
  // itself. No id gives an empty result, not an error.
  auto id = TRY(env.read_endpoint_id());
  if (!id) return std::optional<std::string>{};
  return std::optional<std::string>(base::sha256_hex(*id));
}

base::Result<std::map<std::string, std::optional<std::string>>> file_digests(const fs::path& state_dir) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& fenced : kFencedFiles) {
    const auto path = state_dir / fenced.file;
    std::optional<std::string> digest;
    // A missing file keeps its key with an empty digest, so a file that appears or vanishes
    // between two readings shows up as a difference. A file that exists but cannot be hashed fails
    // the whole reading.
    if (exists_as_file(path)) digest = TRY(sha256_file_hex(path));
    out.emplace(std::string(fenced.key), std::move(digest));
  }
  return out;
}

// Takes the map by value and so leaves the caller's copy whole. The credential is judged by its
// identity or its presence in validate_state_fence instead of its bytes; the desired state file is
// left out of the comparison, so a change to it does not fail a transition.
std::map<std::string, std::optional<std::string>> without_uncompared(std::map<std::string, std::optional<std::string>> m) {
  m.erase(std::string(kFenceAgentCredential));
  m.erase(std::string(kFenceResourceDesiredState));
  return m;
}

// --- transition steps ------------------------------------------------------

base::Result<> stop_service_step(const TransitionHost& host, TransitionService which, std::string_view context) {
  return host.stop_service(which).context([&] { return std::string(context); });
}

// Puts the source release back as active with the target as previous, then restores the runtime
// and checks the fence. Problems are collected instead of ending the function, so a damaged
// release does not keep the services from being started again. Two failures read as "runtime: ...;
// state fence: ...".
base::Result<> compensate(const TransitionContext& ctx, ReleaseTransition& transition) {
  std::vector<std::string> messages;
  // The records are only switched back when the source artifacts still match their digests;
  // otherwise the else branch is skipped and current is left where it is.
  if (auto source = verify_snapshot_artifacts(ctx.paths, transition.source); !source) {
    messages.push_back(fmt::format("source integrity: {}", chain_text(source.error())));
  } else if (auto pair = apply_release_pair(ctx.paths, transition.source, transition.target.manifest); !pair) {
    messages.push_back(fmt::format("release state: {}", chain_text(pair.error())));
  }
  if (auto runtime = restore_client_runtime(*ctx.host); !runtime) {
    messages.push_back(fmt::format("runtime: {}", chain_text(runtime.error())));
  }
  const auto data_dir = ctx.paths.root;
  if (auto fence = validate_state_fence(data_dir, transition.state_fence, ctx.fence); !fence) {
    messages.push_back(fmt::format("state fence: {}", chain_text(fence.error())));
  }
  if (!messages.empty()) {
    std::string joined;
    for (const auto& m : messages) {
      if (!joined.empty()) joined += "; ";
      joined += m;
    }
    // Returns before the phase changes, so the journal on disk keeps its last written phase. After
    // a failure in the Prepared or Switched phase, the next run therefore still finds a transition
    // to resume.
    return fail(std::move(joined));
  }
  transition.phase = ReleaseTransitionPhase::Compensated;
  return write_transition_journal(ctx.journal, transition);
}

// Steps 3 to 13; any failure is compensated by the caller.
base::Result<> run_guarded_steps(const TransitionContext& ctx, ReleaseTransition& transition) {
  const auto& host = *ctx.host;
  // Stopping runs desktop, updater, client; restore_client_runtime starts them in the reverse
  // order. The steps below rely on these processes being down.
  TRY(host.request_desktop_exit().context([] { return std::string("failed to close desktop before release transition"); }));
  TRY(stop_service_step(host, TransitionService::Updater, "failed to stop updater service"));
  TRY(stop_service_step(host, TransitionService::Client, "failed to stop client service"));
  // Replaces the fence from prepare_transition, because the services were still running then and
  // could change their state until they stopped. It is journaled before the switch, so a resumed
  // run that fails early has this reading to compensate against.
  transition.state_fence = TRY(capture_state_fence(ctx.paths.root, ctx.fence));
  TRY(write_transition_journal(ctx.journal, transition));
  TRY(switch_to_target_release(ctx.paths, transition));
  // If the process dies between the switch and this write, the journal still says prepared. That
  // does no harm to the order, since a resumed run repeats these steps from the top and applying
  // the same pair again gives the same junction target and records.
  transition.phase = ReleaseTransitionPhase::Switched;
  TRY(write_transition_journal(ctx.journal, transition));
  TRY(restore_client_runtime(host));
  // Checked only after the restart, because the outcome includes both services running. The fence
  // comes last, so it also covers what the target release's services did to the state while
  // starting.
  TRY(verify_transition_outcome(ctx.paths, transition, host));
  TRY(validate_state_fence(ctx.paths.root, transition.state_fence, ctx.fence));
  transition.phase = ReleaseTransitionPhase::Completed;
  TRY(write_transition_journal(ctx.journal, transition));
  return {};
}

// Builds the journal contents without stopping or switching anything, so a failure here needs no
// compensation. The active release becomes the source and the previous one the target. With B
// active and A previous, the result goes from B to A; after it completes, another rollback goes
// from A to B.
base::Result<ReleaseTransition> prepare_transition(const TransitionContext& ctx) {
  // The source must be the release that current really points at. If record and junction
  // disagreed, compensation would put back a release that was not in use.
  if (!TRY(inspect_active_release(ctx.paths))) return fail("active release record does not match current junction");
  auto active = TRY(load_active_release_record(ctx.paths));
  if (!active) return fail("active release is not available");
  auto previous = TRY(load_previous_release_record(ctx.paths));
  if (!previous) return fail("previous release is not available for rollback");
  if (active->release_id == previous->release_id) return fail("active and previous release ids must differ");
  // The active record is written with its artifact outside the release folder, as
  // apply_release_pair does, while a manifest has it inside. snapshot_release compares by full
  // equality, so the record is first rebuilt in manifest form and given its extra keys again. The
  // previous record is stored in manifest form and needs no such step.
  auto manifest_form = TRY(new_release_record(ctx.paths, active->release_id, active->file_name, true));
  manifest_form.extra = active->extra;
  ReleaseTransition transition;
  transition.source = TRY(snapshot_release(ctx.paths, manifest_form));
  transition.target = TRY(snapshot_release(ctx.paths, *previous));
  transition.state_fence = TRY(capture_state_fence(ctx.paths.root, ctx.fence));
  transition.schema_version = 1;
  transition.operation_id = base::Uuid::random_v4();
  transition.phase = ReleaseTransitionPhase::Prepared;
  // owner_pid is left for run_release_transition, which sets it for new and resumed transitions
  // alike.
  transition.created_at_unix_seconds = unix_seconds_now(*ctx.clock);
  return transition;
}

}  // namespace

std::string_view release_transition_phase_text(ReleaseTransitionPhase phase) {
  switch (phase) {
    case ReleaseTransitionPhase::Prepared: return "prepared";
    case ReleaseTransitionPhase::Switched: return "switched";
    case ReleaseTransitionPhase::Completed: return "completed";
    case ReleaseTransitionPhase::Compensated: return "compensated";
  }
  // Reached only for a value outside the enumerators.
  return "prepared";
}

base::Result<std::string> serialize_release_transition(const ReleaseTransition& t) {
  // write_release_record_json returns nothing and cannot report a bad manifest, so both are
  // serialized once here just for the error and the text is dropped.
  for (const auto* snapshot : {&t.source, &t.target}) {
    TRY(serialize_release_record(snapshot->manifest));  // refuses a path that is no UTF-8
  }
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(t.schema_version);
  w.key("operation_id");
  w.string(t.operation_id.canonical());
  w.key("phase");
  w.string(release_transition_phase_text(t.phase));
  w.key("owner_pid");
  w.unsigned_integer(t.owner_pid);
  w.key("created_at_unix_seconds");
  w.unsigned_integer(t.created_at_unix_seconds);
  w.key("source");
  write_snapshot(w, t.source);
  w.key("target");
  write_snapshot(w, t.target);
  w.key("state_fence");
  write_fence(w, t.state_fence);
  w.end_object();
  return w.take();
}

// Each field of the top level must be present, and a duplicate key fails instead of one value
// silently winning. Keys not named here are ignored. The schema version is only read;
// run_release_rollback decides whether it is supported.
base::Result<ReleaseTransition> parse_release_transition(std::string_view bytes) {
  auto tree = json::parse(bytes, json::ReadOptions{.duplicate_keys = json::DuplicateKeys::Refuse});
  if (!tree) return std::unexpected(Error(tree.error()));
  if (!tree->is_object()) return fail("invalid type: expected a release transition object");
  const auto& root = *tree;
  ReleaseTransition t;
  t.schema_version = TRY(unsigned_of<std::uint32_t>(*TRY(required(root, "schema_version", "journal")), "schema_version"));
  const auto id_text = TRY(text_of(*TRY(required(root, "operation_id", "journal")), "operation_id"));
  const auto id = base::parse_uuid(id_text);
  if (!id) return fail("invalid value for `operation_id`: expected a UUID");
  t.operation_id = *id;
  const auto phase_text = TRY(text_of(*TRY(required(root, "phase", "journal")), "phase"));
  const auto phase = phase_from_text(phase_text);
  if (!phase) return fail(fmt::format("unknown release transition phase {}", base::quote(phase_text)));
  t.phase = *phase;
  t.owner_pid = TRY(unsigned_of<std::uint32_t>(*TRY(required(root, "owner_pid", "journal")), "owner_pid"));
  t.created_at_unix_seconds = TRY(
      unsigned_of<std::uint64_t>(*TRY(required(root, "created_at_unix_seconds", "journal")), "created_at_unix_seconds"));
  t.source = TRY(read_snapshot(*TRY(required(root, "source", "journal")), "source"));
  t.target = TRY(read_snapshot(*TRY(required(root, "target", "journal")), "target"));
  t.state_fence = TRY(read_fence(*TRY(required(root, "state_fence", "journal"))));
  return t;
}

base::Result<std::optional<ReleaseTransition>> read_transition_journal(const fs::path& journal) {
  // The read is limited to 1 << 20, that is 1048576 bytes.
  auto bytes = platform::read_regular_file(journal, std::size_t{1} << 20);
  if (!bytes) {
    return std::unexpected(
        Error(fmt::format("failed to read transition journal {}", base::display(journal)), Error(bytes.error())));
  }
  // No journal is a normal result and means there is nothing to resume. A file that exists but
  // does not parse is an error, so a damaged journal stops the rollback instead of being taken for
  // none.
  if (!*bytes) return std::optional<ReleaseTransition>{};
  auto parsed = parse_release_transition(**bytes);
  if (!parsed) {
    return std::unexpected(std::move(parsed.error()).context(
        fmt::format("failed to parse transition journal {}", base::display(journal))));
  }
  return std::optional<ReleaseTransition>(std::move(*parsed));
}

base::Result<> write_transition_journal(const fs::path& journal, const ReleaseTransition& transition) {
  const auto folder = journal.parent_path();
  // A bare file name such as "journal.json" has an empty parent path, which would leave no folder
  // to create or to hold the temporary file.
  if (folder.empty()) return fail("transition journal path has no parent");
  if (auto made = platform::create_directory_tree(folder); !made) {
    return std::unexpected(Error(fmt::format("failed to create transition directory {}", base::display(folder)),
                                 Error(made.error())));
  }
  // The temporary file lies in the journal's own folder, so the final rename stays within one
  // directory, and the random part keeps two writers from using the same name.
  const auto temp = folder / fmt::format(".release-transition-{}.tmp", base::Uuid::random_v4().canonical());
  // Serialized before the file is touched, so a transition that cannot be written leaves the
  // existing journal as it was.
  auto bytes = TRY(serialize_release_transition(transition).context([] {
    return std::string("failed to serialize release transition journal");
  }));
  auto placed = platform::replace_file_through(journal, temp, bytes);
  if (!placed) {
    const auto& failure = placed.error();
    std::string message;
    switch (failure.step) {
      case platform::ReplaceStep::Create:
        message = fmt::format("failed to create temporary journal {}", base::display(temp));
        break;
      case platform::ReplaceStep::Write:
        message = fmt::format("failed to write temporary journal {}", base::display(temp));
        break;
      case platform::ReplaceStep::Flush:
        message = fmt::format("failed to flush temporary journal {}", base::display(temp));
        break;
      case platform::ReplaceStep::Rename:
        message = fmt::format("failed to replace transition journal {}", base::display(journal));
        break;
    }
    return std::unexpected(Error(std::move(message), Error(failure.error)));
  }
  return {};
}

base::Result<std::map<std::string, std::string>> hash_release_artifacts(const StorePaths& paths,
                                                                        std::string_view release_id) {
  // The map is ordered by artifact name, so two results can be compared directly. One missing
  // artifact fails the whole call, which means a snapshot never covers just part of the required
  // set.
  std::map<std::string, std::string> out;
  for (const auto name : kRequiredReleaseArtifacts) {
    const auto path = TRY(release_file_path(paths, release_id, name));
    if (!exists_as_file(path)) return fail(fmt::format("release {} is missing required artifact {}", release_id, name));
    out.emplace(std::string(name), TRY(sha256_file_hex(path)));
  }
  return out;
}

base::Result<ReleaseSnapshot> snapshot_release(const StorePaths& paths, const ReleaseRecord& record) {
  const auto manifest_path = TRY(release_manifest_record_path(paths, record.release_id));
  auto manifest = TRY(load_release_record(paths, manifest_path, ReleaseRecordKind::ReleaseManifest));
  if (!manifest) return fail(fmt::format("release manifest is missing for {}", record.release_id));
  // The defaulted equality covers every field, extra keys included. A record that gained one key
  // its manifest lacks is therefore refused.
  if (!(*manifest == record)) {
    return fail(fmt::format("release record does not match immutable manifest for {}", record.release_id));
  }
  ReleaseSnapshot snapshot{.manifest = std::move(*manifest), .artifact_sha256 = {}};
  snapshot.artifact_sha256 = TRY(hash_release_artifacts(paths, record.release_id));
  return snapshot;
}

base::Result<> verify_snapshot_artifacts(const StorePaths& paths, const ReleaseSnapshot& snapshot) {
  const auto now = TRY(hash_release_artifacts(paths, snapshot.manifest.release_id));
  // Compares names as well as digests. If kRequiredReleaseArtifacts changes, a journal written
  // with the old list no longer verifies, even though no artifact was altered.
  if (now != snapshot.artifact_sha256) {
    return fail(
        fmt::format("release artifacts changed after transition preparation for {}", snapshot.manifest.release_id));
  }
  return {};
}

// Reads the state a transition must preserve. Credential and attestation have to come as a pair:
// both present gives an identity, both absent leaves it empty, and one without the other is an
// error. A credential also needs an endpoint id, since the attestation is matched against the
// endpoint digest.
base::Result<StateFence> capture_state_fence(const fs::path& data_dir, const FenceEnvironment& env) {
  StateFence fence;
  fence.endpoint_id_sha256 = TRY(endpoint_digest(env));
  const auto state = data_dir / "state";
  const auto credential = state / kCredentialFile;
  const auto attestation = state / kAttestationFile;
  const bool has_credential = exists_as_file(credential);
  const bool has_attestation = exists_as_file(attestation);
  if (has_credential && !has_attestation) return fail("credential identity attestation is missing");
  if (has_credential && !fence.endpoint_id_sha256) return fail("credential identity attestation has no endpoint");
  if (!has_credential && has_attestation) return fail("credential identity attestation has no credential blob");
  if (has_credential) {
    // Read and matched only: taking the fence never rewrites the attestation.
    const auto blob = TRY(sha256_file_hex(credential).context(
        [] { return std::string("failed to hash credential blob for identity attestation"); }));
    auto bytes = platform::read_regular_file(attestation, credentials::kMaxAttestationBytes);
    if (!bytes || !*bytes) {
      auto cause = bytes ? Error("the file disappeared") : Error(bytes.error());
      return std::unexpected(Error(
          fmt::format("failed to read credential identity attestation {}", base::display(attestation)), cause));
    }
    auto parsed = credentials::parse_credential_identity_attestation(**bytes);
    if (!parsed) return fail(fmt::format("credential identity attestation is invalid: {}", parsed.error().message()));
    // Dereferencing the endpoint digest relies on the earlier check that refuses a credential
    // without an endpoint.
    auto identity = credentials::attestation_matches(*parsed, *fence.endpoint_id_sha256, blob);
    if (!identity) {
      return fail(fmt::format("credential identity attestation validation failed: {}", identity.error().message()));
    }
    fence.credential_identity_sha256 = std::move(*identity);
  }
  fence.file_sha256 = TRY(file_digests(state));
  return fence;
}

// Reads endpoint and file digests between two reconciliations of the credential identity and
// accepts them only if both give the same identity, so the readings belong to one stable state.
// Unlike capture_state_fence, this may change files, as it calls repair_credential_identity.
base::Result<> validate_state_fence(const fs::path& data_dir, const StateFence& fence, const FenceEnvironment& env) {
  const auto state = data_dir / "state";
  const auto fenced_credential = fence.file_sha256.find(std::string(kFenceAgentCredential));
  // A fence taken on a machine that never held a credential, where there is
  // still none: there is no identity to reconcile.
  const bool no_identity_ever = !fence.credential_identity_sha256 && fenced_credential != fence.file_sha256.end() &&
                                !fenced_credential->second && !exists_as_file(state / kCredentialFile) &&
                                !exists_as_file(state / kAttestationFile);
  std::optional<std::string> first;
  if (!no_identity_ever) {
    first = TRY(env.repair_credential_identity().context(
        [] { return std::string("failed to reconcile credential identity before state-fence validation"); }));
  }
  const auto endpoint = TRY(endpoint_digest(env));
  const auto files = TRY(file_digests(state));
  std::optional<std::string> second;
  if (!no_identity_ever) {
    second = TRY(env.repair_credential_identity().context(
        [] { return std::string("failed to reconcile credential identity after state-fence snapshot"); }));
    if (first != second) return fail("credential identity changed while validating release transition");
  }
  if (endpoint != fence.endpoint_id_sha256) return fail("endpoint identity changed during release transition");
  // The files compared by content are the intent and the management journal, the two that
  // without_uncompared leaves in.
  if (without_uncompared(files) != without_uncompared(fence.file_sha256)) {
    return fail("persistent client state changed during release transition");
  }
  // A fence without an identity can only be compared by presence: a credential that existed must
  // still exist, and one that did not must still be missing. Its changed bytes are accepted. If
  // either map lacks the credential key, nothing can be compared and the check fails.
  if (!fence.credential_identity_sha256) {
    const auto now = files.find(std::string(kFenceAgentCredential));
    if (now == files.end() || fenced_credential == fence.file_sha256.end() ||
        now->second.has_value() != fenced_credential->second.has_value()) {
      return fail("credential state changed during legacy release transition recovery");
    }
  } else if (second != fence.credential_identity_sha256) {
    return fail("credential identity changed during release transition");
  }
  return {};
}

// Used in both directions: the switch passes target and source, compensation passes them the other
// way round. The junction moves first and the records follow, so an interruption in between leaves
// them disagreeing. Everything comes from the arguments and not from the records on disk, which is
// why the call can be repeated after that.
base::Result<> apply_release_pair(const StorePaths& paths, const ReleaseSnapshot& active, const ReleaseRecord& previous) {
  TRY(switch_current_junction(paths, active.manifest.release_path));
  auto record = TRY(new_release_record(paths, active.manifest.release_id, active.manifest.file_name, false));
  // new_release_record is given only the id and file name, so keys such as version or channel must
  // be copied over or they would be lost from the active record.
  record.extra = active.manifest.extra;
  TRY(write_active_release_record(paths, record));
  TRY(write_previous_release_record(paths, previous));
  return {};
}

base::Result<> switch_to_target_release(const StorePaths& paths, const ReleaseTransition& transition) {
  // Both releases are verified before anything moves: the target because it is about to run, the
  // source because compensation may need it.
  TRY(verify_snapshot_artifacts(paths, transition.source));
  TRY(verify_snapshot_artifacts(paths, transition.target));
  return apply_release_pair(paths, transition.target, transition.source.manifest);
}

// Both registrations are repaired before either service is started. The first failure ends the
// function, so the desktop is launched only when both starts succeeded. Serves the forward path
// and compensation alike.
base::Result<> restore_client_runtime(const TransitionHost& host) {
  TRY(host.ensure_service(TransitionService::Client).context([] {
    return std::string("failed to repair client service registration");
  }));
  TRY(host.ensure_service(TransitionService::Updater).context([] {
    return std::string("failed to repair updater service registration");
  }));
  TRY(host.start_service(TransitionService::Client).context([] { return std::string("failed to start client service"); }));
  TRY(host.start_service(TransitionService::Updater).context([] {
    return std::string("failed to start updater service");
  }));
  return host.launch_desktop_hidden();
}

base::Result<> verify_transition_outcome(const StorePaths& paths, const ReleaseTransition& transition,
                                         const TransitionHost& host) {
  if (!TRY(inspect_active_release(paths))) return fail("active release does not match current after transition");
  auto active = TRY(load_active_release_record(paths));
  if (!active) return fail("active release disappeared after transition");
  auto previous = TRY(load_previous_release_record(paths));
  if (!previous) return fail("previous release disappeared after transition");
  // The previous record is in manifest form and can be compared whole. The active record names a
  // different artifact path than the manifest, so only its id is compared; the junction check
  // above ties it to the folder.
  if (active->release_id != transition.target.manifest.release_id || !(*previous == transition.source.manifest)) {
    return fail("active/previous release pair does not match transition journal");
  }
  TRY(verify_snapshot_artifacts(paths, transition.target));
  const bool client = TRY(host.service_running(TransitionService::Client));
  const bool updater = TRY(host.service_running(TransitionService::Updater));
  if (!client || !updater) return fail("client services are not both running after transition");
  return {};
}

// Returns the id of the release now active. A compensated failure is still an error and keeps the
// first failure as its cause; if compensation fails too, its messages go into the added context.
base::Result<std::string> run_release_transition(const TransitionContext& ctx,
                                                 std::optional<ReleaseTransition> recovered) {
  // A recovered transition must not be prepared afresh. If a run from B to A died after the
  // switch, the records already say A active and B previous, and preparing again would plan the
  // way from A back to B.
  ReleaseTransition transition = recovered ? std::move(*recovered) : TRY(prepare_transition(ctx));
  // Set before the first journal write, so that a later run probes this process and not the one
  // that died.
  transition.owner_pid = ctx.own_pid;
  TRY(write_transition_journal(ctx.journal, transition));
  TRY(write_update_lock(ctx.paths.update_lock(),
                        UpdateLockFile{.schema_version = 1,
                                       .target_release_id = transition.target.manifest.release_id,
                                       .previous_release_id = transition.source.manifest.release_id,
                                       .created_at_unix_seconds = unix_seconds_now(*ctx.clock)}));
  // Errors before this point return directly, as this run has not yet stopped a service or moved
  // the junction. From here on each failure goes through compensate.
  auto steps = run_guarded_steps(ctx, transition);
  if (steps) return transition.target.manifest.release_id;
  auto first = std::move(steps.error());
  auto compensation = compensate(ctx, transition);
  if (compensation) return std::unexpected(std::move(first).context("release transition failed and was compensated"));
  return std::unexpected(std::move(first).context(
      fmt::format("release transition failed; compensation also failed: {}", chain_text(compensation.error()))));
}

// The returned probe gives the image name for a pid. inspect_lock_beside_journal takes an empty
// name as no live owner, and an error as a reason to refuse recovery.
OwnerProbe system_owner_probe() {
  return [](std::uint32_t pid) -> base::Result<std::optional<std::string>> {
    auto name = platform::process_image_name(static_cast<pid_t>(pid));
    if (!name) return std::unexpected(Error(name.error()));
    return *name;
  };
}

namespace {

// Algorithm of the lock left beside an unfinished or finished journal.
base::Result<> inspect_lock_beside_journal(const RollbackEnvironment& env, const ReleaseTransition& journal) {
  const auto& ctx = env.transition;
  const auto lock_path = ctx.paths.update_lock();
  if (!exists_as_file(lock_path)) return {};
  auto record = parse_update_lock(lock_path);
  if (!record) {
    // A lock whose record cannot be read and whose file is six hours old was
    // left by a run that died; anything younger may still be being written.
    auto mtime = platform::modified_unix_seconds(lock_path);
    // Signed on purpose of the subtraction below: a file time 10 seconds ahead of the clock gives
    // -10 and counts as young, where unsigned arithmetic would wrap to a huge age.
    const auto now = static_cast<std::int64_t>(unix_seconds_now(*ctx.clock));
    if (mtime && now - *mtime >= kStaleLockSeconds) {
      return remove_update_lock(lock_path).context(
          [] { return std::string("failed to recover abandoned release transition lock"); });
    }
    return std::unexpected(
        std::move(record.error()).context("failed to inspect existing release transition lock"));
  }
  // A run that died between its first journal write and rewriting the lock
  // leaves the ids the lock got when it was taken (the active release's, or
  // "none"): that lock is still this transition's.
  const bool placeholder = record->target_release_id == record->previous_release_id &&
                           (record->target_release_id == journal.source.manifest.release_id ||
                            record->target_release_id == "none");
  // For a journal from B to A, a lock with target A and previous B passes, and so does the
  // placeholder B and B. A lock naming C and C matches neither and is refused.
  if (!placeholder && (record->target_release_id != journal.target.manifest.release_id ||
                       record->previous_release_id != journal.source.manifest.release_id)) {
    return fail("update lock belongs to another operation; refusing release transition recovery");
  }
  // When the recorded pid equals our own, the earlier owner is gone and its number was reused or
  // this process wrote the journal itself. Probing would find this very agent alive and refuse the
  // recovery.
  if (journal.owner_pid != ctx.own_pid) {
    auto image = env.owner_probe(journal.owner_pid);
    if (!image) {
      return std::unexpected(std::move(image.error()).context("failed to inspect release transition owner process"));
    }
    // Only the agent can own a transition: another program under a reused
    // pid means the owner is gone.
    if (*image && **image == platform::executable_name(platform::Executable::Agent)) {
      return fail(fmt::format("release transition {} is already owned by live process {}",
                              journal.operation_id.canonical(), journal.owner_pid));
    }
  }
  return remove_update_lock(lock_path).context(
      [] { return std::string("failed to recover abandoned release transition lock"); });
}

}  // namespace

std::string release_rollback_completion_line(std::string_view release_id) {
  return fmt::format("VPN Tolvek release transition completed. Active release: {}.\n", release_id);
}

// Entry point for a rollback. It resumes an unfinished journal or starts a new transition, and
// holds the update lock from before the first change until the outcome is known.
base::Result<std::string> run_release_rollback(const RollbackEnvironment& env) {
  const auto& ctx = env.transition;
  auto journal = TRY(read_transition_journal(ctx.journal));
  if (journal && journal->schema_version != 1) {
    return fail(fmt::format("unsupported release transition schema version {}", journal->schema_version));
  }
  const bool recovering = journal && !is_finished(journal->phase);
  // Has to come before acquire_update_lock, so that a lock left by a dead run is removed first. A
  // finished journal is checked as well, since a run can die after its last journal write but
  // before releasing the lock. Without a journal, acquire_update_lock alone judges an existing
  // lock.
  if (journal) TRY(inspect_lock_beside_journal(env, *journal));

  // The ids are the active release's until the transition writes its own.
  std::string known = "none";
  // A missing or unreadable active record leaves "none" and is not reported here; for a new
  // transition, prepare_transition loads the record again and returns the error.
  if (auto active = load_active_release_record(ctx.paths); active && *active) known = (*active)->release_id;
  auto guard = TRY(acquire_update_lock(ctx.paths.update_lock(),
                                       UpdateLockFile{.schema_version = 1,
                                                      .target_release_id = known,
                                                      .previous_release_id = known,
                                                      .created_at_unix_seconds = unix_seconds_now(*ctx.clock)},
                                       *ctx.clock)
                       .context([] { return std::string("failed to acquire exclusive release transition lock"); }));
  std::optional<ReleaseTransition> recovered;
  // A finished journal is not passed on, so the transition is prepared anew and its first write
  // replaces the old journal.
  if (recovering) recovered = std::move(journal);
  auto outcome = run_release_transition(ctx, std::move(recovered));
  // Released whether the transition succeeded or not, and before either result is looked at, so a
  // failed rollback does not skip the cleanup.
  auto released = release_update_lock(std::move(guard));
  if (outcome && released) return *outcome;
  // The target release is active at this point, yet the caller gets an error because the lock
  // could not be cleaned up.
  if (outcome) return std::unexpected(std::move(released.error()).context("release transition completed but lock cleanup failed"));
  if (!released) {
    return std::unexpected(std::move(outcome.error()).context(
        fmt::format("release transition lock cleanup also failed: {}", chain_text(released.error()))));
  }
  return std::unexpected(std::move(outcome.error()));
}

}  // namespace vpntolvek::update
