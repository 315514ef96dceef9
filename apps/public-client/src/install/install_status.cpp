/*
 * Gathers the state of both services and the release into one report, renders it as text or JSON,
 * words the result of a repair, and runs the console dialogue that offers to install or remove the
 * product. gather_install_status fills the report and the formatters only read it, so both outputs
 * show the same facts. A failed service query ends up as a field of the report, while the console
 * returns it as an error. The console itself installs nothing: it asks for the client's state and
 * hands the work to the callbacks.
 */
#include "install/install_status.hpp"

#include <fmt/format.h>

#include "paths/build_version.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/json/writer.hpp"

namespace vpntolvek::install {
namespace {

using base::Error;
using base::Result;

// Turns a failed query into data: the code is then "query_failed", the label "unknown", and the
// message goes in the error field, so one broken service does not stop the report.
update::ServiceStatusEntry service_entry(const ServiceManager& services, const ServiceDefinition& definition) {
  auto state = query_windows_service_state(services, definition);
  if (!state) return {"query_failed", "unknown", state.error().message()};
  return {service_state_code(*state), state->label(), std::nullopt};
}

// Checks the paths that the JSON writes as strings, since file names on Linux are arbitrary bytes.
// The optional paths count as valid when absent.
bool all_utf8(const InstallStatusReport& r) {
  for (const auto* text : {&r.install_root, &r.release.current_artifact_path}) {
    if (!base::is_valid_utf8(*text)) return false;
  }
  for (const auto* text : {&r.release.active_release_path, &r.release.current_release_path}) {
    if (*text && !base::is_valid_utf8(**text)) return false;
  }
  return true;
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

}  // namespace

InstallStatusReport gather_install_status(const update::StorePaths& paths, const ServiceManager& services) {
  InstallStatusReport report;
  report.install_root = paths.root.string();
  report.service = service_entry(services, kClientService);
  report.updater_service = service_entry(services, kUpdaterService);
  report.release = update::release_status(paths);
  // A service whose query failed has the code "query_failed", so it makes the report unhealthy
  // just like a stopped one.
  report.healthy = report.release.active_matches_current && report.service.code == "running" &&
                   report.updater_service.code == "running";
  return report;
}

std::string format_install_status_text(const InstallStatusReport& r) {
  std::string out = "VPN Tolvek Client\n";
  // The text form replaces bad bytes in the root and goes on, where the JSON form refuses the
  // path.
  out += fmt::format("Install root : {}\n", base::utf8_lossy(r.install_root));
  out += fmt::format("Service      : {}\n", r.service.label);
  if (r.service.error) out += fmt::format("Service error: {}\n", *r.service.error);
  out += fmt::format("Updater      : {}\n", r.updater_service.label);
  if (r.updater_service.error) out += fmt::format("Updater error: {}\n", *r.updater_service.error);
  out += fmt::format("Release      : {}\n", r.release.active_release_id.value_or("not installed"));
  out += fmt::format("Healthy      : {}\n", yes_no(r.healthy));
  if (r.release.error) out += fmt::format("Release error: {}\n", *r.release.error);
  return out;
}

Result<std::string> format_install_status_json(const InstallStatusReport& r) {
  if (!all_utf8(r)) return std::unexpected(Error("failed to serialize install status: a path is not valid UTF-8"));
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(kStatusSchemaVersion);
  w.key("product");
  w.string("VPN Tolvek Client");
  w.key("client_version");
  w.string(paths::build_version());
  w.key("install_root");
  w.string(r.install_root);
  w.key("service");
  update::write_service_status_entry(w, r.service);
  w.key("updater_service");
  update::write_service_status_entry(w, r.updater_service);
  w.key("release");
  update::write_release_status(w, r.release);
  w.key("healthy");
  w.boolean(r.healthy);
  // Plain inverse of healthy, so even a service that is merely stopped sets it.
  w.key("repair_required");
  w.boolean(!r.healthy);
  w.end_object();
  return w.take() + "\n";
}

std::string format_repair_report(const RegistrationReport& r) {
  return fmt::format(
      "VPN Tolvek Client installation was repaired. Service registered: {}. Updater service registered: {}. "
      "Service started: {}. Updater service started: {}. Windows app registration repaired: {}.\n",
      yes_no(r.client_registered()), yes_no(r.updater_registered()), yes_no(r.client_started), yes_no(r.updater_started),
      yes_no(r.registration_repaired));
}

bool is_yes_answer(std::string_view line) {
  std::string answer(base::trim_white_space(line));
  // Folds only ASCII letters, whatever the locale: " YES " becomes "yes", and an empty line stays
  // empty and means no.
  for (auto& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes";
}

Result<void> run_interactive_console(const ServiceManager& services, const ConsoleActions& actions) {
  const auto state = TRY(query_windows_service_state(services, kClientService));
  // Any other state counts as installed, a stopped service included, and leads to the offer to
  // remove.
  const bool installed = state.kind != ServiceState::Kind::NotInstalled;
  // Returns before `ask`, so a non-interactive run does not wait for input; only `print` must be
  // set for it.
  if (!actions.interactive) {
    actions.print(installed ? fmt::format("VPN Tolvek Client is {}. Run --uninstall to remove it or --debug to run "
                                          "foreground.",
                                          state.label())
                            : "VPN Tolvek Client is not installed. Run --install to install it.");
    return {};
  }
  if (installed) {
    actions.print(fmt::format("VPN Tolvek Client is {}.", state.label()));
    const auto answer = TRY(actions.ask("Remove the current installation? [y/N]: "));
    if (answer && is_yes_answer(*answer)) return actions.uninstall();
    return {};
  }
  actions.print("VPN Tolvek Client is not installed.");
  const auto answer = TRY(actions.ask("Install the Windows service now? [y/N]: "));
  if (answer && is_yes_answer(*answer)) return actions.install();
  return {};
}

}  // namespace vpntolvek::install
