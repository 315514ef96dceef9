#pragma once
// `vpntolvek --service`: the agent as the service "VpnTolvekClient" under
// systemd. Status reports go to the manager over sd_notify, a stop arrives
// as SIGTERM and becomes the shutdown signal, and "stopped" is the exit
// status: 0 after a clean stop, 1 after a failure, so the unit's restart on
// failure fires.

#include <functional>
#include <expected>
#include <memory>
#include <stop_token>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "paths/client_paths.hpp"
#include "runtime/client_config.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/stoppable_error.hpp"

namespace vpntolvek::runtime {

inline constexpr std::string_view kClientServiceName = "VpnTolvekClient";

// The standard client as the service runs it: assembled once, then run
// until the shutdown signal is set and its stop path has finished. An
// assembly that the stop request ended while it waited on another process
// fails with `stopped()`: the service then ends as after a stop.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  virtual boost::asio::awaitable<std::expected<void, base::StoppableError>> assemble(
      ClientConfig config, async::WatchReceiver<bool> shutdown) = 0;
  virtual boost::asio::awaitable<base::Result<void>> run(async::WatchReceiver<bool> shutdown) = 0;
};

// Everything the service reaches outside itself; the defaults are the real ones.
struct ServiceHooks {
  // The standard client on the service's runtime; the default assembles the
  // real one over the system's socket, registry and state files. The token
  // is the stop request, for the waits of the assembly that are not on the
  // runtime (a lock another process holds).
  std::function<std::unique_ptr<ServiceClient>(async::Runtime&, std::stop_token)> make_client;
  std::function<base::Result<ClientConfig>()> load_config;
  // A status report ("STATUS=...", "READY=1", "STOPPING=1").
  std::function<base::Result<void>(std::string_view)> notify;
  // Is this process a service at all?
  std::function<bool()> started_by_manager;
  // Starts the detached start-up repair of the release files and the product
  // registration; returns the thread start's failure.
  std::function<base::Result<void>(ClientConfig, paths::ClientPaths)> start_startup_repair;
  // Rewrites the product registration after the file repair.
  std::function<base::Result<void>(const paths::ClientPaths&)> repair_registration;
  const base::Clock* clock = nullptr;

  static ServiceHooks standard();
};

// The stop handler: what the SIGTERM watcher calls. It sets the shutdown
// signal and requests the stop of the waits that run outside the runtime.
// Setting a signal no receiver waits for any more does nothing.
void on_service_stop(async::WatchSender<bool>& shutdown, std::stop_source& waits);

// Runs the service to its end and gives the process's exit code (0 clean
// stop, 1 after a failure report). Outside the service manager it fails with
// "failed to start Windows service dispatcher" before reporting anything.
boost::asio::awaitable<base::Result<int>> run_service_dispatcher(async::Runtime& runtime, ServiceHooks hooks);

// The body of the start-up repair thread: the active release's files from
// its signed bundle, then the product registration; every outcome is only
// logged and printed.
void run_desktop_startup_repair(ClientConfig config, paths::ClientPaths paths, const ServiceHooks& hooks);

}  // namespace vpntolvek::runtime
