#pragma once
// The resource manager: one long-running task that alone owns the agent's
// resource state (the desired-state cache, the local restriction list, the
// bound session's routes, the management holds). Every other component
// reaches it through its command queue (64) with a ResourceManagerHandle;
// it handles one command completely before it takes the next.
//
//   auto started = start_resource_manager(runtime, clock, {cache_store, restriction_store}, shutdown_rx);
//   auto status = co_await started.handle.bind_session(binding, outgoing_tx);   // nullopt: manager gone
//   ...
//   auto ended = co_await started.task.join();                                  // the essential task

#include <memory>
#include <optional>
#include <vector>

#include "resources/manager_state.hpp"
#include "vpntolvek/async/task.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::resources {

struct ResourceManagerStores {
  std::shared_ptr<ResourceCacheStore> desired_state;
  std::shared_ptr<ResourceRestrictionStore> restrictions;  // may be absent
};

struct ResourceManagerOptions {
  // Checks the origins of desired-state items; without one every http(s)
  // probe is deferred as `local_state_unavailable`.
  std::shared_ptr<OriginProber> prober;
  // Client log lines; the default appends them to the client log.
  ResourceLog log;
};

// The manager's side of a session, and what the coordinator and the desktop use.
class ResourceManagerHandle {
 public:
  ResourceManagerHandle(CommandSender commands, async::WatchSender<std::optional<base::Uuid>> session_ended)
      : commands_(std::move(commands)), session_ended_(std::move(session_ended)) {}

  // Replies are absent when the manager has gone.
  asio::awaitable<std::optional<ManagerStatus>> bind_session(SessionBinding binding, OutgoingSender outgoing) const;
  asio::awaitable<std::optional<ManagerStatus>> apply_management_holds(ResourceManagementIdentity identity,
                                                                       std::vector<ManagementHold> holds) const;
  asio::awaitable<std::optional<RestrictionReply>> desktop_restriction(RestrictionRequest request) const;
  asio::awaitable<std::optional<ResolveReply>> resolve_stream_origin(base::Uuid session_id,
                                                                     ResourceStreamRoute route) const;
  // The caller closes its origin connection on any refusal.
  asio::awaitable<std::optional<AdmitReply>> admit_stream(AdmissionRequest request) const;

  // Send-only; false when the manager has gone. Each waits for room in the
  // queue; the `try_` forms never wait (Full: try again later).
  asio::awaitable<bool> forward_desired_state_page(base::Uuid session_id,
                                                   TunnelMessage::ResourceDesiredStatePage page) const;
  asio::awaitable<bool> forward_agent_ack_result(base::Uuid session_id, TunnelMessage::ResourceAgentAckResult r) const;
  asio::awaitable<bool> forward_restriction_batch_result(base::Uuid session_id,
                                                         TunnelMessage::ResourceRestrictionBatchResult r) const;
  asio::awaitable<bool> report_session_resource_error(base::Uuid session_id) const;
  async::TrySend try_forward_desired_state_page(base::Uuid session_id,
                                                TunnelMessage::ResourceDesiredStatePage page) const;
  async::TrySend try_forward_agent_ack_result(base::Uuid session_id, TunnelMessage::ResourceAgentAckResult r) const;
  async::TrySend try_forward_restriction_batch_result(base::Uuid session_id,
                                                      TunnelMessage::ResourceRestrictionBatchResult r) const;
  async::TrySend try_report_session_resource_error(base::Uuid session_id) const;

  // Tells the manager that the session has ended; does not wait.
  void end_session(base::Uuid session_id) const { session_ended_.send(session_id); }

  const CommandSender& command_sender() const { return commands_; }
  const async::WatchSender<std::optional<base::Uuid>>& session_ended_sender() const { return session_ended_; }

 private:
  template <class Reply>
  asio::awaitable<std::optional<Reply>> ask(ResourceManagerCommand command, async::OneshotReceiver<Reply> reply) const;

  CommandSender commands_;
  mutable async::WatchSender<std::optional<base::Uuid>> session_ended_;
};

struct ResourceManagerStart {
  ResourceManagerHandle handle;
  async::JoinHandle<base::Result<void>> task;  // ends with success on shutdown or when every handle is gone
};

// Creates the queue and the session-ended signal and spawns the task; loads
// nothing itself and cannot fail. `clock` must outlive the task and its timers.
ResourceManagerStart start_resource_manager(async::Runtime& runtime, const async::Clock& clock,
                                            ResourceManagerStores stores, async::WatchReceiver<bool> shutdown,
                                            ResourceManagerOptions options = {});

}  // namespace vpntolvek::resources
