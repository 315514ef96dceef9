/*
 * Wire values are described here by constexpr tables: enums by a code_table overload, records by a
 * fields tuple, and tagged unions by a variants tuple over a std::variant. Small records nest into
 * larger ones, ending in OperationalSnapshot, which joins the local, transport and remote views.
 * Sign-in state and the enrolment lifecycle stand apart from that snapshot. Two types,
 * TransportErrorCategory and OverviewWire, declare their own JSON reader and writer because their
 * readers have refusal rules of their own. Overviews arriving from the tunnel are converted to the
 * pipe's types by the two from_tunnel functions.
 */
#pragma once
// The status records the agent shows the desktop app: the standard sign-in
// state, the Dralvex observer's local status and enrolment lifecycle, and
// the operational snapshot (machine name, local status, transport status and
// the Dralvex overview the server last sent). The components that produce
// these values convert their own state into these wire records; the JSON
// engine writes them compactly with every key in declaration order (nullable
// keys as null) and reads them back on the desktop side.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/adjacent_tagged.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::desktop_protocol {

using base::field;
using base::variant_case;

// Why a sign-in failed.
enum class ErrorCode {
  browser_unavailable,
  authorization_expired,
  network_unavailable,
  token_exchange_failed,
  credential_persistence_failed,
  credential_invalid,
  internal,
};
// The parameter is unnamed because just its type matters: it picks the overload for this enum.
// Each entry ties an enumerator to its text and to a number equal to its place in the enum, so
// credential_invalid, the sixth, has 5. A new enumerator needs a new entry and a larger array
// length.
constexpr std::array<base::CodeEntry<ErrorCode>, 7> code_table(ErrorCode) {
  return {{{ErrorCode::browser_unavailable, "browser_unavailable", 0},
           {ErrorCode::authorization_expired, "authorization_expired", 1},
           {ErrorCode::network_unavailable, "network_unavailable", 2},
           {ErrorCode::token_exchange_failed, "token_exchange_failed", 3},
           {ErrorCode::credential_persistence_failed, "credential_persistence_failed", 4},
           {ErrorCode::credential_invalid, "credential_invalid", 5},
           {ErrorCode::internal, "internal", 6}}};
}

// unknown comes first and is the starting value in DralvexSnapshot, so a status that has not been
// filled in does not claim that the resource is reachable.
enum class ResourceHealth { unknown, reachable, unreachable, unexpected_response };
constexpr std::array<base::CodeEntry<ResourceHealth>, 4> code_table(ResourceHealth) {
  return {{{ResourceHealth::unknown, "unknown", 0},
           {ResourceHealth::reachable, "reachable", 1},
           {ResourceHealth::unreachable, "unreachable", 2},
           {ResourceHealth::unexpected_response, "unexpected_response", 3}}};
}

// The reason carried by the restricted lifecycle state. quarantined also exists as an overview
// reason, but that is a separate enum with its own numbers: 1 here, 5 there.
enum class DralvexRestrictionView { restricted, quarantined, resource_unavailable };
constexpr std::array<base::CodeEntry<DralvexRestrictionView>, 3> code_table(DralvexRestrictionView) {
  return {{{DralvexRestrictionView::restricted, "restricted", 0},
           {DralvexRestrictionView::quarantined, "quarantined", 1},
           {DralvexRestrictionView::resource_unavailable, "resource_unavailable", 2}}};
}

// Carried by the action_required lifecycle state, which has no other content, so this code is all
// the desktop app gets to tell the cases apart.
enum class DralvexActionCode { not_eligible, poll_credential_lost, enrollment_rejected, persistence_failed };
constexpr std::array<base::CodeEntry<DralvexActionCode>, 4> code_table(DralvexActionCode) {
  return {{{DralvexActionCode::not_eligible, "not_eligible", 0},
           {DralvexActionCode::poll_credential_lost, "poll_credential_lost", 1},
           {DralvexActionCode::enrollment_rejected, "enrollment_rejected", 2},
           {DralvexActionCode::persistence_failed, "persistence_failed", 3}}};
}

enum class TransportState { idle, connecting, connected, reconnecting, update_required };
constexpr std::array<base::CodeEntry<TransportState>, 5> code_table(TransportState) {
  return {{{TransportState::idle, "idle", 0},
           {TransportState::connecting, "connecting", 1},
           {TransportState::connected, "connected", 2},
           {TransportState::reconnecting, "reconnecting", 3},
           {TransportState::update_required, "update_required", 4}}};
}

// The category of the transport's last error. A reader refuses any other
// text with "unknown transport error category".
enum class TransportErrorCategory { network, server_unavailable, heartbeat_timeout };
constexpr std::array<base::CodeEntry<TransportErrorCategory>, 3> code_table(TransportErrorCategory) {
  return {{{TransportErrorCategory::network, "network", 0},
           {TransportErrorCategory::server_unavailable, "server_unavailable", 1},
           {TransportErrorCategory::heartbeat_timeout, "heartbeat_timeout", 2}}};
}
// A non-template overload for this exact type is preferred over an equally good template match,
// which is how this enum gets its own refusal text. The declaration has to be visible wherever the
// enum, or a record holding it, is read.
json::ReadResult json_read(const json::Value& v, TransportErrorCategory& out, const json::ReadContext& ctx);
// The agent writes and the desktop app reads, so the text produced here has to be one that the
// reader above accepts.
void json_write(json::Writer& w, const TransportErrorCategory& category);

enum class OperationalFreshness { current, stale };
constexpr std::array<base::CodeEntry<OperationalFreshness>, 2> code_table(OperationalFreshness) {
  return {{{OperationalFreshness::current, "current", 0}, {OperationalFreshness::stale, "stale", 1}}};
}

// The pipe's overview reasons: the tunnel's ten plus "contract_hidden",
// which the agent derives itself and which never travels on the tunnel.
enum class DralvexOverviewReason {
  installation_code_mismatch,
  local_unavailable,
  not_activated,
  tolvek_unavailable,
  superseded,
  quarantined,
  invalid_public_host,
  user_disconnected,
  // Placed in the middle, at 8, this value moves the two contract reasons after it to 9 and 10.
  // Numbers therefore must not be carried over from an enum that lacks it; convert with
  // overview_reason_from_tunnel instead of a cast.
  contract_hidden,
  contract_not_configured,
  contract_installation_code_invalid,
};
constexpr std::array<base::CodeEntry<DralvexOverviewReason>, 11> code_table(DralvexOverviewReason) {
  using R = DralvexOverviewReason;
  return {{{R::installation_code_mismatch, "installation_code_mismatch", 0},
           {R::local_unavailable, "local_unavailable", 1},
           {R::not_activated, "not_activated", 2},
           {R::tolvek_unavailable, "tolvek_unavailable", 3},
           {R::superseded, "superseded", 4},
           {R::quarantined, "quarantined", 5},
           {R::invalid_public_host, "invalid_public_host", 6},
           {R::user_disconnected, "user_disconnected", 7},
           {R::contract_hidden, "contract_hidden", 8},
           {R::contract_not_configured, "contract_not_configured", 9},
           {R::contract_installation_code_invalid, "contract_installation_code_invalid", 10}}};
}

// The tunnel's reason under the same name (every tunnel reason has one).
DralvexOverviewReason overview_reason_from_tunnel(tunnel_protocol::DralvexOverviewReason reason);

// ------------------------------------------------------------ variants

namespace variant_types {

// Distinct unit types, so that one std::variant can hold several of them.
template <int N>
struct Unit {
  // There are no members to compare, so two units with the same N are always equal, and a variant
  // comparison is then decided by which alternative is held.
  bool operator==(const Unit&) const = default;
  // An empty tuple means the state has no keys of its own; its tag says everything.
  static constexpr std::tuple<> fields{};
};

// The expiry is an absolute Unix time in seconds, not a remaining duration, so a countdown has to
// subtract the current time from it.
struct AuthWaiting {
  std::uint64_t expires_at_unix_seconds = 0;
  bool operator==(const AuthWaiting&) const = default;
  static constexpr auto fields = std::tuple{field("expires_at_unix_seconds", &AuthWaiting::expires_at_unix_seconds)};
};
struct AuthAuthorized {
  base::Uuid account_id;
  base::Uuid agent_id;
  bool operator==(const AuthAuthorized&) const = default;
  static constexpr auto fields =
      std::tuple{field("account_id", &AuthAuthorized::account_id), field("agent_id", &AuthAuthorized::agent_id)};
};
// Differs from AuthReauthRequired by the correlation_id, which identifies the single failure. Both
// start with the code internal, so a producer that forgets to set the code reports an internal
// error.
struct AuthRecoverableError {
  ErrorCode code = ErrorCode::internal;
  base::Uuid correlation_id;
  bool operator==(const AuthRecoverableError&) const = default;
  static constexpr auto fields = std::tuple{field("code", &AuthRecoverableError::code),
                                            field("correlation_id", &AuthRecoverableError::correlation_id)};
};
struct AuthReauthRequired {
  ErrorCode code = ErrorCode::internal;
  bool operator==(const AuthReauthRequired&) const = default;
  static constexpr auto fields = std::tuple{field("code", &AuthReauthRequired::code)};
};

// The activation variants skip keys they do not know (newer agents may add some).
struct ActivationActivated {
  std::uint64_t contract_id = 0;
  bool operator==(const ActivationActivated&) const = default;
  static constexpr base::RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields = std::tuple{field("contract_id", &ActivationActivated::contract_id)};
};
// Serves both identity states, with 6 for a pending change and 7 for a completed one; N is there
// to keep the two types distinct. The key is observed_contract_id, not the contract_id used by
// ActivationActivated, so the records are not interchangeable on the wire.
template <int N>
struct ActivationObserved {
  std::uint64_t observed_contract_id = 0;
  bool operator==(const ActivationObserved&) const = default;
  static constexpr base::RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields = std::tuple{field("observed_contract_id", &ActivationObserved::observed_contract_id)};
};

// Used for ready_to_confirm (4) and connected (6), which have the same content. The number keeps
// them apart as types, and thus as alternatives of one variant.
template <int N>
struct LifecycleContract {
  std::uint64_t contract_id = 0;
  bool operator==(const LifecycleContract&) const = default;
  static constexpr base::RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields = std::tuple{field("contract_id", &LifecycleContract::contract_id)};
};
// Has the contract id of LifecycleContract plus a flag, so it needs a record of its own.
// cancellable starts as false: a producer has to state explicitly that the enrolment can still be
// cancelled.
struct LifecycleEnrollmentPending {
  std::uint64_t contract_id = 0;
  bool cancellable = false;
  bool operator==(const LifecycleEnrollmentPending&) const = default;
  static constexpr base::RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields = std::tuple{field("contract_id", &LifecycleEnrollmentPending::contract_id),
                                            field("cancellable", &LifecycleEnrollmentPending::cancellable)};
};
// The reason narrows down a single lifecycle state; restricted is thus both the name of the state
// and the default value of its reason.
struct LifecycleRestricted {
  std::uint64_t contract_id = 0;
  DralvexRestrictionView reason = DralvexRestrictionView::restricted;
  bool operator==(const LifecycleRestricted&) const = default;
  static constexpr base::RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields =
      std::tuple{field("contract_id", &LifecycleRestricted::contract_id), field("reason", &LifecycleRestricted::reason)};
};
struct LifecycleActionRequired {
  DralvexActionCode code = DralvexActionCode::not_eligible;
  bool operator==(const LifecycleActionRequired&) const = default;
  static constexpr base::RecordOptions record_options{.skip_unknown_keys = true};
  static constexpr auto fields = std::tuple{field("code", &LifecycleActionRequired::code)};
};

}  // namespace variant_types

// The standard sign-in state.
struct ServiceAuthState {
  using Unauthenticated = variant_types::Unit<0>;
  using Preparing = variant_types::Unit<1>;
  using Waiting = variant_types::AuthWaiting;
  using Finalizing = variant_types::Unit<3>;
  using Authorized = variant_types::AuthAuthorized;
  using RecoverableError = variant_types::AuthRecoverableError;
  using ReauthRequired = variant_types::AuthReauthRequired;

  // Unit numbers follow the places in this list: 0, 1 and 3 are units, while place 2 is Waiting
  // with its own record. Keeping to that pattern makes it easy to see that no number is used
  // twice.
  std::variant<Unauthenticated, Preparing, Waiting, Finalizing, Authorized, RecoverableError, ReauthRequired> value{
      Unauthenticated{}};

  bool operator==(const ServiceAuthState&) const = default;
  static constexpr std::string_view tag_key = "type";
  // Strict, unlike the two Dralvex unions below: tolerant is not set, and the sign-in records do
  // not ask for unknown keys to be skipped. Adding a key or a state here therefore affects older
  // readers more than it would there.
  static constexpr AdjacentOptions adjacent{.name = "ServiceAuthState"};
  static constexpr auto variants = std::tuple{
      variant_case<Unauthenticated>("unauthenticated"), variant_case<Preparing>("preparing"),
      variant_case<Waiting>("waiting"),                 variant_case<Finalizing>("finalizing"),
      variant_case<Authorized>("authorized"),           variant_case<RecoverableError>("recoverable_error"),
      variant_case<ReauthRequired>("reauth_required")};
};

// The last observation of the local Dralvex activation.
struct ActivationState {
  using InstallationMissing = variant_types::Unit<0>;
  using Unreachable = variant_types::Unit<1>;
  using ActivationEndpointMissing = variant_types::Unit<2>;
  using InvalidResponse = variant_types::Unit<3>;
  using NotActivated = variant_types::Unit<4>;
  using Activated = variant_types::ActivationActivated;
  using IdentityChangePending = variant_types::ActivationObserved<6>;
  using IdentityChanged = variant_types::ActivationObserved<7>;

  // Places 0 to 4 are units without content, 5 is the activated contract, and 6 and 7 are the two
  // observed identities. The default is InstallationMissing, so a freshly built state already
  // makes a statement; set it before showing it.
  std::variant<InstallationMissing, Unreachable, ActivationEndpointMissing, InvalidResponse, NotActivated, Activated,
               IdentityChangePending, IdentityChanged>
      value{InstallationMissing{}};

  bool operator==(const ActivationState&) const = default;
  static constexpr std::string_view tag_key = "type";
  // tolerant on the union goes together with skip_unknown_keys on its records: the first is set
  // for the tagged form as a whole, the second for the keys inside an alternative.
  static constexpr AdjacentOptions adjacent{.name = "ActivationState", .tolerant = true};
  static constexpr auto variants = std::tuple{variant_case<InstallationMissing>("installation_missing"),
                                              variant_case<Unreachable>("unreachable"),
                                              variant_case<ActivationEndpointMissing>("activation_endpoint_missing"),
                                              variant_case<InvalidResponse>("invalid_response"),
                                              variant_case<NotActivated>("not_activated"),
                                              variant_case<Activated>("activated"),
                                              variant_case<IdentityChangePending>("identity_change_pending"),
                                              variant_case<IdentityChanged>("identity_changed")};
};

// The Dralvex observer's local status.
struct DralvexSnapshot {
  // The leniency towards unknown keys is declared in the activation records, not on this snapshot,
  // so a key added at this level is not covered by it.
  ActivationState activation;
  ResourceHealth resource_health = ResourceHealth::unknown;
  bool has_intent = false;
  bool intent_store_available = false;
  bool retry_scheduled = false;
  std::uint64_t revision = 0;

  // The comparison includes revision, so two snapshots with the same status but different
  // revisions are unequal. To ask whether the visible status changed, compare the other members.
  bool operator==(const DralvexSnapshot&) const = default;
  static constexpr auto fields = std::tuple{
      field("activation", &DralvexSnapshot::activation),
      field("resource_health", &DralvexSnapshot::resource_health),
      field("has_intent", &DralvexSnapshot::has_intent),
      field("intent_store_available", &DralvexSnapshot::intent_store_available),
      field("retry_scheduled", &DralvexSnapshot::retry_scheduled),
      field("revision", &DralvexSnapshot::revision)};
};

// Unit types are shared with the other unions: Unit<1> is InstallationMissing here but Unreachable
// in ActivationState and Preparing in ServiceAuthState. The meaning comes from the union that
// holds the unit, so a visitor that goes by type must not be shared between them.
struct DralvexLifecycleState {
  using Inspecting = variant_types::Unit<0>;
  using InstallationMissing = variant_types::Unit<1>;
  using NotActivated = variant_types::Unit<2>;
  using Unavailable = variant_types::Unit<3>;
  using ReadyToConfirm = variant_types::LifecycleContract<4>;
  using EnrollmentPending = variant_types::LifecycleEnrollmentPending;
  using Connected = variant_types::LifecycleContract<6>;
  using Restricted = variant_types::LifecycleRestricted;
  using Cancelling = variant_types::Unit<8>;
  using Disconnecting = variant_types::Unit<9>;
  using StandardAccountConflict = variant_types::Unit<10>;
  using ActionRequired = variant_types::LifecycleActionRequired;

  // The numbers of Unit and LifecycleContract again equal the places in this list, from Inspecting
  // at 0 to StandardAccountConflict at 10; ActionRequired, at 11, has its own record. Inserting a
  // state in the middle shifts the places after it, so the numbers should be moved along with
  // them.
  std::variant<Inspecting, InstallationMissing, NotActivated, Unavailable, ReadyToConfirm, EnrollmentPending,
               Connected, Restricted, Cancelling, Disconnecting, StandardAccountConflict, ActionRequired>
      value{Inspecting{}};

  bool operator==(const DralvexLifecycleState&) const = default;
  static constexpr std::string_view tag_key = "type";
  static constexpr AdjacentOptions adjacent{.name = "DralvexLifecycleState", .tolerant = true};
  static constexpr auto variants = std::tuple{variant_case<Inspecting>("inspecting"),
                                              variant_case<InstallationMissing>("installation_missing"),
                                              variant_case<NotActivated>("not_activated"),
                                              variant_case<Unavailable>("unavailable"),
                                              variant_case<ReadyToConfirm>("ready_to_confirm"),
                                              variant_case<EnrollmentPending>("enrollment_pending"),
                                              variant_case<Connected>("connected"),
                                              variant_case<Restricted>("restricted"),
                                              variant_case<Cancelling>("cancelling"),
                                              variant_case<Disconnecting>("disconnecting"),
                                              variant_case<StandardAccountConflict>("standard_account_conflict"),
                                              variant_case<ActionRequired>("action_required")};
};

// The revision sits beside the state and not inside its alternatives, so it is available whichever
// state is held. As it takes part in the comparison, an unchanged state under a new revision
// counts as different.
struct DralvexLifecycleSnapshot {
  std::uint64_t revision = 0;
  DralvexLifecycleState state;

  bool operator==(const DralvexLifecycleSnapshot&) const = default;
  static constexpr auto fields = std::tuple{field("revision", &DralvexLifecycleSnapshot::revision),
                                            field("state", &DralvexLifecycleSnapshot::state)};
};

// The shared transport status.
struct TransportStatusSnapshot {
  TransportState state = TransportState::idle;
  std::uint64_t attempts = 0;
  std::uint64_t transitions = 0;
  // An empty optional means there is no value to report, which differs from a measured 0 ms. The
  // key stays in the output as null, and the same holds for last_error_category and latest_rtt_ms.
  std::optional<std::uint64_t> last_backoff_ms;
  std::optional<TransportErrorCategory> last_error_category;
  std::optional<std::uint64_t> latest_rtt_ms;

  bool operator==(const TransportStatusSnapshot&) const = default;
  static constexpr auto fields = std::tuple{
      field("state", &TransportStatusSnapshot::state),
      field("attempts", &TransportStatusSnapshot::attempts),
      field("transitions", &TransportStatusSnapshot::transitions),
      field("last_backoff_ms", &TransportStatusSnapshot::last_backoff_ms),
      field("last_error_category", &TransportStatusSnapshot::last_error_category),
      field("latest_rtt_ms", &TransportStatusSnapshot::latest_rtt_ms)};
};

// The overview record of the tunnel message, with the pipe's reasons. A
// reader refuses an overview that fails the tunnel's overview check.
struct OverviewWire {
  std::uint64_t contract_id = 0;
  std::uint64_t policy_generation = 0;
  // Uses the pipe's enum, not the tunnel's, which is why the tunnel's record cannot simply be
  // passed on. resource, in contrast, keeps the tunnel's own type.
  std::optional<DralvexOverviewReason> reason;
  std::optional<tunnel_protocol::DralvexBaseResourceV1> resource;

  bool operator==(const OverviewWire&) const = default;
  static constexpr auto fields =
      std::tuple{field("contract_id", &OverviewWire::contract_id), field("policy_generation", &OverviewWire::policy_generation),
                 field("reason", &OverviewWire::reason), field("resource", &OverviewWire::resource)};
};
// The fields tuple describes keys one at a time and has no place for a rule about the overview as
// a whole, so the check needs this dedicated reader. It reports failure through its result;
// callers must look at that before using out.
json::ReadResult json_read(const json::Value& v, OverviewWire& out, const json::ReadContext& ctx);
void json_write(json::Writer& w, const OverviewWire& overview);

// The tunnel's overview under the pipe's reasons.
OverviewWire overview_from_tunnel(const tunnel_protocol::OverviewWire& overview);

// The Dralvex overview the server sent over the tunnel, as last observed.
struct DralvexOverviewObservation {
  std::uint64_t sequence = 0;
  OverviewWire overview;
  bool route_ready = false;
  // Absolute Unix seconds, like the sign-in expiry. It is kept next to freshness, so a reader can
  // show both when the overview was confirmed and whether it counts as stale.
  std::uint64_t confirmed_at_unix_seconds = 0;
  OperationalFreshness freshness = OperationalFreshness::current;

  bool operator==(const DralvexOverviewObservation&) const = default;
  static constexpr auto fields = std::tuple{
      field("sequence", &DralvexOverviewObservation::sequence),
      field("overview", &DralvexOverviewObservation::overview),
      field("route_ready", &DralvexOverviewObservation::route_ready),
      field("confirmed_at_unix_seconds", &DralvexOverviewObservation::confirmed_at_unix_seconds),
      field("freshness", &DralvexOverviewObservation::freshness)};
};

// transport is a plain member and thus present in each snapshot, while local and remote can be
// missing independently of each other. A missing part is written as null under its key, so a
// reader must handle null for both and not take it for a snapshot with default values.
struct OperationalSnapshot {
  std::string machine_name;
  std::optional<DralvexSnapshot> local;
  TransportStatusSnapshot transport;
  std::optional<DralvexOverviewObservation> remote;

  bool operator==(const OperationalSnapshot&) const = default;
  static constexpr auto fields =
      std::tuple{field("machine_name", &OperationalSnapshot::machine_name), field("local", &OperationalSnapshot::local),
                 field("transport", &OperationalSnapshot::transport), field("remote", &OperationalSnapshot::remote)};
};

}  // namespace vpntolvek::desktop_protocol
