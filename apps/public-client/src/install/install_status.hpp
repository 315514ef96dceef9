#pragma once
// `--status [--json]`, `--repair-installation` and the interactive console:
// what is installed and whether it is healthy, for any user; repair and the
// console's install for the machine's administrator.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "install/install_command.hpp"
#include "install/service_control.hpp"
#include "update/release_paths.hpp"
#include "update/release_store.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::install {

inline constexpr std::uint32_t kStatusSchemaVersion = 2;

struct InstallStatusReport {
  std::string install_root;
  update::ServiceStatusEntry service;
  update::ServiceStatusEntry updater_service;
  update::ReleaseStatus release;
  bool healthy = false;
};

// Queries both services and reads the release records; never fails.
InstallStatusReport gather_install_status(const update::StorePaths& paths, const ServiceManager& services);

// The aligned text lines (each ending in a line feed).
std::string format_install_status_text(const InstallStatusReport& report);
// The pretty JSON object and a line feed; fails for a path that is not UTF-8.
base::Result<std::string> format_install_status_json(const InstallStatusReport& report);

// The repair's one line, after register_product with every flag set.
std::string format_repair_report(const RegistrationReport& report);

// "y" / "yes" in any case with blanks around are yes; anything else, end of
// input included, is no.
bool is_yes_answer(std::string_view line);

// What the console does once it knows the client's state; `ask` shows a
// prompt and reads a line (nullopt: end of input).
struct ConsoleActions {
  bool interactive = false;
  std::function<base::Result<std::optional<std::string>>(std::string_view prompt)> ask;
  std::function<base::Result<void>()> install;
  std::function<base::Result<void>()> uninstall;
  std::function<void(std::string_view line)> print;
};

base::Result<void> run_interactive_console(const ServiceManager& services, const ConsoleActions& actions);

}  // namespace vpntolvek::install
