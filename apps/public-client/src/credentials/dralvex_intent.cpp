/*
 * Converts the Dralvex intent between its stored JSON versions and the single in-memory form, and
 * keeps it in a protected state file. A load probes the version, reads the matching wire record,
 * applies the migration rules to versions 2 and 3, and validates the result. Legacy migration
 * records receive a new identity and are saved before the load returns. Saving validates first and
 * writes the current version, so the same rules guard both directions. The JSON body of an
 * enrolment request is built here as well.
 */
#include "credentials/dralvex_intent.hpp"

#include "vpntolvek/json/record.hpp"

namespace vpntolvek::credentials {
namespace {

struct IntentVersionProbe {
  std::uint16_t version = 0;
  // Lets the probe read the version out of a record of any layout without knowing its other keys.
  static constexpr base::RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields = std::tuple{base::field("version", &IntentVersionProbe::version)};
};

// Has neither a migration phase nor a pending action, and decoding accepts desktop confirmation as
// its sole consent origin.
struct WireDralvexIntentV1 {
  std::uint16_t version = 0;
  CanonicalId intent_id;
  CanonicalId endpoint_id;
  std::uint64_t contract_id = 0;
  std::int64_t installation_code = 0;
  IntentConsentOrigin consent_origin = IntentConsentOrigin::DesktopConfirmation;
  std::uint64_t revision = 0;
  std::uint64_t created_at_unix_seconds = 0;
  std::uint64_t updated_at_unix_seconds = 0;
  std::optional<WirePollMetadata> poll;
  using R = WireDralvexIntentV1;
  static constexpr auto fields = std::tuple{
      base::field("version", &R::version), base::field("intent_id", &R::intent_id),
      base::field("endpoint_id", &R::endpoint_id), base::field("contract_id", &R::contract_id),
      base::field("installation_code", &R::installation_code), base::field("consent_origin", &R::consent_origin),
      base::field("revision", &R::revision), base::field("created_at_unix_seconds", &R::created_at_unix_seconds),
      base::field("updated_at_unix_seconds", &R::updated_at_unix_seconds), base::field("poll", &R::poll)};
};

// Adds migration_phase, which must be present for the legacy migration origin and absent for the
// others; apply_migration enforces this.
struct WireDralvexIntentV2 {
  std::uint16_t version = 0;
  CanonicalId intent_id;
  CanonicalId endpoint_id;
  std::uint64_t contract_id = 0;
  std::int64_t installation_code = 0;
  IntentConsentOrigin consent_origin = IntentConsentOrigin::DesktopConfirmation;
  std::optional<IntentMigrationPhase> migration_phase;
  std::uint64_t revision = 0;
  std::uint64_t created_at_unix_seconds = 0;
  std::uint64_t updated_at_unix_seconds = 0;
  std::optional<WirePollMetadata> poll;
  using R = WireDralvexIntentV2;
  static constexpr auto fields = std::tuple{
      base::field("version", &R::version), base::field("intent_id", &R::intent_id),
      base::field("endpoint_id", &R::endpoint_id), base::field("contract_id", &R::contract_id),
      base::field("installation_code", &R::installation_code), base::field("consent_origin", &R::consent_origin),
      base::field("migration_phase", &R::migration_phase), base::field("revision", &R::revision),
      base::field("created_at_unix_seconds", &R::created_at_unix_seconds),
      base::field("updated_at_unix_seconds", &R::updated_at_unix_seconds), base::field("poll", &R::poll)};
};

// Adds pending_action. It still reads migration_phase, although serialize_intent writes no such
// key: the records written here have eleven of these twelve keys.
struct WireDralvexIntentV3 {
  std::uint16_t version = 0;
  CanonicalId intent_id;
  CanonicalId endpoint_id;
  std::uint64_t contract_id = 0;
  std::int64_t installation_code = 0;
  IntentConsentOrigin consent_origin = IntentConsentOrigin::DesktopConfirmation;
  std::optional<IntentMigrationPhase> migration_phase;
  std::uint64_t revision = 0;
  std::uint64_t created_at_unix_seconds = 0;
  std::uint64_t updated_at_unix_seconds = 0;
  std::optional<WirePollMetadata> poll;
  std::optional<IntentPendingAction> pending_action;
  using R = WireDralvexIntentV3;
  static constexpr auto fields = std::tuple{
      base::field("version", &R::version), base::field("intent_id", &R::intent_id),
      base::field("endpoint_id", &R::endpoint_id), base::field("contract_id", &R::contract_id),
      base::field("installation_code", &R::installation_code), base::field("consent_origin", &R::consent_origin),
      base::field("migration_phase", &R::migration_phase), base::field("revision", &R::revision),
      base::field("created_at_unix_seconds", &R::created_at_unix_seconds),
      base::field("updated_at_unix_seconds", &R::updated_at_unix_seconds), base::field("poll", &R::poll),
      base::field("pending_action", &R::pending_action)};
};

// Shortens the error returns of functions with different value types, as std::unexpected converts
// to each of their results.
std::unexpected<IntentFault> fault(IntentFault f) { return std::unexpected(f); }

// 1 to 4,096 bytes, no C0 or C1 control character (nor DEL).
bool valid_poll_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxPollTokenBytes) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test
    // below, which would refuse every token with non-ASCII text.
    const auto b = static_cast<unsigned char>(token[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (b == 0xc2 && i + 1 < token.size()) {
      const auto next = static_cast<unsigned char>(token[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Common to the three versions: the members every one of them has.
template <class W>
DralvexIntent from_wire(W& w) {
  // The version and pending_action are not taken over here; decode_stored_intent sets them,
  // because version 1 and 2 records have no pending action.
  DralvexIntent intent;
  intent.intent_id = w.intent_id.value;
  intent.endpoint_id = w.endpoint_id.value;
  intent.contract_id = w.contract_id;
  intent.installation_code = w.installation_code;
  intent.consent_origin = w.consent_origin;
  intent.revision = w.revision;
  intent.created_at_unix_seconds = w.created_at_unix_seconds;
  intent.updated_at_unix_seconds = w.updated_at_unix_seconds;
  // Moves the poll credential out of the wire record, so callers must not use w.poll afterwards.
  // The members they still read, migration_phase and pending_action, are untouched.
  intent.poll = std::move(w.poll);
  return intent;
}

// The version rules of records that may carry a migration phase.
std::expected<bool, IntentFault> apply_migration(DralvexIntent& intent, std::optional<IntentMigrationPhase> phase) {
  // The returned flag says whether the record was converted and must be written back. An ordinary
  // record gives false, and a phase on it makes it invalid.
  if (intent.consent_origin != IntentConsentOrigin::LegacyMigration) {
    if (phase) return fault(IntentFault::FormatInvalid);
    return false;
  }
  // A migration record must name a phase, but either phase leads to the same conversion and its
  // value is then dropped. A poll credential or pending action cannot accompany it.
  if (!phase || intent.poll || intent.pending_action) return fault(IntentFault::FormatInvalid);
  // validate_intent refuses LegacyMigration, so the origin has to be replaced before validation.
  intent.consent_origin = IntentConsentOrigin::DralvexDistribution;
  // The id is random, so decoding the same bytes twice gives two different ids. It becomes stable
  // once load() has written the record back.
  intent.intent_id = base::Uuid::random_v4();
  return true;
}

}  // namespace

DralvexIntent DralvexIntent::clone() const {
  DralvexIntent c;
  c.version = version;
  c.intent_id = intent_id;
  c.endpoint_id = endpoint_id;
  c.contract_id = contract_id;
  c.installation_code = installation_code;
  c.consent_origin = consent_origin;
  c.revision = revision;
  c.created_at_unix_seconds = created_at_unix_seconds;
  c.updated_at_unix_seconds = updated_at_unix_seconds;
  // The token is a secret with an explicit clone(), so the poll cannot be copied by plain
  // assignment like the members around it.
  if (poll) c.poll = poll->clone();
  c.pending_action = pending_action;
  return c;
}

std::string_view intent_fault_message(IntentFault f) {
  switch (f) {
    case IntentFault::FormatInvalid: return "Dralvex intent format is invalid";
    case IntentFault::EndpointMismatch: return "Dralvex intent belongs to another endpoint";
    case IntentFault::Unavailable: return "Dralvex intent store is unavailable";
    case IntentFault::DurabilityUncertain: return "Dralvex intent durability is uncertain";
  }
  // Reached only by a value outside the enumerators, which then reads as an unavailable store.
  return "Dralvex intent store is unavailable";
}

IntentFault intent_fault_from(const CredentialStoreError& error) {
  using K = CredentialStoreError::Kind;
  switch (error.kind()) {
    case K::InvalidCredential:
    case K::InvalidFormat:
    case K::BlobTooLarge: return IntentFault::FormatInvalid;
    case K::EndpointMismatch: return IntentFault::EndpointMismatch;
    case K::DurabilityUncertain: return IntentFault::DurabilityUncertain;
    // Error kinds not named above all become Unavailable, and the details of the original error
    // are lost to the caller.
    default: return IntentFault::Unavailable;
  }
}

std::optional<IntentFault> validate_intent(const DralvexIntent& intent, const base::Uuid& expected_endpoint_id) {
  // The nil test stands on its own because save() passes the intent's own endpoint as the expected
  // one; a nil endpoint would otherwise match itself.
  if (intent.endpoint_id.is_nil() || intent.endpoint_id != expected_endpoint_id) return IntentFault::EndpointMismatch;
  // Created and updated times may be equal, but created 500 with updated 499 fails. A pending
  // action needs both a poll credential and the desktop confirmation origin. The poll's expiry
  // must be at least 1 but is not compared with the clock, so an expired poll is still valid.
  const bool valid =
      intent.version == kIntentVersion && !intent.intent_id.is_nil() && intent.contract_id >= 2 &&
      intent.revision >= 1 && intent.created_at_unix_seconds >= 1 &&
      intent.created_at_unix_seconds <= intent.updated_at_unix_seconds &&
      intent.consent_origin != IntentConsentOrigin::LegacyMigration &&
      (intent.poll || !intent.pending_action) &&
      (!intent.poll || (!intent.poll->request_id.value.is_nil() && intent.poll->expires_at_unix_seconds >= 1 &&
                        valid_poll_token(intent.poll->token.view()))) &&
      (!intent.pending_action || intent.consent_origin == IntentConsentOrigin::DesktopConfirmation);
  if (!valid) return IntentFault::FormatInvalid;
  return std::nullopt;
}

std::expected<std::uint16_t, json::ReadError> read_intent_version(std::string_view bytes) {
  auto probe = json::read_document<IntentVersionProbe>(bytes);
  if (!probe) return std::unexpected(std::move(probe.error()));
  return probe->version;
}

std::expected<StoredIntent, IntentFault> decode_stored_intent(std::string_view bytes,
                                                              const base::Uuid& expected_endpoint_id) {
  auto version = read_intent_version(bytes);
  if (!version) return fault(IntentFault::FormatInvalid);
  StoredIntent out;
  switch (*version) {
    case 1: {
      auto w = json::read_document<WireDralvexIntentV1>(bytes);
      // Any other origin is a format error here, so a version 1 record never reaches the migration
      // rules and never asks for a rewrite.
      if (!w || w->version != 1 || w->consent_origin != IntentConsentOrigin::DesktopConfirmation) {
        return fault(IntentFault::FormatInvalid);
      }
      out.intent = from_wire(*w);
      break;
    }
    case 2: {
      auto w = json::read_document<WireDralvexIntentV2>(bytes);
      if (!w || w->version != 2) return fault(IntentFault::FormatInvalid);
      out.intent = from_wire(*w);
      auto rewrite = apply_migration(out.intent, w->migration_phase);
      if (!rewrite) return std::unexpected(rewrite.error());
      out.rewrite = *rewrite;
      break;
    }
    case 3: {
      auto w = json::read_document<WireDralvexIntentV3>(bytes);
      if (!w || w->version != 3) return fault(IntentFault::FormatInvalid);
      out.intent = from_wire(*w);
      // Must come before apply_migration, which refuses a migration record that has a pending
      // action and can see it only on the intent.
      out.intent.pending_action = w->pending_action;
      auto rewrite = apply_migration(out.intent, w->migration_phase);
      if (!rewrite) return std::unexpected(rewrite.error());
      out.rewrite = *rewrite;
      break;
    }
    default: return fault(IntentFault::FormatInvalid);
  }
  // Older records take the current version in memory, as validation demands. The file itself is
  // rewritten only when the rewrite flag is set, so an ordinary version 1 or 2 file stays as it is
  // until the next save.
  out.intent.version = kIntentVersion;
  if (auto f = validate_intent(out.intent, expected_endpoint_id)) return fault(*f);
  return out;
}

base::SecretString serialize_intent(const DralvexIntent& intent) {
  json::Writer w;
  w.begin_object();
  w.key("version");
  // The constant is written whatever intent.version holds; save() has already verified that they
  // are equal.
  w.unsigned_integer(kIntentVersion);
  w.key("intent_id");
  w.string(intent.intent_id.canonical());
  w.key("endpoint_id");
  w.string(intent.endpoint_id.canonical());
  w.key("contract_id");
  w.unsigned_integer(intent.contract_id);
  w.key("installation_code");
  w.signed_integer(intent.installation_code);
  w.key("consent_origin");
  w.string(base::code_wire(intent.consent_origin));
  w.key("revision");
  w.unsigned_integer(intent.revision);
  w.key("created_at_unix_seconds");
  w.unsigned_integer(intent.created_at_unix_seconds);
  w.key("updated_at_unix_seconds");
  w.unsigned_integer(intent.updated_at_unix_seconds);
  w.key("poll");
  json::write_value(w, intent.poll);
  w.key("pending_action");
  json::write_value(w, intent.pending_action);
  w.end_object();
  return w.take_secret();
}

std::string serialize_enrollment_request(const EnrollmentWireRequest& request) {
  json::Writer w;
  w.begin_object();
  w.key("intent_id");
  w.string(request.intent_id.canonical());
  w.key("endpoint_id");
  w.string(request.endpoint_id.canonical());
  w.key("contract_id");
  w.unsigned_integer(request.contract_id);
  w.key("observed_installation_code");
  // Sent as a decimal string, unlike the intent file, which stores the code as a JSON number. A
  // code of -5 becomes "-5".
  w.string(std::to_string(request.observed_installation_code));
  w.key("display_name");
  w.string(request.display_name);
  w.end_object();
  return w.take();
}

std::expected<std::unique_ptr<DralvexIntentFile>, IntentFault> DralvexIntentFile::create(
    const StatePaths& paths, StateEnvironment environment) {
  // The reason for a bad layout is not passed on; callers see Unavailable.
  if (auto r = check_state_layout(paths); !r) return fault(IntentFault::Unavailable);
  ProtectedStateConfig config;
  config.root = paths.product_data_dir;
  config.max_plaintext_bytes = kMaxIntentBytes;
  config.max_protected_bytes = kMaxIntentBytes;
  config.environment = std::move(environment);
  return std::unique_ptr<DralvexIntentFile>(new DralvexIntentFile(std::move(config)));
}

std::expected<std::optional<DralvexIntent>, IntentFault> DralvexIntentFile::load(const base::Uuid& expected_endpoint_id) {
  auto text = read_protected_state_file(config_, path());
  if (!text) return fault(intent_fault_from(text.error()));
  if (!*text) return std::optional<DralvexIntent>{};
  auto stored = decode_stored_intent((*text)->view(), expected_endpoint_id);
  if (!stored) return std::unexpected(stored.error());
  // The converted intent is returned only after its save succeeded. If the save fails, even with
  // uncertain durability, the load fails too, so no caller goes on to use an id that may not be on
  // disk.
  if (stored->rewrite) {
    if (auto saved = save(stored->intent); !saved) return std::unexpected(saved.error());
  }
  return std::optional<DralvexIntent>(std::move(stored->intent));
}

std::expected<void, IntentFault> DralvexIntentFile::save(const DralvexIntent& intent) {
  // Comparing the endpoint with itself leaves just the nil test of that rule, so saving does not
  // show that the intent belongs to this machine; load() does that with the id it is given.
  if (auto f = validate_intent(intent, intent.endpoint_id)) return fault(*f);
  const base::SecretString text = serialize_intent(intent);
  // The span points into the secret text without copying it, so that text must stay alive until
  // the write returns.
  auto written = write_protected_state_file(
      config_, path(), "dralvex-intent",
      std::span(reinterpret_cast<const std::uint8_t*>(text.view().data()), text.size()));
  if (!written) return fault(intent_fault_from(written.error()));
  return {};
}

std::expected<void, IntentFault> DralvexIntentFile::remove() {
  if (auto r = remove_protected_state_file(config_, path()); !r) return fault(intent_fault_from(r.error()));
  return {};
}

}  // namespace vpntolvek::credentials
