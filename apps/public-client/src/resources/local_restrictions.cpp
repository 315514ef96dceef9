/*
 * Records local pauses and deletions of a resource and withdraws its routes. Targets come with the
 * request or are looked up in the live table, or else in the cached desired state. New entries are
 * prepared on a copy of the list, saved, and only then made current, after which the routes are
 * dropped; a failure before that point leaves memory as it was. Pruning uses the same order of
 * copy, save and swap.
 */
#include "resources/local_restrictions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vpntolvek/base/result.hpp"

namespace vpntolvek::resources {
namespace {

using tunnel_protocol::ResourceRestrictionAction;

// Both overloads fill RestrictionTarget by position, so a change to its field order must be made
// in each of them.
RestrictionTarget target_of(const AcceptedRoute& r) {
  return {r.resource_id, r.deployment_id, r.resource_revision_id, r.deployment_generation, r.resource_revision_number};
}
RestrictionTarget target_of(const ResourceDesiredStateItem& i) {
  return {i.resource_id, i.deployment_id, i.resource_revision_id, i.deployment_generation, i.resource_revision_number};
}

// The endpoint id is not part of ownership: entries that differ only in it count as the same
// owner's.
bool same_owner(const ResourceRestrictionEntry& e, const ResourceManagementIdentity& who) {
  return e.auth_source == who.auth_source && e.subject == who.subject && e.agent_id == who.agent_id;
}

// The targets of a request without an explicit list, or `stale`.
std::expected<std::vector<RestrictionTarget>, ManagerStatus> find_targets(ManagerState& state,
                                                                           const RestrictionRequest& request) {
  const auto& who = request.requester;
  if (who.endpoint_id.is_nil() || who.agent_id.is_nil() || request.target_resource_id.is_nil() ||
      request.expected_generation == 0) {
    return std::unexpected(ManagerStatus::stale);
  }
  // Routes and cached items hold their ids as text, so the wanted id is compared in its canonical
  // form.
  const std::string wanted = request.target_resource_id.canonical();
  std::vector<RestrictionTarget> targets;
  std::optional<std::uint64_t> observed;
  // Collects targets of the expected generation only, while `observed` keeps the first generation
  // seen for the resource, whatever it is, for the log line.
  auto visit = [&](const std::string& resource_id, std::uint64_t generation, RestrictionTarget target) {
    if (resource_id != wanted) return;
    if (!observed) observed = generation;
    if (generation == request.expected_generation) targets.push_back(std::move(target));
  };
  // The live table wins when it belongs to the requester, and the cache is then not consulted even
  // if the resource is absent from the table. Without such a table, the cache serves if it has the
  // same owner.
  if (state.table && state.table->binding.belongs_to(who)) {
    for (const auto& [key, route] : state.table->routes) visit(route.resource_id, route.resource_generation, target_of(route));
  } else if (state.cache && state.cache->auth_source == who.auth_source && state.cache->subject == who.subject &&
             state.cache->agent_id == who.agent_id) {
    for (const auto& item : state.cache->entries) visit(item.resource_id, item.resource_generation, target_of(item));
  } else {
    return std::unexpected(ManagerStatus::stale);
  }
  // For example, expecting generation 4 when the routes are at 5 collects nothing, logs expected=4
  // observed=Some(5) and returns stale. A resource that was not found at all logs None.
  if (targets.empty()) {
    const std::string seen = observed ? fmt::format("Some({})", *observed) : std::string("None");
    state.log(fmt::format("desktop_resource_stale stage=accepted_route expected={} observed={}",
                          request.expected_generation, seen));
    return std::unexpected(ManagerStatus::stale);
  }
  return targets;
}

}  // namespace

asio::awaitable<RestrictionReply> request_resource_restriction(ManagerState& state,
                                                               const RestrictionRequest& request) {
  std::vector<RestrictionTarget> targets;
  // An explicit list skips the lookup and its checks, so the checks below are run for both paths.
  if (request.targets) {
    targets = *request.targets;
  } else {
    auto found = find_targets(state, request);
    CO_RETURN_IF_ERROR(found);
    targets = std::move(*found);
  }

  const auto& who = request.requester;
  const std::string wanted = request.target_resource_id.canonical();
  // Every target must name the one requested resource, and an empty list is refused, so success
  // always returns at least one operation id.
  if (who.endpoint_id.is_nil() || who.agent_id.is_nil() || request.expected_generation == 0 ||
      request.target_resource_id.is_nil() || targets.empty() ||
      !std::all_of(targets.begin(), targets.end(), [&](const auto& t) { return t.resource_id == wanted; })) {
    co_return std::unexpected(ManagerStatus::stale);
  }
  // Having no table is not an error, so a restriction can be recorded without a bound session. A
  // table of another owner is refused.
  if (state.table) {
    if (!state.table->binding.belongs_to(who)) co_return std::unexpected(ManagerStatus::stale);
    for (const auto& [key, route] : state.table->routes) {
      // Only a newer generation refuses the request: with 4 expected, a route at 5 is stale while
      // routes at 3 or 4 pass.
      if (route.resource_id == wanted && route.resource_generation > request.expected_generation) {
        co_return std::unexpected(ManagerStatus::stale);
      }
    }
  }
  if (!state.restrictions || !state.restriction_store) co_return std::unexpected(ManagerStatus::persistence_failed);

  // All edits go to this copy, so a bad id in a later target returns without leaving the earlier
  // ones half applied.
  std::vector<ResourceRestrictionEntry> entries = state.restrictions->entries;
  std::vector<base::Uuid> operation_ids;
  for (const auto& target : targets) {
    const auto deployment = parse_nonnil_uuid(target.deployment_id);
    if (!deployment) co_return std::unexpected(ManagerStatus::invalid);
    // The search includes entries added earlier in this loop, so a target listed twice gets the
    // same operation id twice and one entry.
    const auto existing = std::find_if(entries.begin(), entries.end(), [&](const ResourceRestrictionEntry& e) {
      return same_owner(e, who) && e.deployment_id == *deployment &&
             e.deployment_generation == target.deployment_generation &&
             e.resource_generation == request.expected_generation;
    });
    // A repeated request reuses the existing operation id. A recorded deletion also covers a later
    // pause, so pausing after deleting returns the deletion's id and does not weaken it.
    if (existing != entries.end() &&
        (existing->action == request.action || existing->action == ResourceRestrictionAction::delete_)) {
      operation_ids.push_back(existing->operation_id);
      continue;
    }
    const auto revision = parse_nonnil_uuid(target.resource_revision_id);
    if (!revision) co_return std::unexpected(ManagerStatus::invalid);
    // Clears the owner's entries for this deployment generation at any resource generation, so the
    // new one replaces them. A deletion after a pause thus drops the pause and gets a fresh
    // operation id.
    std::erase_if(entries, [&](const ResourceRestrictionEntry& e) {
      return same_owner(e, who) && e.deployment_id == *deployment &&
             e.deployment_generation == target.deployment_generation;
    });
    // Filled by position. The generation stored is the one the request expected, which the lookup
    // above compares on a repeat.
    ResourceRestrictionEntry entry{base::Uuid::random_v4(),
                                   who.auth_source,
                                   who.subject,
                                   who.endpoint_id,
                                   who.agent_id,
                                   request.target_resource_id,
                                   request.expected_generation,
                                   *deployment,
                                   target.deployment_generation,
                                   *revision,
                                   target.resource_revision_number,
                                   request.action,
                                   {}};
    operation_ids.push_back(entry.operation_id);
    entries.push_back(std::move(entry));
  }

  // The envelope takes the list only if replace_entries accepts it; a refusal is reported as
  // persistence_failed with nothing written.
  ResourceRestrictionEnvelope updated = *state.restrictions;
  if (!updated.replace_entries(std::move(entries))) co_return std::unexpected(ManagerStatus::persistence_failed);
  const auto saved = co_await save_restrictions(state, updated);
  CO_RETURN_IF_ERROR(saved, ManagerStatus::persistence_failed);
  // Reached only after a successful save, so the current list does not get ahead of the stored
  // one.
  state.restrictions = std::move(updated);

  // Runs even when every target reused an old entry, so a repeated request withdraws routes that
  // have come back. All routes of the resource go, whatever their generation, and streams are
  // revoked after the erase so that the check sees the reduced table.
  if (state.table && state.table->binding.belongs_to(who)) {
    std::erase_if(state.table->routes, [&](const auto& kv) {
      return text_names_id(kv.second.resource_id, request.target_resource_id);
    });
    (void)revoke_stale_streams(state.table);
  }
  co_return operation_ids;
}

asio::awaitable<void> prune_settled_restrictions(ManagerState& state, const ResourceManagementIdentity& identity,
                                                 const std::vector<std::pair<std::string, std::uint64_t>>& kept) {
  if (!state.restrictions || !state.restriction_store) co_return;
  // Ids are parsed so that they compare with the entries' binary ids; a kept pair whose id does
  // not parse is left out.
  std::vector<std::pair<base::Uuid, std::uint64_t>> present;
  for (const auto& [deployment, generation] : kept) {
    if (auto id = base::parse_uuid(deployment)) present.emplace_back(*id, generation);
  }
  auto entries = state.restrictions->entries;
  // Other owners' entries stay, and so do pending ones, whose report is still owed. A settled
  // entry goes when its exact pair is missing: one for generation 3 is removed if only generation
  // 4 of that deployment is kept.
  const auto removed = std::erase_if(entries, [&](const ResourceRestrictionEntry& e) {
    if (!same_owner(e, identity)) return false;
    if (std::holds_alternative<ResourceRestrictionPhase::PendingRemote>(e.phase.value)) return false;
    return std::find(present.begin(), present.end(), std::pair{e.deployment_id, e.deployment_generation}) ==
           present.end();
  });
  // Avoids rewriting the file when nothing changed.
  if (removed == 0) co_return;
  ResourceRestrictionEnvelope updated = *state.restrictions;
  if (!updated.replace_entries(std::move(entries))) co_return;
  const auto saved = co_await save_restrictions(state, updated);
  if (!saved) co_return;
  state.restrictions = std::move(updated);
}

// The attempt number both sets the delay and travels with the command, so the receiver knows which
// try it is on.
void schedule_restriction_retry(ManagerState& state, const base::Uuid& session_id, std::uint8_t attempt) {
  spawn_timer(state, retry_delay(attempt, session_id.bytes), command::SendRestrictionBatch{session_id, attempt});
}

// An empty result covers both having no table and having one that belongs to another identity.
std::optional<base::Uuid> table_session_for(const std::optional<RouteTable>& table,
                                            const ResourceManagementIdentity& identity) {
  if (!table || !table->binding.belongs_to(identity)) return std::nullopt;
  return table->session_id();
}

}  // namespace vpntolvek::resources
