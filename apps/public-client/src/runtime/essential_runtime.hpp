#pragma once
// The essential runtime: the six long-running tasks of one assembled
// standard client as one supervised set. It waits until the agent is asked to
// stop or until the first task ends, runs the uninstall step on a stop
// request, stops every task within 10 s and turns the way the set ended into
// one result.
//
//   EssentialParts parts = ...;              // from the assembled client
//   auto ended = co_await run_essential_runtime(runtime, clock, std::move(parts), shutdown_rx);
//
// The runtime meets the tasks only through the stop signal and their join
// handles; each task watches the signal and ends by itself.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dralvex/dralvex_errors.hpp"
#include "dralvex/observer_handle.hpp"
#include "resources/management_projection.hpp"
#include "tunnel/essential_transport_error.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/error.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::runtime {

enum class EssentialTask : std::uint8_t {
  Coordinator,
  DralvexObserver,
  DesktopIpc,
  TransportSupervisor,
  ResourceManager,
  ResourceManagement,
};

std::string_view essential_task_name(EssentialTask task);

// What a supervised task reports when it returns.
struct EssentialTaskExit {
  enum class Kind : std::uint8_t { Completed, Failed, EndpointConflict };
  Kind kind = Kind::Completed;
  EssentialTask task = EssentialTask::Coordinator;  // meaningful for Failed
  // Why a Failed task failed, when its component said so (none: cancelled).
  std::optional<base::Error> cause{};

  static EssentialTaskExit completed() { return {}; }
  static EssentialTaskExit failed(EssentialTask task, std::optional<base::Error> cause = std::nullopt) {
    return {Kind::Failed, task, std::move(cause)};
  }
  static EssentialTaskExit endpoint_conflict() { return {Kind::EndpointConflict, EssentialTask::DralvexObserver}; }
  bool operator==(const EssentialTaskExit&) const = default;
};

class EssentialRuntimeError {
 public:
  enum class Kind : std::uint8_t { StoppedUnexpectedly, TaskFailed, TaskPanicked, ShutdownTimedOut, EndpointConflict };

  static EssentialRuntimeError stopped_unexpectedly(EssentialTask t) { return {Kind::StoppedUnexpectedly, t}; }
  // The component's own error, when there is one, follows as the cause.
  static EssentialRuntimeError task_failed(EssentialTask t) { return {Kind::TaskFailed, t}; }
  static EssentialRuntimeError task_failed(EssentialTask t, const std::optional<base::Error>& cause) {
    EssentialRuntimeError e{Kind::TaskFailed, t};
    if (cause) e.cause_.emplace(*cause);
    return e;
  }
  static EssentialRuntimeError task_panicked(EssentialTask t) { return {Kind::TaskPanicked, t}; }
  static EssentialRuntimeError shutdown_timed_out() { return {Kind::ShutdownTimedOut, std::nullopt}; }
  static EssentialRuntimeError endpoint_conflict() { return {Kind::EndpointConflict, std::nullopt}; }

  Kind kind() const { return kind_; }
  std::optional<EssentialTask> task() const { return task_; }
  std::string message() const;
  std::string diagnostic() const;
  std::optional<base::Error> cause() const { return cause_; }
  bool operator==(const EssentialRuntimeError&) const = default;

 private:
  EssentialRuntimeError(Kind kind, std::optional<EssentialTask> task) : kind_(kind), task_(task) {}
  Kind kind_;
  std::optional<EssentialTask> task_;
  std::optional<base::Error> cause_;
};

// How one entry of the set ended.
struct EssentialEnding {
  enum class Kind : std::uint8_t { Exit, Cancelled, Panicked };
  Kind kind = Kind::Exit;
  EssentialTaskExit exit;
};

// The classification of an entry's ending: while stopping (nullopt = clean)
// and when it ended on its own, before any stop request.
std::optional<EssentialRuntimeError> classify_while_stopping(EssentialTask task, const EssentialEnding& ending);
EssentialRuntimeError classify_ended_on_its_own(EssentialTask task, const EssentialEnding& ending);

// The two tasks the runtime starts itself, from parts the assembly built.
using DesktopIpcStart = std::move_only_function<async::JoinHandle<base::Result<void>>(async::WatchReceiver<bool> stop)>;
using TransportRun = std::move_only_function<
    boost::asio::awaitable<std::expected<void, tunnel::EssentialTransportError>>(async::WatchReceiver<bool> stop)>;

// What one run of the essential runtime takes from a standard client.
struct EssentialParts {
  async::WatchSender<bool> stop;
  async::JoinHandle<void> coordinator_task{};
  async::JoinHandle<std::expected<void, dralvex::DralvexObserverError>> dralvex_observer_task{};
  async::JoinHandle<base::Result<void>> resource_manager_task{};
  async::JoinHandle<resources::Reply<void>> resource_management_task{};
  DesktopIpcStart desktop_ipc{};
  TransportRun transport_supervisor{};
  // For the uninstall step; none: no revocation is asked for.
  std::optional<dralvex::DralvexObserverHandle> dralvex_observer{};
};

struct EssentialRuntimeOptions {
  std::chrono::nanoseconds stop_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds uninstall_revocation_limit = std::chrono::seconds(5);
};

// Steps 1-6: one run of the supervised set. `clock` must outlive the call.
boost::asio::awaitable<std::expected<void, EssentialRuntimeError>> run_essential_runtime(
    async::Runtime& runtime, const async::Clock& clock, EssentialParts parts, async::WatchReceiver<bool> shutdown,
    EssentialRuntimeOptions options = {});

// The uninstall step: when the uninstall guard of the product data directory
// says an uninstall is in progress, asks the observer to revoke the Dralvex
// enrolment (bounded) and logs "uninstall_dralvex_revocation={}". Path,
// guard and revocation failures only change or suppress that line.
boost::asio::awaitable<void> revoke_dralvex_if_uninstalling(dralvex::DralvexObserverHandle observer,
                                                            const async::Clock& clock,
                                                            std::chrono::nanoseconds limit);

}  // namespace vpntolvek::runtime
