/*
 * Runs the client's six essential tasks as one unit: when one of them ends, the rest are stopped.
 * Wrapper coroutines reduce the different component results to one common exit value and join a
 * single set, tagged with their task. The run waits for the shutdown signal or the first ended
 * task, sends the shared stop signal, drains the set under a deadline and turns what it collected
 * into success or one error. A clean finish is judged by its moment: it is fine after a stop
 * request and an error before one.
 */
#include "runtime/essential_runtime.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "dralvex/uninstall_revocation.hpp"
#include "paths/client_paths.hpp"
#include "vpntolvek/platform/uninstall_guard.hpp"

namespace vpntolvek::runtime {
namespace {

namespace asio = boost::asio;
using Exit = EssentialTaskExit;
using SupervisedSet = async::JoinSet<EssentialTaskExit, EssentialTask>;

// Indexed by the enumerator's value, so the order must match `EssentialTask`; it differs from the
// order in which the tasks are spawned below.
constexpr std::array<std::string_view, 6> kTaskNames{"Coordinator",         "DralvexObserver", "DesktopIpc",
                                                     "TransportSupervisor", "ResourceManager", "ResourceManagement"};

constexpr std::string_view kUninstallRevocationLine = "uninstall_dralvex_revocation={}";

// A component task that escaped with a fault makes its wrapper fault too, so
// the set sees the panic under the wrapper's task.
template <class T>
[[noreturn]] void raise_again(const async::TaskResult<T>& result) {
  std::rethrow_exception(result.panic());
}

asio::awaitable<Exit> supervise_coordinator(async::JoinHandle<void> task) {
  auto ended = co_await task.join();
  if (ended.is_value()) co_return Exit::completed();
  if (ended.is_cancelled()) co_return Exit::failed(EssentialTask::Coordinator);
  // With a value and a cancellation ruled out, a panic is what remains, and `raise_again` depends
  // on that.
  raise_again(ended);
}

asio::awaitable<Exit> supervise_dralvex_observer(
    async::JoinHandle<std::expected<void, dralvex::DralvexObserverError>> task) {
  auto ended = co_await task.join();
  if (ended.is_panicked()) raise_again(ended);
  if (ended.is_cancelled()) co_return Exit::failed(EssentialTask::DralvexObserver);
  const auto& result = ended.value();
  if (result) co_return Exit::completed();
  // The conflict keeps its own exit kind, so it ends as `EndpointConflict` and not as a
  // `TaskFailed` of the observer.
  if (result.error().kind() == dralvex::DralvexObserverErrorKind::EndpointConflict) {
    co_return Exit::endpoint_conflict();
  }
  co_return Exit::failed(EssentialTask::DralvexObserver, base::Error(result.error()));
}

// Two layers are opened here: the join result tells whether the task ran to its end, and the value
// inside tells whether the component reported an error.
template <class T>
asio::awaitable<Exit> supervise_result(async::JoinHandle<T> task, EssentialTask which) {
  auto ended = co_await task.join();
  if (ended.is_panicked()) raise_again(ended);
  if (ended.is_cancelled()) co_return Exit::failed(which);
  // The component's error travels on, so the agent's failure names its cause.
  if (const auto& result = ended.value(); !result) co_return Exit::failed(which, base::Error(result.error()));
  co_return Exit::completed();
}

// This component is awaited inside the wrapper and has no handle to join, so a fault in it reaches
// the set without `raise_again`.
asio::awaitable<Exit> run_transport_supervisor(TransportRun run, async::WatchReceiver<bool> stop) {
  // The supervisor writes its own "transport supervisor failed: {}" line.
  auto ended = co_await run(std::move(stop));
  if (!ended) co_return Exit::failed(EssentialTask::TransportSupervisor, base::Error(ended.error()));
  co_return Exit::completed();
}

// Describes the end of the wrapper, not of the component. A cancelled component therefore arrives
// as an Exit of kind Failed, while a component's panic arrives as Panicked because the wrapper
// raised it again.
EssentialEnding ending_of(const async::TaskResult<EssentialTaskExit>& result) {
  if (result.is_cancelled()) return {EssentialEnding::Kind::Cancelled, {}};
  if (result.is_panicked()) return {EssentialEnding::Kind::Panicked, {}};
  return {EssentialEnding::Kind::Exit, result.value()};
}

// Waits for a change of the shutdown signal or the end of the next entry,
// neither first: select() draws among ready branches at random.
// True: a stop was requested; false: `first_ended` holds the entry.
asio::awaitable<bool> wait_for_stop_or_task_exit(SupervisedSet& set, async::WatchReceiver<bool>& shutdown,
                                                 std::optional<SupervisedSet::Joined>& first_ended) {
  for (;;) {
    // The value is read before each wait, so a stop set before this call counts at once. Reading
    // also marks the change as seen; otherwise the same change would wake the wait again.
    if (shutdown.borrow_and_update()) co_return true;
    const std::size_t which = co_await async::select(when_changed(shutdown), when_ready(set));
    if (which == 0) {
      // Without a sender no stop could arrive any more, so its loss counts as a request. A change
      // that leaves the value false just goes round the loop.
      if (shutdown.sender_gone()) co_return true;
      continue;
    }
    auto joined = set.try_join_next();
    if (!joined) continue;
    first_ended = std::move(joined);
    co_return false;
  }
}

}  // namespace

// A value beyond the table makes at() throw instead of reading past its end.
std::string_view essential_task_name(EssentialTask task) { return kTaskNames.at(static_cast<std::size_t>(task)); }

std::string EssentialRuntimeError::message() const {
  // The first three kinds read `task_` and need it set; the last two name no task.
  switch (kind_) {
    case Kind::StoppedUnexpectedly:
      return fmt::format("essential task {} stopped unexpectedly", essential_task_name(*task_));
    case Kind::TaskFailed:
      return fmt::format("essential task {} failed", essential_task_name(*task_));
    case Kind::TaskPanicked:
      return fmt::format("essential task {} panicked", essential_task_name(*task_));
    case Kind::ShutdownTimedOut:
      return "essential runtime shutdown timed out";
    case Kind::EndpointConflict:
      return "endpoint identity conflicts with another contract";
  }
  return {};
}

std::string EssentialRuntimeError::diagnostic() const {
  switch (kind_) {
    case Kind::StoppedUnexpectedly:
      return fmt::format("StoppedUnexpectedly({})", essential_task_name(*task_));
    case Kind::TaskFailed:
      return fmt::format("TaskFailed({})", essential_task_name(*task_));
    case Kind::TaskPanicked:
      return fmt::format("TaskPanicked({})", essential_task_name(*task_));
    case Kind::ShutdownTimedOut:
      return "ShutdownTimedOut";
    case Kind::EndpointConflict:
      return "EndpointConflict";
  }
  return {};
}

// A stop excuses a Completed exit and nothing else: a cancellation, a panic, a conflict or a
// failure is still an error. A failed exit passes its cause on.
std::optional<EssentialRuntimeError> classify_while_stopping(EssentialTask task, const EssentialEnding& ending) {
  using E = EssentialRuntimeError;
  switch (ending.kind) {
    case EssentialEnding::Kind::Cancelled:
      return E::stopped_unexpectedly(task);
    case EssentialEnding::Kind::Panicked:
      return E::task_panicked(task);
    case EssentialEnding::Kind::Exit:
      break;
  }
  switch (ending.exit.kind) {
    case Exit::Kind::Completed:
      return std::nullopt;
    case Exit::Kind::EndpointConflict:
      return E::endpoint_conflict();
    case Exit::Kind::Failed:
      return E::task_failed(task, ending.exit.cause);
  }
  return std::nullopt;
}

EssentialRuntimeError classify_ended_on_its_own(EssentialTask task, const EssentialEnding& ending) {
  // Adds one case to the rules for stopping: a Completed exit becomes an error too. A Coordinator
  // that completes unasked gives "essential task Coordinator stopped unexpectedly", while the same
  // ending during a requested stop gives no error.
  auto stopping = classify_while_stopping(task, ending);
  return stopping ? *stopping : EssentialRuntimeError::stopped_unexpectedly(task);
}

asio::awaitable<void> revoke_dralvex_if_uninstalling(dralvex::DralvexObserverHandle observer,
                                                     const async::Clock& clock, std::chrono::nanoseconds limit) {
  auto paths = paths::ClientPaths::resolve();
  if (!paths) co_return;
  auto probed = platform::probe_uninstall_guard(paths->data_dir);
  // Paths that do not resolve, a failed probe and an absent guard all skip the revocation without
  // a log line, so shutdown goes on as usual.
  if (!probed || !*probed) co_return;
  const auto outcome = co_await dralvex::revoke_dralvex_at_uninstall(std::move(observer), clock, limit);
  client_log::log_event_in(*paths, fmt::format(kUninstallRevocationLine, dralvex::uninstall_revocation_text(outcome)),
                           clock);
}

asio::awaitable<std::expected<void, EssentialRuntimeError>> run_essential_runtime(
    async::Runtime& runtime, const async::Clock& clock, EssentialParts parts, async::WatchReceiver<bool> shutdown,
    EssentialRuntimeOptions options) {
  // 1. Start the six tasks; the set keeps the order of the abort list.
  SupervisedSet set(runtime);
  set.spawn(EssentialTask::Coordinator, supervise_coordinator(std::move(parts.coordinator_task)));
  // This call starts the listener and returns its task handle, which the wrapper then joins. The
  // stop receivers are handed out during the spawning, ahead of the send further down.
  auto ipc_task = parts.desktop_ipc(parts.stop.subscribe());
  set.spawn(EssentialTask::DesktopIpc,
            supervise_result(std::move(ipc_task), EssentialTask::DesktopIpc));
  set.spawn(EssentialTask::TransportSupervisor,
            run_transport_supervisor(std::move(parts.transport_supervisor), parts.stop.subscribe()));
  set.spawn(EssentialTask::DralvexObserver, supervise_dralvex_observer(std::move(parts.dralvex_observer_task)));
  set.spawn(EssentialTask::ResourceManager,
            supervise_result(std::move(parts.resource_manager_task), EssentialTask::ResourceManager));
  set.spawn(EssentialTask::ResourceManagement,
            supervise_result(std::move(parts.resource_management_task), EssentialTask::ResourceManagement));

  // 3. Wait for a stop request or the first task to end.
  std::optional<SupervisedSet::Joined> first_ended;
  const bool stop_requested = co_await wait_for_stop_or_task_exit(set, shutdown, first_ended);

  // 4. The uninstall step, only on a stop request; every task still runs.
  if (stop_requested && parts.dralvex_observer) {
    auto observer = *parts.dralvex_observer;
    co_await revoke_dralvex_if_uninstalling(std::move(observer), clock, options.uninstall_revocation_limit);
  }

  // 5. Stop and drain within the deadline.
  parts.stop.send(true);
  auto drained = co_await set.drain(clock, options.stop_deadline);
  // A timeout outranks the other findings: even when a task had ended first, the error is
  // `ShutdownTimedOut`.
  if (drained.timed_out) co_return std::unexpected(EssentialRuntimeError::shutdown_timed_out());
  // The task that ended first is reported as the cause; failures of other tasks during the drain
  // are then not looked at.
  if (first_ended) {
    co_return std::unexpected(classify_ended_on_its_own(first_ended->tag, ending_of(first_ended->result)));
  }
  // After a requested stop the first failure in the drain's order is returned and later ones are
  // dropped.
  for (const auto& joined : drained.joined) {
    auto failure = classify_while_stopping(joined.tag, ending_of(joined.result));
    if (failure) co_return std::unexpected(*failure);
  }
  co_return std::expected<void, EssentialRuntimeError>{};
}

}  // namespace vpntolvek::runtime
