#pragma once
// The two services of the product and the operations every other part uses
// to talk to the service manager: query, start, stop, create-or-update and
// delete. The manager is systemd, driven through `systemctl` with an argv;
// starts and stops never block in systemctl: the unit's state is polled
// every 500 ms for at most 20 s.

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/locations.hpp"

namespace vpntolvek::install {

struct ServiceDefinition {
  std::string_view service_name;
  std::string_view display_name;
  std::string_view description;
  // The client waits for the network instead of a delayed start.
  bool delayed_auto_start = false;
  std::string_view unit_name;
  platform::Executable executable;
};

inline constexpr ServiceDefinition kClientService{
    "VpnTolvekClient", "VPN Tolvek Client", "Provides secure tunnel access for VPN Tolvek.", true,
    "vpntolvek-client.service", platform::Executable::Agent};
inline constexpr ServiceDefinition kUpdaterService{
    "VpnTolvekUpdater", "VPN Tolvek Updater", "Keeps VPN Tolvek updated and repairs the client service.", false,
    "vpntolvek-updater.service", platform::Executable::Updater};

// The state of one service as queried. `Other` carries the manager's own
// state text ("masked", "reloading", ...).
struct ServiceState {
  enum class Kind { NotInstalled, Stopped, Starting, Stopping, Running, Other };
  Kind kind = Kind::NotInstalled;
  std::string other;

  std::string label() const;
  bool operator==(const ServiceState&) const = default;
};

// The stable code of `--status --json`: "not_installed", "stopped",
// "start_pending", "stop_pending", "running", "other_{}".
std::string service_state_code(const ServiceState& state);

// What one `systemctl show` told about a unit.
struct UnitStatus {
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::uint32_t main_pid = 0;
  // Asked in the same round trip, for `ensure_windows_service`.
  std::string unit_file_state;
  std::string need_daemon_reload;
};

// The state a unit status maps to.
ServiceState service_state_of(const UnitStatus& status);

// Where the service manager and its files are, and how waits pass time.
struct ServiceManager {
  std::filesystem::path systemctl;
  std::filesystem::path unit_dir;
  std::filesystem::path environment_file;
  const base::Clock* clock = nullptr;
  // Sleeps between two polls of a state wait.
  std::function<void(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds poll_interval{500};
  std::chrono::seconds wait_limit{20};
  // Deadline of one systemctl run.
  std::chrono::milliseconds command_deadline{std::chrono::seconds(60)};

  // The machine's manager: `usr/bin/systemctl`, `etc/systemd/system` and
  // `etc/vpntolvek/environment` under the system root, the real clock and
  // real sleeps.
  static ServiceManager system();
};

// `"<install root>/current/<program>" --service` (the path as shown, not escaped).
base::Result<std::string> service_command_line(const std::filesystem::path& install_root,
                                               const ServiceDefinition& definition);
base::Result<std::string> client_service_command_line(const std::filesystem::path& install_root);
base::Result<std::string> updater_service_command_line(const std::filesystem::path& install_root);

// Refuses an install root with C0 controls or DEL: nothing written into a
// unit, a desktop entry or the registry may carry one.
base::Result<> check_install_root_text(const std::filesystem::path& install_root);

// One argument of a unit's ExecStart, in double quotes with `\` and `"`
// escaped, `%` as `%%` and `$` as `$$`.
std::string quote_unit_exec_argument(std::string_view argument);
// The program of an ExecStart: in double quotes, `%` as `%%`; systemd
// expands no variable there and refuses quotes and backslashes in it.
std::string quote_unit_exec_program(std::string_view program);

// The unit file of a service installed at `install_root`.
base::Result<std::string> render_unit_file(const ServiceDefinition& definition,
                                           const std::filesystem::path& install_root,
                                           const std::filesystem::path& environment_file);

base::Result<UnitStatus> query_unit_status(const ServiceManager& manager, const ServiceDefinition& definition);
// The status of several units in one `systemctl show`, in their order.
base::Result<std::vector<UnitStatus>> query_unit_statuses(const ServiceManager& manager,
                                                          std::span<const ServiceDefinition* const> definitions);
base::Result<ServiceState> query_windows_service_state(const ServiceManager& manager,
                                                       const ServiceDefinition& definition);
// Waits for Running or Stopped: one query at once, then one every poll
// interval; the state is checked before the elapsed time.
base::Result<> wait_for_service_state(const ServiceManager& manager, const ServiceDefinition& definition,
                                      ServiceState::Kind awaited);
base::Result<> start_windows_service(const ServiceManager& manager, const ServiceDefinition& definition);
base::Result<> stop_windows_service(const ServiceManager& manager, const ServiceDefinition& definition);
// `stop_windows_service`, then `start_windows_service`, with the same
// outcomes; the start takes the state the stop's wait saw last instead of
// asking the manager again.
base::Result<> restart_windows_service(const ServiceManager& manager, const ServiceDefinition& definition);
// The same operations from a status the caller saw a moment ago (the one an
// earlier operation of this run gave back), instead of one query of their
// own; each gives the status it saw last. Each `systemctl` run costs tens of
// ms, and the installer works through both services several times in a row.
base::Result<UnitStatus> start_windows_service_from(const ServiceManager& manager, const ServiceDefinition& definition,
                                                    const UnitStatus& seen);
base::Result<UnitStatus> restart_windows_service_from(const ServiceManager& manager,
                                                      const ServiceDefinition& definition, const UnitStatus& seen);
// Stops the unit, lifts a mask of it (the manager's enable and disable skip
// a masked unit), disables it and removes its file; a unit the manager does
// not know and that has no file is already deleted.
base::Result<> delete_windows_service(const ServiceManager& manager, const ServiceDefinition& definition);
// Writes the unit by rename (a mask or any other symlink at its path is
// replaced, never written through), reloads the manager and enables it.
base::Result<> ensure_windows_service(const ServiceManager& manager, const ServiceDefinition& definition,
                                      const std::filesystem::path& install_root);
// `ensure_windows_service`, giving the unit's status as the manager knows it
// afterwards (asked again only when the unit was written).
base::Result<UnitStatus> ensure_service_unit(const ServiceManager& manager, const ServiceDefinition& definition,
                                             const std::filesystem::path& install_root);
// The same from the status `query_unit_statuses` gave a moment ago.
base::Result<UnitStatus> ensure_service_unit_from(const ServiceManager& manager, const ServiceDefinition& definition,
                                                  const std::filesystem::path& install_root, const UnitStatus& seen);
inline base::Result<> ensure_client_service(const ServiceManager& manager, const std::filesystem::path& install_root) {
  return ensure_windows_service(manager, kClientService, install_root);
}
inline base::Result<> ensure_updater_service(const ServiceManager& manager, const std::filesystem::path& install_root) {
  return ensure_windows_service(manager, kUpdaterService, install_root);
}

}  // namespace vpntolvek::install
