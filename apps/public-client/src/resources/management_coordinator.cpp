/*
 * Runs resource management as one task that takes typed messages from a bounded queue, and gives
 * callers the coroutines and non-waiting calls that fill it. A request that needs an answer
 * carries a one-shot sender; the task handles the message to its end in the core, then answers
 * through that sender. Session ends and shutdown come in through watches instead, so a full queue
 * cannot hold them back. `start_resource_management` makes the channels, moves one end of each
 * into the core or the loop and the other into the handle, and spawns the loop. Between messages
 * the loop runs one-second passes, which find the requests whose deadline has gone by.
 */
#include "resources/management_coordinator.hpp"

#include "client_log/client_log.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/async/select.hpp"

// g++ 12 pairs the allocation of asio's coroutine frames with the wrong
// deallocation when it inlines one coroutine's ramp into another (a false
// report, GCC bug 109224); the frames use asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpntolvek::resources {

using Kind = ResourceManagementErrorKind;
using tunnel_protocol::TunnelMessage;
namespace msg = management_message;

namespace {

// Deadlines are compared on these passes alone, so an expired request is normally noticed up to a
// second late.
constexpr std::chrono::seconds kTickPeriod{1};

ResourceManagementError unavailable() { return ResourceManagementError(Kind::Unavailable); }

// The first point of the grid through `grid` at or after `now`: the passes
// skipped while there was nothing to do are the ones that would have found
// nothing.
async::SteadyTime next_grid_point(async::SteadyTime grid, async::SteadyTime now) {
  if (grid >= now) return grid;
  const auto period = std::chrono::duration_cast<async::Duration>(kTickPeriod);
  const auto behind = now - grid;
  // Rounds up to whole periods. With the grid at 10.0 s and now at 12.3 s, 2.3 s behind gives 3
  // steps and 13.0 s; at exactly 12.0 s it gives 2 steps, and the pass is due at once.
  const auto steps = (behind + period - async::Duration(1)) / period;
  return grid + steps * period;
}

template <class T>
void answer(async::OneshotSender<Reply<T>>& slot, Reply<T> result) {
  slot.send(std::move(result));  // a caller that went away is no concern of ours
}

// One message, handled completely before the next event.
asio::awaitable<void> handle_message(ManagementCoordinatorCore& core, ResourceManagementMessage message) {
  // The answer goes out after the core's coroutine has ended, so journal saves and projection
  // changes made on the way are already done when the caller resumes. Refreshes and control plane
  // notices have no reply slot; what becomes of them shows in the projection.
  if (auto* m = std::get_if<msg::SessionStarted>(&message)) {
    auto result = co_await core.session_started(std::move(m->start));
    answer(m->reply, std::move(result));
  } else if (std::holds_alternative<msg::RefreshRequested>(message)) {
    co_await core.refresh();
  } else if (auto* m = std::get_if<msg::DesktopMutation>(&message)) {
    auto result = co_await core.desktop_mutation(std::move(m->mutation));
    answer(m->reply, std::move(result));
  } else if (auto* m = std::get_if<msg::Forwarded>(&message)) {
    auto result = co_await core.forwarded(m->session_id, std::move(m->message));
    answer(m->reply, std::move(result));
  } else if (auto* m = std::get_if<msg::ControlPlaneUnavailable>(&message)) {
    core.control_plane_unavailable(m->session_id);
  }
}

// The core lives in this coroutine's frame through the shared pointer, while `clock` is a plain
// pointer that must stay valid until the task ends. The task's result is a failed `start`, or what
// `end_session` reports on the way out.
asio::awaitable<Reply<void>> run_coordinator(std::shared_ptr<ManagementCoordinatorCore> core,
                                             const async::Clock* clock,
                                             async::ChannelReceiver<ResourceManagementMessage> requests,
                                             async::WatchReceiver<std::optional<base::Uuid>> closed,
                                             async::WatchReceiver<bool> shutdown) {
  if (auto started = co_await core->start(); !started) co_return started;
  // A stop asked for before the task ran is not a change it would see.
  if (shutdown.borrow() || shutdown.sender_gone()) co_return Reply<void>{};
  auto next_tick = clock->steady_now();  // the first pass is due at once
  // While no pass has anything to do the timer sleeps for good, so an idle
  // agent is not woken every second; passes keep to the same one-second grid.
  bool resting = false;
  for (;;) {
    auto due = async::SteadyTime::max();
    if (core->wants_tick()) {
      // Needed only after a rest, when the old grid point may lie far in the past. Without a rest
      // an overdue pass keeps its time and runs as soon as the loop gets to it.
      if (resting) next_tick = next_grid_point(next_tick, clock->steady_now());
      resting = false;
      due = next_tick;
    } else {
      resting = true;
    }
    // Shutdown and session ends are looked at before any queued message.
    const std::size_t ready = co_await async::select_biased(when_changed(shutdown), when_changed(closed),
                                                            when_readable(requests), async::when_due(*clock, due));
    if (ready == 0) {
      // Marks the value as seen, so a change that is not a request to stop does not wake the loop
      // again.
      const bool stop = shutdown.borrow_and_update();
      if (stop || shutdown.sender_gone()) co_return co_await core->end_session(std::nullopt);
    } else if (ready == 1) {
      if (closed.sender_gone()) co_return co_await core->end_session(std::nullopt);
      // `end_session` compares this id with the running session, so a late notice about an earlier
      // session cannot end its successor.
      if (auto id = closed.borrow_and_update()) {
        // A journal that cannot be saved now is saved with the next change;
        // the failure has been logged and "offline" shown.
        auto ended = co_await core->end_session(*id);
        (void)ended;
      }
    } else if (ready == 2) {
      auto message = requests.try_recv();
      if (!message) {
        // A readable queue with nothing in it is either closed, which ends the task, or a wake-up
        // to be ignored.
        if (requests.is_closed()) co_return co_await core->end_session(std::nullopt);
        continue;
      }
      co_await handle_message(*core, std::move(*message));
    } else {
      // Missed passes are skipped, not made up.
      const auto now = clock->steady_now();
      // Set before the pass runs, so the time the pass takes does not shift the grid. A pass due
      // at 5.0 s and begun at 5.2 s is followed by one at 6.0 s; begun at 7.4 s, by one at 8.4 s.
      next_tick += kTickPeriod;
      if (next_tick <= now) next_tick = now + kTickPeriod;
      co_await core->tick();
    }
  }
}

}  // namespace

namespace {

// Sends one message with a reply slot and waits for the answer.
template <class T, class Make>
asio::awaitable<Reply<T>> ask(const ManagementRequestSender& requests, Make make) {
  // Suspends twice: until the queue has room, then until the task answers. `make` builds the
  // message around the sender, so the slot travels with the request and is dropped with it.
  auto [tx, rx] = async::Oneshot<Reply<T>>::create();
  ResourceManagementMessage message = make(std::move(tx));
  const bool sent = co_await requests.send(std::move(message));
  if (!sent) co_return std::unexpected(unavailable());
  {
    auto awaited = co_await rx.recv();
    if (!awaited) co_return std::unexpected(unavailable());
    co_return std::move(*awaited);
  }
}

}  // namespace

// An error does not prove that nothing happened. The core can answer `Unavailable` after the
// operation was journaled, and a later receipt then tells how it ended.
asio::awaitable<Reply<base::Uuid>> ResourceManagementCoordinator::request(
    tunnel_protocol::ResourceManagementMutation mutation) const {
  {
    // Capturing the parameters by reference holds because this frame stays suspended until `ask`
    // is finished.
    auto awaited = co_await ask<base::Uuid>(requests_, [&](async::OneshotSender<Reply<base::Uuid>> reply) {
      return ResourceManagementMessage{msg::DesktopMutation{std::move(mutation), std::move(reply)}};
    });
    co_return awaited;
  }
}

// True means queued, not that a snapshot has arrived.
asio::awaitable<bool> ResourceManagementCoordinator::refresh() const {
  ResourceManagementMessage message{msg::RefreshRequested{}};
  co_return co_await requests_.send(std::move(message));
}

asio::awaitable<Reply<void>> ResourceManagementCoordinator::session_started(SessionStart start) const {
  {
    auto awaited = co_await ask<void>(requests_, [&](async::OneshotSender<Reply<void>> reply) {
      return ResourceManagementMessage{msg::SessionStarted{std::move(start), std::move(reply)}};
    });
    co_return awaited;
  }
}

// The core answers `InvalidResponse` when `session_id` is not the running session.
asio::awaitable<Reply<void>> ResourceManagementCoordinator::forward(base::Uuid session_id,
                                                                    tunnel_protocol::TunnelMessage message) const {
  {
    auto awaited = co_await ask<void>(requests_, [&](async::OneshotSender<Reply<void>> reply) {
      return ResourceManagementMessage{msg::Forwarded{session_id, std::move(message), std::move(reply)}};
    });
    co_return awaited;
  }
}

asio::awaitable<void> ResourceManagementCoordinator::control_plane_unavailable(base::Uuid session_id) const {
  ResourceManagementMessage message{msg::ControlPlaneUnavailable{session_id}};
  const bool sent = co_await requests_.send(std::move(message));
  (void)sent;
}

// On Full or Closed the message built here is gone, and the `start` moved into it too; a caller
// that wants to try again needs its own copy.
std::expected<async::OneshotReceiver<Reply<void>>, async::TrySend> ResourceManagementCoordinator::try_session_started(
    SessionStart start) const {
  auto [tx, rx] = async::Oneshot<Reply<void>>::create();
  const auto sent = requests_.try_send(ResourceManagementMessage{msg::SessionStarted{std::move(start), std::move(tx)}});
  if (sent != async::TrySend::Sent) return std::unexpected(sent);
  return std::move(rx);
}

std::expected<async::OneshotReceiver<Reply<void>>, async::TrySend> ResourceManagementCoordinator::try_forward(
    base::Uuid session_id, tunnel_protocol::TunnelMessage message) const {
  auto [tx, rx] = async::Oneshot<Reply<void>>::create();
  const auto sent =
      requests_.try_send(ResourceManagementMessage{msg::Forwarded{session_id, std::move(message), std::move(tx)}});
  if (sent != async::TrySend::Sent) return std::unexpected(sent);
  return std::move(rx);
}

// Repeated refreshes cost little: while a fetch is running the core only notes that one more is
// wanted.
async::TrySend ResourceManagementCoordinator::try_refresh() const {
  return requests_.try_send(ResourceManagementMessage{msg::RefreshRequested{}});
}

async::TrySend ResourceManagementCoordinator::try_control_plane_unavailable(base::Uuid session_id) const {
  return requests_.try_send(ResourceManagementMessage{msg::ControlPlaneUnavailable{session_id}});
}

Reply<ResourceManagementStart> start_resource_management(async::Runtime& runtime, const async::Clock& clock,
                                                         base::Uuid endpoint_id,
                                                         std::shared_ptr<ManagementStorePort> store,
                                                         async::WatchReceiver<bool> shutdown,
                                                         std::shared_ptr<ManagementManagerPort> manager,
                                                         ResourceManagementOptions options) {
  if (endpoint_id.is_nil()) return std::unexpected(ResourceManagementError(Kind::InvalidRequest));
  auto [request_tx, request_rx] = async::Channel<ResourceManagementMessage>::create(kManagementQueueCapacity);
  auto [closed_tx, closed_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
  auto [projection_tx, projection_rx] = async::Watch<ManagementProjection>::create(ManagementProjection{});

  ManagementPorts ports;
  ports.runtime = &runtime;
  ports.clock = &clock;
  ports.endpoint_id = endpoint_id;
  ports.store = std::move(store);
  ports.manager = std::move(manager);
  ports.projection = std::move(projection_tx);
  // The core needs a receiver of its own, because it waits for the manager inside a handler, while
  // the loop is not looking at shutdown.
  ports.shutdown = shutdown;
  ports.log = options.log ? std::move(options.log)
                          : ResourceLog([&clock](std::string line) { client_log::log_line_owned(std::move(line), clock); });
  ports.request_ids = std::move(options.request_ids);
  auto core = std::make_shared<ManagementCoordinatorCore>(std::move(ports));

  auto task = runtime.spawn(
      run_coordinator(std::move(core), &clock, std::move(request_rx), std::move(closed_rx), std::move(shutdown)));
  return ResourceManagementStart{
      ResourceManagementCoordinator(std::move(request_tx), std::move(closed_tx), std::move(projection_rx)),
      std::move(task)};
}

Reply<ResourceManagementStart> start_resource_management(async::Runtime& runtime, const async::Clock& clock,
                                                         base::Uuid endpoint_id,
                                                         std::shared_ptr<ResourceManagementStore> store,
                                                         async::WatchReceiver<bool> shutdown,
                                                         std::optional<ResourceManagerHandle> manager,
                                                         ResourceManagementOptions options) {
  std::shared_ptr<ManagementManagerPort> port;
  // Without a manager the port stays null, and the core then accepts only an empty list of holds.
  if (manager) port = manager_port(std::move(*manager));
  return start_resource_management(runtime, clock, endpoint_id, blocking_store_port(runtime, std::move(store)),
                                   std::move(shutdown), std::move(port), std::move(options));
}

}  // namespace vpntolvek::resources
