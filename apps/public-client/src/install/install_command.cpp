/*
 * Installs a release and brings the two services up on it, undoing the release switch when a later
 * step fails. run_install_command checks the web runtime and calls bootstrap_install, which
 * decides the action, places the files, registers and starts the services through
 * register_product, and restarts them where needed. The RegistrationReport carries the unit
 * statuses from registration to the restart, which saves repeated queries. For an auto-update the
 * steps are also written to the update telemetry, and the update lock is removed on success and on
 * failure. Telemetry that cannot be written is logged and does not change the outcome.
 */
#include "install/install_command.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "install/product_registration.hpp"
#include "install/release_files.hpp"
#include "install/webview2_runtime.hpp"
#include "paths/build_version.hpp"
#include "update/release_store.hpp"
#include "update/update_apply.hpp"
#include "update/update_lock.hpp"
#include "update/update_telemetry.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/report.hpp"
#include "vpntolvek/base/semver.hpp"
#include "vpntolvek/platform/elevation.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "vpntolvek/platform/uninstall_guard.hpp"

namespace vpntolvek::install {
namespace {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

void log_in(const update::StorePaths& paths, std::string message, const base::Clock& clock) {
  client_log::log_event_in(paths::ClientPaths{paths.root}, std::move(message), clock);
}

// A telemetry write that failed is one log line and changes nothing else.
void log_telemetry(const update::StorePaths& paths, const Result<void>& written, std::string_view what,
                   const base::Clock& clock) {
  if (!written) log_in(paths, fmt::format("{}: {}", what, base::format_one_line(written.error())), clock);
}

// For failure paths, where the first error must reach the caller and a failed delete must not
// replace it. The success path uses update::remove_update_lock, whose failure counts.
void delete_lock_quietly(const fs::path& lock) { (void)platform::remove_file(lock); }

// Starting a service that already runs would leave it on the old files, so the actions that
// replace an existing release need a restart. A fresh install, or a reuse outside an auto-update,
// is done once the services are started.
bool restarts(InstallAction action, InstallOrigin origin) {
  return origin == InstallOrigin::AutoUpdate || action == InstallAction::RepairReleaseState ||
         action == InstallAction::UpgradeInstalledRelease || action == InstallAction::RefreshMissingVersionMetadata;
}

// Puts the step's error beneath a context message, so the log line shows both; success passes
// through unchanged.
Result<void> with(Result<void> step, std::string_view context) {
  if (step) return step;
  return std::unexpected(Error(std::string(context), std::move(step).error()));
}

// The same for steps that give a status, which is dropped here.
Result<void> with(const Result<UnitStatus>& step, std::string_view context) {
  if (step) return {};
  return std::unexpected(Error(std::string(context), step.error()));
}

// A unit this run registered and then saw enabled, with nothing for the
// manager to reload, and running needs no second ensure (nothing changed it
// since, and each check costs a `systemctl` run), and its stop can start from
// that status: a stale "running" only sends a stop to a unit that may have
// stopped already, which changes nothing. Any other unit is ensured and asked
// again.
const UnitStatus* running_as_registered(const std::optional<UnitStatus>& seen) {
  // The pointer returned leads into `seen`, so it is valid only as long as the caller's report.
  if (!seen || service_state_of(*seen).kind != ServiceState::Kind::Running || seen->unit_file_state != "enabled" ||
      seen->need_daemon_reload != "no") {
    return nullptr;
  }
  return &*seen;
}

// Makes sure of both units before the client is restarted, so trouble with either one comes back
// while the client is still untouched, and bootstrap_install answers it with a rollback.
Result<void> restart_client(const update::StorePaths& paths, const InstallEnvironment& env,
                            const RegistrationReport& registered) {
  const auto& sm = env.services;
  const auto* client = running_as_registered(registered.client_status);
  const auto* updater = running_as_registered(registered.updater_status);
  constexpr std::string_view kRestartFailed = "failed to restart Windows service after bundled update";
  if (!client) {
    TRY(with(ensure_windows_service(sm, kClientService, paths.root), "failed to ensure Windows service after update"));
  }
  if (!updater) {
    TRY(with(ensure_updater_service(sm, paths.root), "failed to ensure updater Windows service after update"));
  }
  if (client) return with(restart_windows_service_from(sm, kClientService, *client), kRestartFailed);
  return with(restart_windows_service(sm, kClientService), kRestartFailed);
}

// Called after the client restart has succeeded. Its failure ends the install with an error but
// starts no rollback, unlike a failure in restart_client.
Result<void> restart_updater(const update::StorePaths& paths, const InstallEnvironment& env,
                             const RegistrationReport& registered) {
  const auto& sm = env.services;
  const auto* updater = running_as_registered(registered.updater_status);
  constexpr std::string_view kRestartFailed = "failed to restart updater Windows service after bundled update";
  if (updater) return with(restart_windows_service_from(sm, kUpdaterService, *updater), kRestartFailed);
  TRY(with(ensure_updater_service(sm, paths.root), "failed to ensure updater Windows service after update"));
  return with(restart_windows_service(sm, kUpdaterService), kRestartFailed);
}

}  // namespace

std::string_view install_action_name(InstallAction action) {
  switch (action) {
    case InstallAction::FreshInstall:
      return "fresh-install";
    case InstallAction::RepairReleaseState:
      return "repair-release-state";
    case InstallAction::UpgradeInstalledRelease:
      return "upgrade-installed-release";
    case InstallAction::RefreshMissingVersionMetadata:
      return "refresh-missing-version-metadata";
    case InstallAction::ReuseInstalledRelease:
      break;
  }
  // Reached for ReuseInstalledRelease, and it also gives a value outside the enumerators a name.
  return "reuse-installed-release";
}

Result<InstallEnvironment> InstallEnvironment::system() {
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(Error("failed to resolve current executable path", Error(exe.error())));
  InstallEnvironment env;
  env.services = ServiceManager::system();
  env.provision_uninstall_guard = [](const update::StorePaths& paths) -> Result<void> {
    auto provisioned = platform::provision_uninstall_guard(paths.root);
    if (!provisioned) return std::unexpected(Error(provisioned.error()));
    return {};
  };
  env.write_product_registration = [](const update::StorePaths& paths, bool repair) -> Result<void> {
    const auto places = RegistrationPlaces::system();
    // Read when the function is called, not when the environment is built: in bootstrap_install
    // that is after the new files are in place, so the shortcuts and the uninstall entry get the
    // version active by then.
    const auto version = active_release_version(paths.root);
    return repair ? repair_product_shortcuts(places, paths.root, version)
                  : register_product_shortcuts(places, paths.root, version);
  };
  env.ensure_webview2_runtime = []() -> Result<void> {
    // The qualification is needed: inside this member function the bare name would find the data
    // member of the same name instead of the free function.
    auto present = install::ensure_webview2_runtime();
    if (!present) return std::unexpected(Error(present.error()));
    return {};
  };
  env.clock = &base::real_clock();
  env.executable = *exe;
  env.desktop_executable = std::string(platform::executable_name(platform::Executable::Desktop));
  return env;
}

// The checks go from the worst state to the best, and the first match decides: no usable record, a
// `current` that does not match the record, no version in the record, an older version, and
// otherwise reuse. It must run before new files are placed, since it judges the release they
// replace.
Result<InstallAction> decide_install_action(const update::StorePaths& paths) {
  auto record = update::load_active_release_record(paths);
  if (!record) {
    std::fputs(fmt::format("ignoring unparseable active release record during bootstrap install: {}\n",
                           base::format_one_line(record.error()))
                   .c_str(),
               stderr);
    return InstallAction::FreshInstall;
  }
  if (!record->has_value()) return InstallAction::FreshInstall;
  std::optional<std::string> installed;
  // A version that is present but not a string counts as missing and leads to
  // RefreshMissingVersionMetadata.
  if (const auto it = (*record)->extra.find("version"); it != (*record)->extra.end() && it->second.is_string()) {
    installed = std::string(it->second.text());
  }
  const bool matches = TRY(update::inspect_active_release(paths));
  if (!matches) return InstallAction::RepairReleaseState;
  if (!installed) return InstallAction::RefreshMissingVersionMetadata;
  const auto build = TRY(base::parse_semantic_version(paths::build_version()));
  const auto parsed = base::parse_semantic_version(*installed);
  // Build 1.4.0 over an installed 1.3.9 is an upgrade; over 1.4.0 or 1.5.0 it is a reuse, so an
  // older build does not replace a newer release. An installed version that cannot be parsed is
  // upgraded as well, while an unparseable build version is an error above.
  if (!parsed || build > *parsed) return InstallAction::UpgradeInstalledRelease;
  return InstallAction::ReuseInstalledRelease;
}

// Stops at the first failure, with no undo of its own; the caller decides about a rollback. The
// root and the layout are checked here again because the repair also calls this without going
// through bootstrap_install.
Result<RegistrationReport> register_product(const update::StorePaths& paths, const RegistrationPlan& plan,
                                            const InstallEnvironment& env) {
  TRY(check_install_root_text(paths.root));
  TRY(update::ensure_release_layout(paths));
  // Comes before any service is touched: the guard cannot be provisioned while an uninstall holds
  // it, and this run must then not register units that the uninstall is removing.
  if (auto guard = env.provision_uninstall_guard(paths); !guard) {
    return std::unexpected(Error("uninstall_guard_provision_failed", std::move(guard).error()));
  }
  RegistrationReport report;
  const auto& sm = env.services;
  // Each step goes on from the status the one before saw of its unit; both
  // units are asked about in one round trip.
  if (plan.register_client && plan.register_updater) {
    // The order matters: the statuses come back by position, the client at 0 and the updater at 1.
    const ServiceDefinition* const both[] = {&kClientService, &kUpdaterService};
    auto statuses = query_unit_statuses(sm, both);
    if (!statuses) return std::unexpected(Error("failed to open Windows Service Control Manager", statuses.error()));
    report.client_status = TRY(ensure_service_unit_from(sm, kClientService, paths.root, (*statuses)[0]));
    report.updater_status = TRY(ensure_service_unit_from(sm, kUpdaterService, paths.root, (*statuses)[1]));
  } else if (plan.register_client) {
    report.client_status = TRY(ensure_service_unit(sm, kClientService, paths.root));
  } else if (plan.register_updater) {
    report.updater_status = TRY(ensure_service_unit(sm, kUpdaterService, paths.root));
  }
  if (plan.start_client) {
    // A status exists only if this run registered the unit. A plan that starts without registering
    // takes the other branch, and the report then keeps no status for that service.
    if (report.client_status) {
      report.client_status = TRY(start_windows_service_from(sm, kClientService, *report.client_status));
    } else {
      TRY(start_windows_service(sm, kClientService));
    }
    report.client_started = true;
  }
  if (plan.start_updater) {
    if (report.updater_status) {
      report.updater_status = TRY(start_windows_service_from(sm, kUpdaterService, *report.updater_status));
    } else {
      TRY(start_windows_service(sm, kUpdaterService));
    }
    report.updater_started = true;
  }
  // Last, so shortcuts and the uninstall entry are written only after the requested services have
  // started.
  TRY(env.write_product_registration(paths, plan.repair_registration));
  // Set after either kind of write, whether the plan asked for a repair or for creating
  // everything.
  report.registration_repaired = true;
  return report;
}

// Returns nothing because the caller goes on to report the original failure. The telemetry keeps
// that failure's text as the reason; if the rollback fails too, both texts are joined, as in "A;
// rollback failed: B".
void rollback_after_failed_install(const update::StorePaths& paths, std::string_view phase, std::string_view code,
                                   const Error& failure, const base::Clock& clock) {
  const auto message = base::format_one_line(failure);
  auto rolled = update::rollback_to_previous_release(paths);
  if (rolled) {
    log_telemetry(paths, update::mark_update_rolled_back(paths, *rolled, phase, code, message, clock),
                  "failed to record auto-update rollback telemetry", clock);
    return;
  }
  const auto text = fmt::format("{}; rollback failed: {}", message, base::format_one_line(rolled.error()));
  log_telemetry(paths, update::mark_update_failed(paths, phase, code, text, clock),
                "failed to record auto-update failure telemetry", clock);
}

Result<std::string> bootstrap_install(const InstallOptions& options, const update::StorePaths& paths,
                                      const InstallEnvironment& env) {
  const auto& clock = *env.clock;
  const auto origin = options.install_origin;
  TRY(check_install_root_text(paths.root));
  TRY(update::ensure_release_layout(paths));
  // Taken before install_release_files, which changes the state this decision reads.
  const auto action = TRY(decide_install_action(paths));
  RegistrationPlan plan;
  if (action == InstallAction::FreshInstall) {
    plan.repair_registration = false;
  } else if (origin == InstallOrigin::AutoUpdate) {
    plan.repair_registration = true;
  } else {
    // Before the new files: does the installed release ship the desktop app?
    const auto desktop = TRY(update::join_path_segment(paths.current(), env.desktop_executable, "release file name"));
    auto kind = platform::inspect_follow(desktop);
    // If the check fails or finds no regular file, the value is false and the registration is
    // created in full instead of repaired. A symlink is followed, so its target is what counts.
    plan.repair_registration = kind && *kind == platform::FileKind::regular;
  }
  if (origin == InstallOrigin::AutoUpdate) {
    log_telemetry(paths, update::mark_update_install_started(paths, clock),
                  "failed to record auto-update install start telemetry", clock);
  }
  // An auto-update that finds its release already installed copies nothing, yet it still registers
  // and restarts the services below.
  const bool new_files = action != InstallAction::ReuseInstalledRelease;
  if (new_files) TRY(install_release_files(options, paths, origin, env.executable));
  auto registered = register_product(paths, plan, env);
  if (!registered) {
    // Without new files the active release was there before this run, and a rollback would replace
    // it with an older one because of an unrelated failure.
    if (new_files) {
      rollback_after_failed_install(paths, "repair", "install_repair_failed", registered.error(), clock);
    }
    return std::unexpected(std::move(registered).error());
  }
  if (restarts(action, origin)) {
    if (auto restarted = restart_client(paths, env, *registered); !restarted) {
      rollback_after_failed_install(paths, "restart", "service_restart_failed", restarted.error(), clock);
      // Covers callers that use this function directly; run_install_command deletes the lock again
      // on its failure path, where a lock that is already gone does no harm.
      if (origin == InstallOrigin::AutoUpdate) delete_lock_quietly(paths.update_lock());
      return std::unexpected(std::move(restarted).error());
    }
    TRY(restart_updater(paths, env, *registered));
  }
  if (origin == InstallOrigin::AutoUpdate) {
    // Before success is recorded: if the lock cannot be removed, the install fails and the attempt
    // is not marked as succeeded.
    TRY(update::remove_update_lock(paths.update_lock()));
    log_telemetry(paths, update::mark_update_succeeded(paths, clock), "failed to record auto-update success telemetry",
                  clock);
  }
  return fmt::format(
      "VPN Tolvek Client installation is ready at {}. The Windows services were registered and started. "
      "Action: {}. Origin: {}.\n",
      base::display(paths.root), install_action_name(action), install_origin_text(origin));
}

Result<void> run_install_command(const InstallOptions& options, const Result<update::StorePaths>& paths,
                                 const InstallEnvironment& env) {
  // The inner function gathers unresolved paths, a missing web runtime and a failed install into
  // one result, so each of them ends in fail_install_command and none skips the auto-update
  // cleanup.
  auto outcome = [&]() -> Result<std::string> {
    if (!paths) return std::unexpected(paths.error());
    TRY(env.ensure_webview2_runtime());
    return bootstrap_install(options, *paths, env);
  }();
  if (!outcome) return fail_install_command(options, paths, std::move(outcome).error(), *env.clock);
  std::fputs(outcome->c_str(), stdout);
  std::fflush(stdout);
  return {};
}

Result<void> fail_install_command(const InstallOptions& options, const Result<update::StorePaths>& paths,
                                  Error failure, const base::Clock& clock) {
  if (options.install_origin == InstallOrigin::AutoUpdate) {
    // With unresolved paths the lock is looked for in the default product data directory;
    // otherwise a failed update could leave its lock behind. For any other origin the function
    // just hands the failure back.
    const update::StorePaths lock_home =
        paths ? *paths : update::StorePaths{platform::location(platform::Location::ProductDataDir)};
    log_telemetry(lock_home,
                  update::mark_update_failed(lock_home, "install", "install_failed", base::format_one_line(failure),
                                             clock),
                  "failed to record auto-update install failure telemetry", clock);
    // After the telemetry, so the attempt is marked failed before the lock goes; a failed
    // telemetry write does not keep the lock in place.
    delete_lock_quietly(lock_home.update_lock());
  }
  return std::unexpected(std::move(failure));
}

// Blocks until the elevated copy has ended, so the caller must not do the work a second time on
// HandedToElevatedCopy.
Result<Elevation> ensure_elevated(std::span<const std::string> args) {
  if (platform::process_is_elevated()) return Elevation::AlreadyElevated;
  auto ran = platform::run_elevated_copy(args);
  if (!ran) return std::unexpected(Error("failed to request elevation via UAC", Error(ran.error())));
  // The two codes count only if the copy exited by itself, not if a signal ended it. Any other
  // end, including a failing exit code of the installation, still counts as handed over.
  if (!ran->signaled && (ran->value == platform::kElevationDismissed || ran->value == platform::kElevationNotAuthorized)) {
    return fail("failed to request elevation via UAC");
  }
  return Elevation::HandedToElevatedCopy;
}

}  // namespace vpntolvek::install
