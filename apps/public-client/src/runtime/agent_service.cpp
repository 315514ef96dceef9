/*
 * Runs the client under the service manager, from the check that the manager started it to the
 * exit code. The dispatcher installs the stop signals and awaits one coroutine that reports
 * progress, loads the configuration, starts the repair, then assembles and runs the client. A stop
 * travels two ways: as a watched flag handed to the client and as a stop token for waits. Manager
 * reports, configuration loading and the client itself come from hooks, so they can be replaced.
 * The standard repair works on a detached thread with its own runtime, and its failures never
 * reach the service.
 */
#include "runtime/agent_service.hpp"

#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "install/product_registration.hpp"
#include "runtime/dispatch.hpp"
#include "runtime/standard_client.hpp"
#include "update/artifact_repair.hpp"
#include "update/http_release_fetcher.hpp"
#include "update/update_telemetry.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/report.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/service_notify.hpp"
#include "vpntolvek/platform/thread_name.hpp"

namespace vpntolvek::runtime {
namespace {

using base::Error;
using base::Result;

constexpr std::string_view kReportFailed = "failed to report Windows service status";
// Fourteen characters, within the 15 that Linux keeps of a thread name.
constexpr std::string_view kRepairThreadName = "vt-startup-rep";

// A line on standard error, which the journal keeps; writing never fails the service.
void print(std::string_view line) {
  std::fputs(fmt::format("{}\n", line).c_str(), stderr);
  std::fflush(stderr);
}

// The error's report form without the console's "Error: " in front.
std::string full_report(const Error& error) {
  // Both cuts are conditional, so "Error: a" with a trailing newline becomes "a", and a text with
  // neither passes unchanged. The newline goes because print adds its own.
  auto text = base::format_report(error);
  constexpr std::string_view kPrefix = "Error: ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Puts one headline over any notify failure and keeps the original error as its cause.
Result<void> report(const ServiceHooks& hooks, std::string_view state) {
  auto sent = hooks.notify(state);
  if (!sent) return std::unexpected(Error(std::string(kReportFailed), std::move(sent).error()));
  return {};
}

// The standard client as the service runs it. Under the service manager the
// socket's directory is the unit's runtime directory, so it is never created here.
class StandardServiceClient final : public ServiceClient {
 public:
  StandardServiceClient(async::Runtime& runtime, std::stop_token stop)
      : runtime_(&runtime), env_(AssemblyEnvironment::system(false)) {
    // The same environment goes to assembly and to the run, so one token covers both.
    env_.stop = std::move(stop);
  }

  boost::asio::awaitable<std::expected<void, base::StoppableError>> assemble(
      ClientConfig config, async::WatchReceiver<bool> shutdown) override {
    auto assembled = co_await initialize_standard_client(*runtime_, std::move(config), std::move(shutdown), env_);
    CO_RETURN_IF_ERROR(assembled);
    // Filled only on success, which is how run() knows that an assembly came first.
    client_.emplace(std::move(*assembled));
    co_return std::expected<void, base::StoppableError>{};
  }

  boost::asio::awaitable<Result<void>> run(async::WatchReceiver<bool> shutdown) override {
    if (!client_) co_return std::unexpected(Error("the standard client was not assembled"));
    // The client moves into this coroutine's frame and lives as long as the run. The reset is
    // needed because a moved-from optional still counts as filled; with it, a second run() gets
    // the error above.
    StandardClient client = std::move(*client_);
    client_.reset();
    auto ended = co_await run_standard_client(*runtime_, std::move(client), std::move(shutdown), env_);
    co_return ended;
  }

 private:
  async::Runtime* runtime_;
  AssemblyEnvironment env_;
  std::optional<StandardClient> client_;
};

// The thread outlives this call, so the lambda owns everything it uses. An error here means only
// that the thread could not be created.
Result<void> start_repair_thread(ClientConfig config, paths::ClientPaths paths, ServiceHooks hooks) {
  try {
    std::thread thread([config = std::move(config), paths = std::move(paths), hooks = std::move(hooks)]() mutable {
      platform::set_current_thread_name(kRepairThreadName);
      run_desktop_startup_repair(std::move(config), std::move(paths), hooks);
    });
    // Never joined: the service neither waits for the repair nor learns its outcome.
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error(e.what()));
  }
  return {};
}

// Steps from the "starting" report to the end of the run; the error, if
// any, is what the failure report shows.
boost::asio::awaitable<Result<void>> serve(async::Runtime& runtime, const ServiceHooks& hooks,
                                           async::WatchReceiver<bool> shutdown, std::stop_token waits) {
  const auto& clock = *hooks.clock;
  // Two assignments in one message, separated by a newline. The second asks systemd for 15
  // seconds, given in microseconds, counted from this message.
  auto starting = report(hooks, "STATUS=starting\nEXTEND_TIMEOUT_USEC=15000000");
  CO_RETURN_IF_ERROR(starting);
  auto config = hooks.load_config();
  CO_RETURN_IF_ERROR(config, Error("failed to load client service config", std::move(config).error()));
  client_log::log_event_owned(fmt::format("service starting runtime; client_version={} update_enabled={}",
                                          config->client_version, config->update_enabled ? "true" : "false"),
                              clock);

  // A settled update must not wait for the updater's next cycle.
  if (auto paths = paths::ClientPaths::resolve(); !paths) {
    // Neither the telemetry step nor the repair below may end the start: their failures are logged
    // and the service goes on.
    client_log::log_event_owned(
        fmt::format("update telemetry startup skipped: {}", base::format_one_line(paths.error())), clock);
  } else if (auto settled = update::mark_update_succeeded_for_release(update::StorePaths{paths->data_dir},
                                                                       config->client_version, clock, waits);
             !settled) {
    client_log::log_event_in(*paths, fmt::format("update telemetry startup reconciliation skipped: {}",
                                                 base::format_one_line(settled.error())),
                             clock);
  }

  if (auto paths = paths::ClientPaths::resolve(); !paths) {
    const auto line = base::format_one_line(paths.error());
    client_log::log_event_owned(fmt::format("desktop startup repair skipped: {}", line), clock);
    print(fmt::format("VPN Tolvek Client desktop startup repair skipped: {}", line));
  } else if (auto started = hooks.start_startup_repair(*config, *paths); !started) {
    client_log::log_event_owned(fmt::format("failed to spawn desktop startup repair: {}", started.error().message()),
                                clock);
    print(fmt::format("VPN Tolvek Client failed to spawn desktop startup repair: {}", started.error().message()));
  }

  auto client = hooks.make_client(runtime, std::move(waits));
  // A second receiver for the assembly, since the first is still needed for the run.
  auto assembly_shutdown = shutdown;
  // The configuration is moved only here, after the log lines and the repair hook have used it.
  auto assembled = co_await client->assemble(std::move(*config), std::move(assembly_shutdown));
  // A stop while the assembly waited on another process ends the start as
  // any stop during start does: reported running, then stopping, exit 0.
  // (The manager takes a notify service that exits before READY=1 as failed.)
  const bool stopped_starting = !assembled && assembled.error().stopped();
  // Only a real failure leaves here, and then neither READY=1 nor STOPPING=1 is sent.
  if (!assembled && !stopped_starting) {
    co_return std::unexpected(Error("failed to prepare client service runtime", std::move(assembled).error()));
  }
  // A notify unit counts as started from this message on, so it waits for the assembly to finish.
  auto ready = report(hooks, "READY=1");
  CO_RETURN_IF_ERROR(ready);
  // Begins as success, so a stop during the start, which skips the run, yields exit code 0.
  Result<void> ran;
  if (!stopped_starting) {
    auto ended = co_await client->run(std::move(shutdown));
    ran = std::move(ended);
  }
  client_log::log_event_owned(fmt::format("service runtime stopped; ok={}", ran ? "true" : "false"), clock);
  // Sent after a failed run too. If this report fails, its error is returned in place of the
  // run's.
  auto stopping = report(hooks, "STOPPING=1");
  CO_RETURN_IF_ERROR(stopping);
  co_return ran;
}

}  // namespace

ServiceHooks ServiceHooks::standard() {
  ServiceHooks hooks;
  hooks.make_client = [](async::Runtime& runtime, std::stop_token stop) {
    return std::unique_ptr<ServiceClient>(std::make_unique<StandardServiceClient>(runtime, std::move(stop)));
  };
  hooks.load_config = [] { return ClientConfig::from_env(); };
  hooks.notify = [](std::string_view state) -> Result<void> {
    auto sent = platform::notify_service_manager(state);
    if (!sent) return std::unexpected(Error(sent.error()));
    return {};
  };
  hooks.started_by_manager = [] { return platform::started_by_service_manager(); };
  hooks.repair_registration = [](const paths::ClientPaths& paths) -> Result<void> {
    return install::repair_product_shortcuts(install::RegistrationPlaces::system(), paths.data_dir,
                                             install::active_release_version(paths.data_dir));
  };
  hooks.clock = &async::real_clock();
  // The thread gets a new standard set, so it does not depend on the dispatcher's hooks staying
  // alive. A caller that replaces repair_registration in its own set must therefore replace this
  // hook as well for the change to reach the repair. The nested standard() call runs only when the
  // hook is invoked, so building a set does not recurse.
  hooks.start_startup_repair = [](ClientConfig config, paths::ClientPaths paths) -> Result<void> {
    return start_repair_thread(std::move(config), std::move(paths), ServiceHooks::standard());
  };
  return hooks;
}

// The flag is set first, so code woken by the token already finds it true. A repeated stop changes
// nothing more on the token.
void on_service_stop(async::WatchSender<bool>& shutdown, std::stop_source& waits) {
  shutdown.send(true);
  waits.request_stop();
}

// Blocks the calling thread until both repairs are done. The artifact repair and the registration
// repair are independent: a failure of the first is reported and the second still runs. Only a
// runtime that cannot be built skips both.
void run_desktop_startup_repair(ClientConfig config, paths::ClientPaths paths, const ServiceHooks& hooks) {
  const auto& clock = *hooks.clock;
  std::unique_ptr<async::Runtime> runtime;
  try {
    runtime = std::make_unique<async::Runtime>(async::RuntimeOptions::dedicated());
  } catch (const std::exception& e) {
    client_log::log_event_in(paths, fmt::format("artifact repair runtime creation failed: {}", e.what()), clock);
    print(fmt::format("VPN Tolvek Client artifact repair runtime creation failed: {}", e.what()));
    return;
  }
  update::HttpReleaseFetcher fetcher(async::real_clock());
  auto settings = update_settings(config);
  update::StorePaths store{paths.data_dir};
  // The fetcher is lent by address and must outlive this call. The store has its own copy of the
  // directory, so paths remains usable for the log lines below.
  auto repaired = runtime->block_on(update::repair_active_release_artifacts(std::move(settings), std::move(store),
                                                                            &fetcher));
  runtime->shutdown();
  if (!repaired.is_value()) {
    print("VPN Tolvek Client artifact repair failed: the repair was cancelled");
  } else if (auto& outcome = repaired.value(); !outcome) {
    const auto line = base::format_one_line(outcome.error());
    client_log::log_event_in(paths, fmt::format("active release artifact repair failed: {}", line), clock);
    print(fmt::format("VPN Tolvek Client artifact repair failed: {}", line));
  } else if (!outcome->empty()) {
    std::string joined;
    for (const auto& p : *outcome) {
      if (!joined.empty()) joined += ", ";
      joined += base::display_string(p);
    }
    client_log::log_event_in(paths, fmt::format("active release artifacts repaired: {}", joined), clock);
  }
  if (auto registered = hooks.repair_registration(paths); !registered) {
    const auto line = base::format_one_line(registered.error());
    client_log::log_event_in(paths, fmt::format("product registration repair failed: {}", line), clock);
    print(fmt::format("VPN Tolvek Client product registration repair failed: {}", line));
  }
}

// Takes the hooks by value so that they live in this coroutine's frame; serve only refers to them
// and ends before the frame does.
boost::asio::awaitable<Result<int>> run_service_dispatcher(async::Runtime& runtime, ServiceHooks hooks) {
  // Checked before anything is logged or any signal handler is installed. This error goes back to
  // the caller unprinted, unlike the failures further down.
  if (!hooks.started_by_manager()) {
    co_return std::unexpected(Error("failed to start Windows service dispatcher",
                                    Error("not started by the service manager (NOTIFY_SOCKET is not set)")));
  }
  const auto& clock = *hooks.clock;
  client_log::log_event("service main entered", clock);
  auto [shutdown_tx, shutdown_rx] = async::Watch<bool>::create(false);
  // The signal handler shares ownership of the sender and the stop source, so both exist for as
  // long as the handler does.
  auto shared_tx = std::make_shared<async::WatchSender<bool>>(std::move(shutdown_tx));
  auto waits = std::make_shared<std::stop_source>();
  // Installed before serving begins, so a stop that arrives early is kept in the flag and the
  // token until the later steps look at them.
  auto signals = platform::StopSignals::install([shared_tx, waits] { on_service_stop(*shared_tx, *waits); });
  Result<void> outcome;
  if (!signals) {
    // Without signal handling the client is not started at all, since it could not be asked to
    // stop in an orderly way.
    outcome = std::unexpected(Error("failed to register Windows service control handler", Error(signals.error())));
  } else {
    auto served = co_await serve(runtime, hooks, std::move(shutdown_rx), waits->get_token());
    if (!served) outcome = std::unexpected(Error("client service runtime failed", std::move(served).error()));
  }
  // SIGTERM stops mattering once the run is over.
  if (signals) signals->reset();
  if (outcome) co_return 0;
  // The failure is logged and printed here and then becomes the plain exit code 1, not an error
  // result, so the caller has nothing left to report.
  const auto text = full_report(outcome.error());
  client_log::log_event_owned(fmt::format("service failed: {}", text), clock);
  print(fmt::format("VPN Tolvek Client service failed: {}", text));
  co_return 1;
}

}  // namespace vpntolvek::runtime
