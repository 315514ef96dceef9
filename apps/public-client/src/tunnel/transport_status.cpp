/*
 * Keeps the tunnel's state, counters and operational snapshot behind one shared object and pushes
 * changes to watchers. set_state is the central path: it updates the record, copies it into the
 * snapshot, publishes that and then logs the transition. begin_attempt and record_failure change
 * only the record, so they must come before the set_state that should show them. The Dralvex
 * updates go through with_operational, which edits and publishes under one lock. None of the
 * mutexes here is taken while another is held, so there is no lock order to remember.
 */
#include "tunnel/transport_status.hpp"

#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/platform/env.hpp"
#include "vpntolvek/platform/host.hpp"

namespace vpntolvek::tunnel {
namespace {

namespace dp = desktop_protocol;

// Stays at the maximum instead of wrapping to 0, so a counter never appears to run backwards.
std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// The switch has no default, so a compiler can warn when a new state is not mapped. The return
// after it covers a value outside the enumeration.
dp::TransportState to_desktop(TransportState s) {
  switch (s) {
    case TransportState::Idle: return dp::TransportState::idle;
    case TransportState::Connecting: return dp::TransportState::connecting;
    case TransportState::Connected: return dp::TransportState::connected;
    case TransportState::Reconnecting: return dp::TransportState::reconnecting;
    case TransportState::UpdateRequired: return dp::TransportState::update_required;
  }
  return dp::TransportState::idle;
}

// Turns the stored name back into an enumeration value. A name not listed here gives nullopt, so
// the desktop sees no category although the record still holds the name; a new category needs a
// line here.
std::optional<dp::TransportErrorCategory> category_to_desktop(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (*name == "network") return dp::TransportErrorCategory::network;
  if (*name == "server_unavailable") return dp::TransportErrorCategory::server_unavailable;
  if (*name == "heartbeat_timeout") return dp::TransportErrorCategory::heartbeat_timeout;
  return std::nullopt;
}

dp::TransportStatusSnapshot to_snapshot(const TransportStatusRecord& r) {
  return {.state = to_desktop(r.state),
          .attempts = r.attempts,
          .transitions = r.transitions,
          .last_backoff_ms = r.last_backoff_ms,
          .last_error_category = category_to_desktop(r.last_error_category),
          .latest_rtt_ms = r.latest_rtt_ms};
}

}  // namespace

std::string machine_name_from_environment() {
  if (auto v = platform::env_var("COMPUTERNAME"); v && *v) return **v;
  if (auto host = platform::host_name(); host && base::is_valid_utf8(*host)) return *host;
  return {};
}

// State behind every copy of a TransportStatus; the last copy frees it. The clock is a plain
// pointer and must outlive all copies.
struct TransportStatus::Shared {
  const base::Clock* clock;

  mutable std::mutex record_mutex;
  TransportStatusRecord record;
  async::WatchSender<TransportState> state_tx;

  mutable std::mutex operational_mutex;
  OperationalState operational;
  async::WatchSender<dp::OperationalSnapshot> snapshot_tx;

  async::WatchSender<DralvexPolicyState> policy_tx;

  mutable std::mutex agent_mutex;
  std::optional<base::Uuid> agent_id;

  std::mutex log_mutex;
  // Set at most once, in create, before the object is shared. Its contents change later, under
  // log_mutex.
  std::optional<client_log::TransportTransitionLog> log;
  // Maps a dropped-message line to the time it was last written, in milliseconds. An entry is
  // added for each distinct line and stays for the life of the status.
  std::map<std::string, std::uint64_t> dropped_logged_at;

  Shared(const base::Clock* c, async::WatchSender<TransportState> s, async::WatchSender<dp::OperationalSnapshot> o,
         async::WatchSender<DralvexPolicyState> p)
      : clock(c), state_tx(std::move(s)), snapshot_tx(std::move(o)), policy_tx(std::move(p)) {}

  // The caller must hold operational_mutex. Sending under it makes watchers receive snapshots in
  // the order in which the changes were made.
  void publish_locked() { snapshot_tx.send(operational.snapshot); }
};

// Builds the three watches first, because their senders go into Shared. The same initial snapshot
// seeds both the watch and the working copy, so the first publish does not lose the machine name.
TransportStatus TransportStatus::create(std::optional<std::filesystem::path> log_dir, const base::Clock& clock,
                                        std::string machine_name) {
  auto [state_tx, state_rx] = async::Watch<TransportState>::create(TransportState::Idle);
  dp::OperationalSnapshot initial;
  initial.machine_name = std::move(machine_name);
  auto [snapshot_tx, snapshot_rx] = async::Watch<dp::OperationalSnapshot>::create(initial);
  auto [policy_tx, policy_rx] = async::Watch<DralvexPolicyState>::create(policy_state::None{});
  auto shared = std::make_shared<Shared>(&clock, std::move(state_tx), std::move(snapshot_tx), std::move(policy_tx));
  shared->operational.snapshot = std::move(initial);
  if (log_dir) shared->log = client_log::TransportTransitionLog{.data_dir = *log_dir, .entries = {}};
  return TransportStatus(std::move(shared));
}

// Counts the attempt and remembers the agent, but publishes nothing. The new count reaches the
// desktop with the next set_state, and the agent id must be there by then for a transition line to
// be logged.
void TransportStatus::begin_attempt(const base::Uuid& agent_id) {
  {
    std::lock_guard lock(shared_->agent_mutex);
    shared_->agent_id = agent_id;
  }
  std::lock_guard lock(shared_->record_mutex);
  shared_->record.attempts = saturating_increment(shared_->record.attempts);
}

// Stores the reason and the backoff cap for the next set_state to publish and log. Both stay after
// a later success, so a connected snapshot still tells of the last failure.
void TransportStatus::record_failure(const base::Uuid& agent_id, std::string_view category, std::uint64_t cap_ms) {
  {
    std::lock_guard lock(shared_->agent_mutex);
    shared_->agent_id = agent_id;
  }
  std::lock_guard lock(shared_->record_mutex);
  shared_->record.last_error_category = std::string(category);
  shared_->record.last_backoff_ms = cap_ms;
}

// Each block holds one lock and releases it before the next, and the record travels between them
// as a copy. Publishing and log writing therefore do not block readers of the record.
void TransportStatus::set_state(TransportState state) {
  TransportStatusRecord copy;
  {
    std::lock_guard lock(shared_->record_mutex);
    // Only a real change counts: Connecting followed by Connecting adds nothing to transitions.
    // The watch is sent the state either way.
    if (shared_->record.state != state) {
      shared_->record.state = state;
      shared_->record.transitions = saturating_increment(shared_->record.transitions);
    }
    // Sent while the record is locked, so watchers get states in the order in which the record
    // took them.
    shared_->state_tx.send(state);
  }
  {
    std::lock_guard lock(shared_->record_mutex);
    copy = shared_->record;
  }
  {
    std::lock_guard lock(shared_->operational_mutex);
    shared_->operational.snapshot.transport = to_snapshot(copy);
    // Runs before the publish, so one snapshot shows both the lost connection and the stale remote
    // data, with no moment in which they disagree.
    if (state != TransportState::Connected) dralvex_status::mark_remote_stale(shared_->operational);
    shared_->publish_locked();
  }
  std::optional<base::Uuid> agent = this->agent_id();
  // Without a client log, or before the first attempt or failure has named an agent, there is no
  // line to write. The snapshot has been published by then.
  if (!shared_->log || !agent) return;
  tunnel_types::TransportTransition transition{.cap_ms = copy.last_backoff_ms,
                                               .agent_id = *agent,
                                               .error_category = copy.last_error_category,
                                               .transport_status = copy.state};
  std::uint64_t now_ms = client_log::unix_millis(*shared_->clock);
  std::lock_guard lock(shared_->log_mutex);
  client_log::record_transport_transition(*shared_->log, transition, now_ms);
}

TransportStatusRecord TransportStatus::record() const {
  std::lock_guard lock(shared_->record_mutex);
  return shared_->record;
}

std::optional<base::Uuid> TransportStatus::agent_id() const {
  std::lock_guard lock(shared_->agent_mutex);
  return shared_->agent_id;
}

async::WatchReceiver<TransportState> TransportStatus::state_watch() const { return shared_->state_tx.subscribe(); }

dp::OperationalSnapshot TransportStatus::snapshot() const { return shared_->snapshot_tx.borrow(); }

async::WatchReceiver<dp::OperationalSnapshot> TransportStatus::subscribe() const {
  return shared_->snapshot_tx.subscribe();
}

async::WatchReceiver<DralvexPolicyState> TransportStatus::policy_watch() const {
  return shared_->policy_tx.subscribe();
}

// Feeds only the policy watch. The policy shown in the snapshot is set separately by
// record_dralvex_policy, so a caller that wants both has to call both.
void TransportStatus::publish_policy(const DralvexPolicyState& policy) {
  if (shared_->policy_tx.borrow() == policy) return;
  shared_->policy_tx.send(policy);
}

// Runs the change under operational_mutex and publishes the whole snapshot afterwards, whatever
// the change returned. The change must not call back into a method that takes this mutex, which is
// not recursive. The return type is deduced, so this definition has to stand above its callers.
template <class F>
auto TransportStatus::with_operational(F&& change) {
  std::lock_guard lock(shared_->operational_mutex);
  // A void result cannot be stored in a variable, so that case gets its own branch; the other
  // keeps the result until the publish is done.
  if constexpr (std::is_void_v<decltype(change(shared_->operational))>) {
    change(shared_->operational);
    shared_->publish_locked();
  } else {
    auto result = change(shared_->operational);
    shared_->publish_locked();
    return result;
  }
}

void TransportStatus::begin_dralvex_session(const base::Uuid& connection_id, const base::Uuid& agent_id,
                                            std::uint64_t contract_id) {
  with_operational([&](OperationalState& s) { dralvex_status::begin_session(s, connection_id, agent_id, contract_id); });
}

void TransportStatus::end_dralvex_connection(const base::Uuid& connection_id) {
  with_operational([&](OperationalState& s) { dralvex_status::end_connection(s, connection_id); });
}

void TransportStatus::record_dralvex_observation(const dp::DralvexSnapshot& observation) {
  with_operational([&](OperationalState& s) { dralvex_status::record_observation(s, observation); });
}

void TransportStatus::clear_dralvex_session() {
  with_operational([&](OperationalState& s) { dralvex_status::clear_session(s); });
}

void TransportStatus::record_dralvex_policy(const DralvexPolicyState& policy) {
  // None carries nothing to show, so the earlier policy status stays and no snapshot is published.
  if (std::holds_alternative<policy_state::None>(policy)) return;
  with_operational([&](OperationalState& s) { dralvex_status::record_policy(s, policy); });
}

// Passes the helper's answer to the caller. The snapshot is published for false as well as for
// true.
bool TransportStatus::record_dralvex_overview(const base::Uuid& connection_id, std::uint64_t sequence,
                                              const tunnel_protocol::OverviewWire& overview, bool route_ready,
                                              std::uint64_t received_at_unix_seconds) {
  return with_operational([&](OperationalState& s) {
    return dralvex_status::record_overview(s, connection_id, sequence, overview, route_ready,
                                           received_at_unix_seconds);
  });
}

}  // namespace vpntolvek::tunnel

namespace vpntolvek::tunnel {

// The whole line is the key, so a different reason for the same kind has its own window. The lock
// is held through the append, which keeps these lines and the transition lines of set_state from
// being written at the same time.
void TransportStatus::note_dropped_resource_message(std::string_view kind, std::string_view reason) {
  std::uint64_t now_ms = client_log::unix_millis(*shared_->clock);
  std::string line = fmt::format("resource_message_dropped kind={} reason={}", kind, reason);
  std::lock_guard lock(shared_->log_mutex);
  if (!shared_->log) return;
  auto [it, fresh] = shared_->dropped_logged_at.try_emplace(line, now_ms);
  if (!fresh) {
    // The window runs from the last line written, not the last message dropped. With a line at
    // 1000 and a window W, a repeat at 1000 + W - 1 is skipped, and one at 1000 + W is written and
    // starts the next window.
    if (now_ms - it->second < client_log::kFoldWindowMs) return;
    it->second = now_ms;
  }
  (void)client_log::append_line(shared_->log->data_dir, line, now_ms);
}

}  // namespace vpntolvek::tunnel
