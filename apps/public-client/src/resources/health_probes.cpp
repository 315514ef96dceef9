/*
 * Probes the origins of a batch of routes and turns each answer into an acknowledgement
 * disposition. A detached task owns the batch's items, runs a limited number of probes at a time
 * under a semaphore shared by all batches, and reports every finished probe in a single command.
 * Manager state is read only while the task is being started, so the probes themselves never touch
 * it. Since the session can move on meanwhile, a batch carries its session, generation and token,
 * and sync_matches tells whether the current table is still the one it was started for.
 */
#include "resources/health_probes.hpp"


#include "vpntolvek/async/join_set.hpp"
#include "vpntolvek/async/timeout.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace vpntolvek::resources {
namespace {

using tunnel_protocol::ResourceAckDeferCode;
using tunnel_protocol::ResourceAckDisposition;
using tunnel_protocol::ResourceAckRejectCode;

ProbeResult verdict(const AcceptedRoute& item, ResourceAckDisposition disposition) {
  return ProbeResult{item, std::move(disposition)};
}
ResourceAckDisposition deferred(ResourceAckDeferCode code) { return {ResourceAckDisposition::Deferred{code}}; }

asio::awaitable<ProbeResult> probe_one(std::shared_ptr<async::Semaphore> health, std::shared_ptr<OriginProber> prober,
                                       const async::Clock* clock, AcceptedRoute item) {
  // The permit is held until this coroutine ends. Waiting for it does not use up the probe's time
  // limit, which starts inside probe_origin.
  auto permit = co_await health->acquire();
  {
    auto awaited = co_await probe_origin(*prober, *clock, item);
    co_return awaited;
  }
}

asio::awaitable<void> probe_task(async::Runtime* runtime, std::shared_ptr<async::Semaphore> health,
                                 std::shared_ptr<OriginProber> prober, const async::Clock* clock,
                                 CommandSender commands, ProbeBatchContext context, std::vector<AcceptedRoute> items) {
  // Filled in the order probes finish, not in list order, which is why each result carries its own
  // item.
  std::vector<ProbeResult> results;
  results.reserve(items.size());
  async::JoinSet<ProbeResult> running(*runtime);
  std::size_t next = 0;
  std::size_t in_progress = 0;
  for (;;) {
    // Items start in list order, a new one whenever an earlier one has finished.
    for (; in_progress < kProbesPerBatch && next < items.size(); ++next, ++in_progress) {
      // Each index is spawned once, so a moved-from item is not read again. With 20 items, 8 start
      // at once, each finish starts one more until all 20 are started, and the last ones then
      // drain.
      running.spawn(next, probe_one(health, prober, clock, std::move(items[next])));
    }
    // Nothing running after the fill loop means no items are left either. An empty batch leaves
    // here at once and still sends a report, with no results in it.
    if (in_progress == 0) break;
    auto joined = co_await running.join_next();
    if (!joined) break;
    --in_progress;
    // A probe never fails; one that did not finish would have taken its item with it.
    if (joined->result.is_value()) results.push_back(std::move(joined->result).value());
  }
  // Built before the await: g++ 12 may destroy a temporary of an await expression twice.
  ResourceManagerCommand report{command::ProbeResults{std::move(context), std::move(results)}};
  // There is no second try: the task ends here whether or not the command was delivered.
  const bool delivered = co_await commands.send(std::move(report));
  (void)delivered;
}

}  // namespace

// Checks run from cheapest to dearest: the address, then the scheme, then one request under a time
// limit. Only an unusable address is rejected; every later failure is deferred.
asio::awaitable<ProbeResult> probe_origin(OriginProber& prober, const async::Clock& clock, const AcceptedRoute& item) {
  const auto address = resolve_origin_address(item);
  if (!address) co_return verdict(item, {ResourceAckDisposition::Rejected{ResourceAckRejectCode::invalid_origin}});
  // A tcp origin is accepted on its address alone; no connection is opened.
  if (address->scheme == ResourceOriginScheme::tcp) co_return verdict(item, {ResourceAckDisposition::Accepted{}});
  // Chosen up front because a timeout and a failed request share it: https gives tls_unavailable
  // for either, http gives origin_unreachable.
  const auto failed = address->scheme == ResourceOriginScheme::https ? ResourceAckDeferCode::tls_unavailable
                                                                      : ResourceAckDeferCode::origin_unreachable;
  auto request = prober.get(*address, clock, kProbeConnectTimeout);
  auto answer = co_await async::timeout(clock, kProbeRequestTimeout, std::move(request));
  // Two layers of failure: an empty outer value means the time limit ran out, an empty inner one
  // means the prober itself reported a failure.
  if (!answer) co_return verdict(item, deferred(failed));
  if (!*answer) {
    // The prober could not make the request at all, which says nothing about the origin, so the
    // code names local state instead.
    if (answer->error() == ProbeFailure::ClientUnavailable) {
      co_return verdict(item, deferred(ResourceAckDeferCode::local_state_unavailable));
    }
    co_return verdict(item, deferred(failed));
  }
  // The limit is inclusive: a block of 65,536 bytes passes and 65,537 is deferred. Size is the
  // only property of the answer looked at here.
  if ((*answer)->header_block_bytes > kMaxHeaderBlockBytes) {
    co_return verdict(item, deferred(ResourceAckDeferCode::http_unavailable));
  }
  co_return verdict(item, {ResourceAckDisposition::Accepted{}});
}

void spawn_health_probe(ManagerState& state, ProbeBatchContext context, std::vector<AcceptedRoute> items) {
  auto detached = state.runtime->spawn(probe_task(state.runtime, state.health, state.prober, state.clock,
                                                  state.commands, std::move(context), std::move(items)));
  (void)detached;
}

bool sync_matches(const ManagerState& state, const base::Uuid& session_id, std::uint64_t generation,
                  const std::string& token) {
  // All four parts must agree, and a table without a token matches nothing. Generation 7 with the
  // right session still fails against a table at generation 8.
  return state.table && state.table->session_id() == session_id && state.table->generation == generation &&
         state.table->token && *state.table->token == token;
}

bool probe_needed(const ManagerState& state, const AcceptedRoute& item) {
  return !held_back(state, item.resource_id, item.resource_generation);
}

void schedule_item_reprobe(ManagerState& state, const base::Uuid& session_id, std::uint64_t generation,
                           const std::string& token, AcceptedRoute item, std::uint8_t attempt) {
  // Worked out before the item is moved into the command, because it reads the item's id. Using
  // that id for the jitter gives different resources different inputs even at the same attempt.
  const auto delay = retry_delay(attempt, base::byte_span(item.resource_id));
  // Keeps the token and generation of the pass that asked, not those current when the timer fires,
  // so a later comparison can notice a change.
  ProbeBatchContext context{session_id, generation, token, ProbeBatchKind::Reprobe, attempt};
  spawn_timer(state, delay, command::ReprobeItem{std::move(context), std::move(item)});
}

TunnelMessage::ResourceAgentAck build_agent_ack(const std::string& token, const AcceptedRoute& item,
                                                const tunnel_protocol::ResourceAckDisposition& disposition) {
  TunnelMessage::ResourceAgentAck ack;
  ack.protocol_version = 1;
  ack.desired_state_token = token;
  ack.resource_id = item.resource_id;
  ack.deployment_id = item.deployment_id;
  ack.deployment_generation = item.deployment_generation;
  ack.resource_revision_id = item.resource_revision_id;
  ack.disposition = disposition;
  return ack;
}

}  // namespace vpntolvek::resources
