/*
 * Fetches the desired resources of the bound session page by page, probes them and turns the
 * accepted ones into routes. Pages gather in `pending`; the last one starts a probe batch, and a
 * full batch is saved before its routes are published and acknowledged. Session id, generation,
 * epoch, token and request serial tie late commands to the state they were made for; those that no
 * longer fit are dropped. Broken page rules, missed deadlines and session errors begin the fetch
 * again under a new generation. The table may disappear during a co_await, so code that needs it
 * afterwards tests it again.
 */
#include "resources/desired_state_sync.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "resources/health_probes.hpp"
#include "resources/local_restrictions.hpp"
#include "resources/restriction_batches.hpp"

namespace vpntolvek::resources {
namespace {

using tunnel_protocol::ResourceAckDeferCode;
using tunnel_protocol::ResourceAckDisposition;
using tunnel_protocol::ResourceAckResultOutcome;

// False also when no session is bound, so after a true result the caller may use `state.table`
// directly.
bool bound_to(const ManagerState& state, const base::Uuid& session_id) {
  return state.table && state.table->session_id() == session_id;
}

// A lasting empty value for request_page: a coroutine keeps its reference parameters as references
// across suspension, so what they name must outlive the call.
const std::optional<std::string> kNone;

// Stops at 255 instead of wrapping, so that after many failures the attempt count does not fall
// back to 0.
std::uint8_t saturating_next(std::uint8_t n) { return n == 255 ? n : static_cast<std::uint8_t>(n + 1); }

// Sends a page request and starts its deadline.
asio::awaitable<bool> request_page(ManagerState& state, const std::optional<std::string>& token,
                                   const std::optional<std::string>& cursor) {
  auto& t = *state.table;
  t.page_request_outstanding = true;
  t.violation_wait = false;
  // Lets a deadline recognise its own request: if request 4 has been replaced by request 5, the
  // timer of 4 finds serial 5 and does nothing.
  const auto serial = ++t.page_request_serial;
  const auto session = t.session_id();
  TunnelMessage::ResourceDesiredStatePageRequest request{1, token, cursor};
  const bool sent = co_await send_message(state, std::move(request));
  if (!sent) co_return false;
  // The table may have been dropped while the send was suspended, so `t` must not be used from
  // here on. The session id was copied beforehand for the same reason.
  if (!state.table) co_return false;
  // Counts requests sent whose page has not come yet; the page handler uses it to tell late
  // answers from the current one.
  ++state.table->unanswered_requests;
  spawn_timer(state, kPageRequestDeadline, command::PageRequestDeadline{session, serial});
  co_return true;
}

// Steps shared by every restart: a new generation, no token, no pending items.
bool begin_restart(RouteTable& t) {
  // A wrapped generation could match work left over from an old pass, so at the maximum the
  // restart is refused and the callers return Fail.
  if (t.generation == UINT64_MAX) return false;
  ++t.generation;
  t.token.reset();
  // Callers that must wait for a back-off set this to false again. The count of unanswered
  // requests is left alone, so the page of a replaced request can still be counted off.
  t.page_request_outstanding = true;
  t.pending.clear();
  return true;
}

// Needs a bound table. The freeze set here is lifted by apply_full_pass once a new pass is saved.
bool clear_routes(ManagerState& state) {
  state.table->routes.clear();
  state.table->frozen = true;
  return revoke_stale_streams(state.table);
}

// A pass the server broke: everything is reset now, the next request waits for the back-off.
asio::awaitable<Outcome> restart_after_violation(ManagerState& state, RestartReason reason) {
  auto& t = *state.table;
  t.violation_restarts = saturating_next(t.violation_restarts);
  state.log(fmt::format("resource_desired_state_restart reason={} attempt={}", restart_reason_name(reason),
                        t.violation_restarts));
  if (!begin_restart(t)) co_return Outcome::Fail;
  t.page_request_outstanding = false;
  // While this is set, incoming pages are dropped, and ViolationRestart acts only if it still is.
  t.violation_wait = true;
  if (!clear_routes(state)) co_return Outcome::Fail;
  // The timer carries the generation just raised, so any further restart before it fires makes it
  // void.
  spawn_timer(state, retry_delay(t.violation_restarts, t.session_id().bytes),
              command::ViolationRestart{t.session_id(), t.generation});
  co_return Outcome::Continue;
}

// Checks a page against the pass so far and takes its token; the rule it
// breaks, if any. Held-back items are left out of the page.
std::optional<RestartReason> check_page(ManagerState& state, command::DesiredStatePage& cmd) {
  auto& t = *state.table;
  // Has to come first: the duplicate check below dereferences the parsed id without testing it,
  // and relies on each item of this page and of earlier ones having passed here.
  for (const auto& item : cmd.items) {
    if (!parse_nonnil_uuid(item.deployment_id)) return RestartReason::invalid_deployment_id;
  }
  // Removed before counting, so held-back items neither use up the item limit nor clash as
  // duplicates.
  std::erase_if(cmd.items, [&](const auto& item) { return held_back(state, item.resource_id, item.resource_generation); });
  if (!t.page_request_outstanding) return RestartReason::unexpected_page;
  t.page_request_outstanding = false;
  // The first page of a pass fixes the token. Later pages must repeat it, otherwise parts of two
  // different snapshots would be mixed.
  if (!t.token) {
    t.token = cmd.token;
  } else if (*t.token != cmd.token) {
    return RestartReason::token_changed;
  }
  // The limit is for the whole pass, not for one page, so the items gathered earlier are added in.
  if (t.pending.size() + cmd.items.size() > kMaxDesiredItems) return RestartReason::too_many_items;
  std::set<base::Uuid> deployments;
  // Rebuilt over the whole pass for each page, so a deployment repeated on a later page is found
  // too. Ids are compared as parsed values, not as text.
  for (const auto* list : {&t.pending, &cmd.items}) {
    for (const auto& item : *list) {
      if (!deployments.insert(*base::parse_uuid(item.deployment_id)).second) return RestartReason::duplicate_deployment;
    }
  }
  return std::nullopt;
}

// Serves resource ids as well. Plain text comparison is the fallback when either side does not
// parse.
bool same_deployment(const std::string& a, const std::string& b) {
  const auto pa = base::parse_uuid(a), pb = base::parse_uuid(b);
  if (pa && pb) return *pa == *pb;
  return a == b;
}

// Whether the route names this resource and deployment (ids as parsed values when they parse).
bool route_is(const AcceptedRoute& route, const std::string& resource_id, const std::string& deployment_id) {
  return same_deployment(route.resource_id, resource_id) && same_deployment(route.deployment_id, deployment_id);
}

// A fixed order gives equal sets of items the same envelope, whatever order the pages or the route
// table delivered them in.
std::vector<ResourceDesiredStateItem> sorted_items(std::vector<ResourceDesiredStateItem> items) {
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.resource_id != b.resource_id) return a.resource_id < b.resource_id;
    return a.deployment_id < b.deployment_id;
  });
  return items;
}

// Empty when the binding has no subject, the pass has no token or the envelope rules refuse it;
// both callers then return Fail.
std::optional<ResourceCacheEnvelope> envelope_for(const RouteTable& t, std::vector<ResourceDesiredStateItem> items) {
  const auto& b = t.binding;
  if (!b.subject || !t.token) return std::nullopt;
  auto e = ResourceCacheEnvelope::make(b.endpoint_id, b.auth_source, *b.subject, b.agent_id, *t.token,
                                       sorted_items(std::move(items)));
  if (!e) return std::nullopt;
  return std::move(*e);
}

asio::awaitable<bool> send_ack(ManagerState& state, const std::string& token, const ProbeResult& r) {
  {
    auto ack = build_agent_ack(token, r.item, r.disposition);
    auto awaited = co_await send_message(state, std::move(ack));
    co_return awaited;
  }
}

// Depends on the order of the variant's alternatives: moving the deferred one changes the result
// without a compile error.
bool is_deferred(const ResourceAckDisposition& d) { return d.value.index() == 2; }

asio::awaitable<Outcome> apply_full_pass(ManagerState& state, const ProbeBatchContext& ctx,
                                         std::vector<ProbeResult>& results) {
  auto& t = *state.table;
  std::vector<ResourceDesiredStateItem> accepted;
  // Only accepted items go into the envelope, but each result is acknowledged below, whatever its
  // disposition.
  for (const auto& r : results) {
    if (r.accepted()) accepted.push_back(r.item.to_item());
  }
  auto envelope = envelope_for(t, accepted);
  if (!envelope) co_return Outcome::Fail;
  // Saving comes before publishing. If it fails, the routes in memory stay as they were and still
  // match the stored state.
  auto saved = co_await save_desired_state(state, *envelope);
  if (!state.table) co_return Outcome::Continue;
  if (saved) {
    auto& table = *state.table;
    // The pass replaces the whole table, so a deployment absent from it loses its route, and the
    // streams left stale are revoked right after.
    table.routes.clear();
    for (const auto& item : envelope->entries) table.routes.insert_or_assign(item.deployment_id, AcceptedRoute::from_item(item));
    if (!revoke_stale_streams(state.table)) co_return Outcome::Fail;
    state.table->frozen = false;
    state.table->violation_restarts = 0;
    // Copied out before the envelope is moved into the cache, because the pruning after that still
    // needs the ids and generations.
    std::vector<std::pair<std::string, std::uint64_t>> kept;
    for (const auto& item : envelope->entries) kept.emplace_back(item.deployment_id, item.deployment_generation);
    const auto identity = *state.table->binding.identity();
    state.cache = std::move(*envelope);
    co_await prune_settled_restrictions(state, identity, kept);
  } else {
    // Nothing was stored, so even accepted items are reported as deferred, and the loop below then
    // schedules another probe for each.
    for (auto& r : results) r.disposition = {ResourceAckDisposition::Deferred{ResourceAckDeferCode::local_state_unavailable}};
  }
  for (const auto& r : results) {
    const bool sent = co_await send_ack(state, ctx.token, r);
    if (!sent) co_return Outcome::Discard;
    if (is_deferred(r.disposition)) schedule_item_reprobe(state, ctx.session_id, ctx.generation, ctx.token, r.item, 1);
  }
  // Uses the table's present generation, since the table may have changed or gone while the
  // acknowledgements were being sent.
  if (state.table) schedule_sync_follow_up(state, ctx.session_id, state.table->generation);
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> apply_reprobe(ManagerState& state, const ProbeBatchContext& ctx, ProbeResult& r) {
  const auto next_attempt = saturating_next(ctx.attempt);
  // A result that is not accepted leaves the routes alone; only a deferred one is tried again,
  // with the attempt count raised.
  if (!r.accepted()) {
    const bool sent = co_await send_ack(state, ctx.token, r);
    if (!sent) co_return Outcome::Discard;
    if (is_deferred(r.disposition)) {
      schedule_item_reprobe(state, ctx.session_id, ctx.generation, ctx.token, r.item, next_attempt);
    }
    co_return Outcome::Continue;
  }
  auto& routes = state.table->routes;
  std::optional<AcceptedRoute> replaced;
  if (auto it = routes.find(r.item.deployment_id); it != routes.end()) replaced = it->second;
  // Unlike in a full pass, the route goes in before saving, because the envelope is built from the
  // entire table. The old entry is kept for undoing this.
  routes.insert_or_assign(r.item.deployment_id, r.item);
  std::vector<ResourceDesiredStateItem> items;
  for (const auto& [key, route] : routes) items.push_back(route.to_item());
  auto envelope = envelope_for(*state.table, std::move(items));
  if (!envelope) co_return Outcome::Fail;
  auto saved = co_await save_desired_state(state, *envelope);
  if (!state.table) co_return Outcome::Continue;
  if (!saved) {
    // Put back what was there before, so the routes keep matching the stored state.
    if (replaced) {
      state.table->routes.insert_or_assign(r.item.deployment_id, *replaced);
    } else {
      state.table->routes.erase(r.item.deployment_id);
    }
    // No acknowledgement is sent for the failed save; the item is probed again instead.
    schedule_item_reprobe(state, ctx.session_id, ctx.generation, ctx.token, r.item, next_attempt);
    co_return Outcome::Continue;
  }
  state.cache = std::move(*envelope);
  // Done only after the save, so a change that gets rolled back does not cost streams.
  if (!revoke_stale_streams(state.table)) co_return Outcome::Fail;
  const bool sent = co_await send_ack(state, ctx.token, r);
  if (!sent) co_return Outcome::Discard;
  co_return Outcome::Continue;
}

// One second after a session-level error: restart the fetch, then offer the restrictions again.
asio::awaitable<void> session_error_follow_up(CommandSender commands, const async::Clock* clock, base::Uuid session) {
  // Runs detached from the handler and works on its own copies of the sender and session id; only
  // the clock is borrowed and must outlive it.
  co_await async::sleep(*clock, kSessionErrorFollowUp);
  ResourceManagerCommand restart{command::RestartSync{session}};
  const bool restarted = co_await commands.send(std::move(restart));
  if (!restarted) co_return;
  ResourceManagerCommand batch{command::SendRestrictionBatch{session, 1}};
  const bool delivered = co_await commands.send(std::move(batch));
  (void)delivered;
}

}  // namespace

std::string_view restart_reason_name(RestartReason reason) {
  switch (reason) {
    case RestartReason::invalid_deployment_id: return "invalid_deployment_id";
    case RestartReason::unexpected_page: return "unexpected_page";
    case RestartReason::token_changed: return "token_changed";
    case RestartReason::too_many_items: return "too_many_items";
    case RestartReason::duplicate_deployment: return "duplicate_deployment";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
  // when a new reason has no name.
  return "unknown";
}

asio::awaitable<Outcome> restart_desired_state_sync(ManagerState& state, base::Uuid session_id, bool reset) {
  if (!bound_to(state, session_id)) co_return Outcome::Continue;
  if (!begin_restart(*state.table)) co_return Outcome::Fail;
  // Without `reset` the present routes stay in use while the new pass is fetched; with it they are
  // withdrawn at once.
  if (reset && !clear_routes(state)) co_return Outcome::Fail;
  const bool requested = co_await request_page(state, kNone, kNone);
  if (!requested) co_return Outcome::Discard;
  co_return Outcome::Continue;
}

// Two stages from the same moment: the first timer freezes the table, the second also empties it.
// A changed epoch voids both.
void start_staleness_timers(ManagerState& state, const base::Uuid& session_id, std::uint64_t epoch) {
  spawn_timer(state, kFreezeDelay, command::StalenessTimer{session_id, epoch, false});
  spawn_timer(state, kEmptyDelay, command::StalenessTimer{session_id, epoch, true});
}

void schedule_sync_follow_up(ManagerState& state, const base::Uuid& session_id, std::uint64_t generation) {
  spawn_timer(state, kSyncFollowUpDelay, command::SyncFollowUp{session_id, generation});
}

asio::awaitable<Outcome> handle(ManagerState& state, command::BindSession& cmd) {
  const auto& b = cmd.binding;
  // Refused before the current table is touched, so an invalid binding does not end the session in
  // place.
  if (b.session_id.is_nil() || b.agent_id.is_nil() || b.endpoint_id.is_nil()) {
    cmd.reply.send(ManagerStatus::invalid);
    co_return Outcome::Continue;
  }
  if (state.restrictions_quarantined) {
    // The restriction file could not be read: nothing is published until it is repaired.
    cmd.reply.send(ManagerStatus::persistence_failed);
    co_return Outcome::Continue;
  }
  discard_route_table(state.table);
  // Copied because the binding is moved into the new table on the next line.
  const auto session = b.session_id;
  state.table.emplace(std::move(cmd.binding), std::move(cmd.outgoing));
  // Restrictions are offered before any page is requested. When the result is true, the bind
  // succeeds without starting the fetch here.
  auto batch = co_await send_restriction_batch(state, session);
  if (!batch) {
    cmd.reply.send(batch.error());
    state.table.reset();
    co_return Outcome::Continue;
  }
  if (*batch) {
    cmd.reply.send(ManagerStatus::ok);
    co_return Outcome::Continue;
  }
  const bool requested = co_await request_page(state, kNone, kNone);
  if (!requested) {
    cmd.reply.send(ManagerStatus::session_gone);
    // A bind that fails must not leave a half-started session, so the new table is removed again.
    state.table.reset();
    co_return Outcome::Continue;
  }
  cmd.reply.send(ManagerStatus::ok);
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::DesiredStatePage& cmd) {
  if (!bound_to(state, cmd.session_id) || !state.table->binding.subject) co_return Outcome::Continue;
  auto& t = *state.table;
  // A page answering a request that a restart has replaced, or one that
  // comes while a restart waits for its back-off, is dropped uncounted.
  if (t.unanswered_requests > 0) {
    // With two requests unanswered because a restart replaced the first, the first page lowers the
    // count from 2 to 1 and is dropped; the second lowers it to 0 and is used.
    --t.unanswered_requests;
    if (t.unanswered_requests > 0 || !t.page_request_outstanding) co_return Outcome::Continue;
  } else if (t.violation_wait) {
    co_return Outcome::Continue;
  }
  // A page that nobody asked for also gets this far and is turned into a violation by the
  // outstanding flag.
  if (const auto broken = check_page(state, cmd)) {
    const auto outcome = co_await restart_after_violation(state, *broken);
    co_return outcome;
  }
  for (auto& item : cmd.items) t.pending.push_back(std::move(item));
  if (cmd.next_cursor) {
    // Sends the token of the pass back with the cursor, so the next page continues the same
    // snapshot.
    const bool requested = co_await request_page(state, t.token, cmd.next_cursor);
    if (!requested) co_return Outcome::Discard;
    co_return Outcome::Continue;
  }
  std::vector<AcceptedRoute> items;
  items.reserve(t.pending.size());
  for (const auto& item : t.pending) items.push_back(AcceptedRoute::from_item(item));
  // The items now belong to the probe batch. The generation stays the same, so that the results
  // can be matched to this pass.
  t.pending.clear();
  spawn_health_probe(state, ProbeBatchContext{t.session_id(), t.generation, *t.token, ProbeBatchKind::Full, 0},
                     std::move(items));
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::ProbeResults& cmd) {
  if (!bound_to(state, cmd.context.session_id)) co_return Outcome::Continue;
  if (state.table->binding.subject) {
    // Repeated here because a restriction or hold may have arrived while the probe was running.
    std::erase_if(cmd.results, [&](const ProbeResult& r) {
      return held_back(state, r.item.resource_id, r.item.resource_generation);
    });
  }
  if (!sync_matches(state, cmd.context.session_id, cmd.context.generation, cmd.context.token)) {
    co_return Outcome::Continue;
  }
  if (cmd.context.kind == ProbeBatchKind::Full) {
    const auto outcome = co_await apply_full_pass(state, cmd.context, cmd.results);
    co_return outcome;
  }
  for (auto& r : cmd.results) {
    const auto outcome = co_await apply_reprobe(state, cmd.context, r);
    // Each re-probe can suspend and lose the table, so the remaining results are applied only
    // while it exists.
    if (outcome != Outcome::Continue || !state.table) co_return outcome;
  }
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::ReprobeItem& cmd) {
  // Both tests come before the moves below; an item that has been overtaken or no longer needs
  // probing is dropped.
  if (sync_matches(state, cmd.context.session_id, cmd.context.generation, cmd.context.token) &&
      probe_needed(state, cmd.item)) {
    std::vector<AcceptedRoute> items{std::move(cmd.item)};
    spawn_health_probe(state, std::move(cmd.context), std::move(items));
  }
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::AgentAckResult& cmd) {
  if (!bound_to(state, cmd.session_id)) co_return Outcome::Continue;
  auto& t = *state.table;
  switch (cmd.outcome) {
    case ResourceAckResultOutcome::stale:
    case ResourceAckResultOutcome::ack_conflict:
    case ResourceAckResultOutcome::forbidden: {
      // Scans the values instead of looking up the key, because the ids in the answer are compared
      // as parsed values and may differ from the key as text.
      const auto removed = std::erase_if(t.routes, [&](const auto& kv) {
        return route_is(kv.second, cmd.resource_id, cmd.deployment_id);
      });
      if (removed > 0 && !revoke_stale_streams(state.table)) co_return Outcome::Fail;
      co_return Outcome::Continue;
    }
    case ResourceAckResultOutcome::snapshot_changed: {
      // Without a token, the first page of the new fetch sets the new one. The routes go at once,
      // as they came from the old snapshot.
      t.token.reset();
      t.pending.clear();
      if (!clear_routes(state)) co_return Outcome::Fail;
      const bool requested = co_await request_page(state, kNone, kNone);
      if (!requested) co_return Outcome::Discard;
      co_return Outcome::Continue;
    }
    case ResourceAckResultOutcome::recorded:
    case ResourceAckResultOutcome::unchanged:
    case ResourceAckResultOutcome::deferred: break;
  }
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::SessionResourceError& cmd) {
  if (!bound_to(state, cmd.session_id)) co_return Outcome::Continue;
  auto& t = *state.table;
  // The generation cannot be raised any further, so the session is given up instead of letting the
  // number wrap.
  if (t.generation == UINT64_MAX) {
    state.table.reset();
    co_return Outcome::Continue;
  }
  ++t.generation;
  t.token.reset();
  t.page_request_outstanding = false;
  t.violation_wait = false;
  t.pending.clear();
  // RestartSync does nothing while a token or an in-flight batch is present, so both are cleared
  // here for the follow-up to take effect.
  t.in_flight.reset();
  // The routes are kept for now; these timers freeze and later empty them unless the epoch has
  // changed by then.
  start_staleness_timers(state, t.session_id(), t.epoch);
  const auto session = t.session_id();
  auto detached = state.runtime->spawn(session_error_follow_up(state.commands, state.clock, session));
  (void)detached;
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::RestartSync& cmd) {
  // A token means that another fetch has already received a page, so restarting would throw its
  // progress away.
  if (!bound_to(state, cmd.session_id) || state.table->token || state.table->in_flight) co_return Outcome::Continue;
  {
    auto awaited = co_await restart_desired_state_sync(state, cmd.session_id, false);
    co_return awaited;
  }
}

asio::awaitable<Outcome> handle(ManagerState& state, command::SyncFollowUp& cmd) {
  if (!bound_to(state, cmd.session_id)) co_return Outcome::Continue;
  // Due only if the pass that scheduled it is still the current one and nothing is under way.
  const bool due = state.table->generation == cmd.generation && state.table->token &&
                   !state.table->page_request_outstanding && !state.table->in_flight;
  if (!due) co_return Outcome::Continue;
  {
    auto awaited = co_await restart_desired_state_sync(state, cmd.session_id, false);
    co_return awaited;
  }
}

asio::awaitable<Outcome> handle(ManagerState& state, command::ApplyManagementHolds& cmd) {
  const auto& who = cmd.identity;
  if (who.agent_id.is_nil() || who.endpoint_id.is_nil() ||
      std::any_of(cmd.holds.begin(), cmd.holds.end(), [](const ManagementHold& h) {
        return h.operation_id.is_nil() || h.resource_id.is_nil() || h.expected_generation == 0;
      })) {
    cmd.reply.send(ManagerStatus::invalid);
    co_return Outcome::Continue;
  }
  // Without a bound session the holds are still accepted and kept.
  if (state.table && !state.table->binding.belongs_to(who)) {
    cmd.reply.send(ManagerStatus::stale);
    co_return Outcome::Continue;
  }
  // Repeating the same holds is answered without touching routes or streams.
  if (state.holds && state.holds->identity == who && state.holds->holds == cmd.holds) {
    cmd.reply.send(ManagerStatus::ok);
    co_return Outcome::Continue;
  }
  // Must be worked out before `state.holds` is replaced and `cmd.holds` is moved from.
  const bool lifted = holds_lifted(state.holds, who, cmd.holds);
  if (state.table) {
    auto covered = [&](const std::string& resource_id, std::uint64_t generation) {
      return std::any_of(cmd.holds.begin(), cmd.holds.end(), [&](const ManagementHold& h) {
        // A hold covers generations up to its own: one expecting 7 covers routes of generation 5
        // and 7, but not 8.
        return h.expected_generation >= generation && text_names_id(resource_id, h.resource_id);
      });
    };
    std::erase_if(state.table->routes, [&](const auto& kv) {
      return covered(kv.second.resource_id, kv.second.resource_generation);
    });
    // Pending items are filtered too, otherwise the pass being gathered would bring the held
    // resource back.
    std::erase_if(state.table->pending, [&](const auto& item) { return covered(item.resource_id, item.resource_generation); });
    if (!revoke_stale_streams(state.table)) {
      cmd.reply.send(ManagerStatus::invalid);
      co_return Outcome::Continue;
    }
  }
  state.holds = KeptHolds{who, std::move(cmd.holds)};
  // Items held back earlier were left out of their pass, so only a new fetch can bring them in
  // again.
  if (lifted && state.table) {
    const auto outcome = co_await restart_desired_state_sync(state, state.table->session_id(), false);
    cmd.reply.send(outcome == Outcome::Discard ? ManagerStatus::session_gone : ManagerStatus::ok);
    co_return outcome;
  }
  cmd.reply.send(ManagerStatus::ok);
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::StalenessTimer& cmd) {
  if (!bound_to(state, cmd.session_id) || state.table->epoch != cmd.epoch) co_return Outcome::Continue;
  state.table->frozen = true;
  // The later of the two timers; the freeze above applies to both.
  if (cmd.empty) {
    state.table->routes.clear();
    if (!revoke_stale_streams(state.table)) co_return Outcome::Fail;
  }
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::ViolationRestart& cmd) {
  if (!bound_to(state, cmd.session_id) || state.table->generation != cmd.generation || !state.table->violation_wait) {
    co_return Outcome::Continue;
  }
  // Requests the page directly, as the generation was already raised and the pass cleared when the
  // back-off began.
  const bool requested = co_await request_page(state, kNone, kNone);
  if (!requested) co_return Outcome::Discard;
  co_return Outcome::Continue;
}

asio::awaitable<Outcome> handle(ManagerState& state, command::PageRequestDeadline& cmd) {
  if (!bound_to(state, cmd.session_id)) co_return Outcome::Continue;
  auto& t = *state.table;
  // The timer counts only if its own request is still the latest and unanswered; a page received
  // or a newer request makes it void.
  if (!t.page_request_outstanding || t.unanswered_requests == 0 || t.page_request_serial != cmd.serial) {
    co_return Outcome::Continue;
  }
  // The request went unanswered: start over without reset, under the same back-off as a broken pass.
  t.unanswered_requests = 0;
  if (!begin_restart(t)) co_return Outcome::Fail;
  t.page_request_outstanding = false;
  t.violation_wait = true;
  t.violation_restarts = saturating_next(t.violation_restarts);
  spawn_timer(state, retry_delay(t.violation_restarts, t.session_id().bytes),
              command::ViolationRestart{t.session_id(), t.generation});
  co_return Outcome::Continue;
}

}  // namespace vpntolvek::resources
