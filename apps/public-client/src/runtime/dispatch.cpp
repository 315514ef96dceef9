/*
 * Turns the process arguments into one mode of the client and that mode's outcome into an exit
 * code or an error. The entry coroutine installs the TLS provider, parses the arguments and sends
 * the service mode straight to its own dispatcher; other commands go through a chain of checks on
 * the command variant. Install, uninstall, installation repair and rollback first pass an
 * elevation step, which may run the command in a copy of the process, so the original arguments
 * travel along with them. Reports go to standard output after the work has succeeded.
 */
#include "runtime/dispatch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "credentials/attestation.hpp"
#include "install/install_command.hpp"
#include "install/install_status.hpp"
#include "install/rollback_host.hpp"
#include "install/uninstall.hpp"
#include "credentials/endpoint_identity.hpp"
#include "update/release_transition.hpp"
#include "paths/client_paths.hpp"
#include "runtime/agent_service.hpp"
#include "runtime/client_config.hpp"
#include "runtime/command_line.hpp"
#include "runtime/standard_client.hpp"
#include "update/http_release_fetcher.hpp"
#include "update/update_apply.hpp"
#include "update/update_check.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/net/tls.hpp"
#include "vpntolvek/platform/process.hpp"

namespace vpntolvek::runtime {
namespace {

using base::Error;
using base::Result;
using Task = boost::asio::awaitable<Result<void>>;

Result<void> print_version() {
  std::fputs(fmt::format("{}\n", paths::build_version()).c_str(), stdout);
  return {};
}

// Every setting is read and checked; then the executable's own path must be known.
Result<void> self_check() {
  // The configuration is loaded for its checks alone and its value is dropped. Nothing is printed,
  // so success shows as exit code 0.
  TRY(ClientConfig::from_env());
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(Error(exe.error()));
  return {};
}

// The standard client in the foreground. An invalid setting fails before
// any component is built. Nothing here ever sets the shutdown signal and no
// signal handler is installed: SIGINT and SIGTERM end the process at once,
// and the next start replaces the stale socket.
Task run_debug(async::Runtime* runtime) {
  auto config = ClientConfig::from_env();
  CO_RETURN_IF_ERROR(config);
  // One receiver goes to both the build and the run of the client, so both watch the same signal,
  // which starts as false.
  auto [shutdown_tx, shutdown_rx] = async::Watch<bool>::create(false);
  const auto env = AssemblyEnvironment::system(true);
  auto client = co_await initialize_standard_client(*runtime, std::move(*config), shutdown_rx, env);
  CO_RETURN_IF_ERROR(client);
  auto ended = co_await run_standard_client(*runtime, std::move(*client), shutdown_rx, env);
  // The sender lives until the runtime has returned.
  shutdown_tx.send(false);
  co_return ended;
}

// Prints the check's lines only once it succeeded; it writes no log and no
// telemetry and leaves `update.lock` alone.
Task run_update_check_mode() {
  auto config = ClientConfig::from_env();
  CO_RETURN_IF_ERROR(config);
  auto paths = paths::ClientPaths::resolve();
  CO_RETURN_IF_ERROR(paths);
  // Arguments as named locals: g++ 12 frees temporaries of a co_await
  // expression twice.
  update::HttpReleaseFetcher fetcher(async::real_clock());
  // The settings are built from a const reference, so `config` stays whole and its client version
  // can still be printed after the check.
  auto settings = update_settings(*config);
  update::StorePaths store{paths->data_dir};
  // The fetcher goes in as a pointer and has to live until the check has finished, which it does
  // as a local of this coroutine.
  auto outcome = co_await update::run_update_check(std::move(settings), std::move(store), &fetcher);
  CO_RETURN_IF_ERROR(outcome);
  UpdateCheckReport report;
  // Two pairs of types with the same names meet here: those in `update` carry the whole manifest,
  // those in `update_check` keep the few fields the console prints. The version in both reports is
  // the release's, from the manifest; the client's own version is added when the text is
  // formatted.
  if (const auto* up_to_date = std::get_if<update::UpToDate>(&*outcome)) {
    report = update_check::UpToDate{.version = up_to_date->manifest.payload.version,
                                    .release_id = up_to_date->manifest.payload.release_id};
  } else {
    const auto& ready = std::get<update::UpdateReady>(*outcome);
    report = update_check::UpdateReady{.release_id = ready.manifest.payload.release_id,
                                       .version = ready.manifest.payload.version,
                                       .bytes = ready.bundle_bytes,
                                       .bundle_path = ready.bundle_path,
                                       .manifest_path = ready.manifest_path};
  }
  std::fputs(format_update_check_report(config->client_version, report).c_str(), stdout);
  co_return Result<void>{};
}

// The installer runs on with the lock; this process only reports it.
Result<void> run_update_apply_mode() {
  const auto config = TRY(ClientConfig::from_env());
  const auto paths = TRY(paths::ClientPaths::resolve());
  // The call returns the finished text, so a failure in the configuration, the paths or the apply
  // step ends the mode with nothing printed.
  const auto lines = TRY(update::run_update_apply_command(update_settings(config), update::StorePaths{paths.data_dir}));
  std::fputs(lines.c_str(), stdout);
  return {};
}

// Returns the failure as a value because `run_install` passes the whole Result on to the installer
// unopened; the other callers unwrap it with TRY.
base::Result<update::StorePaths> store_paths() {
  auto paths = paths::ClientPaths::resolve();
  if (!paths) return std::unexpected(std::move(paths).error());
  return update::StorePaths{paths->data_dir};
}

// The arguments after the program, as an elevated copy gets them.
std::vector<std::string> arguments_of(const std::vector<std::string>& args) {
  // Drops the program path: {"vpntolvek", "--uninstall"} becomes {"--uninstall"}. An empty list
  // stays empty, because stepping past its begin() would be invalid.
  return {args.begin() + (args.empty() ? 0 : 1), args.end()};
}

// Runs `body` with the machine's rights: directly as root, otherwise in an
// elevated copy of this process (which has finished when this returns).
Result<void> elevated(const std::vector<std::string>& args, const std::function<Result<void>()>& body) {
  const auto elevation = TRY(install::ensure_elevated(arguments_of(args)));
  // The elevated copy has already run the command, so calling `body` here as well would do the
  // work twice.
  if (elevation == install::Elevation::HandedToElevatedCopy) return {};
  return body();
}

// The elevation and the running program's path come before the command's
// own steps; an update's attempt that fails there still ends as failed and
// gives its lock up.
Result<void> run_install(const InstallOptions& options, const std::vector<std::string>& args) {
  const auto paths = store_paths();
  // The lambda has three outcomes: an error, an empty optional when an elevated copy took over, or
  // the environment to install with. Its TRY returns from the lambda and not from `run_install`,
  // which is what lets the error reach `fail_install_command` below.
  auto env = [&]() -> Result<std::optional<install::InstallEnvironment>> {
    const auto elevation = TRY(install::ensure_elevated(arguments_of(args)));
    if (elevation == install::Elevation::HandedToElevatedCopy) return std::nullopt;
    return TRY(install::InstallEnvironment::system());
  }();
  if (!env) return install::fail_install_command(options, paths, std::move(env).error(), base::real_clock());
  if (!*env) return {};
  return install::run_install_command(options, paths, **env);
}

// Runs without the elevation step. The text is complete before anything is written, so a failed
// JSON conversion prints nothing.
Result<void> print_install_status(bool json) {
  const auto paths = TRY(store_paths());
  const auto report = install::gather_install_status(paths, install::ServiceManager::system());
  std::string text = json ? TRY(install::format_install_status_json(report)) : install::format_install_status_text(report);
  std::fputs(text.c_str(), stdout);
  return {};
}

// The report is printed inside the lambda, so it comes from the process that did the registration.
// After a handover this process prints nothing of its own.
Result<void> run_repair_installation(const std::vector<std::string>& args) {
  return elevated(args, [&]() -> Result<void> {
    const auto paths = TRY(store_paths());
    const auto env = TRY(install::InstallEnvironment::system());
    const install::RegistrationPlan plan{.repair_registration = true};
    const auto report = TRY(install::register_product(paths, plan, env));
    std::fputs(install::format_repair_report(report).c_str(), stdout);
    return {};
  });
}

// `--release-rollback`: the previous release becomes active again.
Result<void> run_release_rollback_mode(const std::vector<std::string>& args) {
  // A failure of this check ends the mode before elevation is tried, with the text below as its
  // context.
  TRY(credentials::require_local_system().context(
      [] { return std::string("release transition requires LocalSystem credential ownership"); }));
  return elevated(args, [&]() -> Result<void> {
    const auto paths = TRY(paths::ClientPaths::resolve());
    const auto manager = install::ServiceManager::system();
    const auto& clock = base::real_clock();
    // The environment below holds the address of `host`, so it has to live until the rollback
    // returns. Declared earlier in the same scope, it is destroyed after `env`.
    const auto host = install::rollback_transition_host(manager, paths.data_dir, clock);
    update::FenceEnvironment fence;
    fence.read_endpoint_id = []() -> Result<std::optional<std::string>> {
      // The fence always reads the built-in key: the identity it guards is
      // the machine's, whatever the configuration names.
      auto id = TRY(credentials::read_endpoint_id(credentials::system_registry(), credentials::kDefaultRegistryKey));
      // A missing id is a value and not an error: the fence gets an empty optional. A failed read
      // has already returned through TRY, and an id that exists is passed on in its canonical
      // text.
      if (!id) return std::optional<std::string>{};
      return std::optional<std::string>(id->canonical());
    };
    // The data directory is captured as a copy, so the callback does not depend on the local
    // `paths` once the fence has moved into `env`.
    fence.repair_credential_identity = [data_dir = paths.data_dir]() {
      return credentials::repair_credential_identity_attestation(
          credentials::RepairContext{.environment = credentials::StateEnvironment::system(), .product_data_dir = data_dir});
    };
    update::RollbackEnvironment env{
        .transition = update::TransitionContext{.paths = update::StorePaths{paths.data_dir},
                                                .journal = paths.data_dir / update::kReleaseTransitionFile,
                                                .host = &host,
                                                .fence = std::move(fence),
                                                .clock = &clock,
                                                .own_pid = platform::current_process_id()},
        .owner_probe = update::system_owner_probe()};
    const auto target = TRY(update::run_release_rollback(env));
    std::fputs(update::release_rollback_completion_line(target).c_str(), stdout);
    return {};
  });
}

// `--uninstall` (also the console's removal choice): the first phase.
Result<void> run_uninstall(const std::vector<std::string>& args) {
  // The environment is created inside the lambda, so a process that hands over to an elevated copy
  // does not set one up.
  return elevated(args, [] { return install::run_uninstall_first_phase(install::UninstallEnvironment::system()); });
}

Result<void> run_uninstall_second_phase_mode(const UninstallSecondPhaseArgs& phase,
                                             const std::vector<std::string>& args) {
  // Capturing `phase` by reference works because `elevated` calls the lambda before it returns and
  // does not keep it. The full `args` go along so that an elevated copy parses the same
  // second-phase command.
  return elevated(args, [&] {
    return install::run_uninstall_second_phase(phase.parent_pid, phase.install_root, phase.ready_file,
                                               install::UninstallEnvironment::system());
  });
}

Result<void> run_interactive_console(const std::vector<std::string>& args) {
  // The install and uninstall callbacks hold `args` by reference, so `actions` must not outlive
  // this call.
  install::ConsoleActions actions;
  actions.interactive = platform::console_is_interactive();
  actions.print = [](std::string_view line) { std::fputs(fmt::format("{}\n", line).c_str(), stdout); };
  // Yields a line, an empty optional at the end of input, or an error. A bare Enter gives an empty
  // string, which is not the same as the end of input. A last line without a line feed still
  // counts, since getline succeeds once it has read some characters.
  actions.ask = [](std::string_view prompt) -> Result<std::optional<std::string>> {
    std::fputs(std::string(prompt).c_str(), stdout);
    // A prompt without a line feed can stay in the output buffer, and the user would then face a
    // silent wait for input.
    if (std::fflush(stdout) != 0) {
      return std::unexpected(Error("failed to flush stdout", Error(std::strerror(errno))));
    }
    std::string line;
    if (!std::getline(std::cin, line)) {
      // getline fails both at the end of input and on a broken stream, so the eof flag has to tell
      // the two apart.
      if (std::cin.eof()) return std::optional<std::string>{};
      return std::unexpected(Error("failed to read interactive input", Error("the input stream failed")));
    }
    return std::optional<std::string>(std::move(line));
  };
  // An installation chosen in the console uses the default options.
  actions.install = [&args] { return run_install(InstallOptions{}, args); };
  // Elevation restarts the removal itself, not the console.
  actions.uninstall = [&args] {
    // With args {"vpntolvek"} this passes {"vpntolvek", "--uninstall"}, and `arguments_of` leaves
    // {"--uninstall"} for the elevated copy. The fixed name stands in when `args` is empty,
    // because the first entry is dropped and would otherwise take the flag with it.
    return run_uninstall({args.empty() ? std::string("vpntolvek") : args.front(), "--uninstall"});
  };
  return install::run_interactive_console(install::ServiceManager::system(), actions);
}

// One line per mode; a mode's result is its callee's, unchanged.
Task dispatch(async::Runtime* runtime, AgentCommand command, std::vector<std::string> args) {
  using namespace runtime::command;
  // `Service` has no branch here because `run` handles it beforehand. A new command type needs its
  // own branch, or it ends in the "unknown command" error at the bottom.
  if (std::holds_alternative<Interactive>(command)) co_return run_interactive_console(args);
  if (const auto* install = std::get_if<Install>(&command)) co_return run_install(install->options, args);
  if (std::holds_alternative<Uninstall>(command)) co_return run_uninstall(args);
  if (const auto* second = std::get_if<UninstallSecondPhase>(&command)) {
    co_return run_uninstall_second_phase_mode(second->args, args);
  }
  if (std::holds_alternative<RepairInstallation>(command)) co_return run_repair_installation(args);
  if (const auto* status = std::get_if<Status>(&command)) co_return print_install_status(status->json);
  if (std::holds_alternative<Debug>(command)) {
    auto ran = co_await run_debug(runtime);
    co_return ran;
  }
  if (std::holds_alternative<UpdateCheck>(command)) {
    auto checked = co_await run_update_check_mode();
    co_return checked;
  }
  if (std::holds_alternative<UpdateApply>(command)) co_return run_update_apply_mode();
  if (std::holds_alternative<ReleaseRollback>(command)) co_return run_release_rollback_mode(args);
  if (std::holds_alternative<RepairCredentialIdentityAttestation>(command)) {
    co_return credentials::repair_credential_identity_attestation_command({});
  }
  if (std::holds_alternative<Version>(command)) co_return print_version();
  if (std::holds_alternative<SelfCheck>(command)) co_return self_check();
  co_return std::unexpected(Error("unknown command"));
}

}  // namespace

// Both the update check and the update apply mode take their settings from here, so a field added
// to the settings reaches both through this one place.
update::UpdateSettings update_settings(const ClientConfig& config) {
  return update::UpdateSettings{.manifest_url = config.update_manifest_url,
                                .channel = config.update_channel,
                                .public_key_b64 = config.update_public_key_b64,
                                .allow_insecure_urls = config.update_allow_insecure_urls,
                                .request_timeout = config.update_request_timeout,
                                .download_timeout = config.update_download_timeout,
                                .max_artifact_bytes = config.update_max_artifact_bytes,
                                .client_version = config.client_version};
}

// The two texts name the release in opposite order. An up-to-date client 1.4.0 with release r7
// ends in "Latest release: 1.4.0 (r7)", while a ready release r8 of version 1.5.0 reads "Release:
// r8 (1.5.0)". The second text spans three lines and does not use `client_version`.
std::string format_update_check_report(std::string_view client_version, const UpdateCheckReport& report) {
  if (const auto* up_to_date = std::get_if<update_check::UpToDate>(&report)) {
    return fmt::format("VPN Tolvek Client is up to date. Current version: {}. Latest release: {} ({})\n",
                       client_version, up_to_date->version, up_to_date->release_id);
  }
  const auto& ready = std::get<update_check::UpdateReady>(report);
  return fmt::format("VPN Tolvek Client update ready. Release: {} ({}). Bytes: {}.\nBundle: {}\nManifest: {}\n",
                     ready.release_id, ready.version, ready.bytes, base::display_string(ready.bundle_path),
                     base::display_string(ready.manifest_path));
}

boost::asio::awaitable<Result<int>> run(async::Runtime* runtime, std::vector<std::string> args) {
  // Before anything that could open a TLS connection.
  net::install_tls_crypto_provider();
  auto command = parse_command_line(args);
  CO_RETURN_IF_ERROR(command);
  // The service reports its own failures and ends with its exit status.
  if (std::holds_alternative<command::Service>(*command)) {
    // This branch comes before `dispatch` because the service yields an exit code of its own,
    // while `dispatch` can return just success or an error.
    auto served = co_await run_service_dispatcher(*runtime, ServiceHooks::standard());
    co_return served;
  }
  // `command` and `args` are given away here, after the parse and the service check have finished
  // with them.
  auto result = co_await dispatch(runtime, std::move(*command), std::move(args));
  CO_RETURN_IF_ERROR(result);
  co_return 0;
}

}  // namespace vpntolvek::runtime
