/*
 * Maps the first command-line argument to a mode of the updater and the mode's result to a process
 * exit code. The hooks supply configuration, manager notices and the engine's environment, so the
 * service and the debug mode drive the same engine. In the service a stop signal travels two ways,
 * through a watch for the coroutine waits and a stop token for waits outside the runtime. Once the
 * service has passed its start check, its failures are logged and become exit code 1; other errors
 * travel back as values that the process entry prints.
 */
#include "updater/updater_main.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "credentials/endpoint_identity.hpp"
#include "paths/build_version.hpp"
#include "paths/client_paths.hpp"
#include "runtime/dispatch.hpp"
#include "update/http_release_fetcher.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/quote.hpp"
#include "vpntolvek/base/report.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/net/tls.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/locations.hpp"
#include "vpntolvek/platform/process.hpp"
#include "vpntolvek/platform/registry.hpp"
#include "vpntolvek/platform/service_notify.hpp"

namespace vpntolvek::updater {
namespace {

using base::Error;
using base::Result;

void print(std::string_view line) {
  std::fputs(fmt::format("{}\n", line).c_str(), stderr);
  std::fflush(stderr);
}

std::string full_report(const Error& error) {
  auto text = base::format_report(error);
  if (text.starts_with("Error: ")) text.erase(0, 7);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

constexpr std::string_view kStatusFailed = "failed to update Windows updater service status";

// Wraps a failed notice in one common message with its cause beneath, in a form that callers can
// pass straight to failure_exit.
Result<void> report(const UpdaterHooks& hooks, std::string_view state) {
  auto sent = hooks.notify(state);
  if (!sent) return std::unexpected(Error(std::string(kStatusFailed), std::move(sent).error()));
  return {};
}

// The failure exit: logged (and printed unless it is the restart request), exit code 1.
int failure_exit(const EngineError& error, const base::Clock& clock) {
  // A restart request goes to the log alone. Its code is 1 as for a failure, so only the texts
  // tell the two apart.
  if (const auto* restart = std::get_if<UpdaterRestartRequired>(&error)) {
    client_log::log_event_owned(fmt::format("updater service restart requested: {}", restart->message()), clock);
    return 1;
  }
  const auto text = full_report(std::get<Error>(error));
  client_log::log_event_owned(fmt::format("updater service failed: {}", text), clock);
  print(fmt::format("VPN Tolvek updater service failed: {}", text));
  return 1;
}

// Flattens the variant for callers that return a plain Result; of a restart request only the
// message survives.
Error as_error(const EngineError& error) {
  if (const auto* restart = std::get_if<UpdaterRestartRequired>(&error)) return Error(restart->message());
  return std::get<Error>(error);
}

// Unlike the service, this makes no start check, sends no notices and installs no stop handler. An
// applied release comes back as an error, like the engine's other failures.
boost::asio::awaitable<Result<int>> run_debug(UpdaterHooks hooks) {
  // `tx` sends nothing but must live until the engine ends: the engine takes a vanished sender for
  // a shutdown and would stop at its first wait.
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto config = hooks.load_config();
  CO_RETURN_IF_ERROR(config);
  auto env = hooks.environment(*config);
  CO_RETURN_IF_ERROR(env);
  auto ended = co_await run_update_engine(std::move(*config), std::move(rx), std::move(*env));
  (void)tx;
  if (!ended) co_return std::unexpected(as_error(ended.error()));
  co_return 0;
}

}  // namespace

UpdaterHooks UpdaterHooks::standard() {
  UpdaterHooks hooks;
  hooks.load_config = [] { return runtime::ClientConfig::from_env(); };
  hooks.notify = [](std::string_view state) -> Result<void> {
    auto sent = platform::notify_service_manager(state);
    if (!sent) return std::unexpected(Error(sent.error()));
    return {};
  };
  hooks.started_by_manager = [] { return platform::started_by_service_manager(); };
  hooks.clock = &async::real_clock();
  hooks.environment = [](const runtime::ClientConfig& config) -> Result<EngineEnvironment> {
    const auto paths = TRY(paths::ClientPaths::resolve());
    // One fetcher and one context for the whole run; every cycle reads them.
    static update::HttpReleaseFetcher fetcher(async::real_clock());
    // Held by shared pointer because the run_cycle closure below outlives this function and needs
    // the context for each cycle.
    auto context = std::make_shared<CycleContext>();
    context->settings = runtime::update_settings(config);
    context->paths = update::StorePaths{paths.data_dir};
    context->services = install::ServiceManager::system();
    // A plain pointer is enough, as the static fetcher outlives the contexts that point to it.
    context->fetcher = &fetcher;
    context->clock = &async::real_clock();
    EngineEnvironment env;
    env.clock = &async::real_clock();
    env.paths = update::StorePaths{paths.data_dir};
    // Copied out of `config`, since the closure outlives this call and both callers move the
    // configuration away afterwards.
    const auto registry_key = config.registry_key;
    env.load_endpoint_id = [registry_key](std::stop_token stop) {
      const platform::Registry registry(platform::system_root());
      return credentials::load_or_create_endpoint_id(registry, registry_key, std::move(stop));
    };
    // The cycle works on the context by dereference, so the closure has to stay alive while a
    // cycle runs; the engine keeps it in its own frame.
    env.run_cycle = [context](base::Uuid id, async::WatchReceiver<bool> shutdown) {
      return run_update_cycle(id, *context, std::move(shutdown));
    };
    env.print = [](std::string_view line) { print(line); };
    return env;
  };
  return hooks;
}

boost::asio::awaitable<Result<int>> run_updater_service(async::Runtime& runtime, UpdaterHooks hooks) {
  (void)runtime;
  // Checked first, so a start by hand returns an error before any signal handler is installed or
  // notice sent.
  if (!hooks.started_by_manager()) {
    co_return std::unexpected(Error("failed to start Windows updater service dispatcher",
                                    Error("not started by the service manager (NOTIFY_SOCKET is not set)")));
  }
  const auto& clock = *hooks.clock;
  client_log::log_event("updater service main entered", clock);
  auto [shutdown_tx, shutdown_rx] = async::Watch<bool>::create(false);
  // Shared between this frame and the handler. The frame's copy keeps the sender alive while the
  // engine runs, so the engine does not mistake its loss for a stop.
  auto shared_tx = std::make_shared<async::WatchSender<bool>>(std::move(shutdown_tx));
  // The engine's waits outside the runtime (the endpoint key's lock) end on this one.
  auto waits = std::make_shared<std::stop_source>();
  // Installed before the first notice and the configuration load, so a stop during startup is kept
  // in the watch and the token until the engine looks at them.
  auto signals = platform::StopSignals::install([shared_tx, waits] {
    shared_tx->send(true);
    waits->request_stop();
  });
  if (!signals) {
    co_return failure_exit(Error("failed to register Windows updater service control handler", Error(signals.error())),
                           clock);
  }
  // The notify protocol counts this extension in microseconds: 15,000,000 asks for 15 seconds.
  if (auto r = report(hooks, "STATUS=starting\nEXTEND_TIMEOUT_USEC=15000000"); !r) {
    co_return failure_exit(r.error(), clock);
  }
  auto config = hooks.load_config();
  if (!config) co_return failure_exit(Error("failed to load updater service config", config.error()), clock);
  client_log::log_event_owned(fmt::format("updater service starting; updater_version={} update_enabled={}",
                                          config->client_version, config->update_enabled ? "true" : "false"),
                              clock);
  auto env = hooks.environment(*config);
  if (!env) co_return failure_exit(env.error(), clock);
  // Set after the hook has built the environment and before the engine takes it by move, so the
  // engine's lock wait hears the handler above.
  env->stop = waits->get_token();
  // Sent only when configuration and environment are in place; a failure of either exits before
  // the manager counts the service as ready.
  if (auto r = report(hooks, "READY=1"); !r) co_return failure_exit(r.error(), clock);
  auto ended = co_await run_update_engine(std::move(*config), std::move(shutdown_rx), std::move(*env));
  const bool restart = !ended && std::holds_alternative<UpdaterRestartRequired>(ended.error());
  client_log::log_event_owned(fmt::format("updater service runtime stopped; ok={} restart_required={}",
                                          ended ? "true" : "false", restart ? "true" : "false"),
                              clock);
  // A restart request leaves before STOPPING=1. A clean end and an engine failure both send that
  // notice first, and if the notice fails, its error is the one reported.
  if (restart) co_return failure_exit(ended.error(), clock);
  if (auto r = report(hooks, "STOPPING=1"); !r) co_return failure_exit(r.error(), clock);
  if (!ended) co_return failure_exit(ended.error(), clock);
  co_return 0;
}

boost::asio::awaitable<Result<int>> updater_main(async::Runtime& runtime, std::vector<std::string> args,
                                                 UpdaterHooks hooks) {
  net::install_tls_crypto_provider();
  // args[0] is the program's own name, so fewer than two entries mean service mode.
  const std::string mode = args.size() > 1 ? args[1] : "--service";
  if (mode == "--service") {
    auto served = co_await run_updater_service(runtime, std::move(hooks));
    co_return served;
  }
  if (mode == "--version") {
    std::fputs(fmt::format("{}\n", paths::build_version()).c_str(), stdout);
    co_return 0;
  }
  // Succeeds when the configuration loads and the path of the executable can be found; the engine
  // is not started.
  if (mode == "--self-check") {
    auto config = hooks.load_config();
    CO_RETURN_IF_ERROR(config);
    auto exe = platform::current_executable();
    CO_RETURN_IF_ERROR(exe, Error(exe.error()));
    co_return 0;
  }
  if (mode == "--debug") {
    auto ran = co_await run_debug(std::move(hooks));
    co_return ran;
  }
  co_return std::unexpected(Error(fmt::format("unknown updater argument {}", base::quote(mode))));
}

int updater_process_main(int argc, char** argv) {
  std::unique_ptr<async::Runtime> runtime;
  try {
    runtime = std::make_unique<async::Runtime>();
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Failed building the Runtime: {}\n", e.what()).c_str(), stderr);
    // A runtime that cannot be built has its own exit code, apart from the 1 of later errors.
    return 101;
  }
  auto outcome = runtime->block_on(updater_main(*runtime, std::vector<std::string>(argv, argv + argc),
                                                UpdaterHooks::standard()));
  runtime->shutdown();
  std::fflush(stdout);
  // There are two layers: the outcome says whether the coroutine ran to its end, and the Result
  // inside it what the coroutine returned.
  if (!outcome.is_value()) {
    std::fputs("Error: the updater ended unexpectedly\n", stderr);
    return 1;
  }
  auto& result = outcome.value();
  // The service's own failures arrive here as the value 1, already logged, so nothing more is
  // printed for them.
  if (result) return *result;
  std::fputs(base::format_report(result.error()).c_str(), stderr);
  return 1;
}

}  // namespace vpntolvek::updater
