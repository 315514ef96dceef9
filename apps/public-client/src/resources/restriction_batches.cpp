/*
 * Drives restriction operations from pending to settled. A send collects matching entries and
 * notes their ids in `in_flight`, which keeps a second batch from going out before the answer. The
 * answer is matched against those ids, turned into phases, stored, and then either followed by the
 * next batch or scheduled for a retry. Once nothing is left to send, the desired-state sync is
 * restarted. The session is checked again after the save, because the table can change while a
 * coroutine is suspended.
 */
#include "resources/restriction_batches.hpp"

#include <fmt/format.h>

#include "resources/desired_state_sync.hpp"
#include "resources/local_restrictions.hpp"

namespace vpntolvek::resources {
namespace {

using tunnel_protocol::ResourceRestrictionOutcome;
using Phase = ResourceRestrictionPhase;

// Stops at the top: 254 gives 255 and 255 stays 255. Wrapping to 0 would make a long run of
// failures look like a first attempt.
std::uint8_t saturating_next(std::uint8_t n) { return n == 255 ? n : static_cast<std::uint8_t>(n + 1); }

// False both without a table and for another session, so a late command for an old session is
// ignored. When true, `state.table` can be dereferenced.
bool bound_to(const ManagerState& state, const base::Uuid& session_id) {
  return state.table && state.table->session_id() == session_id;
}

// A lost session discards; any other status, such as `persistence_failed`, fails.
Outcome outcome_of_failed_send(ManagerStatus status) {
  return status == ManagerStatus::session_gone ? Outcome::Discard : Outcome::Fail;
}

// No phase means "not settled": the entry stays `PendingRemote` and a later batch picks it up
// again. `unchanged` counts as applied, while the three refusals are final and keep their reason
// as a code.
std::optional<Phase> phase_of(ResourceRestrictionOutcome outcome) {
  switch (outcome) {
    case ResourceRestrictionOutcome::applied:
    case ResourceRestrictionOutcome::unchanged: return Phase{Phase::RemoteApplied{}};
    case ResourceRestrictionOutcome::target_superseded:
      return Phase{Phase::TerminalConflict{RestrictionConflictCode::target_superseded}};
    case ResourceRestrictionOutcome::forbidden: return Phase{Phase::TerminalConflict{RestrictionConflictCode::forbidden}};
    case ResourceRestrictionOutcome::conflict: return Phase{Phase::TerminalConflict{RestrictionConflictCode::conflict}};
    case ResourceRestrictionOutcome::retryable: return std::nullopt;
  }
  return std::nullopt;
}

// Needs `state.table` to be set. The raised count is stored and also passed to the scheduler:
// after attempt 2, both get 3.
void retry_later(ManagerState& state, const base::Uuid& session_id) {
  auto& t = *state.table;
  t.batch_attempt = saturating_next(t.batch_attempt);
  schedule_restriction_retry(state, session_id, t.batch_attempt);
}

}  // namespace

asio::awaitable<std::expected<bool, ManagerStatus>> send_restriction_batch(ManagerState& state,
                                                                           const base::Uuid& session_id) {
  // These cases are reported as false, not as errors, so a caller can try a send at any time.
  if (!bound_to(state, session_id) || !state.table->binding.restriction_capability || state.table->in_flight) {
    co_return false;
  }
  if (!state.restrictions) co_return std::unexpected(ManagerStatus::persistence_failed);
  const auto& b = state.table->binding;
  TunnelMessage::ResourceRestrictionBatch batch;
  std::vector<base::Uuid> ids;
  for (const auto& e : state.restrictions->entries) {
    // With 40 pending entries the first 32 in list order go out and 8 wait for a later batch.
    if (ids.size() == kMaxBatchOperations) break;
    // The `b.subject` test must come first, as the comparison dereferences it. A binding without a
    // subject matches no entry.
    if (!b.subject || e.auth_source != b.auth_source || !(e.subject == *b.subject) || e.agent_id != b.agent_id) continue;
    if (!std::holds_alternative<Phase::PendingRemote>(e.phase.value)) continue;
    // Id and operation are added together, so index i means the same operation in both lists; the
    // result handler relies on this order.
    ids.push_back(e.operation_id);
    batch.operations.push_back({e.operation_id.canonical(), e.resource_id.canonical(), e.resource_generation,
                                e.deployment_id.canonical(), e.deployment_generation,
                                e.resource_revision_id.canonical(), e.resource_revision_number, e.action});
  }
  if (ids.empty()) co_return false;
  // Set before the suspension, so that a command handled during the send finds the batch in flight
  // and does not send it twice.
  state.table->in_flight = std::move(ids);
  const bool sent = co_await send_message(state, std::move(batch));
  if (!sent) {
    // The table may be gone after the wait. Clearing the ids lets the entries, still pending, be
    // sent again.
    if (state.table) state.table->in_flight.reset();
    co_return std::unexpected(ManagerStatus::session_gone);
  }
  co_return true;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::RestrictionBatchResult& cmd) {
  if (!bound_to(state, cmd.session_id) || !state.table->in_flight) co_return Outcome::Continue;
  // Moving out of an optional leaves it engaged, hence the separate reset. Clearing it up front
  // means no later return path can block the next send.
  const auto in_flight = std::move(*state.table->in_flight);
  state.table->in_flight.reset();

  // Count and order must both agree: ids A, B answered as B, A, or with three results, do not
  // match. Then no verdict is recorded and the batch is retried as a whole.
  bool matches = cmd.results.size() == in_flight.size();
  for (std::size_t i = 0; matches && i < cmd.results.size(); ++i) {
    const auto parsed = base::parse_uuid(cmd.results[i].operation_id);
    matches = parsed && *parsed == in_flight[i];
  }
  if (!matches) {
    retry_later(state, cmd.session_id);
    co_return Outcome::Continue;
  }
  if (!state.restrictions || !state.restriction_store) co_return Outcome::Fail;

  // Phases are set on a copy, so leaving the loop early leaves the live list as it was, including
  // verdicts already worked through.
  auto entries = state.restrictions->entries;
  bool retry = false;
  bool settled = false;
  for (std::size_t i = 0; i < cmd.results.size(); ++i) {
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const ResourceRestrictionEntry& e) { return e.operation_id == in_flight[i]; });
    if (entry == entries.end()) {
      retry_later(state, cmd.session_id);
      co_return Outcome::Continue;
    }
    // Both flags can be set: with two results `applied` and one `retryable`, the two are stored
    // first and the third is retried.
    if (auto phase = phase_of(cmd.results[i].outcome)) {
      entry->phase = std::move(*phase);
      settled = true;
    } else {
      retry = true;
    }
  }

  // A list that cannot be stored stays as it was, here and on disk; the
  // batch goes out again after the back-off.
  ResourceRestrictionEnvelope updated = *state.restrictions;
  auto replaced = updated.replace_entries(std::move(entries));
  std::optional<std::string_view> failure;
  if (!replaced) {
    failure = "invalid";
  } else {
    // The live list is replaced only after the save, so memory does not run ahead of the file.
    const auto saved = co_await save_restrictions(state, updated);
    if (!saved) failure = "store";
  }
  if (failure) {
    state.log(fmt::format("schema_version=1 component=public_client event_kind=resource_restrictions_save_failed "
                          "outcome=failed reason_category={}",
                          *failure));
    if (state.table) retry_later(state, cmd.session_id);
    co_return Outcome::Continue;
  }
  state.restrictions = std::move(updated);
  // The verdicts are kept even if the session changed during the save; only the follow-up is
  // dropped.
  if (!bound_to(state, cmd.session_id)) co_return Outcome::Continue;

  if (retry) {
    retry_later(state, cmd.session_id);
    co_return Outcome::Continue;
  }
  // Reached only when no result was `retryable`, so the back-off starts over.
  state.table->batch_attempt = 0;
  auto sent = co_await send_restriction_batch(state, cmd.session_id);
  if (!sent) co_return outcome_of_failed_send(sent.error());
  // False means nothing more could be sent. With 40 pending and all settled, the first answer
  // sends the last 8 and the second restarts the sync.
  if (!*sent && settled) {
    auto awaited = co_await restart_desired_state_sync(state, cmd.session_id, false);
    co_return awaited;
  }
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::SendRestrictionBatch& cmd) {
  if (!bound_to(state, cmd.session_id) || state.table->in_flight) co_return Outcome::Continue;
  // Taken over from the command, so a further failure counts on from this attempt instead of from
  // the table's old value.
  state.table->batch_attempt = cmd.attempt;
  auto sent = co_await send_restriction_batch(state, cmd.session_id);
  if (!sent) co_return outcome_of_failed_send(sent.error());
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::DesktopRestriction& cmd) {
  // Refused before the list is touched; the requester still gets a reply.
  if (state.restrictions_quarantined) {
    cmd.reply.send(std::unexpected(ManagerStatus::persistence_failed));
    co_return Outcome::Continue;
  }
  auto result = co_await request_resource_restriction(state, cmd.request);
  Outcome outcome = Outcome::Continue;
  if (result) {
    if (auto session = table_session_for(state.table, cmd.request.requester)) {
      auto sent = co_await send_restriction_batch(state, *session);
      // A failed send changes the outcome, not the reply: the request itself was accepted and its
      // entry can go out later.
      if (!sent) outcome = outcome_of_failed_send(sent.error());
    }
  }
  cmd.reply.send(std::move(result));
  co_return outcome;
}

}  // namespace vpntolvek::resources
