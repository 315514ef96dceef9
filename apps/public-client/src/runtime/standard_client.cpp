/*
 * Assembles a standard client from its configuration, hands its tasks to the supervised runtime
 * and replaces the client when that runtime reports an endpoint conflict.
 * initialize_standard_client opens the pipe, identity and stores, then starts coordinator,
 * observer, resource manager and management in dependency order, with one stop watch for them all.
 * essential_parts moves the tasks out of the finished client for one run, and run_rotating loops
 * over run, identity rotation and reassembly. Bridge coroutines convert values between the watches
 * of transport status, observer and connector. Errors marked as stopped are neither retried nor
 * reported as failures by the rotation loop.
 */
#include "runtime/standard_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "auth/token_client.hpp"
#include "client_log/client_log.hpp"
#include "credentials/credential.hpp"
#include "credentials/refresh_operation.hpp"
#include "credentials/revocation.hpp"
#include "dralvex/dralvex_enrollment.hpp"
#include "dralvex/intent_store.hpp"
#include "dralvex/site_probe.hpp"
#include "paths/client_paths.hpp"
#include "resources/http_origin_prober.hpp"
#include "resources/resource_stores.hpp"
#include "runtime/endpoint_rotation.hpp"
#include "runtime/kept_memory.hpp"
#include "tunnel/standard_tunnel_config.hpp"
#include "tunnel/tunnel_connector.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/allocator.hpp"

namespace vpntolvek::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Error;
using base::Result;

constexpr std::chrono::milliseconds kSiteProbeTimeout{5000};
constexpr std::string_view kQuarantinedOutboxName = "dralvex-revocation.v1.quarantined";

// The observer's options, in the order the assembly passes them.
dralvex::DralvexObserverOptions observer_options() {
  // Designated initialisers have to follow the declaration order of the struct, so a field moved
  // there has to move here too or this no longer compiles.
  return dralvex::DralvexObserverOptions{.first_retry_delay = 3s,
                                         .second_retry_delay = 15s,
                                         .observation_period = 60s,
                                         .confirmation_delay = 10s,
                                         .activation_hold = 120s,
                                         .max_period_jitter = 5s,
                                         .automatic_enrollment = true};
}

// Keeps the cause as a nested Error, so the outer message stays fixed text and the component's own
// error can still be read separately.
template <class E>
Error with_cause(std::string_view message, const E& cause) {
  return Error(std::string(message), Error(cause));
}

// Folds the error's message into the text and keeps no nested cause. The template needs one {}
// placeholder; fmt::runtime moves the format check to run time, where a malformed template throws.
// "invalid Dralvex enrollment client: {}" with the message "bad value" gives "invalid Dralvex
// enrollment client: bad value".
template <class E>
Error with_text(std::string_view message_template, const E& error) {
  return Error(fmt::format(fmt::runtime(message_template), Error(error).message()));
}

// The session's policy as the observer reads it.
dralvex::DralvexPolicyView policy_view(const tunnel::DralvexPolicyState& state) {
  using tunnel_protocol::messages::DralvexPolicyStatus;
  using Disposition = tunnel_protocol::DralvexPolicyDisposition;
  // An allowed policy carries its generation but no reason: generation 7 becomes {7, allow,
  // nullopt}.
  if (const auto* allow = std::get_if<tunnel::policy_state::Allow>(&state)) {
    return DralvexPolicyStatus{.policy_generation = allow->policy_generation, .disposition = Disposition::allow, .reason = std::nullopt};
  }
  if (const auto* restrict = std::get_if<tunnel::policy_state::Restrict>(&state)) {
    return DralvexPolicyStatus{.policy_generation = restrict->policy_generation,
                               .disposition = Disposition::restrict,
                               .reason = restrict->reason};
  }
  // States other than Allow and Restrict end here, so the observer gets an empty view rather than
  // a decision the session did not make.
  return std::nullopt;
}

// The observer's view of the local installation goes into the operational
// snapshot the desktop reads, where it also guards the server's overview.
class TransportObservationSlot final : public dralvex::DralvexObservationSlot {
 public:
  // The status is held by value; initialize_standard_client passes the one it also gives to the
  // connector, the supervisor and the client.
  explicit TransportObservationSlot(tunnel::TransportStatus status) : status_(std::move(status)) {}
  void record(const desktop_protocol::DralvexSnapshot& observation) override {
    status_.record_dralvex_observation(observation);
  }
  void clear() override { status_.clear_dralvex_session(); }

 private:
  tunnel::TransportStatus status_;
};

tunnel::DralvexSlotValue slot_value(const dralvex::DralvexTunnelObservation& observation) {
  // An observation without a status becomes an empty slot even though it has a sequence number;
  // the sequence only travels together with a status.
  if (!observation.status) return std::nullopt;
  return tunnel::SlotObservation{*observation.status, observation.sequence};
}

// Carries every change of `from` into `to` until `from` has no sender or the
// stop signal is set.
template <class From, class To, class Convert>
asio::awaitable<void> bridge_watch(async::WatchReceiver<From> from, async::WatchSender<To> to, Convert convert,
                                   async::WatchReceiver<bool> stop) {
  // In the select below, index 0 is the stop signal and index 1 the source. The stop value is
  // tested before each wait, so a signal that is already true ends the bridge without sending
  // anything.
  for (;;) {
    if (stop.borrow_and_update() || stop.sender_gone()) co_return;
    const std::size_t which = co_await async::select_biased(when_changed(stop), when_changed(from));
    // A change of the stop signal only leads back to the test above; if the value is still false,
    // the bridge goes on.
    if (which == 0) continue;
    // When the source's sender is gone but has_changed is true, its last value is still unread. It
    // is delivered first, and the bridge returns once nothing new is left.
    if (from.sender_gone() && !from.has_changed()) co_return;
    to.send(convert(from.borrow_and_update()));
  }
}

// Gives `task` up to `limit` to end after the stop signal, then aborts it.
template <class T>
asio::awaitable<void> stop_within(async::JoinHandle<T>* task, const async::Clock* clock, std::chrono::nanoseconds limit) {
  // Both pointers must stay valid until this coroutine ends. That holds because the callers await
  // it at once, on objects that live in their own frame or longer.
  if (!task->valid()) co_return;
  auto ended = co_await async::timeout(*clock, limit, task->join());
  if (ended) co_return;
  // Reached only when the limit ran out. The second join waits for the aborted task to end, so the
  // caller does not go on to destroy objects the task may still be using.
  task->abort();
  auto aborted = co_await task->join();
  (void)aborted;
}

// The variant without a grace period: the task gets no extra time to react to the stop signal, but
// the join still holds the caller until it has ended. How it ended is dropped, because the caller
// already has the error it will return.
template <class T>
asio::awaitable<void> abort_and_join(async::JoinHandle<T>* task) {
  if (!task->valid()) co_return;
  task->abort();
  auto ended = co_await task->join();
  (void)ended;
}

// Adapts start_resource_management to the signature the assembly calls through ManagementStarter.
// The callee takes an optional manager handle, which is always filled on this path.
resources::Reply<resources::ResourceManagementStart> start_real_management(
    async::Runtime& runtime, const async::Clock& clock, base::Uuid endpoint_id,
    std::shared_ptr<resources::ResourceManagementStore> store, async::WatchReceiver<bool> stop,
    resources::ResourceManagerHandle manager) {
  return resources::start_resource_management(runtime, clock, endpoint_id, std::move(store), std::move(stop),
                                              std::optional<resources::ResourceManagerHandle>(std::move(manager)));
}

}  // namespace

AssemblyEnvironment AssemblyEnvironment::system(bool debug) {
  AssemblyEnvironment env;
  env.clock = &async::real_clock();
  // The flag is captured by value because the callback outlives this call. It runs once for each
  // assembly attempt that gets as far as the pipe, so it has to be callable repeatedly.
  env.bind_desktop_pipe = [debug](async::Runtime& runtime) {
    return bind_desktop_ipc_pipe(runtime, desktop_ipc::DesktopPipeSettings::system(debug));
  };
  // Setting this makes run_standard_client start its periodic release task; an empty function
  // leaves that task out.
  env.return_kept_memory = &platform::return_kept_memory;
  return env;
}

std::string resource_namespace_url(const url::Url& authorize_url) {
  // Works on a copy, so the configured URL stays intact. A URL with path "/authorize", query "a=1"
  // and fragment "top" keeps its scheme and host and ends in "/resources/namespace" with neither
  // query nor fragment.
  url::Url page = authorize_url;
  page.set_pathname("/resources/namespace");
  page.clear_query();
  page.clear_fragment();
  return page.href();
}

// Builds the client in numbered steps. Through step 16 a failure can simply return, since no task
// is left running by then; from step 18 on it first has to end the tasks already started. The
// runtime and the clock must outlive the returned client too, because its tasks keep using them.
asio::awaitable<AssemblyResult> initialize_standard_client(async::Runtime& runtime, ClientConfig config,
                                                           async::WatchReceiver<bool> shutdown,
                                                           const AssemblyEnvironment& env) {
  const async::Clock& clock = env.clock ? *env.clock : async::real_clock();

  // Before anything is made or opened there: a data directory another
  // account could redirect would have root write where that account chose.
  if (auto paths = paths::ClientPaths::resolve(); paths) {
    // This check runs only when the paths resolved. A failed resolve is passed over here, because
    // step 4 resolves again and returns that error, after the pipe and the tunnel configuration
    // have had their turn to fail.
    if (auto safe = paths::check_data_dir_protected(*paths); !safe) co_return std::unexpected(std::move(safe).error());
  }

  // 1. The desktop pipe, first of all.
  auto pipe = env.bind_desktop_pipe(runtime);
  // From here until step 23 the bound pipe is a local, so an early return destroys it before the
  // next attempt binds again.
  CO_RETURN_IF_ERROR(pipe);
  // 2.
  auto namespace_url = resource_namespace_url(config.standard_authorize_url);
  // 3.
  auto tunnel_config = tunnel::StandardTunnelConfig::from_client_config(config);
  CO_RETURN_IF_ERROR(tunnel_config, Error(fmt::format("invalid standard tunnel configuration: {}",
                                                      tunnel::diagnostic(tunnel_config.error()))));
  // 4.
  auto paths = paths::ClientPaths::resolve();
  CO_RETURN_IF_ERROR(paths, with_cause("failed to resolve client paths for standard authorization", paths.error()));
  // 5.
  auto identity_source = std::make_shared<auth::RegistryEndpointIdentitySource>(env.registry, config.registry_key,
                                                                                env.host_name, env.stop);
  auto identity = identity_source->load_endpoint_identity();
  if (!identity) {
    // The cause is a fixed EndpointUnavailable, not the source's own error, whose only further use
    // is the stopped mark tested below.
    auto failed = with_cause("failed to resolve endpoint identity for Dralvex observer",
                             auth::BrowserAuthorizationError(auth::BrowserAuthorizationError::Kind::EndpointUnavailable));
    // The mark has to survive the new message: reassemble_standard_client gives up at once on a
    // stopped error, and run_rotating turns it into a normal end. Without it a stop request would
    // look like a failed assembly.
    if (identity.error().stopped()) co_return std::unexpected(base::StoppableError::stopped(std::move(failed)));
    co_return std::unexpected(std::move(failed));
  }
  const base::Uuid endpoint_id = identity->endpoint_id;
  // 6.
  const auto state_paths = credentials::StatePaths::for_product_data_dir(paths->data_dir);
  // The intent, credential, refresh and revocation stores are all created from the same
  // state_paths and env.state, so a change to either one affects the four together.
  auto intents = dralvex::DralvexIntentStore::create(state_paths, env.state);
  CO_RETURN_IF_ERROR(intents, with_text("failed to initialize Dralvex intent store: {}", intents.error()));
  // 7.
  auto probe = dralvex::DralvexSiteProbe::create(config.dralvex_installation_dir, config.activation_url,
                                                 kSiteProbeTimeout, clock);
  CO_RETURN_IF_ERROR(probe, with_text("invalid Dralvex observer configuration: {}", probe.error()));
  // 8-10.
  auto credential_store = credentials::StandardCredentialStore::create(state_paths, env.state);
  CO_RETURN_IF_ERROR(credential_store,
                     with_cause("failed to initialize standard credential store", credential_store.error()));
  auto refresh_store = credentials::RefreshOperationStore::create(state_paths, env.state);
  CO_RETURN_IF_ERROR(refresh_store, with_cause("failed to initialize refresh operation store", refresh_store.error()));
  auto outbox = credentials::DralvexRevocationOutbox::create(state_paths, env.state);
  CO_RETURN_IF_ERROR(outbox, with_cause("failed to initialize Dralvex revocation outbox", outbox.error()));
  // 11.
  auto desired = resources::open_resource_desired_state_store(*paths, endpoint_id, env.state);
  // The three resource stores are opened for this endpoint_id, so they have to come after the
  // identity was loaded in step 5.
  CO_RETURN_IF_ERROR(desired, with_cause("failed to initialize resource desired-state store", desired.error()));
  auto restrictions = resources::open_resource_restriction_store(*paths, endpoint_id, env.state);
  CO_RETURN_IF_ERROR(restrictions, with_cause("failed to initialize resource restriction store", restrictions.error()));
  auto management_store = resources::open_resource_management_store(*paths, endpoint_id, env.state);
  CO_RETURN_IF_ERROR(management_store,
                     with_cause("failed to initialize resource management store", management_store.error()));
  // 12.
  auto enrollment = dralvex::DralvexEnrollmentClient::create(config.standard_token_url.href(), config.http_request_timeout, clock);
  CO_RETURN_IF_ERROR(enrollment, with_text("invalid Dralvex enrollment client: {}", enrollment.error()));
  // 13-14.
  std::shared_ptr<credentials::CredentialStore> credentials_shared = std::move(*credential_store);
  auth::RefreshOperationStoreRef refresh_shared = std::move(*refresh_store);
  const auth::TokenClientSettings token_settings{.authorize_url = config.standard_authorize_url,
                                                 .token_url = config.standard_token_url,
                                                 .request_timeout = config.http_request_timeout,
                                                 .client_version = config.client_version,
                                                 .update_channel = config.update_channel,
                                                 .data_dir = paths->data_dir};
  // Two clients over identical settings; the coordinator gets one as standard_api and the other as
  // dralvex_api.
  auto standard_api = std::make_shared<auth::StandardTokenClient>(token_settings, clock);
  auto dralvex_api = std::make_shared<auth::DralvexTokenClient>(token_settings, clock);
  // 15. The stop signal starts true when the agent is already stopping.
  const bool stopping = shutdown.borrow() || shutdown.sender_gone();
  // Later subscribers see this starting value. With shutdown already true, stopping is true and a
  // bridge returns at its first test instead of waiting for a change that may not come.
  auto [stop_tx, stop_rx] = async::Watch<bool>::create(stopping);
  auth::RevocationOutboxRef outbox_shared = std::move(*outbox);
  // 16.
  credentials::ProtectedStateConfig quarantine_config;
  quarantine_config.root = paths->data_dir;
  quarantine_config.environment = env.state;
  const auto outbox_path = paths->state_dir() / credentials::kRevocationFileName;
  auth::CoordinatorCollaborators collaborators{
      .identity = identity_source,
      .credentials = credentials_shared,
      .refresh_operations = refresh_shared,
      .revocation_outbox = outbox_shared,
      .standard_api = standard_api,
      .dralvex_api = dralvex_api,
      .quarantine_outbox =
          [quarantine_config, outbox_path]() -> Result<void> {
        // The lambda holds copies of the configuration and the path, because the coordinator can
        // call it after this coroutine has returned. The error is converted because the callback
        // promises a base::Error.
        auto moved = credentials::quarantine_protected_state_file(quarantine_config, outbox_path, kQuarantinedOutboxName);
        if (!moved) return std::unexpected(Error(moved.error()));
        return {};
      },
      .log = {}};
  // Retry delays run from 30 s up to 3600 s, one hour. The callback response shares the timeout of
  // the HTTP requests, so changing that setting affects both.
  const auth::CoordinatorSettings coordinator_settings{.initial_retry_delay = 30s,
                                                       .maximum_retry_delay = 3600s,
                                                       .callback_response_timeout = config.http_request_timeout};
  auto coordinator_stop = stop_tx.subscribe();
  auto started = co_await auth::StandardAuthorizationCoordinator::start(runtime, clock, std::move(collaborators),
                                                                        std::move(coordinator_stop), coordinator_settings);
  if (!started) {
    auto failed = with_cause("failed to initialize standard authorization coordinator", started.error());
    // The coordinator resolves the identity anew, through the same source.
    if (started.error().kind() == auth::BrowserAuthorizationError::Kind::EndpointUnavailable &&
        identity_source->stopped_waiting()) {
      // Both conditions count: EndpointUnavailable alone can be an ordinary failure, which may be
      // retried, while the source having stopped waiting means that no retry should follow.
      co_return std::unexpected(base::StoppableError::stopped(std::move(failed)));
    }
    co_return std::unexpected(std::move(failed));
  }
  auth::CoordinatorHandle coordinator = std::move(*started);
  // The task is split from the handle because the two part ways: failure paths below join the task
  // and the runtime later supervises it, while the handle's channels are passed to the observer,
  // the authorizer and the desktop server.
  async::JoinHandle<void> coordinator_task = std::move(coordinator.task);

  // 17. The shared transport status.
  auto status = env.machine_name ? tunnel::TransportStatus::create(paths->data_dir, clock, *env.machine_name)
                                 : tunnel::TransportStatus::create(paths->data_dir, clock);
  std::vector<async::JoinHandle<void>> bridges;
  // Created with the current policy already converted, so the observer has a usable value before
  // the bridge first runs.
  auto [policy_tx, policy_rx] = async::Watch<dralvex::DralvexPolicyView>::create(policy_view(status.policy_watch().borrow()));
  bridges.push_back(runtime.spawn(bridge_watch(status.policy_watch(), std::move(policy_tx), &policy_view, stop_tx.subscribe())));

  // 18. The Dralvex observer.
  dralvex::DralvexObserverLinks links{.source = *probe,
                                      .store = *intents,
                                      .enrollment = *enrollment,
                                      .coordinator = coordinator.observer_requests,
                                      .credential_status = coordinator.dralvex_status,
                                      .standard_state = coordinator.sign_in_state,
                                      .policy = policy_rx,
                                      .observation_slot = std::make_shared<TransportObservationSlot>(status),
                                      .shutdown = stop_tx.subscribe()};
  auto observer = dralvex::DralvexObserver::spawn(runtime, clock, observer_options(), endpoint_id,
                                                  identity->machine_display_name, std::move(links));
  if (!observer) {
    // The stop has to be sent before the wait. Otherwise the coordinator would have no reason to
    // end, and stop_within would use up the whole limit and then abort it. The same signal ends
    // the policy bridge.
    stop_tx.send(true);
    co_await stop_within(&coordinator_task, &clock, env.task_stop_wait);
    co_return std::unexpected(with_text("failed to initialize Dralvex observer: {}", observer.error()));
  }
  // Like the policy watch, this one starts with the observer's present value, so the connector
  // does not depend on the bridge having run.
  auto [observation_tx, observation_rx] = async::Watch<tunnel::DralvexSlotValue>::create(slot_value(observer->tunnel_observation.borrow()));
  bridges.push_back(runtime.spawn(bridge_watch(observer->tunnel_observation, std::move(observation_tx), &slot_value, stop_tx.subscribe())));

  // 19. The resource manager.
  std::shared_ptr<resources::ResourceCacheStore> desired_shared = std::move(*desired);
  std::shared_ptr<resources::ResourceRestrictionStore> restrictions_shared = std::move(*restrictions);
  resources::ResourceManagerOptions manager_options;
  manager_options.prober = resources::make_http_origin_prober();
  // This start yields no error to check, unlike the steps around it. From here on the failure
  // paths have a third task to end.
  auto manager = resources::start_resource_manager(runtime, clock, {desired_shared, restrictions_shared},
                                                   stop_tx.subscribe(), std::move(manager_options));

  // 20. The resource management coordinator. A failure stops the three
  // started tasks instead of leaving them running on their own.
  std::shared_ptr<resources::ResourceManagementStore> management_shared = std::move(*management_store);
  // One branch is a temporary, so the conditional yields a temporary either way, copying the
  // function from env when it is set. Binding it to a const reference keeps it alive to the end of
  // the scope.
  const ManagementStarter& start_management = env.start_resource_management ? env.start_resource_management : ManagementStarter(&start_real_management);
  auto management = start_management(runtime, clock, endpoint_id, management_shared, stop_tx.subscribe(), manager.handle);
  if (!management) {
    // The signal reaches the bridges as well, which are not joined here and end on it by
    // themselves. The three tasks are aborted without a grace period.
    stop_tx.send(true);
    co_await abort_and_join(&coordinator_task);
    co_await abort_and_join(&observer->task);
    co_await abort_and_join(&manager.task);
    co_return std::unexpected(with_cause("failed to initialize resource management coordinator", management.error()));
  }

  // 21. The tunnel connector.
  tunnel::ConnectorInputs inputs{.config = *tunnel_config,
                                 .observations = observation_rx,
                                 .status = status,
                                 .manager = manager.handle,
                                 .coordinator = management->coordinator,
                                 .endpoint_id = endpoint_id,
                                 .clock = &clock,
                                 .runtime = &runtime};
  // The inputs carry plain pointers to the clock and the runtime, so both must outlive the
  // connector and the supervisor that shares it.
  auto connector = tunnel::build_standard_tunnel_connector(std::move(inputs));
  if (!connector) {
    // The same teardown with the management task added. A task started in a new step has to be
    // added to each failure path after it, or it would be left running without an owner.
    stop_tx.send(true);
    co_await abort_and_join(&coordinator_task);
    co_await abort_and_join(&observer->task);
    co_await abort_and_join(&manager.task);
    co_await abort_and_join(&management->task);
    co_return std::unexpected(
        Error(fmt::format("invalid standard tunnel connector: {}", tunnel::diagnostic(connector.error()))));
  }

  // 22. The transport supervisor, not yet running.
  auth::StandardTransportAuthorization authorizer(coordinator.transport_requests, coordinator.transport_stop);
  std::shared_ptr<const tunnel::TunnelConnector> shared_connector = std::move(*connector);
  auto supervisor = tunnel::TransportSupervisor::create(tunnel::TransportSupervisorOptions::built_in(),
                                                        std::move(authorizer), shared_connector, status, clock,
                                                        paths->data_dir);
  if (!supervisor) {
    // The coordinator and the observer get time to end in an orderly way, one after the other:
    // with a task_stop_wait of 2 s the two waits take up to 4 s before any further abort. The
    // observer has already seen the signal during the first wait. Only then are manager and
    // management aborted.
    stop_tx.send(true);
    co_await stop_within(&coordinator_task, &clock, env.task_stop_wait);
    co_await stop_within(&observer->task, &clock, env.task_stop_wait);
    co_await abort_and_join(&manager.task);
    co_await abort_and_join(&management->task);
    co_return std::unexpected(with_cause("failed to initialize standard transport supervisor", supervisor.error()));
  }

  // 23-24. The desktop context is built from these fields when the runtime
  // starts the pipe server.
  StandardClient client{.desktop_listener = std::move(*pipe),
                        .config = std::move(config),
                        .namespace_configuration_url = std::move(namespace_url),
                        .transport_supervisor = std::move(*supervisor),
                        .transport_status = status,
                        .coordinator = std::move(coordinator),
                        .coordinator_task = std::move(coordinator_task),
                        .dralvex_observer = observer->handle,
                        .dralvex_observer_task = std::move(observer->task),
                        .resource_manager = manager.handle,
                        .resource_manager_task = std::move(manager.task),
                        .resource_management = management->coordinator,
                        .resource_management_task = std::move(management->task),
                        .stop = std::move(stop_tx),
                        .bridges = std::move(bridges)};
  // The pipe, the stop sender, the bridge handles and the four task handles now belong to the
  // client, and the locals they came from are moved-from.
  co_return client;
}

// Usable once for each client: the task handles, the pipe and the supervisor are moved out, while
// the stop sender, the observer handle and the status are copied. The config stays in place. The
// runtime and the clock are captured as pointers and must outlive the returned parts.
EssentialParts essential_parts(async::Runtime& runtime, StandardClient& client, const async::Clock& clock) {
  DesktopIpcLinks links{.authorization_requests = client.coordinator.desktop_requests,
                        .sign_in_state = client.coordinator.sign_in_state,
                        .dralvex = client.dralvex_observer,
                        .transport = client.transport_status,
                        .resource_manager = client.resource_manager,
                        .management = client.resource_management,
                        .namespace_configuration_url = client.namespace_configuration_url};
  const async::Clock* clock_ptr = &clock;
  async::Runtime* runtime_ptr = &runtime;
  EssentialParts parts{
      .stop = client.stop,
      .coordinator_task = std::move(client.coordinator_task),
      .dralvex_observer_task = std::move(client.dralvex_observer_task),
      .resource_manager_task = std::move(client.resource_manager_task),
      .resource_management_task = std::move(client.resource_management_task),
      .desktop_ipc =
          [pipe = std::move(client.desktop_listener), links = std::move(links), runtime_ptr,
           clock_ptr](async::WatchReceiver<bool> stop) mutable {
            // The links are moved into the server, so this function can be called only once; a
            // second call would pass on moved-from links.
            return pipe->start(*runtime_ptr, std::move(links), std::move(stop), *clock_ptr);
          },
      .transport_supervisor =
          [supervisor = std::move(client.transport_supervisor)](async::WatchReceiver<bool> stop) mutable {
            // Running consumes the supervisor, which makes this a single-use function too.
            return tunnel::TransportSupervisor::run(std::move(*supervisor), std::move(stop));
          },
      .dralvex_observer = client.dralvex_observer};
  return parts;
}

// Repeats the assembly until it succeeds, is stopped or runs out of attempts. The result is that
// of the last attempt, so earlier errors are not kept.
asio::awaitable<AssemblyResult> reassemble_standard_client(async::Runtime& runtime, ClientConfig config,
                                                           async::WatchReceiver<bool> shutdown,
                                                           const AssemblyEnvironment& env) {
  const async::Clock& clock = env.clock ? *env.clock : async::real_clock();
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets its own clone, because the assembly moves the config it is given into the
    // client.
    auto assembled = co_await initialize_standard_client(runtime, config.clone(), shutdown, env);
    // The count is tested after the attempt, so even a limit of 0 makes one. With a limit of 3,
    // the third failure is returned at once and only two pauses take place.
    if (assembled || assembled.error().stopped() || attempt >= env.reassembly_attempts) co_return assembled;
    // The pause ends early when the agent is asked to stop; the last error
    // is then the result.
    auto pause_deadline = async::deadline_after(clock, env.reassembly_pause);
    // The deadline is set outside this loop, so a change that leaves shutdown false goes back to
    // waiting for the rest of the pause, not for a new one.
    for (;;) {
      if (shutdown.borrow_and_update() || shutdown.sender_gone()) co_return assembled;
      const std::size_t which =
          co_await async::select_biased(when_changed(shutdown), async::when_due(clock, pause_deadline));
      // Leaves only the inner loop; the outer one then raises the attempt count and assembles
      // again.
      if (which == 1) break;
    }
  }
}

namespace {

// Runs one client after another until the set ends for a reason other than an endpoint conflict,
// or a replacement cannot be made. Rotations are not counted or limited here.
asio::awaitable<Result<void>> run_rotating(async::Runtime& runtime, StandardClient client,
                                           async::WatchReceiver<bool> shutdown, const AssemblyEnvironment& env) {
  const async::Clock& clock = env.clock ? *env.clock : async::real_clock();
  // An optional, so that the old client can be destroyed well before its successor exists.
  std::optional<StandardClient> current(std::move(client));
  for (;;) {
    // Copied because the client is destroyed below, while the registry key and the configuration
    // are still needed for rotation and reassembly.
    const ClientConfig kept = current->config;
    auto parts = essential_parts(runtime, *current, clock);
    auto ended = co_await run_essential_runtime(runtime, clock, std::move(parts), shutdown, env.essential);
    // Must come before the new assembly: what remains of the old client, its bridge handles among
    // it, goes away first. The ending is a value of its own and stays readable.
    current.reset();
    if (ended) co_return Result<void>{};
    // Only an endpoint conflict leads to a rotation; a failed, panicked, timed-out or unexpectedly
    // stopped task ends the whole run with an error.
    if (ended.error().kind() != EssentialRuntimeError::Kind::EndpointConflict) {
      co_return std::unexpected(with_cause("standard client essential runtime failed", ended.error()));
    }

    // The identity belongs to another contract: a new one, without its state.
    auto paths = paths::ClientPaths::resolve();
    CO_RETURN_IF_ERROR(paths, with_cause("failed to resolve client paths for endpoint rotation", paths.error()));
    // Rotation comes before reassembly because the assembly loads the endpoint identity afresh,
    // and so picks up the new one and opens the resource stores for it.
    auto rotated = rotate_endpoint_identity(env.registry, kept.registry_key, *paths);
    CO_RETURN_IF_ERROR(rotated);
    client_log::log_event_in(*paths, fmt::format("rotated cloned endpoint identity to {}", rotated->canonical()), clock);

    auto assembled = co_await reassemble_standard_client(runtime, kept, shutdown, env);
    // Stopped while it waited on another process: the stop this run ends on.
    if (!assembled && assembled.error().stopped()) co_return Result<void>{};
    if (!assembled) co_return std::unexpected(std::move(assembled).error());
    // The next round takes new parts from this client and supervises it exactly like the first.
    current.emplace(std::move(*assembled));
  }
}

}  // namespace

// Wraps the rotating run with the periodic memory release. The release has its own stop watch
// because it spans all rotations, whereas the stop watch of a client goes with that client.
asio::awaitable<Result<void>> run_standard_client(async::Runtime& runtime, StandardClient client,
                                                  async::WatchReceiver<bool> shutdown,
                                                  const AssemblyEnvironment& env) {
  // The relay's peaks would otherwise stay with the allocator for the life
  // of the process.
  auto [release_stop, release_stopped] = async::Watch<bool>::create(false);
  // Stays an empty handle when env has no release function; the check before the join below relies
  // on that.
  async::JoinHandle<void> releases;
  if (env.return_kept_memory) {
    releases = runtime.spawn(release_kept_memory_every(env.clock ? *env.clock : async::real_clock(),
                                                       env.kept_memory_period, env.return_kept_memory,
                                                       std::move(release_stopped)));
  }
  auto ended = co_await run_rotating(runtime, std::move(client), std::move(shutdown), env);
  // Sent on success and on failure alike. The release loop ends only on this signal or when its
  // sender is gone, so joining without it would wait for good.
  release_stop.send(true);
  // Joined before returning, because the task still refers to the clock, which the caller may
  // destroy afterwards.
  if (releases.valid()) (void)co_await releases.join();
  co_return ended;
}

}  // namespace vpntolvek::runtime
