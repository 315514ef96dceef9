/*
 * Turns one resource command from a desktop client into exactly one answering event: a page of the
 * managed resources, an accepted operation, or a rejection carrying the command's request id.
 * handle_resource_command picks the handler, which copies the coordinator's current projection and
 * checks the command against that copy. Changes then go to the management coordinator as a
 * mutation, except that a pause or delete of a deployed resource goes to the resource manager.
 * Page requests are built from the projection and cut down to the frame size. Refusals from both
 * services are mapped to the pipe's own error codes at the end.
 */
#include "desktop_ipc/resource_commands.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "resources/resource_manager.hpp"
#include "vpntolvek/json/record.hpp"

namespace vpntolvek::desktop_ipc {

namespace asio = boost::asio;
namespace dp = desktop_protocol;
using resources::ManagementProjection;
using resources::ResourceManagementErrorKind;
using tunnel_protocol::ResourceManagementMutation;

namespace {

using Event = ResourceDesktopEventV3;
using Refusal = std::expected<void, CommandErrorCode>;

Event rejected(const base::Uuid& request_id, CommandErrorCode code) {
  return Event{Event::CommandRejected{request_id, code}};
}

// The coordinator keeps the server's records as it received them; the pipe
// has its own (identifier members typed as UUIDs), with the same member
// names and JSON form, so one record is read from the other's JSON.
template <class To, class From>
std::optional<To> to_pipe_record(const From& record) {
  // A record the pipe's type cannot read gives nullopt. build_management_page then refuses the
  // whole page instead of leaving the item out, since a gap would go unnoticed by the client.
  auto read = json::read_document<To>(json::to_json(record));
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The checks every change of an existing resource makes against the page.
Refusal check_management_resource(const DesktopConnectionContext& context, const ManagementProjection& projection,
                                  const base::Uuid& resource_id, std::uint64_t expected_generation,
                                  const tunnel_protocol::ResourceManagementItem** found) {
  // Callers that passed check_online_capable know the page is there; restriction comes here
  // without that gate, so the pointer handed over may be null.
  const auto* item = resources::find_management_item(projection.page.get(), resource_id.canonical());
  if (item == nullptr) return std::unexpected(CommandErrorCode::ResourceOperationUnavailable);
  // Generations must match exactly, not merely be recent: a client that saw generation 4 is
  // refused once the page shows 5, so it cannot change a state it has not seen.
  if (item->generation != expected_generation) {
    log_line(context, fmt::format("desktop_resource_stale stage=management_resource expected={} observed={}",
                                   expected_generation, item->generation));
    return std::unexpected(CommandErrorCode::ResourceProjectionStale);
  }
  *found = item;
  // The item is handed out only on success. It belongs to the projection's page, so the caller
  // keeps its projection alive while using it.
  return {};
}

// The order decides which code the client sees: a projection that is neither capable nor online
// answers unsupported, not offline. Success also guarantees that a page is present.
Refusal check_online_capable(const ManagementProjection& projection) {
  if (!projection.capable) return std::unexpected(CommandErrorCode::ResourceManagementUnsupported);
  if (!projection.online) return std::unexpected(CommandErrorCode::ResourceManagementOffline);
  if (!projection.page) return std::unexpected(CommandErrorCode::ResourceOperationUnavailable);
  return {};
}

// The id and the mutation are taken by value because the coroutine outlives the call expression;
// the coordinator is only pointed to and must live until the reply arrives.
asio::awaitable<Event> submit_mutation(const resources::ResourceManagementCoordinator* coordinator,
                                       base::Uuid request_id, ResourceManagementMutation mutation) {
  auto reply = co_await coordinator->request(std::move(mutation));
  if (!reply) co_return rejected(request_id, management_error_code(reply.error().kind()));
  Event::OperationAccepted accepted{request_id, {*reply}};
  co_return Event{std::move(accepted)};
}

template <class Targeted>
ResourceManagementMutation targeted(const base::Uuid& resource_id, std::uint64_t expected_generation) {
  // The operation id is drawn afresh on each call and the client's request id is not passed on, so
  // a command sent twice becomes two distinct operations.
  Targeted t;
  t.operation_id = base::Uuid::random_v4().canonical();
  t.resource_id = resource_id.canonical();
  t.expected_generation = expected_generation;
  return ResourceManagementMutation{std::move(t)};
}

// A page whose frame would be too large keeps the longest prefix of its
// items that fits, and the next request starts at the first one left out.
// False when not even one item fits.
bool fit_page_to_frame(Event& event, std::uint32_t cursor, std::uint16_t version) {
  // Requires the event to hold a ManagementPage; std::get throws for another alternative.
  auto& page = std::get<Event::ManagementPage>(event.value).page;
  auto fits = [&] {
    auto frame = dp::encode_server_frame(event, version);
    // Only TooLarge counts as not fitting. Another encoding error would not go away with fewer
    // items, so it ends the search here and is left to whoever encodes the event for sending.
    return frame || frame.error() != dp::DesktopFrameError::TooLarge;
  };
  if (fits()) return true;
  // With one item or none there is nothing left to cut.
  if (page.items.size() <= 1) return false;
  // Halve the cut until a prefix fits, then grow it back one item at a time.
  std::vector<dp::ResourceManagementItem> all = std::move(page.items);
  std::size_t low = 0, high = all.size();  // `low` items are known to fit, `high` not
  // A binary search on the prefix length. With 8 items of which 5 fit, it tries 4 (fits), 6 (too
  // large) and 5 (fits), then stops at low 5, high 6.
  while (high - low > 1) {
    const std::size_t mid = low + (high - low) / 2;
    // Probes copy out of `all`, because a later probe may need the same items again; they are
    // moved only once the length is settled.
    page.items.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
    if (fits()) low = mid; else high = mid;
  }
  if (low == 0) return false;
  page.items.assign(std::make_move_iterator(all.begin()), std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(low)));
  // Counted from the start of the whole list, not of this page: cursor 200 with 5 items kept gives
  // 205. It replaces a cursor set by build_management_page, which would skip the items cut off
  // here.
  page.next_cursor = cursor + static_cast<std::uint32_t>(low);
  return true;
}

asio::awaitable<Event> get_page(const DesktopConnectionContext* context, ResourceDesktopCommandV3::GetManagementPage cmd,
                                std::uint16_t version) {
  const auto& coordinator = *context->management;
  const ManagementProjection projection = coordinator.projection().borrow();
  // A client that pages through the list names the generation it started with, so pages of two
  // different projections are not mixed. Without an expected generation the check is skipped.
  if (cmd.expected_projection_generation && *cmd.expected_projection_generation != projection.projection_generation) {
    log_line(*context, fmt::format("desktop_resource_stale stage=ipc_projection expected=Some({}) observed={}",
                                    *cmd.expected_projection_generation, projection.projection_generation));
    co_return rejected(cmd.request_id, CommandErrorCode::ResourceProjectionStale);
  }
  // Offline or not capable, the refresh request is dropped without an error and the page is still
  // served, with its flags telling the client why. The answer shows the projection copied above,
  // not the refreshed one.
  if (cmd.refresh && projection.online && projection.capable) {
    // A full queue is waited on for room only; the refresh itself is not
    // awaited. A coordinator that stops meanwhile is as gone as a closed one.
    const auto sent = coordinator.try_refresh();
    bool queued = sent == async::TrySend::Sent;
    if (sent == async::TrySend::Full) queued = co_await coordinator.refresh();
    if (!queued) co_return rejected(cmd.request_id, CommandErrorCode::ServiceUnavailable);
  }
  const std::uint32_t cursor = cmd.cursor.value_or(0);
  auto page = build_management_page(projection, cursor, context->namespace_configuration_url);
  if (!page) co_return rejected(cmd.request_id, page.error());
  Event::ManagementPage answer{cmd.request_id, std::move(*page)};
  Event event{std::move(answer)};
  if (!fit_page_to_frame(event, cursor, version)) {
    co_return rejected(cmd.request_id, CommandErrorCode::ResourceOperationUnavailable);
  }
  co_return event;
}

// A create and a replace carry the same resource fields under the same names.
template <class Mutation, class Command>
void take_route_fields(Mutation& m, Command& cmd) {
  // The strings are moved out, so the command's route fields must not be read afterwards; its ids
  // and expected numbers stay intact.
  m.display_name = std::move(cmd.display_name);
  m.label = std::move(cmd.label);
  m.origin_scheme = cmd.origin_scheme;
  m.origin_host = std::move(cmd.origin_host);
  m.origin_port = cmd.origin_port;
  m.description = std::move(cmd.description);
}

asio::awaitable<Event> create(const DesktopConnectionContext* context, ResourceDesktopCommandV3::Create cmd) {
  const ManagementProjection projection = context->management->projection().borrow();
  auto gate = check_online_capable(projection);
  if (!gate) co_return rejected(cmd.request_id, gate.error());
  ResourceManagementMutation::Create m;
  m.operation_id = base::Uuid::random_v4().canonical();
  // The namespace generation is not compared with the projection here; it travels with the
  // mutation. The gate still demands a page, though nothing is read from it.
  m.expected_namespace_generation = cmd.expected_namespace_generation;
  take_route_fields(m, cmd);
  ResourceManagementMutation mutation{std::move(m)};
  co_return co_await submit_mutation(&*context->management, cmd.request_id, std::move(mutation));
}

asio::awaitable<Event> replace(const DesktopConnectionContext* context, ResourceDesktopCommandV3::Replace cmd) {
  const ManagementProjection projection = context->management->projection().borrow();
  auto gate = check_online_capable(projection);
  if (!gate) co_return rejected(cmd.request_id, gate.error());
  const tunnel_protocol::ResourceManagementItem* item = nullptr;
  auto checked = check_management_resource(*context, projection, cmd.resource_id, cmd.expected_generation, &item);
  if (!checked) co_return rejected(cmd.request_id, checked.error());
  ResourceManagementMutation::Replace m;
  m.operation_id = base::Uuid::random_v4().canonical();
  m.resource_id = cmd.resource_id.canonical();
  m.expected_generation = cmd.expected_generation;
  // Unlike the generation, which was also compared above, the desired revision number is only
  // passed on.
  m.expected_desired_revision_number = cmd.expected_desired_revision_number;
  take_route_fields(m, cmd);
  ResourceManagementMutation mutation{std::move(m)};
  co_return co_await submit_mutation(&*context->management, cmd.request_id, std::move(mutation));
}

// Serves resume and restore, whose command types differ only in N. Both need the online and
// capable gate, which restriction leaves out.
template <class Targeted, int N>
asio::awaitable<Event> lifecycle(const DesktopConnectionContext* context,
                                 dp::variant_types::ResourceLifecycle<N> cmd) {
  const ManagementProjection projection = context->management->projection().borrow();
  auto gate = check_online_capable(projection);
  if (!gate) co_return rejected(cmd.request_id, gate.error());
  const tunnel_protocol::ResourceManagementItem* item = nullptr;
  auto checked = check_management_resource(*context, projection, cmd.resource_id, cmd.expected_generation, &item);
  if (!checked) co_return rejected(cmd.request_id, checked.error());
  auto mutation = targeted<Targeted>(cmd.resource_id, cmd.expected_generation);
  co_return co_await submit_mutation(&*context->management, cmd.request_id, std::move(mutation));
}

// Serves pause and delete. Running or pending deployments are restricted through the resource
// manager; a resource with neither takes the same mutation path as lifecycle, using Targeted.
template <class Targeted, int N>
asio::awaitable<Event> restriction(const DesktopConnectionContext* context,
                                   dp::variant_types::ResourceLifecycle<N> cmd,
                                   tunnel_protocol::ResourceRestrictionAction action) {
  // Online and capable are not asked: a local restriction works offline.
  const ManagementProjection projection = context->management->projection().borrow();
  const tunnel_protocol::ResourceManagementItem* item = nullptr;
  auto checked = check_management_resource(*context, projection, cmd.resource_id, cmd.expected_generation, &item);
  if (!checked) co_return rejected(cmd.request_id, checked.error());
  if (!projection.subject) co_return rejected(cmd.request_id, CommandErrorCode::ResourceOperationUnavailable);
  // Asked before the targets are known, so without a resource manager even a resource that has no
  // deployment is refused.
  if (!context->resource_manager) co_return rejected(cmd.request_id, CommandErrorCode::ResourceManagementUnsupported);

  std::vector<resources::RestrictionTarget> targets;
  // A target names a deployment together with the configuration it belongs to, with the generation
  // of the one and the revision number of the other.
  auto target = [&](const tunnel_protocol::ResourceManagementDeployment& d,
                    const tunnel_protocol::ResourceManagementConfiguration& c) {
    targets.push_back(resources::RestrictionTarget{item->resource_id, d.deployment_id, c.revision_id, d.generation,
                                                   c.revision_number});
  };
  if (item->current_deployment) {
    // A current deployment whose configuration is unknown refuses the whole command; going on with
    // only the pending one would leave the current deployment out of the restriction.
    if (!item->current_configuration) co_return rejected(cmd.request_id, CommandErrorCode::ResourceOperationUnavailable);
    target(*item->current_deployment, *item->current_configuration);
  }
  // A pending deployment is paired with the desired configuration, not the current one. A resource
  // in the middle of a change, say from revision 4 to 5, therefore yields two targets, one for
  // each revision.
  if (item->pending_deployment) target(*item->pending_deployment, item->desired_configuration);

  if (targets.empty()) {
    // Nothing is deployed, so there is nothing to restrict locally. No online check was made on
    // this path either; a failure comes back as the coordinator's error.
    auto mutation = targeted<Targeted>(cmd.resource_id, cmd.expected_generation);
    co_return co_await submit_mutation(&*context->management, cmd.request_id, std::move(mutation));
  }
  resources::RestrictionRequest request;
  request.action = action;
  request.requester = *projection.subject;
  request.target_resource_id = cmd.resource_id;
  request.expected_generation = cmd.expected_generation;
  request.targets = std::move(targets);
  auto reply = co_await context->resource_manager->desktop_restriction(std::move(request));
  // The reply has two layers: the outer one is empty when no answer came from the manager, the
  // inner one holds either the accepted operation or the manager's status.
  if (!reply) co_return rejected(cmd.request_id, CommandErrorCode::ServiceUnavailable);
  if (!*reply) co_return rejected(cmd.request_id, manager_status_code(reply->error()));
  Event::OperationAccepted accepted{cmd.request_id, std::move(**reply)};
  co_return Event{std::move(accepted)};
}

}  // namespace

CommandErrorCode management_error_code(ResourceManagementErrorKind kind) {
  switch (kind) {
    case ResourceManagementErrorKind::Unavailable: return CommandErrorCode::ServiceUnavailable;
    case ResourceManagementErrorKind::Unsupported: return CommandErrorCode::ResourceManagementUnsupported;
    case ResourceManagementErrorKind::Offline: return CommandErrorCode::ResourceManagementOffline;
    case ResourceManagementErrorKind::InvalidRequest: return CommandErrorCode::ResourceInvalid;
    case ResourceManagementErrorKind::InvalidResponse: return CommandErrorCode::ResourceInvalid;
    case ResourceManagementErrorKind::Store: return CommandErrorCode::ServiceUnavailable;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return CommandErrorCode::ServiceUnavailable;
}

CommandErrorCode manager_status_code(resources::ManagerStatus status) {
  using S = resources::ManagerStatus;
  switch (status) {
    case S::invalid: return CommandErrorCode::ResourceInvalid;
    case S::stale: return CommandErrorCode::ResourceProjectionStale;
    case S::persistence_failed: return CommandErrorCode::ResourceOperationUnavailable;
    // ok is not a refusal, but the switch must name it; it is answered like a session that is
    // gone.
    case S::ok:
    case S::session_gone: return CommandErrorCode::ServiceUnavailable;
  }
  return CommandErrorCode::ServiceUnavailable;
}

// Builds the page from `cursor` on without regard to frame size, which fit_page_to_frame handles
// later. Without a snapshot, a first page still succeeds and carries the flags, the reason and the
// pending operations, but no items.
std::expected<ResourceManagementPageV3, CommandErrorCode> build_management_page(
    const ManagementProjection& projection, std::uint32_t cursor,
    const std::optional<std::string>& namespace_configuration_url) {
  ResourceManagementPageV3 page;
  page.online = projection.online;
  page.capable = projection.capable;
  page.projection_generation = projection.projection_generation;
  page.error_code = projection.reason;
  if (const auto* snapshot = projection.page.get()) {
    const std::size_t n = snapshot->items.size();
    // A cursor equal to n is allowed and gives an empty last page; beyond n, the list has shrunk
    // since the client got its cursor.
    if (cursor > n) return std::unexpected(CommandErrorCode::ResourceProjectionStale);
    const std::size_t end = std::min<std::size_t>(n, std::size_t{cursor} + dp::kPageItemLimit);
    page.items.reserve(end - cursor);
    for (std::size_t i = cursor; i < end; ++i) {
      auto item = to_pipe_record<dp::ResourceManagementItem>(snapshot->items[i]);
      if (!item) return std::unexpected(CommandErrorCode::ResourceOperationUnavailable);
      page.items.push_back(std::move(*item));
    }
    // Set only when items remain. If the limit were 50 and n 120, cursor 50 would give 100 as the
    // next cursor, and cursor 100 none.
    if (std::size_t{cursor} + dp::kPageItemLimit < n) page.next_cursor = cursor + static_cast<std::uint32_t>(dp::kPageItemLimit);
    auto subject = to_pipe_record<dp::ResourceManagementSubject>(snapshot->subject);
    if (!subject) return std::unexpected(CommandErrorCode::ResourceOperationUnavailable);
    page.subject = std::move(*subject);
    if (snapshot->namespace_) {
      auto ns = to_pipe_record<dp::ResourceManagementNamespace>(*snapshot->namespace_);
      if (!ns) return std::unexpected(CommandErrorCode::ResourceOperationUnavailable);
      page.namespace_ = std::move(*ns);
    }
    page.namespace_configuration_url = namespace_configuration_url;
    page.create_action = dp::ResourceManagementActionDecision{snapshot->create_action.allowed,
                                                              snapshot->create_action.reason};
    page.confirmed_at_unix_seconds = projection.confirmed_at_unix_seconds;
    page.generated_at = snapshot->generated_at;
  } else if (cursor != 0) {
    // A nonzero cursor came from an earlier snapshot that is no longer held, so the client has to
    // start over.
    return std::unexpected(CommandErrorCode::ResourceProjectionStale);
  }
  // The most recent operations matter most to the user: the last ones of the
  // journal, newest first.
  const auto& pending = projection.pending_operations;
  const std::size_t shown = std::min(pending.size(), dp::kPageItemLimit);
  page.pending_operations.reserve(shown);
  for (std::size_t k = 0; k < shown; ++k) {
    // With 3 operations the indices read are 2, 1, 0. An empty journal makes `shown` 0, so the
    // subtraction is never evaluated on size 0.
    const auto& op = pending[pending.size() - 1 - k];
    page.pending_operations.push_back(dp::ResourcePendingOperationV3{op.operation_id, op.phase, op.result_code});
  }
  return page;
}

asio::awaitable<ResourceDesktopEventV3> handle_resource_command(ResourceDesktopCommandV3 command,
                                                                const DesktopConnectionContext* context,
                                                                std::uint16_t version) {
  using C = ResourceDesktopCommandV3;
  using tunnel_protocol::ResourceRestrictionAction;
  // Copied first, because the command's value is moved from in the cases below while the id is
  // still needed for a rejection.
  const base::Uuid request_id = command.request_id();
  // The handlers dereference context->management without asking again, so this check must stay
  // ahead of the dispatch.
  if (!context->management) co_return rejected(request_id, CommandErrorCode::ResourceManagementUnsupported);
  // The case numbers are the positions of the alternatives in the command variant. Reordering them
  // there without changing the cases here makes std::get throw.
  switch (command.value.index()) {
    case 0: co_return co_await get_page(context, std::get<C::GetManagementPage>(std::move(command.value)), version);
    case 1: co_return co_await create(context, std::get<C::Create>(std::move(command.value)));
    case 2: co_return co_await replace(context, std::get<C::Replace>(std::move(command.value)));
    case 3:
      co_return co_await restriction<ResourceManagementMutation::Pause>(
          context, std::get<C::Pause>(command.value), ResourceRestrictionAction::pause);
    case 4: co_return co_await lifecycle<ResourceManagementMutation::Resume>(context, std::get<C::Resume>(command.value));
    case 5:
      co_return co_await restriction<ResourceManagementMutation::Delete>(
          context, std::get<C::Delete>(command.value), ResourceRestrictionAction::delete_);
    case 6:
      co_return co_await lifecycle<ResourceManagementMutation::Restore>(context, std::get<C::Restore>(command.value));
  }
  co_return rejected(request_id, CommandErrorCode::ServiceUnavailable);
}

}  // namespace vpntolvek::desktop_ipc
