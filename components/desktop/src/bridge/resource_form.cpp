/*
 * Turns the texts of a page's action and resource form into checked values and decides whether an
 * edit may go ahead. Ports and IPv4 octets go through the same decimal reader, so signs, spaces
 * and overflow are refused in one place. validate_resource_form gives the trimmed fields, while
 * the description functions and replace_allowed start from the raw form again and trim for
 * themselves. No state is shared, so the order of calls is free.
 */
#include "bridge/resource_form.hpp"

#include <array>
#include <limits>

#include "vpntolvek/base/text.hpp"

namespace vpntolvek::bridge {

std::optional<std::uint64_t> parse_generation(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the next step cannot wrap. For 18446744073709551616 the last
    // digit is 6, the bound is 1844674407370955160 and the value so far is 1844674407370955161, so
    // the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint16_t> parse_form_port(std::string_view text) {
  // The port is read like the other fields: what the user typed around it
  // does not count.
  text = base::trim_white_space(text);
  // Just one sign is dropped: "++80", "+ 80" and a lone "+" still fail in parse_generation.
  if (text.starts_with('+')) text.remove_prefix(1);
  auto value = parse_generation(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

namespace {

bool description_invalid(const std::optional<std::string>& description) {
  if (!description) return false;
  auto cps = base::decode_utf8(*description);
  if (!cps) return true;  // the page sends valid JSON text, so this is only defence
  // Counts code points of the untrimmed text, not bytes.
  if (cps->size() > 500) return true;
  for (char32_t c : *cps) {
    if (c <= 0x1F && c != U'\t' && c != U'\n' && c != U'\r') return true;
    if (c >= 0x7F && c <= 0x9F) return true;
  }
  return false;
}

// A dotted quad written exactly as its canonical text.
std::optional<std::array<unsigned, 4>> read_dotted_quad(std::string_view text) {
  std::array<unsigned, 4> octets{};
  std::size_t index = 0;
  std::string canonical;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    // A fifth part is refused here, before it could be written past the array.
    if (index == 4) return std::nullopt;
    auto part = parse_generation(text.substr(start, i - start));
    if (!part || *part > 255) return std::nullopt;
    octets[index++] = static_cast<unsigned>(*part);
    if (!canonical.empty()) canonical += '.';
    canonical += std::to_string(*part);
    start = i + 1;
  }
  if (index != 4 || canonical != text) return std::nullopt;
  return octets;
}

// Host names fail here too, "localhost" included, because only a dotted quad is read.
bool private_origin(std::string_view host) {
  auto o = read_dotted_quad(host);
  if (!o) return false;
  return (*o)[0] == 10 || (*o)[0] == 127 || ((*o)[0] == 172 && (*o)[1] >= 16 && (*o)[1] <= 31) ||
         ((*o)[0] == 192 && (*o)[1] == 168);
}

}  // namespace

std::expected<ValidResourceForm, std::string_view> validate_resource_form(const ResourceFormDto& form) {
  if (description_invalid(form.description)) return std::unexpected("resource_field_too_long");
  ValidResourceForm out;
  out.display_name = std::string(base::trim_white_space(form.display_name));
  out.label = std::string(base::trim_white_space(form.label));
  out.origin_host = std::string(base::trim_white_space(form.origin_host));
  if (out.display_name.empty() || out.label.empty() || out.origin_host.empty()) {
    return std::unexpected("resource_required_field");
  }
  // These limits count bytes after trimming, unlike the description's.
  if (out.display_name.size() > 512 || out.label.size() > 512 || out.origin_host.size() > 512) {
    return std::unexpected("resource_field_too_long");
  }
  if (!private_origin(out.origin_host)) return std::unexpected("resource_invalid_origin");
  auto port = parse_form_port(form.origin_port);
  if (!port || *port == 0) return std::unexpected("resource_invalid_port");
  out.origin_port = *port;
  return out;
}

std::optional<std::string> create_description(const ResourceFormDto& form) {
  if (!form.description) return std::nullopt;
  std::string trimmed(base::trim_white_space(*form.description));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> replace_description(const ResourceFormDto& form, const dp::ResourceManagementItem& item) {
  if (!form.description) return std::nullopt;
  std::string trimmed(base::trim_white_space(*form.description));
  // An empty string clears the item's description; nullopt means there is nothing to clear.
  if (trimmed.empty()) return item.description ? std::optional<std::string>(std::string()) : std::nullopt;
  return trimmed;
}

bool replace_allowed(const ResourceFormDto& form, const dp::ResourceManagementItem& item) {
  const auto name = base::trim_white_space(form.display_name);
  bool metadata_changed = name != item.display_name;
  if (form.description) {
    const auto description = base::trim_white_space(*form.description);
    // An item without a description compares as empty, so a blank form field is no change.
    if (description != item.description.value_or(std::string())) metadata_changed = true;
  }
  const auto& desired = item.desired_configuration;
  const auto port = parse_form_port(form.origin_port);
  // A port that does not parse counts as a route change, so it needs the route permission.
  const bool route_changed = base::trim_white_space(form.label) != desired.label ||
                             form.origin_scheme != desired.origin_scheme ||
                             base::trim_white_space(form.origin_host) != desired.origin_host || !port ||
                             *port != desired.origin_port;
  const bool edit_metadata = item.actions.edit_metadata.allowed;
  const bool edit_route = item.actions.edit_route.allowed;
  if (route_changed) return edit_route && (!metadata_changed || edit_metadata);
  // With the route unchanged, a metadata edit needs its own permission, but a form that changes
  // nothing passes with either one.
  return edit_metadata || (edit_route && !metadata_changed);
}

}  // namespace vpntolvek::bridge
