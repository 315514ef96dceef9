/*
 * Translates between the page's JSON and the shell's typed records. Reading goes through one
 * member lookup that refuses repeated keys, after which each reader checks presence, type and
 * value and returns either a record or an error text. Writing builds the context and target
 * objects with the same section names that reading accepts, both taken from the auxiliary window
 * table. No state is kept between calls.
 */
#include "flyout/shell_records.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::flyout {

namespace {

using Members = std::span<const json::Member>;

// Finds each wanted key once; a repeat of a wanted key is refused.
std::expected<std::vector<const json::Value*>, std::string> pick(const json::Value& value,
                                                                 std::initializer_list<std::string_view> keys,
                                                                 std::string_view what) {
  if (!value.is_object()) return std::unexpected(fmt::format("invalid type: expected {}", what));
  // Results stand in the order of the keys, with null for an absent one. They point into the
  // value, so it must outlive them. Keys that were not asked for are ignored, even when repeated.
  std::vector<const json::Value*> found(keys.size(), nullptr);
  for (const auto& member : value.members()) {
    std::size_t i = 0;
    for (auto key : keys) {
      if (member.key == key) {
        if (found[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
        found[i] = &member.value;
      }
      ++i;
    }
  }
  return found;
}

// Writes the text as a JSON string, so quotes and control characters in bad input arrive escaped
// in the error message.
std::string quoted(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

}  // namespace

// Indexes the table by the enumerator's number, so the table must list its entries in enumerator
// order; a reordering would silently return another window's entry.
const AuxiliaryWindowSpec& auxiliary_window(AuxiliarySection section) {
  return kAuxiliaryWindows[static_cast<std::size_t>(section)];
}

// Returns null for an unknown label, and for the main window unless the table lists it, which is
// why the label check below tests main separately.
const AuxiliaryWindowSpec* auxiliary_window_by_label(std::string_view label) {
  for (const auto& spec : kAuxiliaryWindows) {
    if (spec.label == label) return &spec;
  }
  return nullptr;
}

bool is_app_window_label(std::string_view label) {
  return label == kMainLabel || auxiliary_window_by_label(label) != nullptr;
}

// Only the section is required. Checks run in the order section, resourceId, create, and the first
// failure is the one reported.
std::expected<AuxiliaryTarget, std::string> read_auxiliary_target(const json::Value& value) {
  auto found = pick(value, {"section", "resourceId", "create"}, "struct AuxiliaryTarget");
  if (!found) return std::unexpected(found.error());
  const auto* section = (*found)[0];
  const auto* resource = (*found)[1];
  const auto* create = (*found)[2];
  if (!section) return std::unexpected("missing field `section`");
  AuxiliaryTarget target;
  if (!section->is_string()) return std::unexpected("invalid type: expected AuxiliarySection");
  bool known = false;
  for (const auto& spec : kAuxiliaryWindows) {
    if (spec.wire == section->text()) {
      target.section = spec.section;
      known = true;
    }
  }
  if (!known) {
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `diagnostics`, `settings`, `resources`, `enrollment`", section->text()));
  }
  // An absent resourceId and an explicit null mean the same: no id is set. For create, by
  // contrast, null is refused and only absence keeps the record's default.
  if (resource && !resource->is_null()) {
    if (!resource->is_string()) return std::unexpected("invalid type: expected a UUID text or null for `resourceId`");
    auto id = base::parse_uuid(resource->text());
    if (!id) return std::unexpected(fmt::format("invalid `resourceId`: {}", quoted(resource->text())));
    target.resource_id = *id;
  }
  if (create) {
    if (!create->is_bool()) return std::unexpected("invalid type: expected a boolean for `create`");
    target.create = create->as_bool();
  }
  return target;
}

std::expected<ShellAction, std::string> read_shell_action(const json::Value& value) {
  // All fields are looked up before the type is known, so a repeated height is refused even for
  // hideFlyout, while a single stray one is ignored.
  auto found = pick(value, {"type", "target", "height"}, "internally tagged enum ShellAction");
  if (!found) return std::unexpected(found.error());
  const auto* type = (*found)[0];
  if (!type) return std::unexpected("missing field `type`");
  if (!type->is_string()) return std::unexpected("invalid type: expected a text for `type`");
  const std::string_view tag = type->text();
  if (tag == "hideFlyout") return shell_actions::HideFlyout{};
  if (tag == "closeAuxiliary") return shell_actions::CloseAuxiliary{};
  if (tag == "auxiliaryReady") return shell_actions::AuxiliaryReady{};
  if (tag == "openAuxiliary") {
    const auto* target = (*found)[1];
    if (!target) return std::unexpected("missing field `target`");
    auto read = read_auxiliary_target(*target);
    // The nested target's error is passed on unchanged, so the caller sees the same text as from a
    // direct read.
    if (!read) return std::unexpected(read.error());
    return shell_actions::OpenAuxiliary{*read};
  }
  if (tag == "setFlyoutContentHeight") {
    const auto* height = (*found)[2];
    if (!height) return std::unexpected("missing field `height`");
    if (!height->is_number()) return std::unexpected("invalid type: expected a number for `height`");
    // Copied into a string because strtod needs a terminating zero.
    const std::string text(height->text());
    // A number too large for a double reads as infinity and is refused later.
    return shell_actions::SetFlyoutContentHeight{std::strtod(text.c_str(), nullptr)};
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `hideFlyout`, `openAuxiliary`, `closeAuxiliary`, `auxiliaryReady`, "
      "`setFlyoutContentHeight`",
      tag));
}

std::string json_number(double value) {
  // JSON has no notation for infinity or NaN, so they are written as null.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, for
  // example 816 rather than 816.0. That always fits in 64 characters.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  return text;
}

namespace {
// Shared by the standalone target and the one nested in the context, so both have the same shape.
// An unset id is written as null rather than left out, which the reader accepts.
void write_target(json::Writer& w, const AuxiliaryTarget& target) {
  w.begin_object();
  w.key("section");
  w.string(auxiliary_window(target.section).wire);
  w.key("resourceId");
  if (target.resource_id) {
    w.string(target.resource_id->canonical());
  } else {
    w.null();
  }
  w.key("create");
  w.boolean(target.create);
  w.end_object();
}
}  // namespace

std::string write_auxiliary_target(const AuxiliaryTarget& target) {
  json::Writer w;
  write_target(w, target);
  return w.take();
}

std::string write_shell_context(const ShellContext& context) {
  json::Writer w;
  w.begin_object();
  w.key("mode");
  w.string("dralvexFlyout");
  w.key("surface");
  w.string(context.auxiliary ? "auxiliary" : "main");
  w.key("version");
  w.string(context.version);
  w.key("target");
  write_target(w, context.target);
  w.key("maxFlyoutHeight");
  // Inserted as ready-made number text, so the height keeps the shortest form made by json_number.
  w.number_text(json_number(context.max_flyout_height));
  w.end_object();
  return w.take();
}

}  // namespace vpntolvek::flyout
