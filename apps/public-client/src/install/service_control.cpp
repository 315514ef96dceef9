/*
 * Runs the services as systemd units: it renders unit files, calls systemctl, parses what `show`
 * prints and maps that to a ServiceState. The public operations query a unit first and act on what
 * they saw, while the `_from` variants take a status the caller already holds and save that query.
 * Starts and stops are only queued, then polled with the manager's clock and pause until the
 * awaited state or the wait limit. A masked unit is read in two ways: as Other when reporting or
 * starting, and by its real activity when stopping or waiting.
 */
#include "install/service_control.hpp"

#include <charconv>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "update/release_paths.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/platform/command.hpp"
#include "vpntolvek/platform/release_fs.hpp"

namespace vpntolvek::install {
namespace {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

constexpr std::string_view kQueryFailed = "failed to query Windows service status";
// The target whose start starts both services at boot.
constexpr std::string_view kWantedBy = "multi-user.target";

// systemctl never prompts, pages or chats, and sees no variable of ours.
const std::vector<std::string>& control_environment() {
  // `LC_ALL=C` keeps systemctl's messages untranslated; the first stderr line of a failed call
  // ends up in our errors.
  static const std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                            "LC_ALL=C", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"};
  return env;
}

// Runs `systemctl <verb> [options] [units]`; a failure is the cause
// "systemctl {verb} {units} exited with status {n}: {first stderr line}".
Result<std::string> systemctl_units(const ServiceManager& manager, std::string_view verb,
                                    std::span<const std::string_view> units, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--no-ask-password", "--no-pager", "--quiet"};
  // Options go before the verb and units after it, as in `systemctl --no-ask-password --no-pager
  // --quiet --no-block stop <unit>`. The error text names just the verb and the units.
  for (auto& e : extra) args.push_back(std::move(e));
  args.emplace_back(verb);
  std::string what = fmt::format("systemctl {}", verb);
  for (const auto unit : units) {
    args.emplace_back(unit);
    what += fmt::format(" {}", unit);
  }
  auto ran = platform::run_command(manager.systemctl, args, control_environment(), manager.command_deadline);
  if (!ran) return fail(fmt::format("{} could not run", what), Error(ran.error()));
  // A process ended by a signal has no exit status to report, so the status's own text stands in
  // for "status {n}".
  if (ran->status.signaled || ran->status.value != 0) {
    return fail(fmt::format("{} exited with {}: {}", what,
                            ran->status.signaled ? ran->status.text() : fmt::format("status {}", ran->status.value),
                            ran->first_err_line()));
  }
  return std::move(ran->out);
}

// An empty `unit` becomes an empty list, not an empty argument: `daemon-reload` is called this way
// because it takes no unit.
Result<std::string> systemctl(const ServiceManager& manager, std::string_view verb, std::string_view unit,
                              std::vector<std::string> extra = {}) {
  const std::string_view units[] = {unit};
  return systemctl_units(manager, verb, std::span(units, unit.empty() ? 0 : 1), std::move(extra));
}

// What the unit is doing, mask or not: a mask only keeps a unit from
// starting, and one masked while it ran runs on until it is stopped. The
// manager reports its active state as for any other unit.
ServiceState activity_of(const UnitStatus& status) {
  if (status.load_state != "masked") return service_state_of(status);
  // Only this copy is altered, so the caller's status still says masked, which deletion checks
  // later. Masked and "active" gives Running here, masked and "inactive" gives Stopped;
  // service_state_of gives Other for both.
  UnitStatus loaded = status;
  loaded.load_state = "loaded";
  return service_state_of(loaded);
}

bool is_stopped(const UnitStatus& status) { return activity_of(status).kind == ServiceState::Kind::Stopped; }

// A unit waiting out its restart delay shows as stopped, but a stop must
// still reach it, or it starts again a few seconds later.
bool restart_pending(const UnitStatus& status) { return status.sub_state == "auto-restart"; }

// Used only in the text of the timeout error. Any kind other than Running gives 1.
int awaited_number(ServiceState::Kind kind) { return kind == ServiceState::Kind::Running ? 4 : 1; }

// systemd expands `%` specifiers in unit values, and `%%` stands for a plain percent sign: "50% x"
// becomes "50%% x". Line breaks are not handled here; for paths, render_unit_file refuses them
// first.
std::string escape_unit_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

bool has_control(std::string_view text) {
  for (const char c : text) {
    // Where `char` is signed, the bytes of a non-ASCII UTF-8 letter are negative and would compare
    // below 0x20: 0xC3 would be -61. The cast keeps such paths allowed.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Forward: the waits are defined with the public operations below.
Result<UnitStatus> wait_for_status(const ServiceManager& manager, const ServiceDefinition& definition,
                                   ServiceState::Kind awaited);

// Stops the unit and waits; the status it saw last.
Result<UnitStatus> stop_and_wait(const ServiceManager& manager, const ServiceDefinition& definition,
                                 const UnitStatus& status) {
  const auto state = activity_of(status);
  // Nothing to stop is success, which lets deletion go on to clean up a leftover unit file.
  if (state.kind == ServiceState::Kind::NotInstalled) return status;
  if (state.kind == ServiceState::Kind::Stopped && !restart_pending(status)) return status;
  // A stop is already under way, so no second one is sent; only the wait is left.
  if (state.kind == ServiceState::Kind::Stopping) {
    return wait_for_status(manager, definition, ServiceState::Kind::Stopped);
  }
  // With `--no-block` systemctl returns once the job is queued. The length of the stop is then
  // bounded by the wait limit of the poll, not by the command deadline.
  auto sent = systemctl(manager, "stop", definition.unit_name, {"--no-block"});
  if (!sent) {
    // The unit may have ended by itself between the first query and the stop. If it is down now
    // and no restart is pending, the failed command does not matter; otherwise the error of the
    // stop itself is reported.
    auto again = query_unit_status(manager, definition);
    if (!again) return fail(std::string(kQueryFailed), std::move(again).error());
    if (is_stopped(*again) && !restart_pending(*again)) return *again;
    return fail("failed to stop Windows service", std::move(sent).error());
  }
  return wait_for_status(manager, definition, ServiceState::Kind::Stopped);
}

// The unit file itself (not a link) holds exactly `text`.
bool unit_file_holds(const fs::path& unit_file, std::string_view text) {
  // A symlink does not count even if it leads to the same text, and a mask is such a link. A file
  // that is absent or cannot be inspected or read also gives false, so ensure_unit writes it anew
  // instead of failing.
  const auto kind = platform::inspect_no_follow(unit_file);
  if (!kind || !*kind || **kind != platform::FileKind::regular) return false;
  const auto current = platform::read_regular_file(unit_file, 64 * 1024);
  return current && *current && **current == text;
}

}  // namespace

std::string ServiceState::label() const {
  switch (kind) {
    case Kind::NotInstalled:
      return "not installed";
    case Kind::Stopped:
      return "stopped";
    case Kind::Starting:
      return "starting";
    case Kind::Stopping:
      return "stopping";
    case Kind::Running:
      return "running";
    case Kind::Other:
      break;
  }
  // Only Other gets here, with the text service_state_of stored: a masked unit reads "installed
  // (state masked)", and "other_masked" in service_state_code.
  return fmt::format("installed (state {})", other);
}

std::string service_state_code(const ServiceState& state) {
  switch (state.kind) {
    case ServiceState::Kind::NotInstalled:
      return "not_installed";
    case ServiceState::Kind::Stopped:
      return "stopped";
    case ServiceState::Kind::Starting:
      return "start_pending";
    case ServiceState::Kind::Stopping:
      return "stop_pending";
    case ServiceState::Kind::Running:
      return "running";
    case ServiceState::Kind::Other:
      break;
  }
  return fmt::format("other_{}", state.other);
}

// The load state is judged before the active state, so a masked unit that is "inactive" gives
// Other and not Stopped. A unit that failed counts as Stopped, since none of its processes is
// meant to be up.
ServiceState service_state_of(const UnitStatus& status) {
  using Kind = ServiceState::Kind;
  if (status.load_state == "not-found") return {Kind::NotInstalled, {}};
  if (status.load_state == "masked") return {Kind::Other, "masked"};
  const auto& active = status.active_state;
  if (active == "inactive" || active == "failed") return {Kind::Stopped, {}};
  if (active == "activating") {
    // During the restart delay systemd reports "activating" with the sub state "auto-restart",
    // though the program is not running. That reads as Stopped; code that must end the unit has to
    // check restart_pending as well.
    return status.sub_state == "auto-restart" ? ServiceState{Kind::Stopped, {}} : ServiceState{Kind::Starting, {}};
  }
  if (active == "deactivating") return {Kind::Stopping, {}};
  if (active == "active") return {Kind::Running, {}};
  // Active states not listed above keep their own name, for instance "reloading".
  return {Kind::Other, active};
}

// The deadline, the poll interval and the wait limit are not named here, so they keep what the
// struct gives them. The clock is held by pointer and must outlive the manager.
ServiceManager ServiceManager::system() {
  const auto root = platform::system_root();
  return ServiceManager{.systemctl = root / "usr/bin/systemctl",
                        .unit_dir = platform::location(platform::Location::SystemdUnitDir),
                        .environment_file = root / "etc/vpntolvek/environment",
                        .clock = &base::real_clock(),
                        .pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

Result<> check_install_root_text(const fs::path& install_root) {
  // A line break in the path would end its line in the unit file and turn the rest of the path
  // into a directive of its own.
  if (has_control(install_root.native())) {
    return fail(fmt::format("install root must not contain control characters: {}", base::display(install_root)));
  }
  return {};
}

Result<std::string> service_command_line(const fs::path& install_root, const ServiceDefinition& definition) {
  // The path goes through the `current` link, so switching releases changes the program without
  // changing this text.
  const auto current = install_root / update::kCurrentLink;
  const auto program = TRY(update::join_path_segment(current, platform::executable_name(definition.executable),
                                                     "release file name"));
  // The program is wrapped in plain quotes with nothing escaped, so this is not the form for a
  // unit file; quote_unit_exec_program makes that one.
  return fmt::format("\"{}\" --service", base::display(program));
}

Result<std::string> client_service_command_line(const fs::path& install_root) {
  return service_command_line(install_root, kClientService);
}

Result<std::string> updater_service_command_line(const fs::path& install_root) {
  return service_command_line(install_root, kUpdaterService);
}

// Doubles `%` and leaves the rest alone: `/opt/a%b` becomes `"/opt/a%%b"`. Quotes and backslashes
// are not escaped, which is why render_unit_file refuses a root that holds them.
std::string quote_unit_exec_program(std::string_view program) {
  // The manager expands no variable in the program's own path, so `$` stays.
  std::string out = "\"";
  for (const char c : program) {
    if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Unlike the program path, an argument has its variables expanded by systemd, so `$` is doubled
// too. For example, `a$b%` becomes `"a$$b%%"`, and a quote or backslash gets a backslash before
// it.
std::string quote_unit_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// The result must depend on the arguments alone: ensure_unit compares it byte for byte with the
// installed file. Changing even one space here makes installed units be rewritten and reloaded the
// next time they are ensured.
Result<std::string> render_unit_file(const ServiceDefinition& definition, const fs::path& install_root,
                                     const fs::path& environment_file) {
  TRY(check_install_root_text(install_root));
  TRY(check_install_root_text(environment_file));
  // systemd refuses a program path holding a quote or a backslash (the
  // whole unit would be fatal), so such a root cannot hold the services.
  if (install_root.native().find_first_of("\"'\\") != std::string::npos) {
    return fail(fmt::format("install root must not contain quotes or backslashes: {}", base::display(install_root)));
  }
  const auto program = TRY(update::join_path_segment(install_root / update::kCurrentLink,
                                                     platform::executable_name(definition.executable),
                                                     "release file name"));
  std::string unit = "[Unit]\n";
  unit += fmt::format("Description={}\n", escape_unit_value(definition.display_name));
  // systemd ignores keys that begin with `X-`, so the longer description can be kept in the file
  // without having any effect.
  unit += fmt::format("X-VpnTolvek-Description={}\n", escape_unit_value(definition.description));
  // Zero turns off systemd's start rate limit, so the restarts set up below go on however often
  // the program fails.
  unit += "StartLimitIntervalSec=0\n";
  if (definition.delayed_auto_start) {
    // Both lines are needed: `Wants` pulls the target in, `After` makes this unit wait for it.
    unit += "After=network-online.target\nWants=network-online.target\n";
  }
  // With `Type=notify` the unit stays "activating" until its main process reports that it is
  // ready. Waiting for Running therefore waits for readiness, not just for a started process.
  unit += "\n[Service]\nType=notify\nNotifyAccess=main\n";
  unit += fmt::format("ExecStart={} --service\n", quote_unit_exec_program(program.native()));
  // The leading `-` lets the unit start when the environment file does not exist.
  unit += fmt::format("EnvironmentFile=-{}\n", escape_unit_value(environment_file.native()));
  // A clean exit is not restarted. After a failure the unit spends five seconds in "auto-restart",
  // the state restart_pending looks for.
  unit += "Restart=on-failure\nRestartSec=5\n";
  if (definition.executable == platform::Executable::Agent) {
    // systemd creates this folder under `/run` when the service starts and removes it when the
    // service stops, so just one of the units may own it.
    unit += "RuntimeDirectory=vpntolvek\nRuntimeDirectoryMode=0755\n";
  }
  unit += fmt::format("\n[Install]\nWantedBy={}\n", kWantedBy);
  return unit;
}

Result<std::vector<UnitStatus>> query_unit_statuses(const ServiceManager& manager,
                                                    std::span<const ServiceDefinition* const> definitions) {
  std::vector<std::string_view> units;
  for (const auto* d : definitions) units.push_back(d->unit_name);
  // `show` also succeeds for a unit systemd does not know and prints `LoadState=not-found`, so a
  // service that is not installed is a status here and not an error.
  auto out = systemctl_units(manager, "show", units,
                             {"-p", "LoadState,ActiveState,SubState,MainPID,UnitFileState,NeedDaemonReload"});
  if (!out) return std::unexpected(std::move(out).error());
  // One block of properties per unit, in their order, apart by an empty line.
  std::vector<UnitStatus> statuses(1);
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The last line may lack a line break; `rest` then becomes empty and the loop ends.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty()) {
      // A new block opens only after the current one has a load state and while units are still
      // owed. For two units the empty line between them opens the second, and empty lines at the
      // end add nothing.
      if (statuses.size() < definitions.size() && !statuses.back().load_state.empty()) statuses.emplace_back();
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    auto& status = statuses.back();
    if (key == "LoadState") status.load_state = value;
    if (key == "ActiveState") status.active_state = value;
    if (key == "SubState") status.sub_state = value;
    // If the value is not a number, `main_pid` keeps its initial value.
    if (key == "MainPID") std::from_chars(value.data(), value.data() + value.size(), status.main_pid);
    if (key == "UnitFileState") status.unit_file_state = value;
    if (key == "NeedDaemonReload") status.need_daemon_reload = value;
  }
  // Statuses are matched to units by position alone, so a wrong count cannot be used. An empty
  // list of definitions fails here as well, since parsing starts out with one status.
  if (statuses.size() != definitions.size()) {
    return fail(fmt::format("systemctl show gave {} unit states for {} units", statuses.size(), definitions.size()));
  }
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const auto& status = statuses[i];
    // A block that names no load state is an error, so the callers may rely on that field. The
    // active state may be empty just for a unit that was not found.
    if (status.load_state.empty() || (status.load_state != "not-found" && status.active_state.empty())) {
      return fail(fmt::format("systemctl show {} gave no unit state", definitions[i]->unit_name));
    }
  }
  return statuses;
}

Result<UnitStatus> query_unit_status(const ServiceManager& manager, const ServiceDefinition& definition) {
  const ServiceDefinition* const one[] = {&definition};
  auto statuses = query_unit_statuses(manager, one);
  if (!statuses) return std::unexpected(std::move(statuses).error());
  // The count check in query_unit_statuses ensures there is exactly one entry.
  return std::move(statuses->front());
}

Result<ServiceState> query_windows_service_state(const ServiceManager& manager, const ServiceDefinition& definition) {
  auto status = query_unit_status(manager, definition);
  if (!status) return fail(std::string(kQueryFailed), std::move(status).error());
  return service_state_of(*status);
}

namespace {

Result<UnitStatus> wait_for_status(const ServiceManager& manager, const ServiceDefinition& definition,
                                   ServiceState::Kind awaited) {
  // The steady clock keeps the limit right when the wall clock is changed during the wait.
  const auto start = manager.clock->steady_now();
  while (true) {
    auto status = query_unit_status(manager, definition);
    if (!status) return fail(std::string(kQueryFailed), std::move(status).error());
    // Read through a mask, since a unit masked while it ran must still be seen to stop.
    if (activity_of(*status).kind == awaited) return *status;
    // Whole seconds, rounded down: with a limit of 30 seconds, 29.9 counts as 29 and polls once
    // more. The state is queried before the limit is checked, so there is at least one query even
    // with a limit of zero.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(manager.clock->steady_now() - start);
    if (elapsed >= manager.wait_limit) {
      return fail(fmt::format("timed out waiting for Windows service state {}", awaited_number(awaited)));
    }
    manager.pause(manager.poll_interval);
  }
}

}  // namespace

Result<> wait_for_service_state(const ServiceManager& manager, const ServiceDefinition& definition,
                                ServiceState::Kind awaited) {
  TRY(wait_for_status(manager, definition, awaited));
  return {};
}

Result<> start_windows_service(const ServiceManager& manager, const ServiceDefinition& definition) {
  auto status = query_unit_status(manager, definition);
  if (!status) return fail(std::string(kQueryFailed), std::move(status).error());
  TRY(start_windows_service_from(manager, definition, *status));
  return {};
}

Result<UnitStatus> start_windows_service_from(const ServiceManager& manager, const ServiceDefinition& definition,
                                              const UnitStatus& seen) {
  // Masks are not looked through here: a masked unit reads as Other, the start is sent, and
  // systemctl's refusal becomes the cause of the error.
  const auto state = service_state_of(seen);
  if (state.kind == ServiceState::Kind::NotInstalled) {
    return fail(fmt::format("Windows service {} is not installed", definition.service_name));
  }
  // Returns the caller's own status without asking systemd, so `seen` has to be recent.
  if (state.kind == ServiceState::Kind::Running) return seen;
  auto started = systemctl(manager, "start", definition.unit_name, {"--no-block"});
  if (!started) {
    return fail(fmt::format("failed to start Windows service {}", definition.service_name), std::move(started).error());
  }
  return wait_for_status(manager, definition, ServiceState::Kind::Running);
}

Result<> stop_windows_service(const ServiceManager& manager, const ServiceDefinition& definition) {
  auto status = query_unit_status(manager, definition);
  if (!status) return fail(std::string(kQueryFailed), std::move(status).error());
  TRY(stop_and_wait(manager, definition, *status));
  return {};
}

Result<> restart_windows_service(const ServiceManager& manager, const ServiceDefinition& definition) {
  auto status = query_unit_status(manager, definition);
  if (!status) return fail(std::string(kQueryFailed), std::move(status).error());
  TRY(restart_windows_service_from(manager, definition, *status));
  return {};
}

Result<UnitStatus> restart_windows_service_from(const ServiceManager& manager, const ServiceDefinition& definition,
                                                const UnitStatus& seen) {
  // Stop and start are two steps, each with its own wait limit. A unit that is not installed
  // passes the stop unchanged, and the start then reports it.
  const auto stopped = TRY(stop_and_wait(manager, definition, seen));
  return start_windows_service_from(manager, definition, stopped);
}

Result<> delete_windows_service(const ServiceManager& manager, const ServiceDefinition& definition) {
  auto status = query_unit_status(manager, definition);
  if (!status) return fail(std::string(kQueryFailed), std::move(status).error());
  const auto unit_file = manager.unit_dir / definition.unit_name;
  const auto present = platform::inspect_no_follow(unit_file);
  // Done only if systemd does not know the unit and its file is confirmed absent. A leftover file,
  // or a failed look at it, goes on to the removal below.
  if (service_state_of(*status).kind == ServiceState::Kind::NotInstalled && present && !present->has_value()) {
    return {};
  }
  // The unit is stopped while its definition still exists; removing the file would not end a
  // running process.
  TRY(stop_and_wait(manager, definition, *status));
  const auto what = fmt::format("failed to delete Windows service {}", definition.service_name);
  // `disable` fails for a unit systemd cannot find, so a mere leftover file skips it.
  bool disable = service_state_of(*status).kind != ServiceState::Kind::NotInstalled;
  if (status->load_state == "masked") {
    // A mask makes `disable` skip the unit and leave the link that starts it
    // at boot, so it is lifted first. A mask in place of the unit file
    // leaves no file, which `disable` refuses: that link goes by hand.
    auto unmasked = systemctl(manager, "unmask", definition.unit_name);
    if (!unmasked) return fail(what, std::move(unmasked).error());
    if (const auto left = platform::inspect_no_follow(unit_file); left && !left->has_value()) {
      disable = false;
      const auto wants = manager.unit_dir / fmt::format("{}.wants", kWantedBy) / definition.unit_name;
      // A link that is already gone is fine, so a deletion that broke off halfway can be run
      // again.
      if (auto removed = platform::remove_file(wants); !removed && !removed.error().not_found()) {
        return fail(what, Error(removed.error()));
      }
    }
  }
  // This has to come before the file is removed, because `disable` needs the file to take away the
  // link that starts the unit at boot.
  if (disable) {
    auto disabled = systemctl(manager, "disable", definition.unit_name);
    if (!disabled) return fail(what, std::move(disabled).error());
  }
  if (auto removed = platform::remove_file(unit_file); !removed && !removed.error().not_found()) {
    return fail(what, Error(removed.error()));
  }
  // Until this reload systemd keeps the removed unit in memory and would still report it as
  // loaded.
  auto reloaded = systemctl(manager, "daemon-reload", {});
  if (!reloaded) return fail(what, std::move(reloaded).error());
  // Forgets a failed state; a unit the manager no longer knows has none.
  (void)systemctl(manager, "reset-failed", definition.unit_name);
  return {};
}

namespace {

// The unit as rendered, loaded and enabled; the status the manager has of it
// afterwards when `want_status` (after a write, one more query).
Result<std::optional<UnitStatus>> ensure_unit(const ServiceManager& manager, const ServiceDefinition& definition,
                                              const fs::path& install_root, bool want_status,
                                              const UnitStatus* seen = nullptr) {
  // Rendered before anything is queried or written, so a root that cannot be used fails with the
  // machine unchanged.
  const auto unit = TRY(render_unit_file(definition, install_root, manager.environment_file));
  auto status = seen ? Result<UnitStatus>(*seen) : query_unit_status(manager, definition);
  if (!status) return fail("failed to open Windows Service Control Manager", std::move(status).error());
  // Selects only the wording of errors; creating and updating take the same steps.
  const bool exists = status->load_state != "not-found";
  const auto what = exists ? fmt::format("failed to update Windows service {} configuration", definition.service_name)
                           : fmt::format("failed to create Windows service {}", definition.service_name);
  const auto unit_file = manager.unit_dir / definition.unit_name;
  // The unit as it should be, loaded and enabled: nothing to do. Every
  // reload makes the manager re-read all units (about a second on a busy
  // machine), and an update ensures both services several times. The status
  // query already asked for the unit file's state, so this costs no round
  // trip of its own.
  if (status->load_state == "loaded" && status->unit_file_state == "enabled" && status->need_daemon_reload == "no" &&
      unit_file_holds(unit_file, unit)) {
    // Returned even when `want_status` is false, because no extra query is needed for it.
    return std::optional<UnitStatus>(*status);
  }
  auto written = platform::write_file_atomic(unit_file, unit);
  if (!written) {
    return fail(what, Error(fmt::format("failed to write {}", base::display(unit_file)), Error(written.error())));
  }
  // Without the reload a later start would still use the old text. Neither this nor `enable`
  // restarts a running service, which keeps its old program until the caller restarts it.
  auto reloaded = systemctl(manager, "daemon-reload", {});
  if (!reloaded) return fail(what, std::move(reloaded).error());
  auto enabled = systemctl(manager, "enable", definition.unit_name);
  if (!enabled) return fail(what, std::move(enabled).error());
  // The one way to an empty result, possible only if the caller did not ask for a status.
  if (!want_status) return std::nullopt;
  // The reload changed what the manager knows of the unit (a new one is
  // loaded now): the status is asked again.
  auto reloaded_status = query_unit_status(manager, definition);
  if (!reloaded_status) return fail(std::string(kQueryFailed), std::move(reloaded_status).error());
  return *reloaded_status;
}

}  // namespace

Result<> ensure_windows_service(const ServiceManager& manager, const ServiceDefinition& definition,
                                const fs::path& install_root) {
  // Neither starts nor restarts the service; that is left to the caller.
  TRY(ensure_unit(manager, definition, install_root, false));
  return {};
}

Result<UnitStatus> ensure_service_unit(const ServiceManager& manager, const ServiceDefinition& definition,
                                       const fs::path& install_root) {
  auto status = TRY(ensure_unit(manager, definition, install_root, true));
  // Holds a value because `want_status` is true.
  return std::move(*status);
}

// `seen` must describe the unit as it is now. If it wrongly says loaded, enabled and in need of no
// reload while the file matches, the reload and the enabling are skipped.
Result<UnitStatus> ensure_service_unit_from(const ServiceManager& manager, const ServiceDefinition& definition,
                                            const fs::path& install_root, const UnitStatus& seen) {
  auto status = TRY(ensure_unit(manager, definition, install_root, true, &seen));
  return std::move(*status);
}

}  // namespace vpntolvek::install
