#pragma once
// `vpntolvek --install`: makes the running build (or the package folder the
// updater extracted) the active release, registers and starts both
// services, provisions the uninstall guard, writes the product registration
// and prints one summary line. Also `register_product` (shared with the
// repair) and `ensure_elevated`.

#include <optional>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "install/install_options.hpp"
#include "install/service_control.hpp"
#include "update/release_paths.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::install {

enum class InstallAction {
  FreshInstall,
  RepairReleaseState,
  UpgradeInstalledRelease,
  RefreshMissingVersionMetadata,
  ReuseInstalledRelease,
};

// "fresh-install", "repair-release-state", ...
std::string_view install_action_name(InstallAction action);

struct RegistrationPlan {
  bool register_client = true;
  bool register_updater = true;
  bool start_client = true;
  bool start_updater = true;
  bool repair_registration = false;
};

struct RegistrationReport {
  bool client_started = false;
  bool updater_started = false;
  bool registration_repaired = false;
  // The status each registered service was last seen in by these steps, so
  // a restart right after them need not ask the manager again; none for a
  // service these steps did not register.
  std::optional<UnitStatus> client_status;
  std::optional<UnitStatus> updater_status;

  bool client_registered() const { return client_status.has_value(); }
  bool updater_registered() const { return updater_status.has_value(); }
};

// Everything the installation reaches beyond the release store.
struct InstallEnvironment {
  ServiceManager services;
  // Creates or checks this installation's uninstall guard; it fails while an
  // uninstall holds the guard, which keeps install and repair out of it.
  std::function<base::Result<void>(const update::StorePaths&)> provision_uninstall_guard;
  // The shortcuts and the uninstall entry: `repair` rewrites what exists,
  // otherwise everything is created.
  std::function<base::Result<void>(const update::StorePaths&, bool repair)> write_product_registration;
  std::function<base::Result<void>()> ensure_webview2_runtime;
  const base::Clock* clock = nullptr;
  // The running program's full path (the bootstrap source).
  std::filesystem::path executable;
  // The desktop app beside a release ("vpntolvek-desktop").
  std::string desktop_executable;

  static base::Result<InstallEnvironment> system();
};

// Reads `active-release.json` and `current`; a garbled record is reported
// on standard error and counts as absent.
base::Result<InstallAction> decide_install_action(const update::StorePaths& paths);

base::Result<RegistrationReport> register_product(const update::StorePaths& paths, const RegistrationPlan& plan,
                                                  const InstallEnvironment& env);

// The installation proper, for a process with the machine's rights; the
// summary line on success.
base::Result<std::string> bootstrap_install(const InstallOptions& options, const update::StorePaths& paths,
                                            const InstallEnvironment& env);

// `current` and `active-release.json` back to the previous release, and the
// outcome into the update telemetry; its own failures are only logged.
void rollback_after_failed_install(const update::StorePaths& paths, std::string_view phase, std::string_view code,
                                   const base::Error& failure, const base::Clock& clock);

// The command: `paths` is the resolved product data directory (or its
// error); prints the summary line. With origin "auto-update" every failure
// is recorded and ends with `update.lock` deleted.
base::Result<void> run_install_command(const InstallOptions& options,
                                       const base::Result<update::StorePaths>& paths, const InstallEnvironment& env);

// The command's end for a failure before it could run (the elevation, the
// running program's path): with origin "auto-update" the attempt is marked
// failed and `update.lock` deleted, in `paths` or, unresolved, in the
// default product data directory. Gives `failure` back.
base::Result<void> fail_install_command(const InstallOptions& options,
                                        const base::Result<update::StorePaths>& paths, base::Error failure,
                                        const base::Clock& clock);

enum class Elevation { AlreadyElevated, HandedToElevatedCopy };

// Already root: AlreadyElevated. Otherwise the elevated copy runs the same
// arguments and has finished when this returns HandedToElevatedCopy (the
// caller ends with exit code 0); "failed to request elevation via UAC" when
// the dialog was dismissed or the authorisation refused.
base::Result<Elevation> ensure_elevated(std::span<const std::string> args);

}  // namespace vpntolvek::install
