/*
 * Holds plain data for showing managed resources: a page owns a vector of items and one of pending
 * operations, and each item nests its configurations, deployments, policy and restriction. Each
 * record maps its members to JSON keys in its field list, and the page has read and write hooks of
 * its own besides. ManagementChanged repeats the page's state values without its lists.
 * drop_descriptions changes the page it is given, so it has to run before that page is encoded for
 * an older connection.
 */
#pragma once
// The resource management records of the desktop pipe: one page of the
// managed resources the agent mirrors, the operations it has requested and
// not yet settled, and the "management_changed" notice. Every key is
// written, nullable ones as null, except an item's "description", left out
// when the resource has none (and for connections below version 5).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/json/record.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::desktop_protocol {

using base::field;
using tunnel_protocol::ResourceAccessMode;
using tunnel_protocol::ResourceManagementSubjectKind;
using tunnel_protocol::ResourceOriginScheme;
using tunnel_protocol::ResourceRestrictionAction;
// These have the tunnel's wire form exactly: one type serves both.
using tunnel_protocol::ResourceManagementConfiguration;
using tunnel_protocol::ResourceManagementPublication;
using tunnel_protocol::ResourceManagementPolicy;
using tunnel_protocol::ResourceManagementActionDecision;
using tunnel_protocol::ResourceManagementActions;
using tunnel_protocol::ResourceManagementNamespace;

// The most items, and the most pending operations, one page carries.
inline constexpr std::size_t kPageItemLimit = 32;

// The enumerators are spelled as on the wire, but the text comes from code_table, so renaming one
// here alone does not change the protocol.
enum class ResourceOperationPhase { awaiting_result, awaiting_receipt, requires_confirmation, applied, rejected };
constexpr std::array<base::CodeEntry<ResourceOperationPhase>, 5> code_table(ResourceOperationPhase) {
  using P = ResourceOperationPhase;
  // The third value is the enumerator's own number, for example 2 for requires_confirmation. A new
  // phase needs a row here and a larger array size.
  return {{{P::awaiting_result, "awaiting_result", 0},
           {P::awaiting_receipt, "awaiting_receipt", 1},
           {P::requires_confirmation, "requires_confirmation", 2},
           {P::applied, "applied", 3},
           {P::rejected, "rejected", 4}}};
}

// Names no resource, so an operation cannot be matched to an item of the page from this record
// alone.
struct ResourcePendingOperationV3 {
  base::Uuid operation_id;
  ResourceOperationPhase phase = ResourceOperationPhase::awaiting_result;
  // The type ties no code to a phase, so users must expect null in every phase, rejected included.
  std::optional<std::string> result_code;

  // Compares the members, not the field list. A member added to the struct but not to the list
  // would count here and yet be missing from the list that names the JSON keys.
  bool operator==(const ResourcePendingOperationV3&) const = default;
  static constexpr auto fields = std::tuple{field("operation_id", &ResourcePendingOperationV3::operation_id),
                                            field("phase", &ResourcePendingOperationV3::phase),
                                            field("result_code", &ResourcePendingOperationV3::result_code)};
};

// Serves both the current and the pending deployment of an item. Agent and edge each have a status
// that must be present and a code that may be null.
struct ResourceManagementDeployment {
  base::Uuid deployment_id;
  // The item and the restriction carry generation numbers of their own, and nothing in these types
  // keeps them equal to this one.
  std::uint64_t generation = 0;
  // Plain text, like the two status members: the type does not limit the words, so code that
  // branches on them needs a path for one it does not know.
  std::string lifecycle;
  std::string agent_ack_status;
  std::optional<std::string> agent_ack_code;
  std::string edge_ack_status;
  std::optional<std::string> edge_ack_code;
  // A value apart from lifecycle above; it may be null where that one must hold text.
  std::optional<std::string> edge_ack_lifecycle;
  // Times ending in "_at" are text in these records and must be parsed before they are compared as
  // times; the page's confirmed_at_unix_seconds is a number.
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

struct ResourceManagementRestriction {
  base::Uuid operation_id;
  // The default only gives a new record a defined value; it does not mean that a pause was asked
  // for.
  ResourceRestrictionAction action = ResourceRestrictionAction::pause;
  std::string status;
  std::uint64_t resource_generation = 0;
  std::string created_at;
  // Null when no time is given, whereas created_at must hold text.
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

struct ResourceManagementSubject {
  ResourceManagementSubjectKind kind = ResourceManagementSubjectKind::standard_account;
  // Text and not a Uuid, as is endpoint_id, so this type promises nothing about the form of
  // either; agent_id is typed.
  std::string subject_id;
  base::Uuid agent_id;
  std::string endpoint_id;

  bool operator==(const ResourceManagementSubject&) const = default;
  static constexpr auto fields =
      std::tuple{field("kind", &ResourceManagementSubject::kind), field("subject_id", &ResourceManagementSubject::subject_id),
                 field("agent_id", &ResourceManagementSubject::agent_id),
                 field("endpoint_id", &ResourceManagementSubject::endpoint_id)};
};

// Sets what is wanted beside what is in place. The desired revision and configuration are required
// and the current ones may be null, so a resource with nothing in place yet can still be listed.
struct ResourceManagementItem {
  base::Uuid resource_id;
  std::string display_name;
  std::string intent;
  std::uint64_t generation = 0;
  std::uint64_t desired_revision_number = 0;
  std::optional<std::uint64_t> current_revision_number;
  std::string public_host;
  std::optional<ResourceManagementConfiguration> current_configuration;
  ResourceManagementConfiguration desired_configuration;
  // Independent of pending_deployment: both, either or neither may be present, so a user must test
  // each one.
  std::optional<ResourceManagementDeployment> current_deployment;
  std::optional<ResourceManagementDeployment> pending_deployment;
  std::optional<ResourceManagementPublication> publication;
  std::optional<ResourceManagementPolicy> policy;
  std::optional<ResourceManagementRestriction> restriction;
  // Not optional, unlike the blocks above it, so an item carries its actions even when it has no
  // deployment, policy or restriction.
  ResourceManagementActions actions;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  // Left out of the object when absent; a reader takes it as absent when missing.
  std::optional<std::string> description;

  // The description counts: two items that differ only in it are unequal, and become equal once
  // drop_descriptions has run on both pages.
  bool operator==(const ResourceManagementItem&) const = default;
  // The two options on the last entry belong together: omit_when_absent lets the writer leave the
  // key out, and may_omit lets a reader accept an object without it. The other optional members
  // have neither, so an item that is not deleted still says "deleted_at": null.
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

// Apart from the first three, the members are optional or lists, so a page can report its state
// alone. A default one says offline and not capable at generation 0, with nulls and two empty
// arrays, and still has all thirteen keys.
struct ResourceManagementPageV3 {
  bool online = false;
  bool capable = false;
  std::uint64_t projection_generation = 0;
  std::optional<std::uint64_t> confirmed_at_unix_seconds;
  std::optional<ResourceManagementSubject> subject;
  // The underscore is there because namespace is a C++ keyword; the key in JSON is "namespace".
  std::optional<ResourceManagementNamespace> namespace_;
  // An absolute URL of any scheme; a reader refuses anything else.
  std::optional<std::string> namespace_configuration_url;
  // Stands on the page because a resource still to be created has no item to hold it; decisions
  // about an existing one are in its actions.
  std::optional<ResourceManagementActionDecision> create_action;
  // A std::vector does not bound its own length, so code that fills it has to stop at
  // kPageItemLimit.
  std::vector<ResourceManagementItem> items;
  // A cursor of 0 and no cursor are different values, so test for presence and not for zero.
  std::optional<std::uint32_t> next_cursor;
  std::optional<std::string> generated_at;
  // The limit counts this list by itself: a full page has 32 items and 32 operations.
  std::vector<ResourcePendingOperationV3> pending_operations;
  std::optional<std::string> error_code;

  bool operator==(const ResourceManagementPageV3&) const = default;
  static constexpr auto fields = std::tuple{
      field("online", &ResourceManagementPageV3::online),
      field("capable", &ResourceManagementPageV3::capable),
      field("projection_generation", &ResourceManagementPageV3::projection_generation),
      field("confirmed_at_unix_seconds", &ResourceManagementPageV3::confirmed_at_unix_seconds),
      field("subject", &ResourceManagementPageV3::subject),
      field("namespace", &ResourceManagementPageV3::namespace_),
      field("namespace_configuration_url", &ResourceManagementPageV3::namespace_configuration_url),
      field("create_action", &ResourceManagementPageV3::create_action),
      field("items", &ResourceManagementPageV3::items),
      field("next_cursor", &ResourceManagementPageV3::next_cursor),
      field("generated_at", &ResourceManagementPageV3::generated_at),
      field("pending_operations", &ResourceManagementPageV3::pending_operations),
      field("error_code", &ResourceManagementPageV3::error_code)};
};

// The field list sees the URL only as optional text, so its rule needs a hook for the whole page.
// When a member or key changes, check both hooks as well as the list.
json::ReadResult json_read(const json::Value& v, ResourceManagementPageV3& out, const json::ReadContext& ctx);
void json_write(json::Writer& w, const ResourceManagementPageV3& page);

// The payload of "management_changed" (its own order, not the page's).
struct ManagementChanged {
  // These are the page's first three keys with the generation moved to the front, so the two field
  // lists cannot be shared or copied over each other.
  std::uint64_t projection_generation = 0;
  bool online = false;
  bool capable = false;

  bool operator==(const ManagementChanged&) const = default;
  static constexpr auto fields = std::tuple{field("projection_generation", &ManagementChanged::projection_generation),
                                            field("online", &ManagementChanged::online),
                                            field("capable", &ManagementChanged::capable)};
};

// The page without the items' descriptions, for connections below version 5.
void drop_descriptions(ResourceManagementPageV3& page);

}  // namespace vpntolvek::desktop_protocol
