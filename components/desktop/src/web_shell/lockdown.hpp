#pragma once
// The web views' lock-down rules that do not depend on the toolkit: which
// addresses a window may navigate to, and which context-menu items stay.
//
//   if (!is_trusted_navigation(uri, dev_origin)) cancel();
//   if (!keep_context_menu_item(name, editable, has_selection)) remove(item);

#include <optional>
#include <string_view>

namespace vpntolvek::web_shell {

// The front end's development server, trusted by debug builds only.
inline constexpr std::string_view kDevServerOrigin = "http://127.0.0.1:5173";

// The app's own page (scheme "vpntolvek", host "localhost", no port or
// credentials) or, when given, an address whose origin is `dev_origin`.
bool is_trusted_navigation(std::string_view address, std::optional<std::string_view> dev_origin = std::nullopt);

// Names compare ignoring the case of ASCII letters. An editable target keeps
// undo, redo, cut, copy, paste, pasteAndMatchStyle and selectAll; any other
// keeps only copy, and only with a selection.
bool keep_context_menu_item(std::string_view name, bool editable, bool has_selection);

}  // namespace vpntolvek::web_shell
