/*
 * Describes the actions as plain structs whose static tables drive the decoding, so no action
 * needs reading code of its own. Each struct's fields tuple links JSON keys to members, and the
 * variants tuple of DesktopAction links tag texts to structs. The decoder goes from tag to index
 * to struct and then fills the members from that struct's tuple. Adding an action therefore means
 * extending the variant, the variants tuple and the decoder's name list and count together.
 */
#pragma once
// What a page asks the desktop app for: one of 21 actions, read from the
// JSON of the `action` argument of "execute_action". The object form holds
// "type" and the variant's fields at one level, nothing else; the positional
// form is an array of the variant name and its field values in order.
// Counters arrive as texts and stay texts until the bridge reads them;
// identifiers take the four UUID text forms; `cursor` is the one number.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "vpntolvek/base/record.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/json/value.hpp"
#include "vpntolvek/tunnel_protocol/resource_records.hpp"

namespace vpntolvek::bridge {

using base::field;
using base::variant_case;

// The resource form as the user typed it.
struct ResourceFormDto {
  // The texts are kept as they came, and decoding applies no rule about length or content to them.
  std::string display_name;
  // An absent description and an empty one stay distinct values.
  std::optional<std::string> description;
  std::string label;
  // Unlike the other members this is an enumeration, so the value is one of the known schemes and
  // not free text.
  tunnel_protocol::ResourceOriginScheme origin_scheme = tunnel_protocol::ResourceOriginScheme::http;
  std::string origin_host;
  // A text and not a number, so "abc" or an empty string still decodes. Code that needs a port has
  // to convert it and check its range.
  std::string origin_port;
  bool operator==(const ResourceFormDto&) const = default;
  // The keys are the JSON names and differ from the member names in style. A member missing from
  // this tuple would keep its default without notice.
  static constexpr auto fields = std::tuple{
      field("displayName", &ResourceFormDto::display_name), field("description", &ResourceFormDto::description),
      field("label", &ResourceFormDto::label),              field("originScheme", &ResourceFormDto::origin_scheme),
      field("originHost", &ResourceFormDto::origin_host),   field("originPort", &ResourceFormDto::origin_port)};
};

namespace action_types {

// N has no effect on the content; it makes a separate type for each action without fields. With
// one shared type, std::get and std::holds_alternative by type could not tell login from logout
// and would not compile.
template <int N>
struct Plain {
  bool operator==(const Plain&) const = default;
  // An empty tuple gives a field count of 0, so the positional form must consist of the tag alone.
  static constexpr std::tuple<> fields{};
};
struct SetResourceEditorOpen {
  base::Uuid editor_id;
  // Starts as false so that a default-built value does not claim an open editor.
  bool open = false;
  bool operator==(const SetResourceEditorOpen&) const = default;
  static constexpr auto fields =
      std::tuple{field("editorId", &SetResourceEditorOpen::editor_id), field("open", &SetResourceEditorOpen::open)};
};
struct OpenDralvex {
  // Compared as text by the defaulted equality, so "7" and "07" are different actions even though
  // they name the same number.
  std::string expected_sequence;
  bool operator==(const OpenDralvex&) const = default;
  static constexpr auto fields = std::tuple{field("expectedSequence", &OpenDralvex::expected_sequence)};
};
// Shared by the actions that carry just a revision. N keeps them apart as types, as it does for
// Plain.
template <int N>
struct Revision {
  std::string expected_revision;
  bool operator==(const Revision&) const = default;
  static constexpr auto fields = std::tuple{field("expectedRevision", &Revision::expected_revision)};
};
struct SelectResource {
  // Optional, so that selecting nothing can be expressed without reserving a special UUID for it.
  std::optional<base::Uuid> resource_id;
  bool operator==(const SelectResource&) const = default;
  static constexpr auto fields = std::tuple{field("resourceId", &SelectResource::resource_id)};
};
struct ListResources {
  std::string expected_projection_generation;
  // 32 bits wide, and optional so that no cursor is distinct from cursor 0.
  std::optional<std::uint32_t> cursor;
  bool operator==(const ListResources&) const = default;
  // The order here is also the order of values in the positional form: generation first, then
  // cursor. Swapping the entries would change what array senders must supply.
  static constexpr auto fields = std::tuple{
      field("expectedProjectionGeneration", &ListResources::expected_projection_generation),
      field("cursor", &ListResources::cursor)};
};
// Carries the generation the page was showing when it asked; N again separates the actions that
// use it.
template <int N>
struct ProjectionOnly {
  std::string expected_projection_generation;
  bool operator==(const ProjectionOnly&) const = default;
  static constexpr auto fields =
      std::tuple{field("expectedProjectionGeneration", &ProjectionOnly::expected_projection_generation)};
};
struct CreateResource {
  std::string expected_namespace_generation;
  // A nested record with its own reader, so its keys sit under "form" and do not mix with those of
  // the action.
  ResourceFormDto form;
  bool operator==(const CreateResource&) const = default;
  static constexpr auto fields = std::tuple{
      field("expectedNamespaceGeneration", &CreateResource::expected_namespace_generation),
      field("form", &CreateResource::form)};
};
struct ReplaceResource {
  base::Uuid resource_id;
  // The two counters are independent texts of the same type. Mixing them up would not be caught by
  // the compiler, so the keys in the tuple below have to stay with the right members.
  std::string expected_generation;
  std::string expected_desired_revision_number;
  ResourceFormDto form;
  bool operator==(const ReplaceResource&) const = default;
  static constexpr auto fields = std::tuple{
      field("resourceId", &ReplaceResource::resource_id),
      field("expectedGeneration", &ReplaceResource::expected_generation),
      field("expectedDesiredRevisionNumber", &ReplaceResource::expected_desired_revision_number),
      field("form", &ReplaceResource::form)};
};
// Names one resource together with the generation expected of it. Five actions share this layout,
// from PauseResource to OpenResource, and differ in N alone.
template <int N>
struct ResourceAt {
  base::Uuid resource_id;
  std::string expected_generation;
  bool operator==(const ResourceAt&) const = default;
  static constexpr auto fields =
      std::tuple{field("resourceId", &ResourceAt::resource_id), field("expectedGeneration", &ResourceAt::expected_generation)};
};

}  // namespace action_types

// Wraps the variant so that the tag key and the table of wire names travel with the type. The
// number in each alias equals the alternative's position below, for instance ListResources sits at
// 11 and RefreshResources is ProjectionOnly<12>. The types only need numbers that differ within
// one template, but keeping them equal to the position makes the order easy to check.
struct DesktopAction {
  using SetResourceEditorOpen = action_types::SetResourceEditorOpen;
  using OpenDralvex = action_types::OpenDralvex;
  using BeginLogin = action_types::Plain<2>;
  using ReopenLogin = action_types::Plain<3>;
  using CancelLogin = action_types::Plain<4>;
  using Logout = action_types::Plain<5>;
  using InspectDralvex = action_types::Plain<6>;
  using ConfirmDralvex = action_types::Revision<7>;
  using CancelDralvex = action_types::Revision<8>;
  using DisconnectDralvex = action_types::Revision<9>;
  using SelectResource = action_types::SelectResource;
  using ListResources = action_types::ListResources;
  using RefreshResources = action_types::ProjectionOnly<12>;
  using CreateResource = action_types::CreateResource;
  using ReplaceResource = action_types::ReplaceResource;
  using PauseResource = action_types::ResourceAt<15>;
  using ResumeResource = action_types::ResourceAt<16>;
  using DeleteResource = action_types::ResourceAt<17>;
  using RestoreResource = action_types::ResourceAt<18>;
  using OpenResource = action_types::ResourceAt<19>;
  using OpenNamespace = action_types::ProjectionOnly<20>;

  // The order is significant: the decoder places a value by index, so it must agree with the
  // variants tuple and with the names behind action_record_name.
  std::variant<SetResourceEditorOpen, OpenDralvex, BeginLogin, ReopenLogin, CancelLogin, Logout, InspectDralvex,
               ConfirmDralvex, CancelDralvex, DisconnectDralvex, SelectResource, ListResources, RefreshResources,
               CreateResource, ReplaceResource, PauseResource, ResumeResource, DeleteResource, RestoreResource,
               OpenResource, OpenNamespace>
      value{SetResourceEditorOpen{}};

  bool operator==(const DesktopAction&) const = default;
  // Shares one level with the fields in the object form, so no action may have a field of this
  // name.
  static constexpr std::string_view tag_key = "type";
  // The texts are matched against the tag, and the position found selects the struct.
  // "pauseResource" stands at 15, counted from 0, and so leads to ResourceAt<15>. Two entries in
  // the wrong order would read one action's fields as another's.
  static constexpr auto variants = std::tuple{
      variant_case<SetResourceEditorOpen>("setResourceEditorOpen"),
      variant_case<OpenDralvex>("openDralvex"),
      variant_case<BeginLogin>("beginLogin"),
      variant_case<ReopenLogin>("reopenLogin"),
      variant_case<CancelLogin>("cancelLogin"),
      variant_case<Logout>("logout"),
      variant_case<InspectDralvex>("inspectDralvex"),
      variant_case<ConfirmDralvex>("confirmDralvex"),
      variant_case<CancelDralvex>("cancelDralvex"),
      variant_case<DisconnectDralvex>("disconnectDralvex"),
      variant_case<SelectResource>("selectResource"),
      variant_case<ListResources>("listResources"),
      variant_case<RefreshResources>("refreshResources"),
      variant_case<CreateResource>("createResource"),
      variant_case<ReplaceResource>("replaceResource"),
      variant_case<PauseResource>("pauseResource"),
      variant_case<ResumeResource>("resumeResource"),
      variant_case<DeleteResource>("deleteResource"),
      variant_case<RestoreResource>("restoreResource"),
      variant_case<OpenResource>("openResource"),
      variant_case<OpenNamespace>("openNamespace")};
};

// The record name of each variant, as the decoder's messages name them
// ("SetResourceEditorOpen", ...), in variant order.
std::string_view action_record_name(std::size_t index);

// The action, or the decoder's message ("invalid length 1, expected struct
// variant DesktopAction::ListResources with 2 elements", ...). Nothing is
// produced in part.
std::expected<DesktopAction, std::string> decode_desktop_action(const json::Value& value);

}  // namespace vpntolvek::bridge
