/*
 * Writes, repairs and removes the marks an installation leaves outside its own folder: two desktop
 * entry files and the uninstall key in the registry. The program paths in them go through the
 * `current` link under the install root, so they stay valid when the link moves to another
 * release. Registering and repairing write the uninstall key first and then run
 * create_product_shortcut for the entries, which needs `current` to lead to a release with the
 * desktop binary. A failed menu entry is reported and passed over, while a failed start-at-login
 * entry stops a registration or a removal.
 */
#include "install/product_registration.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "install/install_context.hpp"
#include "install/service_control.hpp"
#include "paths/build_version.hpp"
#include "update/release_paths.hpp"
#include "update/release_store.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/report.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::install {
namespace {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

std::string_view kind_word(ShortcutKind kind) { return kind == ShortcutKind::StartMenu ? "Start Menu" : "Startup"; }

// False also when the path cannot be inspected, so callers treat an unreadable entry like a
// missing one.
bool is_file(const fs::path& path) {
  auto kind = platform::inspect_follow(path);
  return kind && *kind == platform::FileKind::regular;
}

void report_skip(const fs::path& install_root, const std::string& line) {
  client_log::log_event_in(paths::ClientPaths{install_root}, line);
  std::fputs(fmt::format("VPN Tolvek {}\n", line).c_str(), stderr);
}

Result<fs::path> agent_in_current(const fs::path& install_root) {
  return update::join_path_segment(install_root / update::kCurrentLink,
                                   platform::executable_name(platform::Executable::Agent), "release file name");
}

// Puts the step's own text in front of the registry's message, so the error names the value that
// failed.
Result<void> registry_step(const platform::RegistryResult<void>& r, std::string_view what) {
  if (r) return {};
  return std::unexpected(Error(std::string(what), Error(r.error().message())));
}

}  // namespace

namespace {
// Looks the location up in the platform's table and appends its relative path to the root. A
// location absent from the table yields the root itself, not an error.
fs::path below(const fs::path& root, platform::Location which) {
  for (const auto& entry : platform::kLocations) {
    if (entry.location == which) return root / entry.relative;
  }
  return root;
}
}  // namespace

fs::path RegistrationPlaces::start_menu_shortcut() const {
  return below(system_root, platform::Location::ApplicationsDir) / kShortcutFileName;
}
fs::path RegistrationPlaces::startup_shortcut() const {
  return below(system_root, platform::Location::AutostartDir) / kShortcutFileName;
}
RegistrationPlaces RegistrationPlaces::system() { return RegistrationPlaces{platform::system_root()}; }

// Falls back to this build's version in four cases: the record cannot be read, there is none, it
// has no "version" key, or the value is not a string. The key is one that install_release_files
// stores with each release.
std::string active_release_version(const fs::path& install_root) {
  auto record = update::load_active_release_record(update::StorePaths{install_root});
  if (record && *record) {
    const auto it = (*record)->extra.find("version");
    if (it != (*record)->extra.end() && it->second.is_string()) return std::string(it->second.text());
  }
  return std::string(paths::build_version());
}

std::string escape_desktop_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a leading space needs the escape, because readers drop blanks after the equals
        // sign: " a b" becomes "\sa b".
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The result still needs escape_desktop_value, which doubles the backslashes added here: /opt/a$b
// becomes "/opt/a\$b" here and "/opt/a\\$b" in the file. A percent sign is doubled because Exec
// reserves it for field codes such as %u.
std::string quote_desktop_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> render_desktop_entry(const fs::path& install_root, ShortcutKind kind) {
  TRY(check_install_root_text(install_root));
  const auto current = install_root / update::kCurrentLink;
  const auto target = TRY(update::join_path_segment(current, platform::executable_name(platform::Executable::Desktop),
                                                    "release file name"));
  std::string exec = quote_desktop_exec_argument(target.native());
  // Added after the closing quote, so that it reads as a separate argument and not as part of the
  // file name.
  if (kind == ShortcutKind::Startup) exec += " --start-hidden";
  std::string entry = "[Desktop Entry]\nType=Application\nName=VPN Tolvek\n";
  // The order mirrors reading: a reader undoes the value escapes first and the Exec quoting
  // second.
  entry += fmt::format("Exec={}\n", escape_desktop_value(exec));
  entry += fmt::format("Path={}\n", escape_desktop_value(current.native()));
  // Only an icon the release ships; none is named otherwise.
  const auto icon = current / "vpntolvek.png";
  if (is_file(icon)) entry += fmt::format("Icon={}\n", escape_desktop_value(icon.native()));
  return entry;
}

Result<std::uint32_t> estimated_install_size_kib(const fs::path& install_root) {
  const auto agent = TRY(agent_in_current(install_root));
  std::error_code ec;
  const auto size = fs::file_size(agent, ec);
  if (ec) return fail(fmt::format("failed to read the size of {}: {}", base::display(agent), ec.message()));
  // Covers the agent executable alone, not the whole release, and rounds up: 1 byte gives 1, 1024
  // bytes give 1 and 1025 give 2.
  const auto kib = (size + 1023) / 1024;
  // The registry value has 32 bits; without the limit a larger number would wrap round to a small
  // one.
  return static_cast<std::uint32_t>(std::min<std::uintmax_t>(kib, 4294967295u));
}

// The first failed write ends the function and leaves the values written so far in the key; a
// later call starts again from the first value.
Result<void> write_uninstall_entry(const RegistrationPlaces& places, const fs::path& install_root,
                                   std::string_view display_version) {
  TRY(check_install_root_text(install_root));
  const platform::Registry registry(places.system_root);
  auto key = registry.create_key(kUninstallKey);
  if (!key) {
    return std::unexpected(Error(fmt::format(kCreateRegistryKey, kUninstallKey), Error(key.error().message())));
  }
  const auto agent = TRY(agent_in_current(install_root));
  // The quotes keep a path with spaces in one piece when the command below is split into
  // arguments.
  const auto quoted = fmt::format("\"{}\"", base::display(agent));
  const auto uninstall = fmt::format("{} --uninstall", quoted);
  using V = platform::RegistryValue;
  TRY(registry_step(key->write_value("DisplayName", V::string("VPN Tolvek")), "failed to write uninstall DisplayName"));
  TRY(registry_step(key->write_value("DisplayVersion", V::string(display_version)),
                    "failed to write uninstall DisplayVersion"));
  TRY(registry_step(key->write_value("Publisher", V::string(kPublisher)), "failed to write uninstall Publisher"));
  TRY(registry_step(key->write_value("URLInfoAbout", V::string(kProductUrl)), "failed to write uninstall URLInfoAbout"));
  TRY(registry_step(key->write_value("HelpLink", V::string(kProductUrl)), "failed to write uninstall HelpLink"));
  TRY(registry_step(key->write_value("InstallLocation", V::string(base::display_string(install_root))),
                    "failed to write uninstall InstallLocation"));
  // The index after the comma stays outside the quotes and picks the first icon.
  TRY(registry_step(key->write_value("DisplayIcon", V::string(quoted + ",0")), "failed to write uninstall DisplayIcon"));
  TRY(registry_step(key->write_value("UninstallString", V::string(uninstall)),
                    "failed to write uninstall UninstallString"));
  // The same command as above: the agent gets no extra flag for a quiet removal.
  TRY(registry_step(key->write_value("QuietUninstallString", V::string(uninstall)),
                    "failed to write uninstall QuietUninstallString"));
  TRY(registry_step(key->write_value("NoModify", V::dword(1)), "failed to write uninstall NoModify"));
  TRY(registry_step(key->write_value("NoRepair", V::dword(1)), "failed to write uninstall NoRepair"));
  // The size is only informative, so a failed measurement leaves the value out; a failed write
  // still fails the entry.
  if (auto size = estimated_install_size_kib(install_root)) {
    TRY(registry_step(key->write_value("EstimatedSize", V::dword(*size)), "failed to write uninstall EstimatedSize"));
  }
  return {};
}

Result<void> create_product_shortcut(const fs::path& install_root, const fs::path& shortcut, ShortcutKind kind) {
  const auto target = TRY(update::join_path_segment(install_root / update::kCurrentLink,
                                                    platform::executable_name(platform::Executable::Desktop),
                                                    "release file name"));
  // Refuses to write an entry that would start nothing. As the path runs through `current`, this
  // also fails when the link is missing or leads nowhere.
  if (!is_file(target)) {
    return fail(fmt::format("desktop binary not found for product shortcut: {}", base::display(target)));
  }
  const auto entry = TRY(render_desktop_entry(install_root, kind));
  auto written = platform::write_file_atomic(shortcut, entry);
  if (!written) {
    return std::unexpected(
        Error(fmt::format("failed to create {} shortcut {}", kind_word(kind), base::display(shortcut)),
              Error(fmt::format("failed to write {}", base::display(shortcut)), Error(written.error()))));
  }
  return {};
}

Result<void> register_product_shortcuts(const RegistrationPlaces& places, const fs::path& install_root,
                                        std::string_view display_version) {
  TRY(write_uninstall_entry(places, install_root, display_version));
  for (const auto kind : {ShortcutKind::StartMenu, ShortcutKind::Startup}) {
    const auto path = kind == ShortcutKind::StartMenu ? places.start_menu_shortcut() : places.startup_shortcut();
    // Joins the two steps, creating the folder and writing the entry, into one result, so the
    // choice between skipping and failing is made once for both.
    auto made = [&]() -> Result<void> {
      const auto folder = path.parent_path();
      if (auto created = platform::create_directory_tree(folder); !created) {
        return std::unexpected(Error(fmt::format(kCreateFolder, base::display(folder)), Error(created.error())));
      }
      return create_product_shortcut(install_root, path, kind);
    }();
    if (made) continue;
    // The menu entry comes first in the loop, so it has been made or skipped by the time this ends
    // the registration. Nothing written before is undone.
    if (kind == ShortcutKind::Startup) return made;
    report_skip(install_root,
                fmt::format("Start Menu shortcut registration skipped: {}", base::format_one_line(made.error())));
  }
  return {};
}

Result<void> repair_product_shortcuts(const RegistrationPlaces& places, const fs::path& install_root,
                                      std::string_view display_version) {
  TRY(write_uninstall_entry(places, install_root, display_version));
  for (const auto kind : {ShortcutKind::StartMenu, ShortcutKind::Startup}) {
    const auto path = kind == ShortcutKind::StartMenu ? places.start_menu_shortcut() : places.startup_shortcut();
    // No folder is created here, unlike in registration: a file that exists already has one.
    if (!is_file(path)) continue;
    if (auto made = create_product_shortcut(install_root, path, kind); !made) {
      report_skip(install_root, fmt::format("{} shortcut repair skipped: {}", kind_word(kind),
                                            base::format_one_line(made.error())));
    }
  }
  return {};
}

// Can be repeated after a partial failure, because a shortcut file that is already gone counts as
// removed.
Result<void> remove_product_registration(const RegistrationPlaces& places) {
  const auto menu = places.start_menu_shortcut();
  if (auto removed = platform::remove_file(menu); removed) {
    std::error_code ec;
    fs::remove(menu.parent_path(), ec);  // only when empty; a failure leaves it
  } else if (!removed.error().not_found()) {
    std::fputs(fmt::format("VPN Tolvek Start Menu shortcut removal skipped: {}\n",
                           base::format_one_line(Error(fmt::format(kRemove, base::display(menu)), Error(removed.error()))))
                   .c_str(),
               stderr);
  }
  const auto startup = places.startup_shortcut();
  if (auto removed = platform::remove_file(startup); !removed && !removed.error().not_found()) {
    return std::unexpected(Error(fmt::format(kRemove, base::display(startup)), Error(removed.error())));
  }
  const platform::Registry registry(places.system_root);
  // Comes last, so a failure on the login entry returns earlier and keeps the uninstall entry,
  // from which the removal can be started again.
  if (auto deleted = registry.delete_tree(kUninstallKey); !deleted) {
    return std::unexpected(Error(fmt::format(kDeleteRegistryKey, kUninstallKey), Error(deleted.error().message())));
  }
  return {};
}

}  // namespace vpntolvek::install
