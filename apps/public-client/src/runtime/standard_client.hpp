#pragma once
// The standard client: its assembly from the configuration (every store
// opened, the four component tasks started, the tunnel connector and the
// transport supervisor built) and its run as the essential runtime, assembled
// anew after an endpoint rotation.
//
//   auto client = co_await initialize_standard_client(runtime, config, shutdown_rx, env);
//   auto ended = co_await run_standard_client(runtime, std::move(*client), shutdown_rx, env);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/coordinator.hpp"
#include "auth/endpoint_identity_source.hpp"
#include "credentials/protected_state.hpp"
#include "dralvex/observer.hpp"
#include "resources/management_coordinator.hpp"
#include "resources/resource_manager.hpp"
#include "runtime/client_config.hpp"
#include "runtime/desktop_listener.hpp"
#include "runtime/essential_runtime.hpp"
#include "tunnel/transport_status.hpp"
#include "tunnel/transport_supervisor.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/stoppable_error.hpp"
#include "credentials/endpoint_identity.hpp"
#include "vpntolvek/platform/registry.hpp"

namespace vpntolvek::runtime {

// Starts the resource management coordinator (step 20); a seam for tests.
using ManagementStarter = std::function<resources::Reply<resources::ResourceManagementStart>(
    async::Runtime&, const async::Clock&, base::Uuid endpoint_id, std::shared_ptr<resources::ResourceManagementStore>,
    async::WatchReceiver<bool> stop, resources::ResourceManagerHandle manager)>;

// The machine facilities the assembly uses; `system()` in production.
struct AssemblyEnvironment {
  const async::Clock* clock = nullptr;
  DesktopPipeBinder bind_desktop_pipe;
  platform::Registry registry = credentials::system_registry();
  credentials::StateEnvironment state = credentials::StateEnvironment::system();
  auth::RegistryEndpointIdentitySource::HostName host_name;  // empty: the kernel's host name
  std::optional<std::string> machine_name;                   // none: COMPUTERNAME, else the host name
  ManagementStarter start_resource_management;               // empty: the real one
  std::chrono::nanoseconds task_stop_wait = std::chrono::seconds(10);
  std::chrono::nanoseconds reassembly_pause = std::chrono::milliseconds(500);
  int reassembly_attempts = 6;
  EssentialRuntimeOptions essential;
  // The agent's stop request as the assembly's waits on other processes see
  // it (the endpoint key's lock); a default token never stops them.
  std::stop_token stop;
  // While the client runs, what the allocator kept after a peak of the load
  // goes back to the system once a period (empty: never).
  std::function<void()> return_kept_memory;
  std::chrono::nanoseconds kept_memory_period = std::chrono::minutes(1);

  // The real clock, the system socket (its directory created when `debug`),
  // the registry and state files under the current system root.
  static AssemblyEnvironment system(bool debug);
};

struct StandardClient {
  std::unique_ptr<BoundDesktopPipe> desktop_listener;
  ClientConfig config;
  std::string namespace_configuration_url;
  std::optional<tunnel::TransportSupervisor> transport_supervisor;
  tunnel::TransportStatus transport_status;
  auth::CoordinatorHandle coordinator;
  async::JoinHandle<void> coordinator_task;
  dralvex::DralvexObserverHandle dralvex_observer;
  async::JoinHandle<std::expected<void, dralvex::DralvexObserverError>> dralvex_observer_task;
  resources::ResourceManagerHandle resource_manager;
  async::JoinHandle<base::Result<void>> resource_manager_task;
  resources::ResourceManagementCoordinator resource_management;
  async::JoinHandle<resources::Reply<void>> resource_management_task;
  async::WatchSender<bool> stop;
  // Carry watched values between the observer and the tunnel; they end with
  // the stop signal.
  std::vector<async::JoinHandle<void>> bridges;
};

// The path "/resources/namespace" on the authorization URL's origin, without
// query or fragment.
std::string resource_namespace_url(const url::Url& authorize_url);

// An assembly's end: the client, or the first failure. `stopped()` when
// `AssemblyEnvironment::stop` ended a wait on another process; the error
// then names the wait, and nothing is left running either way.
using AssemblyResult = std::expected<StandardClient, base::StoppableError>;

// The 24 steps. The first failure ends the assembly with its error; what was
// started by then is stopped before the error returns. Nothing is printed;
// the one log line is the start-up authorization diagnostic.
boost::asio::awaitable<AssemblyResult> initialize_standard_client(async::Runtime& runtime, ClientConfig config,
                                                                  async::WatchReceiver<bool> shutdown,
                                                                  const AssemblyEnvironment& env);

// Runs the essential runtime on `client`, and after each endpoint rotation
// on a newly assembled client, until it ends. Success only after a stop
// request that every task followed.
boost::asio::awaitable<base::Result<void>> run_standard_client(async::Runtime& runtime, StandardClient client,
                                                               async::WatchReceiver<bool> shutdown,
                                                               const AssemblyEnvironment& env);

// The assembly after a rotation: up to `reassembly_attempts` (6) attempts,
// `reassembly_pause` (500 ms) apart; the last error is returned unchanged,
// also when a shutdown request ends a pause early. An attempt the stop
// request ended is the last one.
boost::asio::awaitable<AssemblyResult> reassemble_standard_client(async::Runtime& runtime, ClientConfig config,
                                                                  async::WatchReceiver<bool> shutdown,
                                                                  const AssemblyEnvironment& env);

// What the essential runtime takes from a client.
EssentialParts essential_parts(async::Runtime& runtime, StandardClient& client, const async::Clock& clock);

}  // namespace vpntolvek::runtime
