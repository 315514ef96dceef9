#pragma once
// The Dralvex intent: the durable record that enrolment of the local Dralvex
// installation was consented to, with the poll credential of its enrolment
// request and an action still owed to the server. Stored records come in
// three versions; the current one (3) is the only one written.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "credentials/protected_state.hpp"
#include "credentials/token.hpp"
#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/secret.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/json/error.hpp"

namespace vpntolvek::credentials {

inline constexpr std::uint16_t kIntentVersion = 3;
inline constexpr std::size_t kMaxIntentBytes = 65536;
inline constexpr std::size_t kMaxPollTokenBytes = 4096;

enum class IntentConsentOrigin : std::uint8_t { DesktopConfirmation, DralvexDistribution, LegacyMigration };
constexpr std::array<base::CodeEntry<IntentConsentOrigin>, 3> code_table(IntentConsentOrigin) {
  return {{{IntentConsentOrigin::DesktopConfirmation, "desktop_confirmation", 0},
           {IntentConsentOrigin::DralvexDistribution, "dralvex_distribution", 1},
           {IntentConsentOrigin::LegacyMigration, "legacy_migration", 2}}};
}

enum class IntentMigrationPhase : std::uint8_t { PendingCutover, CutoverConfirmed };
constexpr std::array<base::CodeEntry<IntentMigrationPhase>, 2> code_table(IntentMigrationPhase) {
  return {{{IntentMigrationPhase::PendingCutover, "pending_cutover", 0},
           {IntentMigrationPhase::CutoverConfirmed, "cutover_confirmed", 1}}};
}

enum class IntentPendingAction : std::uint8_t { CancelEnrollment };
constexpr std::array<base::CodeEntry<IntentPendingAction>, 1> code_table(IntentPendingAction) {
  return {{{IntentPendingAction::CancelEnrollment, "cancel_enrollment", 0}}};
}

// The poll credential of an enrolment request. The token is a secret.
struct WirePollMetadata {
  CanonicalId request_id;
  base::SecretString token;
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const WirePollMetadata&) const = default;
  WirePollMetadata clone() const { return {request_id, token.clone(), expires_at_unix_seconds}; }
  using R = WirePollMetadata;
  static constexpr auto fields = std::tuple{base::field("request_id", &R::request_id), base::field("token", &R::token),
                                            base::field("expires_at_unix_seconds", &R::expires_at_unix_seconds)};
};

struct DralvexIntent {
  std::uint16_t version = kIntentVersion;
  base::Uuid intent_id;
  base::Uuid endpoint_id;
  std::uint64_t contract_id = 0;
  std::int64_t installation_code = 0;
  IntentConsentOrigin consent_origin = IntentConsentOrigin::DesktopConfirmation;
  std::uint64_t revision = 0;
  std::uint64_t created_at_unix_seconds = 0;
  std::uint64_t updated_at_unix_seconds = 0;
  std::optional<WirePollMetadata> poll;
  std::optional<IntentPendingAction> pending_action;

  bool operator==(const DralvexIntent&) const = default;
  DralvexIntent clone() const;
};

// What is wrong with an intent record.
enum class IntentFault : std::uint8_t {
  FormatInvalid,     // "Dralvex intent format is invalid"
  EndpointMismatch,  // "Dralvex intent belongs to another endpoint"
  Unavailable,       // "Dralvex intent store is unavailable"
  DurabilityUncertain,  // "Dralvex intent durability is uncertain"
};
std::string_view intent_fault_message(IntentFault fault);
// How an error of the protected state files shows for the intent file.
IntentFault intent_fault_from(const CredentialStoreError& error);

// Valid, or why not; a record of another endpoint is EndpointMismatch
// whatever else is wrong with it.
std::optional<IntentFault> validate_intent(const DralvexIntent& intent, const base::Uuid& expected_endpoint_id);

// The version number of a stored record (the probe).
std::expected<std::uint16_t, json::ReadError> read_intent_version(std::string_view bytes);

struct StoredIntent {
  DralvexIntent intent;
  bool rewrite = false;  // converted from a legacy migration: write it back at once
};
// Reads a stored record of any version into a current intent and validates it.
std::expected<StoredIntent, IntentFault> decode_stored_intent(std::string_view bytes,
                                                              const base::Uuid& expected_endpoint_id);

// The written form: version 3, eleven keys, `poll` and `pending_action` as null when none.
base::SecretString serialize_intent(const DralvexIntent& intent);

struct EnrollmentWireRequest {
  base::Uuid intent_id;
  base::Uuid endpoint_id;
  std::uint64_t contract_id = 0;
  std::int64_t observed_installation_code = 0;
  std::string display_name;
};
std::string serialize_enrollment_request(const EnrollmentWireRequest& request);

// The protected file state/dralvex-intent.v1. Loading converts a legacy
// migration record and writes it back in the current form before returning.
class DralvexIntentFile {
 public:
  static std::expected<std::unique_ptr<DralvexIntentFile>, IntentFault> create(
      const StatePaths& paths, StateEnvironment environment = StateEnvironment::system());

  std::expected<std::optional<DralvexIntent>, IntentFault> load(const base::Uuid& expected_endpoint_id);
  // Validates against the intent's own endpoint, then replaces the file.
  std::expected<void, IntentFault> save(const DralvexIntent& intent);
  std::expected<void, IntentFault> remove();

 private:
  explicit DralvexIntentFile(ProtectedStateConfig config) : config_(std::move(config)) {}
  std::filesystem::path path() const { return config_.root / kStateDirectoryName / kIntentFileName; }
  ProtectedStateConfig config_;
};

}  // namespace vpntolvek::credentials
