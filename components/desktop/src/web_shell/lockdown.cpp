/*
 * Decides two things by comparing text: whether an address may be opened, and whether a menu item
 * stays. An address that does not match the development origin still gets its chance against the
 * app's own fixed prefix.
 */
#include "web_shell/lockdown.hpp"

#include <array>

#include "vpntolvek/url/url.hpp"

namespace vpntolvek::web_shell {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, independent of the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> origin_of(std::string_view address) {
  auto url = url::Url::parse(address);
  // No origin means no match, so the caller goes on to the prefix test.
  if (!url || !url->is_special() || !url->has_host()) return std::nullopt;
  return url->scheme() + "://" + url->host();
}

}  // namespace

bool is_trusted_navigation(std::string_view address, std::optional<std::string_view> dev_origin) {
  if (dev_origin) {
    const auto origin = origin_of(address);
    if (origin && *origin == *dev_origin) return true;
  }
  // The asset scheme is not one the URL library reads; its form is fixed.
  constexpr std::string_view prefix = "vpntolvek://localhost";
  if (address.size() < prefix.size() || !equal_ignoring_ascii_case(address.substr(0, prefix.size()), prefix)) {
    return false;
  }
  const std::string_view rest = address.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool keep_context_menu_item(std::string_view name, bool editable, bool has_selection) {
  static constexpr std::array<std::string_view, 7> kEditing{"undo",  "redo",  "cut",      "copy",
                                                            "paste", "pasteAndMatchStyle", "selectAll"};
  if (editable) {
    for (auto kept : kEditing) {
      if (equal_ignoring_ascii_case(name, kept)) return true;
    }
    return false;
  }
  return has_selection && equal_ignoring_ascii_case(name, "copy");
}

}  // namespace vpntolvek::web_shell
