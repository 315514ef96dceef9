#pragma once
// The resource management coordinator task and its handle. The tunnel
// session tells it about sessions and forwards the server's management
// messages; the desktop connections submit mutations, ask for refreshes and
// read the projection. One task owns all of it and handles one message at a
// time; everything reaches it through the request queue (128).
//
//   auto started = start_resource_management(runtime, clock, endpoint_id, store, shutdown_rx, manager.handle);
//   auto id = co_await started->coordinator.request(mutation);        // the operation id, or a code
//   auto view = started->coordinator.projection().borrow();
//   auto ended = co_await started->task.join();                        // the essential task's end

#include <optional>
#include <variant>

#include "resources/management_core.hpp"
#include "resources/resource_manager.hpp"
#include "vpntolvek/async/channel.hpp"
#include "vpntolvek/async/oneshot.hpp"
#include "vpntolvek/async/task.hpp"

namespace vpntolvek::resources {

inline constexpr std::size_t kManagementQueueCapacity = 128;

namespace management_message {
struct SessionStarted {
  SessionStart start;
  async::OneshotSender<Reply<void>> reply;
};
struct RefreshRequested {};
struct DesktopMutation {
  tunnel_protocol::ResourceManagementMutation mutation;
  async::OneshotSender<Reply<base::Uuid>> reply;
};
struct Forwarded {
  base::Uuid session_id;
  tunnel_protocol::TunnelMessage message;
  async::OneshotSender<Reply<void>> reply;
};
struct ControlPlaneUnavailable {
  base::Uuid session_id;
};
}  // namespace management_message

using ResourceManagementMessage =
    std::variant<management_message::SessionStarted, management_message::RefreshRequested,
                 management_message::DesktopMutation, management_message::Forwarded,
                 management_message::ControlPlaneUnavailable>;
using ManagementRequestSender = async::ChannelSender<ResourceManagementMessage>;

// Copyable; each copy counts as a sender of the queue and of the
// session-closed watch. When every copy is gone the task ends.
class ResourceManagementCoordinator {
 public:
  ResourceManagementCoordinator(ManagementRequestSender requests,
                                async::WatchSender<std::optional<base::Uuid>> session_closed,
                                async::WatchReceiver<ManagementProjection> projection)
      : requests_(std::move(requests)), closed_(std::move(session_closed)), projection_(std::move(projection)) {}

  // A closed queue or a dropped reply is `Unavailable`.
  asio::awaitable<Reply<base::Uuid>> request(tunnel_protocol::ResourceManagementMutation mutation) const;
  // Waits for room; false when the coordinator is gone before the refresh is queued.
  [[nodiscard]] asio::awaitable<bool> refresh() const;
  async::WatchReceiver<ManagementProjection> projection() const { return projection_; }

  // For the tunnel session.
  asio::awaitable<Reply<void>> session_started(SessionStart start) const;
  asio::awaitable<Reply<void>> forward(base::Uuid session_id, tunnel_protocol::TunnelMessage message) const;
  asio::awaitable<void> control_plane_unavailable(base::Uuid session_id) const;
  void session_closed(base::Uuid session_id) const { closed_.send(session_id); }

  // The same without waiting for room in the queue (Full: the caller decides);
  // the reply is then awaited on the receiver, nullopt meaning `Unavailable`.
  std::expected<async::OneshotReceiver<Reply<void>>, async::TrySend> try_session_started(SessionStart start) const;
  std::expected<async::OneshotReceiver<Reply<void>>, async::TrySend> try_forward(
      base::Uuid session_id, tunnel_protocol::TunnelMessage message) const;
  async::TrySend try_refresh() const;
  async::TrySend try_control_plane_unavailable(base::Uuid session_id) const;

  // The request queue itself, for a caller that waits for room while it
  // watches other things (the tunnel session) and then sends a message of
  // its own making.
  const ManagementRequestSender& request_sender() const { return requests_; }

 private:
  ManagementRequestSender requests_;
  mutable async::WatchSender<std::optional<base::Uuid>> closed_;
  async::WatchReceiver<ManagementProjection> projection_;
};

struct ResourceManagementStart {
  ResourceManagementCoordinator coordinator;
  async::JoinHandle<Reply<void>> task;  // success, or `Store` when the journal could not be saved at the end
};

struct ResourceManagementOptions {
  ResourceLog log;                          // default: the client log
  std::function<base::Uuid()> request_ids;  // default: random version 4 ids
};

// A nil endpoint id is `InvalidRequest`. `clock` must outlive the task.
// Store calls run on the runtime's blocking pool.
Reply<ResourceManagementStart> start_resource_management(async::Runtime& runtime, const async::Clock& clock,
                                                         base::Uuid endpoint_id,
                                                         std::shared_ptr<ResourceManagementStore> store,
                                                         async::WatchReceiver<bool> shutdown,
                                                         std::optional<ResourceManagerHandle> manager,
                                                         ResourceManagementOptions options = {});

// The same over ready-made ports (tests drive the store inline).
Reply<ResourceManagementStart> start_resource_management(async::Runtime& runtime, const async::Clock& clock,
                                                         base::Uuid endpoint_id,
                                                         std::shared_ptr<ManagementStorePort> store,
                                                         async::WatchReceiver<bool> shutdown,
                                                         std::shared_ptr<ManagementManagerPort> manager,
                                                         ResourceManagementOptions options = {});

}  // namespace vpntolvek::resources
