#pragma once
// The product in the desktop and in the list of installed programs: a menu
// entry and a start-at-login entry (with `--start-hidden`) that start the
// desktop app through `current`, and the uninstall entry in the machine
// registry. The public-desktop shortcut has no counterpart and is skipped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::install {

inline constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{B4C8C93B-8F89-4D0D-A7B8-6F3A8656F9DA}";
inline constexpr std::string_view kPublisher = "VPN Tolvek";
inline constexpr std::string_view kProductUrl = "https://vpntolvek.invalid/";
inline constexpr std::string_view kShortcutFileName = "vpntolvek.desktop";

enum class ShortcutKind { StartMenu, Startup };

// Where everything lives, from one system root.
struct RegistrationPlaces {
  std::filesystem::path system_root;
  std::filesystem::path start_menu_shortcut() const;
  std::filesystem::path startup_shortcut() const;
  static RegistrationPlaces system();
};

// The version shown in the uninstall entry: "version" of the active record,
// else this build's.
std::string active_release_version(const std::filesystem::path& install_root);

// One value of a desktop entry with the string escapes of the format.
std::string escape_desktop_value(std::string_view value);
// One Exec argument: double quotes, with `"`, backquote, `$` and `\` escaped
// inside, `%` as `%%`.
std::string quote_desktop_exec_argument(std::string_view argument);

base::Result<std::string> render_desktop_entry(const std::filesystem::path& install_root, ShortcutKind kind);

base::Result<std::uint32_t> estimated_install_size_kib(const std::filesystem::path& install_root);

base::Result<void> write_uninstall_entry(const RegistrationPlaces& places, const std::filesystem::path& install_root,
                                         std::string_view display_version);
base::Result<void> create_product_shortcut(const std::filesystem::path& install_root,
                                           const std::filesystem::path& shortcut, ShortcutKind kind);

// The uninstall entry and both entries; a menu entry failure is reported
// and skipped, a start-at-login failure fails the registration.
base::Result<void> register_product_shortcuts(const RegistrationPlaces& places,
                                              const std::filesystem::path& install_root,
                                              std::string_view display_version);
// The uninstall entry again and the entries that still exist; a removed
// entry is not recreated; entry failures are only reported.
base::Result<void> repair_product_shortcuts(const RegistrationPlaces& places,
                                            const std::filesystem::path& install_root,
                                            std::string_view display_version);
// Both entries and the uninstall entry; the menu folder goes when empty.
base::Result<void> remove_product_registration(const RegistrationPlaces& places);

}  // namespace vpntolvek::install
