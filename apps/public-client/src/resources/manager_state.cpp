/*
 * Provides the shared steps the resource manager's handlers build on: sending to the bound
 * session, delayed commands to itself, saving its documents, retry delays and the test for
 * held-back resources. Waiting for queue room, sleeping and store writes run in spawned tasks or
 * jobs that own their messages, commands and documents. A timer's result returns as a command on
 * the manager's own queue, while sends and saves are awaited by the caller. `held_back` reads the
 * table, holds and restrictions together and changes none of them.
 */
#include "resources/manager_state.hpp"

#include <algorithm>
#include <span>

#include "vpntolvek/async/select.hpp"
#include "vpntolvek/async/task.hpp"

namespace vpntolvek::resources {
namespace {

asio::awaitable<bool> send_when_room(OutgoingSender outgoing, TunnelMessage message) {
  {
    auto awaited = co_await outgoing.send(std::move(message));
    co_return awaited;
  }
}

// The clock is held by plain pointer and must outlive the sleep; the sender and the command are
// the task's own.
asio::awaitable<void> timer_task(CommandSender commands, const async::Clock* clock, async::Duration delay,
                                 ResourceManagerCommand command) {
  co_await async::sleep(*clock, delay);
  const bool delivered = co_await commands.send(std::move(command));
  (void)delivered;
}

// The fallback is true, so a shutdown watch that has no value to give counts as a stop.
bool stopping(const async::WatchReceiver<bool>& shutdown) { return shutdown.borrow_or(true); }

}  // namespace

std::string_view manager_status_name(ManagerStatus status) {
  switch (status) {
    case ManagerStatus::ok: return "ok";
    case ManagerStatus::session_gone: return "session_gone";
    case ManagerStatus::invalid: return "invalid";
    case ManagerStatus::stale: return "stale";
    case ManagerStatus::persistence_failed: return "persistence_failed";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

asio::awaitable<bool> send_to_session(ManagerState& state, std::function<TunnelMessage()> make) {
  if (!state.table) co_return false;
  // A copy of the sender, so the waiting task does not depend on the table staying in `state`.
  OutgoingSender outgoing = state.table->outgoing;
  switch (outgoing.try_send(make())) {
    case async::TrySend::Sent: co_return true;
    case async::TrySend::Closed: co_return false;
    case async::TrySend::Full: break;
  }
  // A full queue: wait for room in a task of its own, so that shutdown can end the wait.
  auto sending = state.runtime->spawn(send_when_room(std::move(outgoing), make()));
  for (;;) {
    auto shutdown = state.shutdown;  // our copy: the loop still sees the change
    if (stopping(shutdown)) {
      sending.abort();
      co_return false;
    }
    // Index 0 is the send. It is listed first, so a send that has finished is reported by its own
    // result even if shutdown changes too.
    const auto ready = co_await async::select_biased(when_ready(sending), when_changed(shutdown));
    if (ready == 0) {
      auto sent = co_await sending.join();
      // A task that ended without a value counts as not sent, just like a closed queue.
      co_return sent.is_value() && sent.value();
    }
    state.shutdown = shutdown;  // seen; look at the value again
    if (stopping(state.shutdown)) {
      sending.abort();
      co_return false;
    }
  }
}

// The handle is not kept, so the caller cannot cancel the timer: its command may arrive after the
// session it was meant for has been replaced.
void spawn_timer(ManagerState& state, async::Duration delay, ResourceManagerCommand command) {
  auto detached = state.runtime->spawn(timer_task(state.commands, state.clock, delay, std::move(command)));
  (void)detached;
}

// g++ 12 may destroy a temporary of an await expression twice: the store
// calls keep every object of the await in a named local.
asio::awaitable<std::expected<void, ResourceCacheError>> save_desired_state(ManagerState& state,
                                                                            const ResourceCacheEnvelope& envelope) {
  auto store = state.cache_store;
  auto doc = std::make_shared<ResourceCacheEnvelope>(envelope);  // the job may outlive an aborted caller
  auto job = state.runtime->spawn_blocking([store, doc] { return store->save(*doc); });
  auto result = co_await job.join();
  // A job that ended without a result is reported as a store failure, so the caller never takes it
  // for a save.
  if (!result.is_value()) co_return std::unexpected(ResourceCacheError(ResourceStoreErrorKind::ProtectedStore));
  co_return std::move(result).value();
}

asio::awaitable<std::expected<void, ResourceRestrictionStoreError>> save_restrictions(
    ManagerState& state, const ResourceRestrictionEnvelope& envelope) {
  auto store = state.restriction_store;
  if (!store) co_return std::unexpected(ResourceRestrictionStoreError(ResourceStoreErrorKind::ProtectedStore));
  auto doc = std::make_shared<ResourceRestrictionEnvelope>(envelope);
  auto job = state.runtime->spawn_blocking([store, doc] { return store->save(*doc); });
  auto result = co_await job.join();
  if (!result.is_value()) co_return std::unexpected(ResourceRestrictionStoreError(ResourceStoreErrorKind::ProtectedStore));
  co_return std::move(result).value();
}

// Unsigned arithmetic wraps on long keys, which is well defined. The bytes 1, 2 give 1 * 31 + 2 =
// 33, and an empty key gives 0.
std::uint64_t jitter_hash(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0;
  for (const auto b : bytes) h = h * 31 + b;
  return h;
}

async::Duration retry_delay(std::uint8_t attempt, std::span<const std::uint8_t> jitter_key) {
  // Without this, attempt 0 would wrap in `n - 1` and get the longest delay instead of the
  // shortest.
  const unsigned n = attempt == 0 ? 1 : attempt;
  // The cap also keeps the shift in range for attempts up to 255. Attempt 4 gives 8 s, attempt 5
  // gives 16 s, and attempt 6 gives 32 s, cut to 30 s. With a jitter hash of 33, attempt 4 waits
  // 8.033 s.
  const unsigned exponent = std::min(n - 1, 5u);
  const auto base = std::min<std::chrono::seconds>(std::chrono::seconds(1u << exponent), std::chrono::seconds(30));
  if (base >= std::chrono::seconds(30)) return base;
  return base + std::chrono::milliseconds(jitter_hash(jitter_key) % 250);
}

// A hold at generation 7 covers items at 7 and below; an item at 8 is newer than the pause or
// delete and passes. Without a table there is no identity to match, so nothing is held back.
bool held_back(const ManagerState& state, const std::string& resource_id, std::uint64_t resource_generation) {
  if (!state.table) return false;
  const auto& binding = state.table->binding;
  if (state.holds && binding.belongs_to(state.holds->identity)) {
    for (const auto& hold : state.holds->holds) {
      if (hold.expected_generation >= resource_generation && text_names_id(resource_id, hold.resource_id)) return true;
    }
  }
  // The binding's subject is optional and must be present before it is compared below; without
  // one, no restriction applies.
  if (state.restrictions && binding.subject) {
    for (const auto& e : state.restrictions->entries) {
      if (e.auth_source == binding.auth_source && e.subject == *binding.subject && e.agent_id == binding.agent_id &&
          e.resource_generation >= resource_generation && text_names_id(resource_id, e.resource_id)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vpntolvek::resources
