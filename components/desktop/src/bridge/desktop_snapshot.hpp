/*
 * Describes one page snapshot as a tree of plain value records with `DesktopSnapshot` at the root.
 * A record carries a `fields` tuple that pairs JSON keys with members, and a tagged union carries
 * a `variants` tuple that pairs texts with alternatives; the JSON writer follows these tables, so
 * the order of `fields` is the order of the output. The defaulted comparisons cover every member,
 * nested records included. No record points into the bridge's state, so a copy stays valid after
 * that state changes. Nothing here checks one member against another: whoever fills a record keeps
 * its parts consistent.
 */
#pragma once
// The page snapshot: everything the desktop app's pages show, in their
// camelCase JSON. Every member is always written (absent values as null),
// 64-bit counters as decimal texts, UUIDs as lower-case hyphenated texts;
// only ports and the page cursor are numbers. The records hold their values
// already converted (texts for counters and identifiers), so one writer
// serves both forms: the event text, and the `get_snapshot` value read back
// from that text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/desktop_protocol/command_error_code.hpp"
#include "vpntolvek/desktop_protocol/page_records.hpp"
#include "vpntolvek/desktop_protocol/status_records.hpp"
#include "vpntolvek/json/value.hpp"
#include "vpntolvek/tunnel_protocol/messages.hpp"

namespace vpntolvek::bridge {

namespace dp = desktop_protocol;
namespace tp = tunnel_protocol;
using base::field;
using base::variant_case;

// The error of a page action, and the snapshot's notice.
struct DesktopError {
  // Free text and not an enumeration, so a code such as "desktop_worker_start_failed" needs no
  // table entry.
  std::string code;
  // Stays empty for errors built with `desktop_error`, and is then written as null, not left out.
  std::optional<std::string> correlation_id;

  bool operator==(const DesktopError&) const = default;
  // Stands after the members because its initializer can name only members already declared. A new
  // member needs an entry here as well: without one it still takes part in `==` but never reaches
  // the JSON. The same holds for the other `fields` tuples below.
  static constexpr auto fields =
      std::tuple{field("code", &DesktopError::code), field("correlationId", &DesktopError::correlation_id)};
};
// Copies the code, so the view passed in need not outlive the call.
inline DesktopError desktop_error(std::string_view code) { return DesktopError{std::string(code), std::nullopt}; }

namespace snapshot_types {

// A state without data. The number only makes each use a type of its own: `Unit<0>` and `Unit<1>`
// can sit in one variant and still be told apart by type, which `variant_case` relies on.
template <int N>
struct Unit {
  // There are no members to compare, so two values of one `Unit` type are equal; in a variant the
  // held alternative alone then decides.
  bool operator==(const Unit&) const = default;
  static constexpr std::tuple<> fields{};
};
// Has no port member, unlike `TcpAddress`: a page that shows an https address gets the host alone.
struct HttpsAddress {
  std::string host;
  bool operator==(const HttpsAddress&) const = default;
  static constexpr auto fields = std::tuple{field("host", &HttpsAddress::host)};
};
struct TcpAddress {
  std::string host;
  // Sixteen bits hold every port exactly, so this goes out as a JSON number; 0 is just the value
  // before it is filled.
  std::uint16_t port = 0;
  bool operator==(const TcpAddress&) const = default;
  static constexpr auto fields = std::tuple{field("host", &TcpAddress::host), field("port", &TcpAddress::port)};
};
struct AuthWaiting {
  // Whole seconds as decimal text. A page has to convert it before comparing it with a script
  // clock that counts milliseconds: "1700000000" stands for 1700000000000 there.
  std::string expires_at_unix_seconds;
  bool operator==(const AuthWaiting&) const = default;
  static constexpr auto fields = std::tuple{field("expiresAtUnixSeconds", &AuthWaiting::expires_at_unix_seconds)};
};
struct AuthAuthorized {
  std::string account_id;
  bool operator==(const AuthAuthorized&) const = default;
  static constexpr auto fields = std::tuple{field("accountId", &AuthAuthorized::account_id)};
};
struct AuthRecoverableError {
  // An error whose code was not set reads as `internal`, not as some more specific cause.
  dp::ErrorCode code = dp::ErrorCode::internal;
  // Required here, while `DesktopError` may lack one; if it is not filled, the page gets an empty
  // text and not null.
  std::string correlation_id;
  bool operator==(const AuthRecoverableError&) const = default;
  static constexpr auto fields = std::tuple{field("code", &AuthRecoverableError::code),
                                            field("correlationId", &AuthRecoverableError::correlation_id)};
};
// Carries the code alone; a page that wants a correlation id finds one only in the recoverable
// error.
struct AuthReauthRequired {
  dp::ErrorCode code = dp::ErrorCode::internal;
  bool operator==(const AuthReauthRequired&) const = default;
  static constexpr auto fields = std::tuple{field("code", &AuthReauthRequired::code)};
};
// Like `Unit`, the number keeps two states with the same data apart: `DralvexContract<14>` is
// ready to confirm and `DralvexContract<16>` is connected, although both hold just a contract id.
template <int N>
struct DralvexContract {
  std::string contract_id;
  bool operator==(const DralvexContract&) const = default;
  static constexpr auto fields = std::tuple{field("contractId", &DralvexContract::contract_id)};
};
struct DralvexEnrollmentPending {
  std::string contract_id;
  // Starts as false, so a page offers no cancelling until the builder has set it.
  bool cancellable = false;
  bool operator==(const DralvexEnrollmentPending&) const = default;
  static constexpr auto fields = std::tuple{field("contractId", &DralvexEnrollmentPending::contract_id),
                                            field("cancellable", &DralvexEnrollmentPending::cancellable)};
};
struct DralvexRestricted {
  std::string contract_id;
  // Starts at the general `restricted`; a more precise reason has to be set explicitly.
  dp::DralvexRestrictionView reason = dp::DralvexRestrictionView::restricted;
  bool operator==(const DralvexRestricted&) const = default;
  static constexpr auto fields =
      std::tuple{field("contractId", &DralvexRestricted::contract_id), field("reason", &DralvexRestricted::reason)};
};
// The one state with a payload but no contract id: the code is all a page has to choose its text
// from.
struct DralvexActionRequired {
  dp::DralvexActionCode code = dp::DralvexActionCode::not_eligible;
  bool operator==(const DralvexActionRequired&) const = default;
  static constexpr auto fields = std::tuple{field("code", &DralvexActionRequired::code)};
};

}  // namespace snapshot_types

enum class DesktopSubmissionOutcome { pending, applied, rejected, unconfirmed };
// Found by the type of its argument; the value passed is not read. The array length is part of the
// return type: a fifth enumerator needs a 5 here and its own entry, since an entry too many does
// not compile and one too few leaves a blank entry at the end.
constexpr std::array<base::CodeEntry<DesktopSubmissionOutcome>, 4> code_table(DesktopSubmissionOutcome) {
  using O = DesktopSubmissionOutcome;
  // The outer braces are for `std::array`, the next for the array inside it, and the innermost for
  // each entry.
  return {{{O::pending, "pending", 0}, {O::applied, "applied", 1}, {O::rejected, "rejected", 2}, {O::unconfirmed, "unconfirmed", 3}}};
}

struct DesktopPublicAddress {
  using Https = snapshot_types::HttpsAddress;
  using Tcp = snapshot_types::TcpAddress;
  // Always holds one of the two forms, with an empty https host at first. It cannot express "no
  // address", which is why `DesktopRemoteView` wraps the whole record in an optional.
  std::variant<Https, Tcp> value{Https{}};
  bool operator==(const DesktopPublicAddress&) const = default;
  static constexpr std::string_view tag_key = "type";
  // Needs one entry for each alternative of `value`. The text is what a page branches on, so
  // changing it changes the contract with the pages, while the C++ alias can be renamed freely.
  static constexpr auto variants = std::tuple{variant_case<Https>("https"), variant_case<Tcp>("tcp")};
};

struct DesktopLocalView {
  // Text already chosen by the builder; no table in this header limits its values.
  std::string activation;
  std::optional<std::string> observed_contract_id;
  // Starts as `unknown`, so health that was never reported is not shown as good or bad.
  dp::ResourceHealth resource_health = dp::ResourceHealth::unknown;
  bool operator==(const DesktopLocalView&) const = default;
  static constexpr auto fields = std::tuple{field("activation", &DesktopLocalView::activation),
                                            field("observedContractId", &DesktopLocalView::observed_contract_id),
                                            field("resourceHealth", &DesktopLocalView::resource_health)};
};

struct DesktopTransportView {
  dp::TransportState state = dp::TransportState::idle;
  // Independent of `state`: the record can keep a last error beside any state, and null means
  // there is none to show.
  std::optional<dp::TransportErrorCategory> last_error_category;
  bool operator==(const DesktopTransportView&) const = default;
  static constexpr auto fields = std::tuple{field("state", &DesktopTransportView::state),
                                            field("lastErrorCategory", &DesktopTransportView::last_error_category)};
};

struct DesktopRemoteView {
  std::string contract_id;
  // Counters travel as text because a script number is exact only up to 9007199254740992;
  // 9007199254740993 would already lose its last digit.
  std::string policy_generation;
  // Optional one by one, so a confirmed contract can be shown while its resource, address or
  // reason is still absent.
  std::optional<std::string> resource_id;
  std::optional<tp::DralvexBaseResourceStatus> resource_status;
  std::optional<DesktopPublicAddress> address;
  std::optional<dp::DralvexOverviewReason> reason;
  // A separate flag: a filled `address` alone does not tell the page that the route is ready.
  bool route_ready = false;
  std::string confirmed_at_unix_seconds;
  // Starts as `current`, the favourable value, so the builder must set it whenever the remote
  // facts are no longer fresh.
  dp::OperationalFreshness freshness = dp::OperationalFreshness::current;
  bool operator==(const DesktopRemoteView&) const = default;
  static constexpr auto fields = std::tuple{
      field("contractId", &DesktopRemoteView::contract_id),
      field("policyGeneration", &DesktopRemoteView::policy_generation),
      field("resourceId", &DesktopRemoteView::resource_id),
      field("resourceStatus", &DesktopRemoteView::resource_status),
      field("address", &DesktopRemoteView::address),
      field("reason", &DesktopRemoteView::reason),
      field("routeReady", &DesktopRemoteView::route_ready),
      field("confirmedAtUnixSeconds", &DesktopRemoteView::confirmed_at_unix_seconds),
      field("freshness", &DesktopRemoteView::freshness)};
};

struct DesktopOperationalView {
  std::string machine_name;
  // Null says that nothing is known locally, which differs from a present view whose health is
  // `unknown`.
  std::optional<DesktopLocalView> local;
  // Not optional, unlike its neighbours: without any report it shows `idle` and no error.
  DesktopTransportView transport;
  std::optional<DesktopRemoteView> remote;
  bool operator==(const DesktopOperationalView&) const = default;
  static constexpr auto fields = std::tuple{field("machineName", &DesktopOperationalView::machine_name),
                                            field("local", &DesktopOperationalView::local),
                                            field("transport", &DesktopOperationalView::transport),
                                            field("remote", &DesktopOperationalView::remote)};
};

struct DesktopAuthView {
  using Entry = snapshot_types::Unit<0>;
  using Preparing = snapshot_types::Unit<1>;
  using Waiting = snapshot_types::AuthWaiting;
  using Finalizing = snapshot_types::Unit<3>;
  using Authorized = snapshot_types::AuthAuthorized;
  using RecoverableError = snapshot_types::AuthRecoverableError;
  using ReauthRequired = snapshot_types::AuthReauthRequired;
  // Starts at `Entry`, so a snapshot has an auth state even before anything was learned. For the
  // three states without data the `Unit` number equals the position in this list: 0, 1 and 3, with
  // `Waiting` at 2.
  std::variant<Entry, Preparing, Waiting, Finalizing, Authorized, RecoverableError, ReauthRequired> value{Entry{}};
  bool operator==(const DesktopAuthView&) const = default;
  static constexpr std::string_view tag_key = "type";
  // Entries are tied to alternatives by type, so each alternative must be a distinct type; two
  // aliases of the same `Unit` number would make the choice ambiguous.
  static constexpr auto variants = std::tuple{
      variant_case<Entry>("entry"),           variant_case<Preparing>("preparing"),
      variant_case<Waiting>("waiting"),       variant_case<Finalizing>("finalizing"),
      variant_case<Authorized>("authorized"), variant_case<RecoverableError>("recoverableError"),
      variant_case<ReauthRequired>("reauthRequired")};
};

struct DesktopDralvexState {
  using Inspecting = snapshot_types::Unit<10>;
  using InstallationMissing = snapshot_types::Unit<11>;
  using NotActivated = snapshot_types::Unit<12>;
  using Unavailable = snapshot_types::Unit<13>;
  using ReadyToConfirm = snapshot_types::DralvexContract<14>;
  using EnrollmentPending = snapshot_types::DralvexEnrollmentPending;
  using Connected = snapshot_types::DralvexContract<16>;
  using Restricted = snapshot_types::DralvexRestricted;
  using Cancelling = snapshot_types::Unit<18>;
  using Disconnecting = snapshot_types::Unit<19>;
  using StandardAccountConflict = snapshot_types::Unit<20>;
  using ActionRequired = snapshot_types::DralvexActionRequired;
  // The numbers in the aliases are 10 plus the position here: `Inspecting` is 10 + 0, `Connected`
  // 10 + 6 and `StandardAccountConflict` 10 + 10. A new state without data needs a number not yet
  // used in this list. It starts at `Inspecting`, which claims nothing about the installation.
  std::variant<Inspecting, InstallationMissing, NotActivated, Unavailable, ReadyToConfirm, EnrollmentPending, Connected,
               Restricted, Cancelling, Disconnecting, StandardAccountConflict, ActionRequired>
      value{Inspecting{}};
  bool operator==(const DesktopDralvexState&) const = default;
  static constexpr std::string_view tag_key = "type";
  // These texts are separate from the agent's snake_case codes: the tags are camelCase, as the
  // JSON keys are.
  static constexpr auto variants = std::tuple{variant_case<Inspecting>("inspecting"),
                                              variant_case<InstallationMissing>("installationMissing"),
                                              variant_case<NotActivated>("notActivated"),
                                              variant_case<Unavailable>("unavailable"),
                                              variant_case<ReadyToConfirm>("readyToConfirm"),
                                              variant_case<EnrollmentPending>("enrollmentPending"),
                                              variant_case<Connected>("connected"),
                                              variant_case<Restricted>("restricted"),
                                              variant_case<Cancelling>("cancelling"),
                                              variant_case<Disconnecting>("disconnecting"),
                                              variant_case<StandardAccountConflict>("standardAccountConflict"),
                                              variant_case<ActionRequired>("actionRequired")};
};

struct DesktopDralvexView {
  // A counter as text, so compare it for equality; as texts "10" sorts before "9".
  std::string revision;
  DesktopDralvexState state;
  bool operator==(const DesktopDralvexView&) const = default;
  static constexpr auto fields =
      std::tuple{field("revision", &DesktopDralvexView::revision), field("state", &DesktopDralvexView::state)};
};

struct DesktopSubmissionView {
  // Has the same key, `requestId`, as the answer to a page action in the bridge header.
  std::string request_id;
  // Starts as `pending`, so a submission does not look settled until an outcome has been set.
  DesktopSubmissionOutcome outcome = DesktopSubmissionOutcome::pending;
  std::optional<std::string> code;
  bool operator==(const DesktopSubmissionView&) const = default;
  static constexpr auto fields = std::tuple{field("requestId", &DesktopSubmissionView::request_id),
                                            field("outcome", &DesktopSubmissionView::outcome),
                                            field("code", &DesktopSubmissionView::code)};
};

struct DesktopNamespaceView {
  std::string generation;
  // Only the current side may be null. The desired number and label are plain members, so a
  // namespace that is wanted but not yet in effect can be shown: desired "1" with a null current.
  std::optional<std::string> current_revision_number;
  std::string desired_revision_number;
  std::optional<std::string> current_label;
  std::string desired_label;
  // Null when there is no transition to show; the phase is free text.
  std::optional<std::string> transition_phase;
  bool operator==(const DesktopNamespaceView&) const = default;
  static constexpr auto fields = std::tuple{
      field("generation", &DesktopNamespaceView::generation),
      field("currentRevisionNumber", &DesktopNamespaceView::current_revision_number),
      field("desiredRevisionNumber", &DesktopNamespaceView::desired_revision_number),
      field("currentLabel", &DesktopNamespaceView::current_label),
      field("desiredLabel", &DesktopNamespaceView::desired_label),
      field("transitionPhase", &DesktopNamespaceView::transition_phase)};
};

struct DesktopActionDecision {
  // Refuses by default: a decision nobody filled in allows nothing and gives no reason.
  bool allowed = false;
  std::optional<std::string> reason;
  bool operator==(const DesktopActionDecision&) const = default;
  static constexpr auto fields =
      std::tuple{field("allowed", &DesktopActionDecision::allowed), field("reason", &DesktopActionDecision::reason)};
};

struct DesktopResourceActions {
  // `delete` is a C++ keyword, hence the underscore; the JSON key below stays "delete". All six
  // start as refused.
  DesktopActionDecision edit_metadata, edit_route, pause, resume, delete_, restore;
  bool operator==(const DesktopResourceActions&) const = default;
  static constexpr auto fields = std::tuple{
      field("editMetadata", &DesktopResourceActions::edit_metadata), field("editRoute", &DesktopResourceActions::edit_route),
      field("pause", &DesktopResourceActions::pause),                field("resume", &DesktopResourceActions::resume),
      field("delete", &DesktopResourceActions::delete_),             field("restore", &DesktopResourceActions::restore)};
};

struct DesktopResourceConfiguration {
  // The revision this configuration belongs to, kept beside the item's own current and desired
  // numbers, so the three can be compared as texts.
  std::string revision_number;
  std::string label;
  tp::ResourceOriginScheme origin_scheme = tp::ResourceOriginScheme::http;
  std::string origin_host;
  // A number in the JSON, as the range 0 to 65535 is exact there; 0 is the unfilled value.
  std::uint16_t origin_port = 0;
  bool operator==(const DesktopResourceConfiguration&) const = default;
  static constexpr auto fields = std::tuple{field("revisionNumber", &DesktopResourceConfiguration::revision_number),
                                            field("label", &DesktopResourceConfiguration::label),
                                            field("originScheme", &DesktopResourceConfiguration::origin_scheme),
                                            field("originHost", &DesktopResourceConfiguration::origin_host),
                                            field("originPort", &DesktopResourceConfiguration::origin_port)};
};

struct DesktopPublicationView {
  std::string state;
  // Optional apart from `state`, so a publication can be shown without any error.
  std::optional<std::string> error_code;
  bool operator==(const DesktopPublicationView&) const = default;
  static constexpr auto fields =
      std::tuple{field("state", &DesktopPublicationView::state), field("errorCode", &DesktopPublicationView::error_code)};
};

struct DesktopPolicyView {
  std::string status;
  // Null when the status comes without an explanation.
  std::optional<std::string> reason;
  bool operator==(const DesktopPolicyView&) const = default;
  static constexpr auto fields =
      std::tuple{field("status", &DesktopPolicyView::status), field("reason", &DesktopPolicyView::reason)};
};

struct DesktopResourceItem {
  std::string resource_id;
  std::string display_name;
  std::optional<std::string> description;
  std::string intent;
  std::string generation;
  std::string desired_revision_number;
  // Null is not the same as "0": it says that no revision is current. A differing or absent value
  // is also what `has_restriction_pending_item` looks for, though it reads the `dp` records and
  // not this one.
  std::optional<std::string> current_revision_number;
  std::string public_host;
  // A nested object and not flat keys, so its `revisionNumber` and `label` do not clash with the
  // item's own members.
  DesktopResourceConfiguration configuration;
  DesktopResourceActions actions;
  bool pending = false;
  // The three optionals that follow are independent of each other; each is null until its own part
  // is known.
  std::optional<DesktopPublicationView> publication;
  std::optional<DesktopPolicyView> policy;
  std::optional<std::string> deployment_status;
  // Tells of this one item, whereas `has_restriction_pending_item` answers for a whole list.
  bool restriction_pending = false;
  bool operator==(const DesktopResourceItem&) const = default;
  static constexpr auto fields = std::tuple{
      field("resourceId", &DesktopResourceItem::resource_id),
      field("displayName", &DesktopResourceItem::display_name),
      field("description", &DesktopResourceItem::description),
      field("intent", &DesktopResourceItem::intent),
      field("generation", &DesktopResourceItem::generation),
      field("desiredRevisionNumber", &DesktopResourceItem::desired_revision_number),
      field("currentRevisionNumber", &DesktopResourceItem::current_revision_number),
      field("publicHost", &DesktopResourceItem::public_host),
      field("configuration", &DesktopResourceItem::configuration),
      field("actions", &DesktopResourceItem::actions),
      field("pending", &DesktopResourceItem::pending),
      field("publication", &DesktopResourceItem::publication),
      field("policy", &DesktopResourceItem::policy),
      field("deploymentStatus", &DesktopResourceItem::deployment_status),
      field("restrictionPending", &DesktopResourceItem::restriction_pending)};
};

struct DesktopPendingOperation {
  std::string operation_id;
  // Starts as awaiting its result, which fits a `result_code` that is still null.
  dp::ResourceOperationPhase phase = dp::ResourceOperationPhase::awaiting_result;
  std::optional<std::string> result_code;
  bool operator==(const DesktopPendingOperation&) const = default;
  static constexpr auto fields = std::tuple{field("operationId", &DesktopPendingOperation::operation_id),
                                            field("phase", &DesktopPendingOperation::phase),
                                            field("resultCode", &DesktopPendingOperation::result_code)};
};

struct DesktopResourcesView {
  std::optional<DesktopSubmissionView> last_submission;
  // `online` and `capable` both start as false, so an unfilled view offers neither connection nor
  // capability.
  bool online = false;
  bool capable = false;
  // Counter text without a default: unlike the snapshot's sequence it is empty, not "0", until it
  // is filled.
  std::string projection_generation;
  std::optional<std::string> confirmed_at_unix_seconds;
  std::optional<tp::ResourceManagementSubjectKind> subject_kind;
  std::optional<std::string> subject_id;
  // The underscore avoids the C++ keyword; the key written is "namespace".
  std::optional<DesktopNamespaceView> namespace_;
  bool can_configure_namespace = false;
  // Null means that there is no decision at all, which a page can tell from a present decision
  // with `allowed` false.
  std::optional<DesktopActionDecision> create_action;
  // An empty list and a null `resources` differ: the first is a view without items, the second no
  // view.
  std::vector<DesktopResourceItem> items;
  // Optional so that cursor 0 is not mistaken for a missing one. Its largest value, 4294967295, is
  // far below the exact range of a script number, so it needs no text form.
  std::optional<std::uint32_t> next_cursor;
  std::vector<DesktopPendingOperation> pending_operations;
  std::optional<std::string> error_code;
  std::optional<std::string> selected_resource_id;
  // The three flags from here are separate, so a refresh can be under way while another is still
  // needed.
  bool refresh_pending = false;
  bool needs_refresh = false;
  bool create_pending = false;
  bool operator==(const DesktopResourcesView&) const = default;
  static constexpr auto fields = std::tuple{
      field("lastSubmission", &DesktopResourcesView::last_submission),
      field("online", &DesktopResourcesView::online),
      field("capable", &DesktopResourcesView::capable),
      field("projectionGeneration", &DesktopResourcesView::projection_generation),
      field("confirmedAtUnixSeconds", &DesktopResourcesView::confirmed_at_unix_seconds),
      field("subjectKind", &DesktopResourcesView::subject_kind),
      field("subjectId", &DesktopResourcesView::subject_id),
      field("namespace", &DesktopResourcesView::namespace_),
      field("canConfigureNamespace", &DesktopResourcesView::can_configure_namespace),
      field("createAction", &DesktopResourcesView::create_action),
      field("items", &DesktopResourcesView::items),
      field("nextCursor", &DesktopResourcesView::next_cursor),
      field("pendingOperations", &DesktopResourcesView::pending_operations),
      field("errorCode", &DesktopResourcesView::error_code),
      field("selectedResourceId", &DesktopResourcesView::selected_resource_id),
      field("refreshPending", &DesktopResourcesView::refresh_pending),
      field("needsRefresh", &DesktopResourcesView::needs_refresh),
      field("createPending", &DesktopResourcesView::create_pending)};
};

struct DesktopSnapshot {
  // Null until there is something to show; the same goes for `dralvex`, `resources` and `notice`,
  // while `auth` and `availability` have a value from the start.
  std::optional<DesktopOperationalView> operational;
  bool desktop_update_available = false;
  // The value of a snapshot not yet numbered: the bridge gives its first published one sequence 1.
  // A text, so a page has to convert it before asking which of two snapshots is newer.
  std::string sequence = "0";
  // Free text with a starting value that promises nothing yet.
  std::string availability = "connecting";
  DesktopAuthView auth;
  std::optional<DesktopDralvexView> dralvex;
  std::optional<DesktopResourcesView> resources;
  std::optional<DesktopError> notice;
  bool request_pending = false;
  // Includes `sequence`, so two snapshots with the same content but different numbers are not
  // equal. A test for a change of content has to leave that member out.
  bool operator==(const DesktopSnapshot&) const = default;
  // Sets the order of the top-level keys in the event text, from "operational" to
  // "requestPending".
  static constexpr auto fields = std::tuple{
      field("operational", &DesktopSnapshot::operational),
      field("desktopUpdateAvailable", &DesktopSnapshot::desktop_update_available),
      field("sequence", &DesktopSnapshot::sequence),
      field("availability", &DesktopSnapshot::availability),
      field("auth", &DesktopSnapshot::auth),
      field("dralvex", &DesktopSnapshot::dralvex),
      field("resources", &DesktopSnapshot::resources),
      field("notice", &DesktopSnapshot::notice),
      field("requestPending", &DesktopSnapshot::request_pending)};
};

enum class AuxiliarySection { diagnostics, settings, resources, enrollment };
// Works as the outcome table above: chosen by argument type, with one entry for each section.
constexpr std::array<base::CodeEntry<AuxiliarySection>, 4> code_table(AuxiliarySection) {
  using S = AuxiliarySection;
  return {{{S::diagnostics, "diagnostics", 0}, {S::settings, "settings", 1}, {S::resources, "resources", 2}, {S::enrollment, "enrollment", 3}}};
}

// What an auxiliary window shows.
struct AuxiliaryTarget {
  AuxiliarySection section = AuxiliarySection::diagnostics;
  // Independent of `section` and `create`: the type lets any combination through, so whoever opens
  // the window picks one that makes sense.
  std::optional<std::string> resource_id;
  bool create = false;
  bool operator==(const AuxiliaryTarget&) const = default;
  static constexpr auto fields = std::tuple{field("section", &AuxiliaryTarget::section),
                                            field("resourceId", &AuxiliaryTarget::resource_id),
                                            field("create", &AuxiliaryTarget::create)};
};

// The event text of "desktop_snapshot": compact, members in the listed order.
std::string serialize(const DesktopSnapshot& snapshot);
// The `get_snapshot` value: the event text read back, so both forms always agree.
json::Value to_json_value(const DesktopSnapshot& snapshot);
// {"code":…,"correlationId":…}, in this order.
std::string serialize(const DesktopError& error);
// Parses the error's text with the reader's default options, as two flat members need no raised
// depth.
json::Value to_json_value(const DesktopError& error);
// A default target gives {"section":"diagnostics","resourceId":null,"create":false}.
std::string serialize(const AuxiliaryTarget& target);

// The shortest decimal text of a counter ("0" … 20 digits).
std::string decimal_text(std::uint64_t value);

// The page text of an enumeration the snapshot carries (the agent's
// snake_case texts, "contract_hidden" included), as a JSON string value;
// the snapshot writer uses the same tables.
json::Value to_json_value(tp::DralvexBaseResourceStatus status);
// Scoped enumerations do not convert into one another, so each one needs its own overload.
json::Value to_json_value(dp::DralvexOverviewReason reason);
json::Value to_json_value(tp::ResourceOriginScheme scheme);
json::Value to_json_value(dp::ResourceOperationPhase phase);
// No record in this header has a member of this type; result and error codes are held as text, and
// this overload gives a caller the table's text for a code.
json::Value to_json_value(dp::CommandErrorCode code);

// True when some item of the page still settles: no current revision, or
// one other than the desired, or "restriction_pending" as the reason of its
// pause, resume, delete or restore decision.
bool has_restriction_pending_item(const std::vector<dp::ResourceManagementItem>& items);

}  // namespace vpntolvek::bridge
