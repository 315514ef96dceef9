/*
 * Holds plain value records and the tables that let generic code walk them: each record lists its
 * keys beside pointers to its own members, and each enum has a table of its names and numbers. A
 * desired-state item and a restriction operation name their target by the same six values: the id
 * and number of a resource, a deployment and a revision. A snapshot page owns its items, and each
 * item owns its configurations, deployments and action decisions, so copying a page copies
 * everything below it. The records check nothing themselves, and there is no order of calls to
 * keep.
 */
#pragma once
// Records of resource management: the desired state the server sends, the
// restrictions the agent reports, and the management snapshot, mutations and
// receipts. Each record is described once (base/record.hpp); the MessagePack
// engine of this library and the JSON engine of the state files both read
// and write these same descriptions.
//
// Identifiers stay the text received (any standard UUID form passes
// validation); the agent writes the ones it creates in canonical form.
// Timestamps and server status words are free text: only the text rule of
// the validation applies to them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vpntolvek/base/record.hpp"

namespace vpntolvek::tunnel_protocol {

using base::field;
using base::variant_case;

// ---------------------------------------------------------------- code tables

enum class ResourceOriginScheme { http, https, tcp };
// The parameter is unnamed because only its type matters: it selects the overload for one enum.
// Argument-dependent lookup finds the table from any namespace as long as it stays in the
// namespace of its enum.
constexpr std::array<base::CodeEntry<ResourceOriginScheme>, 3> code_table(ResourceOriginScheme) {
  // The braces open the std::array, the array inside it and the first entry. The size in the
  // return type has to grow with the list: one entry too many does not compile, but with one too
  // few the last element is initialised from empty braces.
  return {{{ResourceOriginScheme::http, "http", 0},
           {ResourceOriginScheme::https, "https", 1},
           {ResourceOriginScheme::tcp, "tcp", 2}}};
}

// With one enumerator there is one text that maps to a value, "open". A new mode needs an
// enumerator, a table entry and a larger array size together.
enum class ResourceAccessMode { open };
constexpr std::array<base::CodeEntry<ResourceAccessMode>, 1> code_table(ResourceAccessMode) {
  return {{{ResourceAccessMode::open, "open", 0}}};
}

// A desired-state item can express this one intent and no other. Pause and delete are values of
// ResourceRestrictionAction, and the intent of a snapshot item is plain text.
enum class ResourceIntent { active };
constexpr std::array<base::CodeEntry<ResourceIntent>, 1> code_table(ResourceIntent) {
  return {{{ResourceIntent::active, "active", 0}}};
}

// There is no kind for host names or IPv6 addresses, so a desired-state item cannot describe such
// an origin.
enum class ResourceOriginHostKind { ipv4_loopback, ipv4_private };
constexpr std::array<base::CodeEntry<ResourceOriginHostKind>, 2> code_table(ResourceOriginHostKind) {
  return {{{ResourceOriginHostKind::ipv4_loopback, "ipv4_loopback", 0},
           {ResourceOriginHostKind::ipv4_private, "ipv4_private", 1}}};
}

// Used when a verdict is Rejected. The numbers start again at 0 in the defer codes below, so a
// number means nothing without the verdict: 0 is invalid_origin here and origin_unreachable there.
enum class ResourceAckRejectCode { invalid_origin, unsupported_origin, unsupported_access_mode, invalid_desired_state };
constexpr std::array<base::CodeEntry<ResourceAckRejectCode>, 4> code_table(ResourceAckRejectCode) {
  return {{{ResourceAckRejectCode::invalid_origin, "invalid_origin", 0},
           {ResourceAckRejectCode::unsupported_origin, "unsupported_origin", 1},
           {ResourceAckRejectCode::unsupported_access_mode, "unsupported_access_mode", 2},
           {ResourceAckRejectCode::invalid_desired_state, "invalid_desired_state", 3}}};
}

// Used when a verdict is Deferred. These are a separate type from the reject codes, so the
// compiler stops one from being stored as the other.
enum class ResourceAckDeferCode { origin_unreachable, tls_unavailable, http_unavailable, local_state_unavailable };
constexpr std::array<base::CodeEntry<ResourceAckDeferCode>, 4> code_table(ResourceAckDeferCode) {
  return {{{ResourceAckDeferCode::origin_unreachable, "origin_unreachable", 0},
           {ResourceAckDeferCode::tls_unavailable, "tls_unavailable", 1},
           {ResourceAckDeferCode::http_unavailable, "http_unavailable", 2},
           {ResourceAckDeferCode::local_state_unavailable, "local_state_unavailable", 3}}};
}

// The outcome `deferred` has the same text as the Deferred variant of ResourceAckDisposition, but
// the two are unrelated types and need an explicit mapping.
enum class ResourceAckResultOutcome { recorded, unchanged, deferred, stale, snapshot_changed, ack_conflict, forbidden };
constexpr std::array<base::CodeEntry<ResourceAckResultOutcome>, 7> code_table(ResourceAckResultOutcome) {
  // Each number equals the position of its enumerator, from 0 for recorded to 6 for forbidden.
  // Inserting an enumerator in the middle shifts the positions but not the numbers written here,
  // so add new ones at the end to keep both in step.
  return {{{ResourceAckResultOutcome::recorded, "recorded", 0},
           {ResourceAckResultOutcome::unchanged, "unchanged", 1},
           {ResourceAckResultOutcome::deferred, "deferred", 2},
           {ResourceAckResultOutcome::stale, "stale", 3},
           {ResourceAckResultOutcome::snapshot_changed, "snapshot_changed", 4},
           {ResourceAckResultOutcome::ack_conflict, "ack_conflict", 5},
           {ResourceAckResultOutcome::forbidden, "forbidden", 6}}};
}

// `delete` is a keyword in C++, hence the trailing underscore of the enumerator.
enum class ResourceRestrictionAction { pause, delete_ };
constexpr std::array<base::CodeEntry<ResourceRestrictionAction>, 2> code_table(ResourceRestrictionAction) {
  // The text has no underscore: the enumerator delete_ is written and read as "delete".
  return {{{ResourceRestrictionAction::pause, "pause", 0}, {ResourceRestrictionAction::delete_, "delete", 1}}};
}

// Some words also occur in ResourceAckResultOutcome, under other numbers: forbidden is 3 here and
// 6 there, while 2 is target_superseded here and deferred there. Convert between the two by name,
// not by number.
enum class ResourceRestrictionOutcome { applied, unchanged, target_superseded, forbidden, conflict, retryable };
constexpr std::array<base::CodeEntry<ResourceRestrictionOutcome>, 6> code_table(ResourceRestrictionOutcome) {
  return {{{ResourceRestrictionOutcome::applied, "applied", 0},
           {ResourceRestrictionOutcome::unchanged, "unchanged", 1},
           {ResourceRestrictionOutcome::target_superseded, "target_superseded", 2},
           {ResourceRestrictionOutcome::forbidden, "forbidden", 3},
           {ResourceRestrictionOutcome::conflict, "conflict", 4},
           {ResourceRestrictionOutcome::retryable, "retryable", 5}}};
}

enum class ResourceManagementSubjectKind { standard_account, dralvex_tenant };
constexpr std::array<base::CodeEntry<ResourceManagementSubjectKind>, 2> code_table(ResourceManagementSubjectKind) {
  return {{{ResourceManagementSubjectKind::standard_account, "standard_account", 0},
           {ResourceManagementSubjectKind::dralvex_tenant, "dralvex_tenant", 1}}};
}

// The numbers differ from those of the receipt outcome below, although two of the names are the
// same.
enum class ResourceManagementMutationOutcome { applied, rejected };
constexpr std::array<base::CodeEntry<ResourceManagementMutationOutcome>, 2> code_table(
    ResourceManagementMutationOutcome) {
  return {{{ResourceManagementMutationOutcome::applied, "applied", 0},
           {ResourceManagementMutationOutcome::rejected, "rejected", 1}}};
}

// Has the two mutation outcomes and not_found in front of them, which moves each by one. A
// mutation outcome applied is 0, and 0 read as a receipt outcome would be not_found; rejected is
// 1, which would be applied.
enum class ResourceManagementReceiptOutcome { not_found, applied, rejected };
constexpr std::array<base::CodeEntry<ResourceManagementReceiptOutcome>, 3> code_table(
    ResourceManagementReceiptOutcome) {
  return {{{ResourceManagementReceiptOutcome::not_found, "not_found", 0},
           {ResourceManagementReceiptOutcome::applied, "applied", 1},
           {ResourceManagementReceiptOutcome::rejected, "rejected", 2}}};
}

// ------------------------------------------------------------ desired state

struct ResourceDesiredStateItem {
  std::string resource_id;
  // The default 0 cannot be told from a received 0, because the member is not optional. The same
  // holds for the other two numbers of this record.
  std::uint64_t resource_generation = 0;
  std::string deployment_id;
  std::uint64_t deployment_generation = 0;
  std::string resource_revision_id;
  std::uint64_t resource_revision_number = 0;
  // ResourceIntent has one value, so this member can never make two items differ.
  ResourceIntent intent = ResourceIntent::active;
  ResourceOriginScheme origin_scheme = ResourceOriginScheme::http;
  ResourceOriginHostKind origin_host_kind = ResourceOriginHostKind::ipv4_loopback;
  std::string origin_host;
  // The type limits the port to 65535 but admits 0, which is also the default, so the record alone
  // does not show that a port was set.
  std::uint16_t origin_port = 0;
  ResourceAccessMode access_mode = ResourceAccessMode::open;

  // Compares member by member, and identifiers as text: the same UUID in upper case and in lower
  // case gives two unequal items. Bring identifiers to one form first where the identity of the
  // resource is what counts.
  bool operator==(const ResourceDesiredStateItem&) const = default;
  // The list must stand below the members, since the class is still incomplete here and only
  // members already declared can be named. A member missing from the list still compiles and still
  // takes part in ==, so an item written and read back could then differ from the one it came
  // from.
  static constexpr auto fields = std::tuple{
      field("resource_id", &ResourceDesiredStateItem::resource_id),
      field("resource_generation", &ResourceDesiredStateItem::resource_generation),
      field("deployment_id", &ResourceDesiredStateItem::deployment_id),
      field("deployment_generation", &ResourceDesiredStateItem::deployment_generation),
      field("resource_revision_id", &ResourceDesiredStateItem::resource_revision_id),
      field("resource_revision_number", &ResourceDesiredStateItem::resource_revision_number),
      field("intent", &ResourceDesiredStateItem::intent),
      field("origin_scheme", &ResourceDesiredStateItem::origin_scheme),
      field("origin_host_kind", &ResourceDesiredStateItem::origin_host_kind),
      field("origin_host", &ResourceDesiredStateItem::origin_host),
      field("origin_port", &ResourceDesiredStateItem::origin_port),
      field("access_mode", &ResourceDesiredStateItem::access_mode)};
};

// Variants of tagged records are defined at namespace scope (a nested type
// with default member initialisers is not yet default-constructible inside
// its enclosing class, which std::variant needs); the tagged records name
// them as members.
namespace variant_types {

// Carries no data: the tag alone says everything, and two values of this type are always equal.
struct AckAccepted {
  bool operator==(const AckAccepted&) const = default;
  // The empty list keeps this variant described in the same way as the two that have a field.
  static constexpr std::tuple<> fields{};
};
struct AckRejected {
  // The default is a real code, not a marker for "unset", so a Rejected built without a code
  // claims invalid_origin.
  ResourceAckRejectCode code = ResourceAckRejectCode::invalid_origin;
  bool operator==(const AckRejected&) const = default;
  static constexpr auto fields = std::tuple{field("code", &AckRejected::code)};
};
struct AckDeferred {
  // As with the reject code, the default is a real reason and has to be replaced when another one
  // applies.
  ResourceAckDeferCode code = ResourceAckDeferCode::origin_unreachable;
  bool operator==(const AckDeferred&) const = default;
  static constexpr auto fields = std::tuple{field("code", &AckDeferred::code)};
};

}  // namespace variant_types

// The agent's verdict on one desired-state item (tag key "status").
struct ResourceAckDisposition {
  using Accepted = variant_types::AckAccepted;
  using Rejected = variant_types::AckRejected;
  using Deferred = variant_types::AckDeferred;

  // A default-constructed variant holds its first alternative, so a disposition nobody has
  // assigned says Accepted. Putting another type first would change that default.
  std::variant<Accepted, Rejected, Deferred> value;

  // Variants compare the held alternative first and its content second: Rejected and Deferred are
  // unequal even though both default codes have the number 0.
  bool operator==(const ResourceAckDisposition&) const = default;
  static constexpr std::string_view tag_key = "status";
  // Pairs each alternative with its tag text. A type added to the variant above also needs a case
  // here, or the description has no tag for it.
  static constexpr auto variants = std::tuple{
      variant_case<Accepted>("accepted"), variant_case<Rejected>("rejected"), variant_case<Deferred>("deferred")};
};

// ------------------------------------------------------------- restrictions

// One pause or deletion that the agent applied locally, as reported to the
// server; the same operation_id every time it is reported again.
struct ResourceRestrictionOperation {
  // Part of the comparison below, so two operations on the same target with the same action are
  // unequal when their ids differ.
  std::string operation_id;
  std::string resource_id;
  std::uint64_t resource_generation = 0;
  std::string deployment_id;
  std::uint64_t deployment_generation = 0;
  std::string resource_revision_id;
  std::uint64_t resource_revision_number = 0;
  // Defaults to pause. A deletion has to set delete_ explicitly, or it is reported as a pause.
  ResourceRestrictionAction action = ResourceRestrictionAction::pause;

  bool operator==(const ResourceRestrictionOperation&) const = default;
  // Several members share a type, so the compiler does not notice a key paired with the wrong one,
  // such as "resource_id" with deployment_id. Check each pair by eye when editing.
  static constexpr auto fields = std::tuple{
      field("operation_id", &ResourceRestrictionOperation::operation_id),
      field("resource_id", &ResourceRestrictionOperation::resource_id),
      field("resource_generation", &ResourceRestrictionOperation::resource_generation),
      field("deployment_id", &ResourceRestrictionOperation::deployment_id),
      field("deployment_generation", &ResourceRestrictionOperation::deployment_generation),
      field("resource_revision_id", &ResourceRestrictionOperation::resource_revision_id),
      field("resource_revision_number", &ResourceRestrictionOperation::resource_revision_number),
      field("action", &ResourceRestrictionOperation::action)};
};

// Names the operation but not the resource or the action, so the receiver has to look the
// operation up by its id to know what the result refers to.
struct ResourceRestrictionResult {
  std::string operation_id;
  // The default is a success. Code that builds a result by hand must set the outcome on every
  // path, failures included.
  ResourceRestrictionOutcome outcome = ResourceRestrictionOutcome::applied;

  bool operator==(const ResourceRestrictionResult&) const = default;
  static constexpr auto fields = std::tuple{field("operation_id", &ResourceRestrictionResult::operation_id),
                                            field("outcome", &ResourceRestrictionResult::outcome)};
};

// The server's record of the restriction of one managed resource.
struct ResourceManagementRestriction {
  std::string operation_id;
  ResourceRestrictionAction action = ResourceRestrictionAction::pause;
  // Free text rather than an enum, so a word this code does not know can still be stored. Code
  // that compares it needs a branch for unknown words.
  std::string status;
  std::uint64_t resource_generation = 0;
  std::string created_at;
  // Absent and empty are different values and compare unequal: test has_value(), not the length of
  // the text.
  std::optional<std::string> reconciled_at;

  bool operator==(const ResourceManagementRestriction&) const = default;
  static constexpr auto fields = std::tuple{
      field("operation_id", &ResourceManagementRestriction::operation_id),
      field("action", &ResourceManagementRestriction::action),
      field("status", &ResourceManagementRestriction::status),
      field("resource_generation", &ResourceManagementRestriction::resource_generation),
      field("created_at", &ResourceManagementRestriction::created_at),
      field("reconciled_at", &ResourceManagementRestriction::reconciled_at)};
};

// ---------------------------------------------------------- action decisions

// Whether one management action may be requested now; a refused action
// carries the reason (and only a refused one).
struct ResourceManagementActionDecision {
  // Starts as refused, so a decision that was never filled in does not permit the action.
  bool allowed = false;
  // The type does not enforce the link with `allowed`: code that changes one member has to bring
  // the other into line.
  std::optional<std::string> reason;

  bool operator==(const ResourceManagementActionDecision&) const = default;
  static constexpr auto fields = std::tuple{field("allowed", &ResourceManagementActionDecision::allowed),
                                            field("reason", &ResourceManagementActionDecision::reason)};
};

// Six independent decisions. A default-constructed set refuses every action, and allowing one
// leaves the other five as they are.
struct ResourceManagementActions {
  ResourceManagementActionDecision edit_metadata;
  ResourceManagementActionDecision edit_route;
  ResourceManagementActionDecision pause;
  ResourceManagementActionDecision resume;
  ResourceManagementActionDecision delete_;
  ResourceManagementActionDecision restore;

  bool operator==(const ResourceManagementActions&) const = default;
  // The key "delete" belongs to the member delete_. The key is what the other side sees, so
  // renaming the member is harmless while renaming the key is not.
  static constexpr auto fields = std::tuple{field("edit_metadata", &ResourceManagementActions::edit_metadata),
                                            field("edit_route", &ResourceManagementActions::edit_route),
                                            field("pause", &ResourceManagementActions::pause),
                                            field("resume", &ResourceManagementActions::resume),
                                            field("delete", &ResourceManagementActions::delete_),
                                            field("restore", &ResourceManagementActions::restore)};
};

// ----------------------------------------------------- item sub-records

struct ResourceManagementConfiguration {
  // Unlike a desired-state item, this record has no origin_host_kind. Code that turns a
  // configuration into such an item has to work the kind out from the host.
  std::string revision_id;
  std::uint64_t revision_number = 0;
  std::string label;
  ResourceOriginScheme origin_scheme = ResourceOriginScheme::http;
  std::string origin_host;
  std::uint16_t origin_port = 0;
  ResourceAccessMode access_mode = ResourceAccessMode::open;

  bool operator==(const ResourceManagementConfiguration&) const = default;
  static constexpr auto fields = std::tuple{
      field("revision_id", &ResourceManagementConfiguration::revision_id),
      field("revision_number", &ResourceManagementConfiguration::revision_number),
      field("label", &ResourceManagementConfiguration::label),
      field("origin_scheme", &ResourceManagementConfiguration::origin_scheme),
      field("origin_host", &ResourceManagementConfiguration::origin_host),
      field("origin_port", &ResourceManagementConfiguration::origin_port),
      field("access_mode", &ResourceManagementConfiguration::access_mode)};
};

// One type serves both the current and the pending deployment of an item. Nothing inside it tells
// which it is; that follows from the member it was taken from.
struct ResourceManagementDeployment {
  std::string deployment_id;
  std::uint64_t generation = 0;
  // Text, like the two ack status members below, so no table here limits the words that may
  // arrive.
  std::string lifecycle;
  std::string agent_ack_status;
  // Plain text and not ResourceAckRejectCode or ResourceAckDeferCode. Comparing it with either
  // enum means going through the names in their tables.
  std::optional<std::string> agent_ack_code;
  std::string edge_ack_status;
  std::optional<std::string> edge_ack_code;
  std::optional<std::string> edge_ack_lifecycle;
  // The timestamps here are text, so comparing them as strings gives the order in time only if
  // both use the same format and offset.
  std::optional<std::string> last_health_at;

  bool operator==(const ResourceManagementDeployment&) const = default;
  static constexpr auto fields = std::tuple{
      field("deployment_id", &ResourceManagementDeployment::deployment_id),
      field("generation", &ResourceManagementDeployment::generation),
      field("lifecycle", &ResourceManagementDeployment::lifecycle),
      field("agent_ack_status", &ResourceManagementDeployment::agent_ack_status),
      field("agent_ack_code", &ResourceManagementDeployment::agent_ack_code),
      field("edge_ack_status", &ResourceManagementDeployment::edge_ack_status),
      field("edge_ack_code", &ResourceManagementDeployment::edge_ack_code),
      field("edge_ack_lifecycle", &ResourceManagementDeployment::edge_ack_lifecycle),
      field("last_health_at", &ResourceManagementDeployment::last_health_at)};
};

// The state is always present, while the error and the three times may each be missing on their
// own. No combination of them is ruled out by the type.
struct ResourceManagementPublication {
  std::string public_state;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_probe_at;
  std::optional<std::string> published_at;
  std::optional<std::string> next_retry_at;

  bool operator==(const ResourceManagementPublication&) const = default;
  static constexpr auto fields = std::tuple{
      field("public_state", &ResourceManagementPublication::public_state),
      field("last_error_code", &ResourceManagementPublication::last_error_code),
      field("last_probe_at", &ResourceManagementPublication::last_probe_at),
      field("published_at", &ResourceManagementPublication::published_at),
      field("next_retry_at", &ResourceManagementPublication::next_retry_at)};
};

struct ResourceManagementPolicy {
  std::string status;
  // Optional whatever `status` says, so check it before use.
  std::optional<std::string> reason;
  std::uint64_t generation = 0;

  bool operator==(const ResourceManagementPolicy&) const = default;
  static constexpr auto fields = std::tuple{field("status", &ResourceManagementPolicy::status),
                                            field("reason", &ResourceManagementPolicy::reason),
                                            field("generation", &ResourceManagementPolicy::generation)};
};

// ------------------------------------------------------------------- item

// One managed resource as the server reports it in a snapshot. `description`
// is the one field left out entirely (not nil) when absent.
struct ResourceManagementItem {
  std::string resource_id;
  std::string display_name;
  // Text here, where a desired-state item has the enum ResourceIntent. A snapshot can therefore
  // report words other than "active", for which the enum has no value.
  std::string intent;
  std::uint64_t generation = 0;
  // Also present as revision_number inside desired_configuration. The record does not keep the two
  // equal, so code that edits one has to consider the other.
  std::uint64_t desired_revision_number = 0;
  // An absent number is not the same as 0: an item without a current revision and one whose
  // revision number is 0 compare unequal.
  std::optional<std::uint64_t> current_revision_number;
  std::string public_host;
  // May be absent while desired_configuration never is, so code that compares the two has to
  // handle the missing side first.
  std::optional<ResourceManagementConfiguration> current_configuration;
  ResourceManagementConfiguration desired_configuration;
  // The current and the pending deployment are separate optionals, so none, either or both can be
  // present.
  std::optional<ResourceManagementDeployment> current_deployment;
  std::optional<ResourceManagementDeployment> pending_deployment;
  std::optional<ResourceManagementPublication> publication;
  std::optional<ResourceManagementPolicy> policy;
  std::optional<ResourceManagementRestriction> restriction;
  ResourceManagementActions actions;
  std::string created_at;
  std::string updated_at;
  // When absent it is written as nil under its key, unlike `description` below, whose key
  // disappears.
  std::optional<std::string> deleted_at;
  std::optional<std::string> description;

  // Covers every member, the timestamps included: an item whose updated_at alone has changed is
  // unequal. To find real changes, compare the members of interest instead.
  bool operator==(const ResourceManagementItem&) const = default;
  // The last entry is the only one with options. A new optional member without them is written as
  // nil when absent, so choose deliberately which form the other side expects.
  static constexpr auto fields = std::tuple{
      field("resource_id", &ResourceManagementItem::resource_id),
      field("display_name", &ResourceManagementItem::display_name),
      field("intent", &ResourceManagementItem::intent),
      field("generation", &ResourceManagementItem::generation),
      field("desired_revision_number", &ResourceManagementItem::desired_revision_number),
      field("current_revision_number", &ResourceManagementItem::current_revision_number),
      field("public_host", &ResourceManagementItem::public_host),
      field("current_configuration", &ResourceManagementItem::current_configuration),
      field("desired_configuration", &ResourceManagementItem::desired_configuration),
      field("current_deployment", &ResourceManagementItem::current_deployment),
      field("pending_deployment", &ResourceManagementItem::pending_deployment),
      field("publication", &ResourceManagementItem::publication),
      field("policy", &ResourceManagementItem::policy),
      field("restriction", &ResourceManagementItem::restriction),
      field("actions", &ResourceManagementItem::actions),
      field("created_at", &ResourceManagementItem::created_at),
      field("updated_at", &ResourceManagementItem::updated_at),
      field("deleted_at", &ResourceManagementItem::deleted_at),
      field("description", &ResourceManagementItem::description, {.may_omit = true, .omit_when_absent = true})};
};

// --------------------------------------------------------------- snapshot

struct ResourceManagementSubject {
  // Defaults to standard_account, so a dralvex_tenant subject has to be marked as such explicitly.
  ResourceManagementSubjectKind kind = ResourceManagementSubjectKind::standard_account;
  std::string subject_id;
  std::string agent_id;
  std::string endpoint_id;

  bool operator==(const ResourceManagementSubject&) const = default;
  static constexpr auto fields = std::tuple{field("kind", &ResourceManagementSubject::kind),
                                            field("subject_id", &ResourceManagementSubject::subject_id),
                                            field("agent_id", &ResourceManagementSubject::agent_id),
                                            field("endpoint_id", &ResourceManagementSubject::endpoint_id)};
};

// The current number and label are optional while the desired ones are not, so a namespace can be
// described before it has a current state. The two optionals are independent: one may be present
// without the other.
struct ResourceManagementNamespace {
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> current_revision_number;
  std::uint64_t desired_revision_number = 0;
  std::optional<std::string> current_label;
  std::string desired_label;
  // Absence is the only sign that no phase was given; an empty text counts as present.
  std::optional<std::string> transition_phase;

  bool operator==(const ResourceManagementNamespace&) const = default;
  static constexpr auto fields = std::tuple{
      field("generation", &ResourceManagementNamespace::generation),
      field("current_revision_number", &ResourceManagementNamespace::current_revision_number),
      field("desired_revision_number", &ResourceManagementNamespace::desired_revision_number),
      field("current_label", &ResourceManagementNamespace::current_label),
      field("desired_label", &ResourceManagementNamespace::desired_label),
      field("transition_phase", &ResourceManagementNamespace::transition_phase)};
};

// One page of a resource management snapshot (the record; the tunnel message
// that carries it holds it in an allocation of its own).
struct ResourceManagementSnapshotPage {
  std::string snapshot_token;
  ResourceManagementSubject subject;
  // The underscore avoids the keyword `namespace`; the key in the list below is plain "namespace".
  std::optional<ResourceManagementNamespace> namespace_;
  // Stands apart from the action sets of the items because a page without any items still has to
  // say whether one can be created.
  ResourceManagementActionDecision create_action;
  // The page owns its items by value. Move a page rather than copy it where the original is no
  // longer needed, and do not keep pointers to items while the vector may grow.
  std::vector<ResourceManagementItem> items;
  // Judge by has_value() whether there is a cursor. An empty `items` does not answer that, since
  // the record allows a page with no items and a cursor.
  std::optional<std::string> next_cursor;
  std::string generated_at;

  // Token, cursor and generated_at count too, so two pages with identical items are unequal if
  // they were generated at different times.
  bool operator==(const ResourceManagementSnapshotPage&) const = default;
  static constexpr auto fields = std::tuple{
      field("snapshot_token", &ResourceManagementSnapshotPage::snapshot_token),
      field("subject", &ResourceManagementSnapshotPage::subject),
      field("namespace", &ResourceManagementSnapshotPage::namespace_),
      field("create_action", &ResourceManagementSnapshotPage::create_action),
      field("items", &ResourceManagementSnapshotPage::items),
      field("next_cursor", &ResourceManagementSnapshotPage::next_cursor),
      field("generated_at", &ResourceManagementSnapshotPage::generated_at)};
};

// --------------------------------------------------------------- mutation

// One requested change of a managed resource (tag key "kind"). The
// `description` of create and replace is left out entirely when absent.
namespace variant_types {

// Names no resource_id, in contrast to the other mutations, which all carry one.
struct MutationCreate {
  std::string operation_id;
  // Not optional, so a create that leaves it unset still sends an expectation, namely 0.
  std::uint64_t expected_namespace_generation = 0;
  std::string display_name;
  std::string label;
  ResourceOriginScheme origin_scheme = ResourceOriginScheme::http;
  std::string origin_host;
  std::uint16_t origin_port = 0;
  // An absent description loses its key, while an empty one is still written as an empty text. The
  // two stay distinct for the receiver.
  std::optional<std::string> description;

  bool operator==(const MutationCreate&) const = default;
  static constexpr auto fields = std::tuple{
      field("operation_id", &MutationCreate::operation_id),
      field("expected_namespace_generation", &MutationCreate::expected_namespace_generation),
      field("display_name", &MutationCreate::display_name),
      field("label", &MutationCreate::label),
      field("origin_scheme", &MutationCreate::origin_scheme),
      field("origin_host", &MutationCreate::origin_host),
      field("origin_port", &MutationCreate::origin_port),
      field("description", &MutationCreate::description, {.may_omit = true, .omit_when_absent = true})};
};

// Carries the whole set of editable values, not a difference: a label or port left unset is sent
// as empty or 0 and does not mean "keep the old one".
struct MutationReplace {
  std::string operation_id;
  std::string resource_id;
  std::uint64_t expected_generation = 0;
  // A second expected number beside expected_generation. Both have the same type, so mixing them
  // up in a positional initialiser compiles without a complaint.
  std::uint64_t expected_desired_revision_number = 0;
  std::string display_name;
  std::string label;
  ResourceOriginScheme origin_scheme = ResourceOriginScheme::http;
  std::string origin_host;
  std::uint16_t origin_port = 0;
  std::optional<std::string> description;

  bool operator==(const MutationReplace&) const = default;
  static constexpr auto fields = std::tuple{
      field("operation_id", &MutationReplace::operation_id),
      field("resource_id", &MutationReplace::resource_id),
      field("expected_generation", &MutationReplace::expected_generation),
      field("expected_desired_revision_number", &MutationReplace::expected_desired_revision_number),
      field("display_name", &MutationReplace::display_name),
      field("label", &MutationReplace::label),
      field("origin_scheme", &MutationReplace::origin_scheme),
      field("origin_host", &MutationReplace::origin_host),
      field("origin_port", &MutationReplace::origin_port),
      field("description", &MutationReplace::description, {.may_omit = true, .omit_when_absent = true})};
};

// Resume, restore, pause and delete carry the same three fields; the
// parameter only keeps the four variant types apart.
template <int Discriminator>
struct MutationTargeted {
  // A string under this name is required in every mutation variant, because
  // ResourceManagementMutation::operation_id reads it from whichever one is held.
  std::string operation_id;
  std::string resource_id;
  std::uint64_t expected_generation = 0;

  // Compares values with the same parameter only: a resume and a pause are different types and
  // cannot be compared directly.
  bool operator==(const MutationTargeted&) const = default;
  static constexpr auto fields = std::tuple{field("operation_id", &MutationTargeted::operation_id),
                                            field("resource_id", &MutationTargeted::resource_id),
                                            field("expected_generation", &MutationTargeted::expected_generation)};
};

}  // namespace variant_types

// Holds exactly one of six requests. The parameters 2 to 5 match the positions of the targeted
// types in the variant, counting Create as 0 and Replace as 1. Without distinct parameters the
// four would be one type, and the variant could not be accessed by type.
struct ResourceManagementMutation {
  using Create = variant_types::MutationCreate;
  using Replace = variant_types::MutationReplace;
  using Resume = variant_types::MutationTargeted<2>;
  using Restore = variant_types::MutationTargeted<3>;
  using Pause = variant_types::MutationTargeted<4>;
  using Delete = variant_types::MutationTargeted<5>;

  // Initialised explicitly: g++ decides whether the variant is default-
  // constructible before the nested records above are complete.
  std::variant<Create, Replace, Resume, Restore, Pause, Delete> value{Create{}};

  // A pause and a resume with the same three values are unequal, because the held alternative is
  // compared before the content.
  bool operator==(const ResourceManagementMutation&) const = default;
  static constexpr std::string_view tag_key = "kind";
  // The tag text belongs to the alternative and not to its parameter, so Pause is "pause" whatever
  // number it has. A new alternative needs its own case here as well as its place in the variant.
  static constexpr auto variants = std::tuple{variant_case<Create>("create"),   variant_case<Replace>("replace"),
                                              variant_case<Resume>("resume"),   variant_case<Restore>("restore"),
                                              variant_case<Pause>("pause"),     variant_case<Delete>("delete")};

  // The operation every variant names.
  const std::string& operation_id() const {
    // The explicit return type is essential: without it the lambda would return a copy, and the
    // function a reference to a temporary already gone. The result points into the held variant,
    // so it is valid only until `value` is assigned or the mutation is destroyed.
    return std::visit([](const auto& v) -> const std::string& { return v.operation_id; }, value);
  }
};

}  // namespace vpntolvek::tunnel_protocol
