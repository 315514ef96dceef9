/*
 * Turns the JSON of an action into a DesktopAction, or into one message saying why it was refused.
 * decode_desktop_action finds the tag in either form and looks up its index; read_variant_at then
 * picks the read_variant instance for that index, which reads the fields. The index is shared by
 * the variant, its wire names and kRecordNames, so the three must keep one order.
 */
#include "bridge/desktop_action.hpp"

#include <array>

#include "vpntolvek/json/record.hpp"

namespace vpntolvek::bridge {

// The form inside an action: an object of its six keys only.
json::ReadResult json_read(const json::Value& v, ResourceFormDto& out, const json::ReadContext& ctx) {
  // A form given as an array is refused here, although an action itself may be one.
  if (!v.is_object()) return std::unexpected(json::detail::invalid_type(v, "struct ResourceFormDto"));
  return json::detail::read_fields_from_members(v.members(), out, ctx, false);
}

void json_write(json::Writer& w, const ResourceFormDto& form) {
  w.begin_object();
  json::detail::write_fields(w, form);
  w.end_object();
}

namespace {

// Indexed by the variant's position. A name out of place would not fail to compile but would put
// the wrong action into error messages.
constexpr std::array<std::string_view, 21> kRecordNames{
    "SetResourceEditorOpen", "OpenDralvex",      "BeginLogin",     "ReopenLogin",     "CancelLogin",
    "Logout",                "InspectDralvex",   "ConfirmDralvex", "CancelDralvex",   "DisconnectDralvex",
    "SelectResource",        "ListResources",    "RefreshResources", "CreateResource", "ReplaceResource",
    "PauseResource",         "ResumeResource",   "DeleteResource", "RestoreResource", "OpenResource",
    "OpenNamespace"};

const json::RecordReadOptions kStrict{};

template <std::size_t K>
json::ReadResult read_variant(const json::Value& v, DesktopAction& out) {
  using V = std::variant_alternative_t<K, decltype(DesktopAction::value)>;
  V alt{};
  const json::ReadContext ctx{&kStrict, false};
  constexpr std::size_t n = base::field_count<V>();
  // The tag key is handed over so that it is not refused as an unknown field of the variant.
  if (v.is_object()) {
    // Unlike the generic reader, a variant without fields refuses other keys too.
    auto r = json::detail::read_fields_from_members(v.members(), alt, ctx, false, DesktopAction::tag_key);
    if (!r) return r;
  } else {
    // Skips the tag, which the caller has already found, so the array is not empty here. The count
    // must match exactly: "logout" alone leaves 0 values for 0 fields, while "openResource" with
    // one value is refused, as it needs 2.
    const auto values = v.items().subspan(1);
    if (values.size() != n) {
      return std::unexpected(json::detail::invalid_length(
          values.size(), "struct variant DesktopAction::" + std::string(kRecordNames[K]) + " with " +
                             std::to_string(n) + (n == 1 ? " element" : " elements")));
    }
    auto r = json::detail::read_fields_from_items(values, alt, ctx, "", true);
    if (!r) return r;
  }
  // Reached only after a complete read. Until then the fields sit in a local value, so a failure
  // leaves out unchanged.
  out.value.template emplace<K>(std::move(alt));
  return {};
}

template <std::size_t... I>
json::ReadResult read_variant_at(std::size_t index, const json::Value& v, DesktopAction& out, std::index_sequence<I...>) {
  json::ReadResult result;
  ((I == index ? (void)(result = read_variant<I>(v, out)) : void()), ...);
  return result;
}

}  // namespace

std::string_view action_record_name(std::size_t index) { return index < kRecordNames.size() ? kRecordNames[index] : ""; }

std::expected<DesktopAction, std::string> decode_desktop_action(const json::Value& value) {
  static constexpr auto names = json::detail::variant_names<DesktopAction>();
  const json::Value* tag = nullptr;
  if (value.is_object()) {
    tag = value.find(DesktopAction::tag_key);
    if (!tag) return std::unexpected(json::detail::missing_field("type").message());
  } else if (value.is_array()) {
    if (value.items().empty()) {
      return std::unexpected(json::detail::invalid_length(0, "internally tagged enum DesktopAction").message());
    }
    tag = &value.items().front();
  } else {
    return std::unexpected(json::detail::invalid_type(value, "internally tagged enum DesktopAction").message());
  }
  if (!tag->is_string()) return std::unexpected(json::detail::invalid_type(*tag, "variant identifier").message());
  auto index = base::variant_from_wire<DesktopAction>(tag->text());
  if (!index) return std::unexpected(json::detail::unknown_variant(tag->text(), names).message());
  DesktopAction action;
  // The 21 must equal the number of alternatives; a smaller number would leave the last ones
  // unread.
  auto r = read_variant_at(*index, value, action, std::make_index_sequence<21>{});
  if (!r) return std::unexpected(r.error().message());
  return action;
}

}  // namespace vpntolvek::bridge
