/*
 * Runs the single task that owns the resource state, and builds the handle through which others
 * reach it. The task first loads the stored cache and restrictions, then waits for shutdown, the
 * end of a session or a command, in that order of preference. A handle method wraps its arguments
 * in a command and queues it; those that need an answer add a one-shot channel and wait on its
 * other end. Because one loop runs each handler to its end before taking the next command,
 * handlers share the state without locks.
 */
#include "resources/resource_manager.hpp"

#include "client_log/client_log.hpp"
#include "resources/desired_state_sync.hpp"
#include "resources/restriction_batches.hpp"
#include "vpntolvek/async/select.hpp"

namespace vpntolvek::resources {
namespace {

using credentials::CredentialStoreError;

// A fixed text, so nothing from the rejected file reaches the log.
constexpr std::string_view kCacheQuarantined =
    "schema_version=1 component=public_client event_kind=resource_cache_quarantined outcome=failed "
    "reason_category=invalid";
constexpr std::string_view kRestrictionsQuarantined =
    "schema_version=1 component=public_client event_kind=resource_restrictions_quarantined outcome=failed "
    "reason_category=invalid";

// Invalid file content: the file is set aside (left as it is) instead of stopping the agent.
template <class Error>
bool invalid_content(const Error& e) {
  // Without a default case, the compiler can warn when a new kind is not sorted here. False makes
  // the load fail, which ends the manager task.
  switch (e.kind()) {
    case ResourceStoreErrorKind::TooLarge:
    case ResourceStoreErrorKind::Malformed:
    case ResourceStoreErrorKind::UnsupportedVersion:
    case ResourceStoreErrorKind::InvalidEnvelope:
    case ResourceStoreErrorKind::DuplicateOperation: return true;
    // The cause decides: data that cannot be decoded or decrypted counts as invalid content, while
    // a missing cause or another kind is a failure of the store itself.
    case ResourceStoreErrorKind::ProtectedStore: {
      if (!e.protected_cause()) return false;
      const auto kind = e.protected_cause()->kind();
      return kind == CredentialStoreError::Kind::InvalidFormat || kind == CredentialStoreError::Kind::BlobTooLarge ||
             kind == CredentialStoreError::Kind::Crypto;
    }
    case ResourceStoreErrorKind::TooManyEntries: return false;
  }
  return false;
}

// Runs to its end before the first command is taken, so no handler sees half-loaded state. Both
// files are read in blocking jobs to keep file access off the task's own thread.
asio::awaitable<base::Result<void>> load(ManagerState& state) {
  // The job captures its own copy of the pointer, so the store outlives the job even if this
  // coroutine is dropped first.
  auto cache_store = state.cache_store;
  auto cache_job = state.runtime->spawn_blocking([cache_store] { return cache_store->load(); });
  auto cache_done = co_await cache_job.join();
  if (!cache_done.is_value()) co_return std::unexpected(base::Error("resource desired-state load did not finish"));
  // There are two layers of failure: the job may not finish, and a finished job may carry a store
  // error. From here `*cache` is the store's result and `**cache` the loaded value.
  auto cache = std::optional(std::move(cache_done).value());
  if (*cache) {
    state.cache = std::move(**cache);
  } else if (invalid_content(cache->error())) {
    // `state.cache` keeps its initial value and the start goes on.
    state.log(std::string(kCacheQuarantined));
  } else {
    co_return std::unexpected(base::Error(cache->error()));
  }
  if (auto store = state.restriction_store) {
    auto list_job = state.runtime->spawn_blocking([store] { return store->load(); });
    auto list_done = co_await list_job.join();
    if (!list_done.is_value()) co_return std::unexpected(base::Error("resource restriction load did not finish"));
    auto list = std::optional(std::move(list_done).value());
    if (*list) {
      state.restrictions = std::move(**list);
    } else if (invalid_content(list->error())) {
      state.log(std::string(kRestrictionsQuarantined));
      // Unlike for the cache, the rejection is remembered, so that the initial list left in place
      // can be told from one that was really loaded.
      state.restrictions_quarantined = true;
    } else {
      co_return std::unexpected(base::Error(list->error()));
    }
  }
  co_return base::Result<void>{};
}

asio::awaitable<Outcome> handle(ManagerState& state, command::AdmitStream& cmd) {
  cmd.reply.send(admit_resource_stream(state.table, cmd.request));
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::ResolveStreamOrigin& cmd) {
  cmd.reply.send(resolve_stream_origin(state.table, cmd.session_id, cmd.route));
  co_return Outcome::Continue;
}

// The command stays in the loop's frame until its handler is done; handlers take it by reference.
asio::awaitable<Outcome> dispatch(ManagerState& state, ResourceManagerCommand& command) {
  // The alternative held picks the `handle` overload, so a new command type does not compile until
  // it has one.
  return std::visit([&](auto& c) { return handle(state, c); }, command);
}

// The fallback is true: when no value can be read, the manager stops instead of running on.
bool stop_requested(const async::WatchReceiver<bool>& shutdown) { return shutdown.borrow_or(true); }

// The parameters are taken by value, so the coroutine frame owns the state and the receivers for
// as long as the task runs.
asio::awaitable<base::Result<void>> run_manager(ManagerState state, CommandReceiver commands,
                                                async::WatchReceiver<std::optional<base::Uuid>> session_ended,
                                                async::WatchReceiver<bool> shutdown) {
  // A shutdown already requested ends the task before any file is read.
  if (stop_requested(shutdown)) co_return base::Result<void>{};
  auto loaded = co_await load(state);
  if (!loaded) co_return loaded;
  for (;;) {
    // The earlier entry wins when several are ready, so with a session end and ten commands
    // waiting, the end is handled first. The third entry only reports that the queue is readable;
    // the command stays queued until `try_recv`, so none is lost when another entry wins.
    const auto ready = co_await async::select_biased(when_changed(shutdown), when_changed(session_ended),
                                                     when_readable(commands));
    if (ready == 0) {
      (void)shutdown.borrow_and_update();
      // The value was marked as seen just above, otherwise the same change would wake the loop
      // again at once. A change that still reads false is no reason to stop.
      if (stop_requested(shutdown)) co_return base::Result<void>{};
      continue;
    }
    if (ready == 1) {
      // The handles hold this sender, so its loss means they are gone. An unread session end is
      // still handled first, and the second check below then ends the task.
      if (session_ended.sender_gone() && !session_ended.has_changed()) co_return base::Result<void>{};
      const auto ended = session_ended.borrow_and_update();
      // The ids are compared because an end can arrive late: if session A's end is read after B
      // was bound, the table belongs to B and stays.
      if (ended && state.table && state.table->session_id() == *ended) discard_route_table(state.table);
      if (session_ended.sender_gone()) co_return base::Result<void>{};
      continue;
    }
    auto command = commands.try_recv();
    // A wake does not guarantee a command, so an empty result just returns to waiting.
    if (!command) continue;
    auto handling = dispatch(state, *command);
    const Outcome outcome = co_await std::move(handling);
    // Only allowed once the handler has finished, since it works on a reference into this command.
    command.reset();
    // Discard drops the bound session's routes and keeps the manager running, while Fail ends the
    // whole task with an error.
    switch (outcome) {
      case Outcome::Continue: break;
      case Outcome::Discard: discard_route_table(state.table); break;
      case Outcome::Fail: co_return std::unexpected(base::Error("resource manager state is exhausted or invalid"));
    }
  }
}

}  // namespace

// The request and the receiver of its reply are built by the caller as named
// locals and moved in here, so no temporary lives across an await.
template <class Reply>
asio::awaitable<std::optional<Reply>> ResourceManagerHandle::ask(ResourceManagerCommand command,
                                                                 async::OneshotReceiver<Reply> reply) const {
  // Waits for room in the queue. False means the command was never queued, so there is no reply to
  // wait for.
  const bool sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::nullopt;
  // Also empty when the command was queued but its reply sender went away unused, so an absent
  // answer does not tell the caller whether the command took effect.
  auto answer = co_await reply.recv();
  co_return answer;
}

asio::awaitable<std::optional<ManagerStatus>> ResourceManagerHandle::bind_session(SessionBinding binding,
                                                                                  OutgoingSender outgoing) const {
  // The sending half travels inside the command and the receiving half stays here; the other
  // asking methods follow the same pattern.
  auto [tx, rx] = async::Oneshot<ManagerStatus>::create();
  ResourceManagerCommand command{command::BindSession{std::move(binding), std::move(outgoing), std::move(tx)}};
  auto answer = co_await ask<ManagerStatus>(std::move(command), std::move(rx));
  co_return answer;
}

asio::awaitable<std::optional<ManagerStatus>> ResourceManagerHandle::apply_management_holds(
    ResourceManagementIdentity identity, std::vector<ManagementHold> holds) const {
  auto [tx, rx] = async::Oneshot<ManagerStatus>::create();
  ResourceManagerCommand command{command::ApplyManagementHolds{std::move(identity), std::move(holds), std::move(tx)}};
  auto answer = co_await ask<ManagerStatus>(std::move(command), std::move(rx));
  co_return answer;
}

asio::awaitable<std::optional<RestrictionReply>> ResourceManagerHandle::desktop_restriction(
    RestrictionRequest request) const {
  auto [tx, rx] = async::Oneshot<RestrictionReply>::create();
  ResourceManagerCommand command{command::DesktopRestriction{std::move(request), std::move(tx)}};
  auto answer = co_await ask<RestrictionReply>(std::move(command), std::move(rx));
  co_return answer;
}

asio::awaitable<std::optional<ResolveReply>> ResourceManagerHandle::resolve_stream_origin(
    base::Uuid session_id, ResourceStreamRoute route) const {
  auto [tx, rx] = async::Oneshot<ResolveReply>::create();
  ResourceManagerCommand command{command::ResolveStreamOrigin{session_id, std::move(route), std::move(tx)}};
  auto answer = co_await ask<ResolveReply>(std::move(command), std::move(rx));
  co_return answer;
}

asio::awaitable<std::optional<AdmitReply>> ResourceManagerHandle::admit_stream(AdmissionRequest request) const {
  auto [tx, rx] = async::Oneshot<AdmitReply>::create();
  ResourceManagerCommand command{command::AdmitStream{std::move(request), std::move(tx)}};
  auto answer = co_await ask<AdmitReply>(std::move(command), std::move(rx));
  co_return answer;
}

namespace {
// Shared by the waiting and the `try_` form, so both queue the same command.
command::DesiredStatePage page_command(base::Uuid session_id, TunnelMessage::ResourceDesiredStatePage page) {
  return {session_id, std::move(page.desired_state_token), std::move(page.items), std::move(page.next_cursor)};
}
command::AgentAckResult ack_command(base::Uuid session_id, TunnelMessage::ResourceAgentAckResult r) {
  return {session_id, std::move(r.resource_id), std::move(r.deployment_id), r.outcome};
}
}  // namespace

// Not a coroutine itself: the command is built at the call, and true means only that it was
// queued, not that it was handled.
asio::awaitable<bool> ResourceManagerHandle::forward_desired_state_page(
    base::Uuid session_id, TunnelMessage::ResourceDesiredStatePage page) const {
  return commands_.send(page_command(session_id, std::move(page)));
}
asio::awaitable<bool> ResourceManagerHandle::forward_agent_ack_result(base::Uuid session_id,
                                                                      TunnelMessage::ResourceAgentAckResult r) const {
  return commands_.send(ack_command(session_id, std::move(r)));
}
asio::awaitable<bool> ResourceManagerHandle::forward_restriction_batch_result(
    base::Uuid session_id, TunnelMessage::ResourceRestrictionBatchResult r) const {
  return commands_.send(command::RestrictionBatchResult{session_id, std::move(r.results)});
}
asio::awaitable<bool> ResourceManagerHandle::report_session_resource_error(base::Uuid session_id) const {
  return commands_.send(command::SessionResourceError{session_id});
}
// The page is moved into the command, so a caller that wants to retry after Full must keep its own
// copy.
async::TrySend ResourceManagerHandle::try_forward_desired_state_page(
    base::Uuid session_id, TunnelMessage::ResourceDesiredStatePage page) const {
  return commands_.try_send(page_command(session_id, std::move(page)));
}
async::TrySend ResourceManagerHandle::try_forward_agent_ack_result(base::Uuid session_id,
                                                                   TunnelMessage::ResourceAgentAckResult r) const {
  return commands_.try_send(ack_command(session_id, std::move(r)));
}
async::TrySend ResourceManagerHandle::try_forward_restriction_batch_result(
    base::Uuid session_id, TunnelMessage::ResourceRestrictionBatchResult r) const {
  return commands_.try_send(command::RestrictionBatchResult{session_id, std::move(r.results)});
}
async::TrySend ResourceManagerHandle::try_report_session_resource_error(base::Uuid session_id) const {
  return commands_.try_send(command::SessionResourceError{session_id});
}

ResourceManagerStart start_resource_manager(async::Runtime& runtime, const async::Clock& clock,
                                            ResourceManagerStores stores, async::WatchReceiver<bool> shutdown,
                                            ResourceManagerOptions options) {
  auto [command_tx, command_rx] = async::Channel<ResourceManagerCommand>::create(kManagerQueueCapacity);
  // Session ends have their own signal, so they do not wait behind a full command queue. It keeps
  // only the latest id.
  auto [ended_tx, ended_rx] = async::Watch<std::optional<base::Uuid>>::create(std::nullopt);
  // Both arguments are passed without a move because each is needed again below, for the handle
  // and for the task.
  ManagerState state(command_tx, shutdown);
  // Plain pointers: the runtime, like the clock, must outlive the task.
  state.runtime = &runtime;
  state.clock = &clock;
  state.cache_store = std::move(stores.desired_state);
  state.restriction_store = std::move(stores.restrictions);
  state.health = std::make_shared<async::Semaphore>(kHealthPermits);
  state.prober = std::move(options.prober);
  if (!state.prober) {
    struct NoProber final : OriginProber {
      asio::awaitable<std::expected<ProbeResponse, ProbeFailure>> get(const OriginAddress&, const async::Clock&,
                                                                      std::chrono::milliseconds) override {
        co_return std::unexpected(ProbeFailure::ClientUnavailable);
      }
    };
    state.prober = std::make_shared<NoProber>();
  }
  // The default log captures the clock by reference, which is one more reason why the clock must
  // outlive the task.
  state.log = options.log ? std::move(options.log) : ResourceLog([&clock](std::string line) {
    client_log::log_event_owned(std::move(line), clock);
  });
  auto task = runtime.spawn(run_manager(std::move(state), std::move(command_rx), std::move(ended_rx), std::move(shutdown)));
  return ResourceManagerStart{ResourceManagerHandle(std::move(command_tx), std::move(ended_tx)), std::move(task)};
}

}  // namespace vpntolvek::resources
