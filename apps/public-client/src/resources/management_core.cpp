/*
 * Carries desktop mutations and server snapshots between the journal on disk, the resource
 * manager, the tunnel session and the projection the desktop reads. A mutation is journaled, its
 * holds are given to the manager, and only then is it sent; the server's result settles the
 * journal entry and asks for a new snapshot. A result that never comes turns the entry into one
 * asked about by receipt, in this session or the next. The methods share `session_` and `journal_`
 * without a lock, so they must run one at a time, as the coordinator task runs them. `start` comes
 * first, and `tick` must be called while `wants_tick` is true, or lost messages are never
 * recovered.
 */
#include "resources/management_core.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vpntolvek/async/select.hpp"
#include "vpntolvek/async/task.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::resources {

using Kind = ResourceManagementErrorKind;
using StoreKind = ResourceStoreErrorKind;
using Phase = ResourceOperationPhase;
using tunnel_protocol::ResourceManagementMutation;
using tunnel_protocol::ResourceManagementSnapshotPage;
using tunnel_protocol::TunnelMessage;

namespace {

ResourceManagementError error(Kind kind) { return ResourceManagementError(kind); }

// ------------------------------------------------------------ store ports

template <class F>
auto run_blocking(async::Runtime& runtime, F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  using Out = std::invoke_result_t<F&>;
  auto handle = runtime.spawn_blocking(std::move(job));
  auto result = co_await handle.join();
  // A job that ends without a value is reported as a store failure, so callers have one kind of
  // error to handle. This needs a `job` that returns an expected with a store error.
  if (!result.is_value()) co_return Out(std::unexpect, ResourceManagementStoreError(StoreKind::ProtectedStore));
  co_return std::move(result).value();
}

// Runs each store call on the blocking pool, so file work does not stall the coordinator's thread.
// Each job holds its own reference to the store, which therefore outlives the port if a call is
// still running. The runtime is held by reference and must outlive the port.
class BlockingStorePort final : public ManagementStorePort {
 public:
  BlockingStorePort(async::Runtime& runtime, std::shared_ptr<ResourceManagementStore> store)
      : runtime_(runtime), store_(std::move(store)) {}
  asio::awaitable<StoreOutcome<std::optional<ResourceManagementCacheEnvelope>, Error>> load_cache() override {
    auto store = store_;
    auto job = [store] { return store->load_cache(); };
    auto out = co_await run_blocking(runtime_, std::move(job));
    co_return out;
  }
  asio::awaitable<StoreOutcome<void, Error>> save_cache(ResourceManagementCacheEnvelope envelope) override {
    auto store = store_;
    // The job holds the envelope through a pointer, so copying the job does not copy the whole
    // snapshot.
    auto shared = std::make_shared<ResourceManagementCacheEnvelope>(std::move(envelope));
    auto job = [store, shared] { return store->save_cache(*shared); };
    auto out = co_await run_blocking(runtime_, std::move(job));
    co_return out;
  }
  asio::awaitable<StoreOutcome<std::optional<ResourceManagementJournalEnvelope>, Error>> load_journal() override {
    auto store = store_;
    auto job = [store] { return store->load_journal(); };
    auto out = co_await run_blocking(runtime_, std::move(job));
    co_return out;
  }
  asio::awaitable<StoreOutcome<void, Error>> save_journal(ResourceManagementJournalEnvelope envelope) override {
    auto store = store_;
    auto shared = std::make_shared<ResourceManagementJournalEnvelope>(std::move(envelope));
    auto job = [store, shared] { return store->save_journal(*shared); };
    auto out = co_await run_blocking(runtime_, std::move(job));
    co_return out;
  }
  asio::awaitable<StoreOutcome<bool, Error>> set_aside_journal() override {
    auto store = store_;
    auto job = [store] { return store->set_aside_journal(); };
    auto out = co_await run_blocking(runtime_, std::move(job));
    co_return out;
  }

 private:
  async::Runtime& runtime_;
  std::shared_ptr<ResourceManagementStore> store_;
};

// Runs each store call on the calling thread, so the awaiting coroutine gets its result without
// going through another thread.
class InlineStorePort final : public ManagementStorePort {
 public:
  explicit InlineStorePort(std::shared_ptr<ResourceManagementStore> store) : store_(std::move(store)) {}
  asio::awaitable<StoreOutcome<std::optional<ResourceManagementCacheEnvelope>, Error>> load_cache() override {
    co_return store_->load_cache();
  }
  asio::awaitable<StoreOutcome<void, Error>> save_cache(ResourceManagementCacheEnvelope envelope) override {
    co_return store_->save_cache(envelope);
  }
  asio::awaitable<StoreOutcome<std::optional<ResourceManagementJournalEnvelope>, Error>> load_journal() override {
    co_return store_->load_journal();
  }
  asio::awaitable<StoreOutcome<void, Error>> save_journal(ResourceManagementJournalEnvelope envelope) override {
    co_return store_->save_journal(envelope);
  }
  asio::awaitable<StoreOutcome<bool, Error>> set_aside_journal() override { co_return store_->set_aside_journal(); }

 private:
  std::shared_ptr<ResourceManagementStore> store_;
};

// An empty status from the handle is passed on as it is; `push_restriction_operations` counts it
// as a refusal.
class HandleManagerPort final : public ManagementManagerPort {
 public:
  explicit HandleManagerPort(ResourceManagerHandle handle) : handle_(std::move(handle)) {}
  asio::awaitable<std::optional<ManagerStatus>> apply_management_holds(ResourceManagementIdentity identity,
                                                                       std::vector<ManagementHold> holds) override {
    auto status = co_await handle_.apply_management_holds(std::move(identity), std::move(holds));
    co_return status;
  }

 private:
  ResourceManagerHandle handle_;
};

// Runs as a task of its own, so it takes everything by value: its frame keeps the port alive even
// after the coordinator has given up waiting.
asio::awaitable<std::optional<ManagerStatus>> ask_manager(std::shared_ptr<ManagementManagerPort> manager,
                                                          ResourceManagementIdentity identity,
                                                          std::vector<ManagementHold> holds) {
  auto status = co_await manager->apply_management_holds(std::move(identity), std::move(holds));
  co_return status;
}

// The text goes into the log line alone. The default also covers an envelope that `make` refused
// before the store saw it.
std::string_view cache_save_category(const ResourceManagementStoreError& e) {
  switch (e.kind()) {
    case StoreKind::TooLarge: return "too_large";
    case StoreKind::ProtectedStore: return "store";
    default: return "invalid";
  }
}

// All four parts must match. A cache written for another subject on the same endpoint would
// otherwise show that subject's resources.
bool same_identity(const ResourceManagementCacheEnvelope& cache, const ResourceManagementIdentity& identity) {
  return cache.endpoint_id == identity.endpoint_id && cache.agent_id == identity.agent_id &&
         cache.auth_source == identity.auth_source && cache.subject == identity.subject;
}

// Whether a create or replace carries a description.
bool carries_description(const ResourceManagementMutation& m) {
  // Presence counts, not content: an empty description is still one that the session must be able
  // to carry.
  if (const auto* c = std::get_if<ResourceManagementMutation::Create>(&m.value)) return c->description.has_value();
  if (const auto* r = std::get_if<ResourceManagementMutation::Replace>(&m.value)) return r->description.has_value();
  return false;
}

}  // namespace

std::shared_ptr<ManagementStorePort> blocking_store_port(async::Runtime& runtime,
                                                         std::shared_ptr<ResourceManagementStore> store) {
  return std::make_shared<BlockingStorePort>(runtime, std::move(store));
}
std::shared_ptr<ManagementStorePort> inline_store_port(std::shared_ptr<ResourceManagementStore> store) {
  return std::make_shared<InlineStorePort>(std::move(store));
}
std::shared_ptr<ManagementManagerPort> manager_port(ResourceManagerHandle handle) {
  return std::make_shared<HandleManagerPort>(std::move(handle));
}

// ------------------------------------------------------------ basics

ManagementCoordinatorCore::ManagementCoordinatorCore(ManagementPorts ports)
    : ports_(std::move(ports)),
      journal_{kResourceDocumentVersion, ports_.endpoint_id, {}} {
  // The initialisers above read `ports_.endpoint_id` for the journal, so `ports_` has to be
  // declared before `journal_`.
  if (!ports_.request_ids) ports_.request_ids = [] { return base::Uuid::random_v4(); };
}

void ManagementCoordinatorCore::log(std::string_view line) const {
  if (ports_.log) ports_.log(std::string(line));
}

// Taken from the steady clock, so setting the wall clock neither expires a request nor prolongs
// it.
async::SteadyTime ManagementCoordinatorCore::deadline() const {
  return ports_.clock->steady_now() + kManagementRequestTimeout;
}

// Never waits: a session that does not drain its queue must not stall the
// coordinator. A full queue loses the message; its deadline recovers it.
ManagementCoordinatorCore::Queued ManagementCoordinatorCore::queue(TunnelMessage message) {
  // A session must be present. Full and Closed are kept apart because snapshot and receipt
  // requests go on after Full and fail after Closed.
  switch (session_->outgoing.try_send(std::move(message))) {
    case async::TrySend::Sent: return Queued::Sent;
    case async::TrySend::Full: return Queued::Full;
    case async::TrySend::Closed: break;
  }
  return Queued::Closed;
}

void ManagementCoordinatorCore::publish_reason(std::string reason) {
  set_unavailable_reason(projection(), std::move(reason));
}

void ManagementCoordinatorCore::publish_pending_operations() {
  // Does nothing without a session, which is why `end_session` publishes the pending operations
  // itself, from its copy of the identity.
  if (session_) set_pending_operations(projection(), project_pending_operations(journal_, session_->identity));
}

// Leaves `journal_` alone, so the caller chooses the order. `desktop_mutation`, `set_phase` and
// `resume_unfinished_operations` save a copy and adopt it on success; `end_session` and `tick`
// change memory first, because there the old phase no longer holds whatever the disk does.
asio::awaitable<Reply<void>> ManagementCoordinatorCore::save(ResourceManagementJournalEnvelope journal) {
  auto saved = co_await ports_.store->save_journal(std::move(journal));
  CO_RETURN_IF_ERROR(saved, error(Kind::Store));
  co_return Reply<void>{};
}

// ------------------------------------------------------------ start

asio::awaitable<Reply<void>> ManagementCoordinatorCore::start() {
  // Three cases: a journal that loads is used, a missing one gives a fresh journal without a log
  // line, and an unreadable one is logged and set aside first. A failed move is logged too but
  // does not stop the start.
  auto loaded = co_await ports_.store->load_journal();
  if (loaded && *loaded) {
    journal_ = std::move(**loaded);
    co_return Reply<void>{};
  }
  if (!loaded) {
    // An unreadable journal must not keep resource management down for
    // good: it is moved aside for inspection and the agent starts afresh.
    log(kJournalQuarantinedLine);
    auto moved = co_await ports_.store->set_aside_journal();
    if (!moved) log(kJournalSetAsideFailedLine);
  }
  // The fresh journal exists in memory alone until the first save.
  auto fresh = ResourceManagementJournalEnvelope::make(ports_.endpoint_id);
  CO_RETURN_IF_ERROR(fresh, error(Kind::Store));
  journal_ = std::move(*fresh);
  co_return Reply<void>{};
}

// ------------------------------------------------------------ sessions

asio::awaitable<Reply<void>> ManagementCoordinatorCore::end_session(std::optional<base::Uuid> session_id) {
  // An empty `session_id` ends whichever session is running; a given one must match it. With
  // nothing to end this succeeds and publishes nothing, so calling it twice does no harm.
  if (!session_ || (session_id && *session_id != session_->session_id)) co_return Reply<void>{};
  // Copied because the reset on the next line destroys the session, while the entries and the
  // offline view below still need the identity.
  const ResourceManagementIdentity identity = session_->identity;
  session_.reset();  // offline from here, whatever follows

  auto entries = journal_.entries;
  bool changed = false;
  for (auto& e : entries) {
    // The request ids known to the session are gone, so no direct result can be matched any more.
    // Entries in this phase are asked about by operation id instead.
    if (e.belongs_to(identity) && e.phase == Phase::awaiting_result) {
      e.phase = Phase::awaiting_receipt;
      changed = true;
    }
  }
  Reply<void> result;
  if (changed) {
    if (!journal_.replace_entries(std::move(entries))) {
      result = std::unexpected(error(Kind::Store));
    } else {
      // Memory is ahead of disk if this fails; the next save catches up.
      result = co_await save(journal_);
    }
  }
  if (!result) log(kJournalSaveFailedLine);
  // The desktop must see the session gone even when the journal could not be saved.
  set_offline(projection(), project_pending_operations(journal_, identity));
  co_return result;
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::session_started(SessionStart start) {
  // Copied before `start` is moved away.
  const base::Uuid session_id = start.session_id;
  auto result = co_await start_session(std::move(start));
  // A failure can come before the new session is in place or after it. Only in the second case is
  // there something to end, and then it must be ended, or a refused session would go on taking
  // mutations.
  if (!result && session_ && session_->session_id == session_id) {
    auto ended = co_await end_session(session_id);
    (void)ended;  // logged; the refused session's own answer is what matters
  }
  co_return result;
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::start_session(SessionStart start) {
  // The old session is closed completely before the new one is looked at, and a failed save
  // refuses the new one. `session_` is already empty by then, so another attempt passes this step.
  if (auto ended = co_await end_session(std::nullopt); !ended) co_return ended;
  if (start.identity.endpoint_id != ports_.endpoint_id) co_return std::unexpected(error(Kind::InvalidRequest));

  std::optional<std::string> reason;
  std::optional<ResourceManagementCacheEnvelope> cache;
  auto loaded = co_await ports_.store->load_cache();
  if (!loaded) {
    log(kCacheQuarantinedLine);
    reason = "management_cache_invalid";
  } else if (*loaded && same_identity(**loaded, start.identity)) {
    // A readable cache of another identity is left unused, and no reason is shown for it.
    cache = std::move(**loaded);
  }
  // An unreadable cache is the reason shown even when the session also lacks the capability.
  if (!reason && !start.management_capable) reason = "management_capability_unavailable";

  ManagementProjection view;
  view.online = true;
  view.capable = start.management_capable;
  view.reason = std::move(reason);
  view.subject = start.identity;
  // A snapshot published but not cached (its save failed) still counts: the
  // generation the desktop saw never goes back.
  view.projection_generation = highest_published_generation_;
  if (cache) {
    // If generation 7 was published but only 5 reached the file, the view starts at 7 and the next
    // snapshot becomes 8.
    view.projection_generation = std::max(view.projection_generation, cache->projection_generation);
    view.confirmed_at_unix_seconds = cache->confirmed_at_unix_seconds;
    // The page is shared and constant, so copies of the projection do not copy the items.
    view.page = std::make_shared<const ResourceManagementSnapshotPage>(std::move(cache->snapshot));
  }
  view.pending_operations = project_pending_operations(journal_, start.identity);
  // Published before the manager or the server is asked, so the cached page shows at once. It does
  // not yet permit a pause or delete: those wait for `snapshot_confirmed`, which
  // `complete_snapshot` sets.
  projection().send(std::move(view));

  const bool capable = start.management_capable;
  // Moves the identity out of `start`, so the uses of it above must come first.
  session_.emplace(std::move(start.identity), start.session_id, std::move(start.outgoing), capable,
                   start.restrictions_capable, start.descriptions_capable);

  // Holds come first, and also for a session without the management capability, since operations
  // journaled earlier may still need them. Receipts and the first snapshot follow only when the
  // session can carry them.
  if (auto pushed = co_await push_restriction_operations(); !pushed) co_return pushed;
  if (!capable) co_return Reply<void>{};
  if (auto resumed = co_await resume_unfinished_operations(); !resumed) co_return resumed;
  co_return co_await request_snapshot();
}

void ManagementCoordinatorCore::control_plane_unavailable(const base::Uuid& session_id) {
  if (session_ && session_->session_id == session_id) publish_reason("control_plane_unavailable");
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::push_restriction_operations() {
  if (!session_) co_return std::unexpected(error(Kind::Offline));
  // Built anew from the journal and the settled set on each call. With a manager present even an
  // empty list is sent.
  auto holds = collect_pending_operations(journal_, session_->identity, &session_->settled_restriction_operations);
  CO_RETURN_IF_ERROR(holds);
  if (!ports_.manager) {
    // Nothing to hold is fine without a manager. With holds and no one to apply them this fails,
    // and `desktop_mutation` then stops before the server is asked.
    if (holds->empty()) co_return Reply<void>{};
    co_return std::unexpected(error(Kind::Unavailable));
  }
  // A separate task, so the wait below can also watch the time and shutdown, and can abort the
  // request.
  auto asked = ports_.runtime->spawn(ask_manager(ports_.manager, session_->identity, std::move(*holds)));
  // A manager that does not answer must not hold the coordinator for good:
  // the wait ends after its deadline and on shutdown.
  const auto until = ports_.clock->steady_now() + kManagerReplyTimeout;
  for (;;) {
    std::size_t ready = 0;
    if (ports_.shutdown) {
      // The answer is looked at first, so one that is ready together with the deadline still
      // counts.
      ready = co_await async::select_biased(when_ready(asked), async::when_due(*ports_.clock, until),
                                            when_changed(*ports_.shutdown));
    } else {
      ready = co_await async::select_biased(when_ready(asked), async::when_due(*ports_.clock, until));
    }
    if (ready == 0) break;
    if (ready == 1) {
      asked.abort();
      co_return std::unexpected(error(Kind::Unavailable));
    }
    // Only a request to stop ends the wait; any other change is looked at once.
    auto& shutdown = *ports_.shutdown;
    // Marking the value as seen keeps a harmless change from waking this wait again and again.
    if (shutdown.sender_gone() || shutdown.borrow_and_update()) {
      asked.abort();
      co_return std::unexpected(error(Kind::Unavailable));
    }
  }
  auto status = co_await asked.join();
  // Nothing but an explicit `ok` counts. Another status, an empty one and a task that ended
  // without a value all become `Unavailable`.
  if (!status.is_value() || status.value() != std::optional<ManagerStatus>(ManagerStatus::ok)) {
    co_return std::unexpected(error(Kind::Unavailable));
  }
  co_return Reply<void>{};
}

// ------------------------------------------------------------ snapshots

asio::awaitable<void> ManagementCoordinatorCore::refresh() {
  // `request_snapshot` fails with just the three kinds below. A request that went out leaves the
  // old reason standing until `complete_snapshot` clears it.
  auto r = co_await request_snapshot();
  if (r) co_return;
  switch (r.error().kind()) {
    case Kind::Unavailable: publish_reason("management_unavailable"); break;
    case Kind::Unsupported: publish_reason("management_capability_unavailable"); break;
    case Kind::Offline: publish_reason("offline"); break;
    default: break;
  }
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::request_snapshot() {
  if (!session_) co_return std::unexpected(error(Kind::Offline));
  if (!session_->management_capable) co_return std::unexpected(error(Kind::Unsupported));
  if (session_->snapshot) {
    // One fetch runs at a time. However many requests come in meanwhile, they add up to one more
    // fetch, begun by `complete_snapshot`; an error from the server or a timeout drops the wish.
    session_->refresh_again = true;
    co_return Reply<void>{};
  }
  session_->refresh_again = false;
  SnapshotFetch fetch;
  fetch.request_id = ports_.request_ids();
  fetch.deadline = deadline();
  // Filled before the request goes out and used only once the whole snapshot is in. What the
  // journal gains in between is left out, because this snapshot may not show it yet.
  collect_journal_operation_ids(journal_, session_->identity, fetch.settled);
  // Taken before `fetch` is moved into the session.
  const std::string request_id = fetch.request_id.canonical();
  session_->snapshot = std::move(fetch);
  // A full queue leaves the request in flight; its deadline ends it.
  if (queue(TunnelMessage{TunnelMessage::ResourceManagementSnapshotRequest{1, request_id, std::nullopt, std::nullopt,
                                                                           kSnapshotPageLimit}}) == Queued::Closed) {
    co_return std::unexpected(error(Kind::Unavailable));
  }
  co_return Reply<void>{};
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::snapshot_page(
    TunnelMessage::ResourceManagementSnapshotPage message) {
  auto request_id = parse_operation_id(message.request_id);
  CO_RETURN_IF_ERROR(request_id);
  if (!session_) co_return std::unexpected(error(Kind::Offline));
  auto& fetch = session_->snapshot;
  // A late page of a fetch that timed out ends here and does not touch the one now running.
  if (!fetch || fetch->request_id != *request_id) co_return std::unexpected(error(Kind::InvalidResponse));
  // The time limit is for each page, not for the whole transfer, so a long list can take longer
  // than one timeout.
  fetch->deadline = deadline();

  auto& page = *message.page;
  if (auto ok = check_page_subject(page.subject, session_->identity); !ok) co_return ok;
  // The first page fixes the token, and its other fields are kept as the header of the finished
  // snapshot. A later page with another token belongs to another snapshot, and mixing the two
  // would give a list that never existed.
  if (!fetch->token) {
    fetch->token = page.snapshot_token;
    ResourceManagementSnapshotPage header = page;
    header.items.clear();
    fetch->header = std::move(header);
  } else if (*fetch->token != page.snapshot_token) {
    co_return std::unexpected(error(Kind::InvalidResponse));
  }
  // Checked before an item of this page is stored, so the fetch never holds more than the limit;
  // reaching it exactly is allowed.
  if (fetch->items.size() + page.items.size() > kMaxSnapshotItems) {
    co_return std::unexpected(error(Kind::InvalidResponse));
  }
  for (auto& item : page.items) {
    // The set spans all pages, so an id on page one and again on page three is found. The flag
    // stays set, and no later page can complete this fetch.
    if (!fetch->resource_ids.insert(item.resource_id).second) fetch->duplicated = true;
    fetch->items.push_back(std::move(item));
  }
  if (fetch->duplicated) co_return std::unexpected(error(Kind::InvalidResponse));

  // A cursor means there is more to come. Repeating the token asks for the next page of the same
  // snapshot.
  if (page.next_cursor) {
    if (queue(TunnelMessage{TunnelMessage::ResourceManagementSnapshotRequest{
            1, fetch->request_id.canonical(), fetch->token, *page.next_cursor, kSnapshotPageLimit}}) ==
        Queued::Closed) {
      co_return std::unexpected(error(Kind::Unavailable));
    }
    co_return Reply<void>{};
  }
  co_return co_await complete_snapshot();
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::complete_snapshot() {
  // Taken out of the session before the first wait, so a failure further down does not leave a
  // finished fetch blocking the next request.
  SnapshotFetch fetch = std::move(*session_->snapshot);
  session_->snapshot.reset();
  const bool again = std::exchange(session_->refresh_again, false);

  ResourceManagementSnapshotPage snapshot = std::move(*fetch.header);
  snapshot.items = std::move(fetch.items);
  // The header came from the first page, which has a cursor when there were several. A complete
  // snapshot must have none.
  snapshot.next_cursor.reset();

  const std::uint64_t current = projection().borrow().projection_generation;
  // One more would wrap to 0, which the cache envelope refuses as a generation and the desktop
  // would see as going back.
  if (current == std::numeric_limits<std::uint64_t>::max()) co_return std::unexpected(error(Kind::InvalidResponse));
  const std::uint64_t generation = current + 1;
  auto confirmed = unix_now_seconds(*ports_.clock);
  CO_RETURN_IF_ERROR(confirmed);

  // The snapshot reaches the desktop even when it cannot be cached; the old
  // file stays, and the next session starts from the generation shown.
  auto shared = std::make_shared<const ResourceManagementSnapshotPage>(std::move(snapshot));
  // `make` gets a copy of the page; the shared one goes to the projection whether or not the cache
  // accepts it.
  auto envelope = ResourceManagementCacheEnvelope::make(session_->identity, generation, *confirmed, *shared);
  if (!envelope) {
    log(std::string(kCacheSaveFailedPrefix) + std::string(cache_save_category(envelope.error())));
  } else if (auto saved = co_await ports_.store->save_cache(std::move(*envelope)); !saved) {
    log(std::string(kCacheSaveFailedPrefix) + std::string(cache_save_category(saved.error())));
  }
  // The session is looked at again after waiting for the store, before anything is taken from it.
  if (!session_) co_return std::unexpected(error(Kind::Offline));

  // The push reads the settled set from the session, so the new set has to be in place before the
  // call. If the manager does not confirm, the old set returns and the next push again starts from
  // what the manager last accepted.
  auto previous = std::exchange(session_->settled_restriction_operations, std::move(fetch.settled));
  if (auto pushed = co_await push_restriction_operations(); !pushed) {
    if (session_) session_->settled_restriction_operations = std::move(previous);
    co_return pushed;
  }
  // From here on a pause or delete can be checked against a page this session fetched itself.
  session_->snapshot_confirmed = true;

  // Copied after the waits above, so fields not set below keep their latest values, the pending
  // operations among them.
  auto view = projection().borrow();
  view.page = std::move(shared);
  view.projection_generation = generation;
  view.confirmed_at_unix_seconds = *confirmed;
  view.online = true;
  view.capable = true;
  view.reason.reset();
  projection().send(std::move(view));
  // Kept in memory beside the cache, for `start_session` to use when the file is older than what
  // was shown.
  highest_published_generation_ = std::max(highest_published_generation_, generation);

  if (again) co_return co_await request_snapshot();
  co_return Reply<void>{};
}

Reply<void> ManagementCoordinatorCore::request_error(const TunnelMessage::ResourceManagementRequestError& message) {
  auto request_id = parse_operation_id(message.request_id);
  if (!request_id) return std::unexpected(request_id.error());
  if (!session_) return std::unexpected(error(Kind::Offline));
  // The error can answer nothing but the running fetch: ids of mutation and receipt requests do
  // not match here and are refused.
  if (!session_->snapshot || session_->snapshot->request_id != *request_id) {
    return std::unexpected(error(Kind::InvalidResponse));
  }
  session_->snapshot.reset();
  // A refused fetch is not repeated by itself; the server's code stays as the reason until
  // something changes it.
  session_->refresh_again = false;
  publish_reason(message.code);
  return {};
}

// ------------------------------------------------------------ mutations

asio::awaitable<Reply<base::Uuid>> ManagementCoordinatorCore::desktop_mutation(ResourceManagementMutation mutation) {
  if (!session_) co_return std::unexpected(error(Kind::Offline));
  // This reference is used only up to the first wait. After the save the code goes through
  // `session_` again, once it has checked that there still is one.
  auto& s = *session_;
  if (!s.management_capable) co_return std::unexpected(error(Kind::Unsupported));
  // Refused rather than sent without the description, which would quietly lose what the user
  // wrote.
  if (!s.descriptions_capable && carries_description(mutation)) co_return std::unexpected(error(Kind::Unsupported));

  if (is_pause_or_delete(mutation)) {
    if (!s.restrictions_capable) co_return std::unexpected(error(Kind::Unsupported));
    // A page from the cache is not enough: this session must have fetched its own snapshot first.
    if (!s.snapshot_confirmed) co_return std::unexpected(error(Kind::Offline));
    const auto view = projection().borrow();
    if (!view.online || view.subject != std::optional(s.identity)) co_return std::unexpected(error(Kind::Offline));
    const bool pause = std::holds_alternative<ResourceManagementMutation::Pause>(mutation.value);
    const auto& target = pause ? std::get<ResourceManagementMutation::Pause>(mutation.value).resource_id
                               : std::get<ResourceManagementMutation::Delete>(mutation.value).resource_id;
    const auto expected = pause ? std::get<ResourceManagementMutation::Pause>(mutation.value).expected_generation
                                : std::get<ResourceManagementMutation::Delete>(mutation.value).expected_generation;
    const auto* item = find_management_item(view.page.get(), target);
    // The desktop must have decided on what is shown now. If it expected generation 3 and the page
    // has 4, the resource changed in between and the request is refused; so is a target not on the
    // page, or an action the server does not allow for it.
    if (!item || item->generation != expected || !(pause ? item->actions.pause : item->actions.delete_).allowed) {
      co_return std::unexpected(error(Kind::InvalidRequest));
    }
  }

  auto operation_id = parse_operation_id(mutation.operation_id());
  CO_RETURN_IF_ERROR(operation_id, error(Kind::InvalidRequest));
  // Results and receipts are matched to entries by operation id, so the same id twice would make
  // them ambiguous.
  if (journal_.find(*operation_id)) co_return std::unexpected(error(Kind::InvalidRequest));

  // The request id belongs to this one exchange. The operation id comes from the desktop, stays in
  // the journal and is what a receipt asks about.
  const base::Uuid request_id = ports_.request_ids();
  // Takes its own copy of the mutation, since the original is moved into the journal entry below.
  // Validating the message before that keeps one that cannot be sent out of the journal.
  TunnelMessage request{TunnelMessage::ResourceManagementMutationRequest{1, request_id.canonical(), mutation}};
  if (!request.validate()) co_return std::unexpected(error(Kind::InvalidRequest));
  auto created = unix_now_seconds(*ports_.clock);
  CO_RETURN_IF_ERROR(created);

  auto entry = ResourceManagementJournalEntry::make(s.identity, *operation_id, std::move(mutation),
                                                    Phase::awaiting_result, *created);
  CO_RETURN_IF_ERROR(entry, error(Kind::Store));
  // The work is done on a copy, so a refusal or a failed save leaves `journal_` as it was.
  auto next = journal_;
  if (!next.append(std::move(*entry))) co_return std::unexpected(error(Kind::Store));
  // Compares the journal before and after the append. If an entry of this identity that is not yet
  // settled had to give way, the mutation is refused and nothing is saved.
  if (has_unsettled_eviction(journal_, s.identity, s.settled_restriction_operations, next)) {
    co_return std::unexpected(error(Kind::Store));
  }
  // Journaled before anything is sent: a result can always be matched, and
  // an operation cut off here is asked about again in the next session.
  if (auto saved = co_await save(next); !saved) co_return std::unexpected(saved.error());
  journal_ = std::move(next);
  if (!session_) co_return std::unexpected(error(Kind::Offline));
  // Brings the session's settled set in line with the journal just adopted, before the push below
  // reads both.
  match_operation_ids_to_journal(session_->settled_restriction_operations, journal_);

  // The manager is asked before the server, so a pause or delete is held locally by the time the
  // server can act on it.
  if (auto pushed = co_await push_restriction_operations(); !pushed) co_return std::unexpected(pushed.error());
  session_->pending_mutation_requests[request_id] = PendingRequest{*operation_id, deadline()};
  publish_pending_operations();
  // Unlike a snapshot request, a full queue is reported to the caller here. The entry and the
  // registered request stay, and when the deadline passes `tick` asks for a receipt.
  if (queue(std::move(request)) != Queued::Sent) co_return std::unexpected(error(Kind::Unavailable));
  // The id tells that the operation was journaled and queued, not that the server applied it.
  co_return *operation_id;
}

// Common end of mutation results and receipts; `receipt` picks the table the request must be in.
// The two texts are references into the message held by `forwarded`, which waits for this
// coroutine.
asio::awaitable<Reply<void>> ManagementCoordinatorCore::settle(bool receipt, const std::string& request_text,
                                                               const std::string& operation_text, Phase phase,
                                                               std::optional<std::string> code) {
  auto request_id = parse_operation_id(request_text);
  CO_RETURN_IF_ERROR(request_id);
  auto operation_id = parse_operation_id(operation_text);
  CO_RETURN_IF_ERROR(operation_id);
  if (!session_) co_return std::unexpected(error(Kind::Offline));
  auto& requests = receipt ? session_->pending_receipt_requests : session_->pending_mutation_requests;
  auto found = requests.find(*request_id);
  if (found == requests.end()) co_return std::unexpected(error(Kind::InvalidResponse));
  const base::Uuid registered = found->second.operation_id;
  // Removed before the operation id is compared, so a request takes one answer and a repeat of it
  // finds nothing.
  requests.erase(found);
  if (registered != *operation_id) co_return std::unexpected(error(Kind::InvalidResponse));
  if (auto set = co_await set_phase(*operation_id, phase, std::move(code)); !set) co_return set;
  // A settled operation has probably changed the list, so a new one is fetched. If a fetch is
  // already running, this one follows it.
  co_return co_await request_snapshot();
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::set_phase(base::Uuid operation_id, Phase phase,
                                                                  std::optional<std::string> code) {
  // Needs a session. The entry must match in operation id and identity, so an answer cannot change
  // what another subject has in the same journal.
  auto entries = journal_.entries;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.operation_id == operation_id && e.belongs_to(session_->identity);
  });
  if (it == entries.end()) co_return std::unexpected(error(Kind::InvalidResponse));
  it->phase = phase;
  it->result_code = std::move(code);
  auto next = journal_;
  if (!next.replace_entries(std::move(entries))) co_return std::unexpected(error(Kind::Store));
  // Saved first, adopted afterwards: on failure memory still agrees with the file.
  if (auto saved = co_await save(next); !saved) co_return saved;
  journal_ = std::move(next);
  publish_pending_operations();
  co_return Reply<void>{};
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::forwarded(base::Uuid session_id, TunnelMessage message) {
  // What a previous session left in the queue is refused before its content is looked at.
  if (!session_ || session_->session_id != session_id) co_return std::unexpected(error(Kind::InvalidResponse));
  if (auto* page = std::get_if<TunnelMessage::ResourceManagementSnapshotPage>(&message.value)) {
    co_return co_await snapshot_page(std::move(*page));
  }
  if (auto* e = std::get_if<TunnelMessage::ResourceManagementRequestError>(&message.value)) {
    co_return request_error(*e);
  }
  if (auto* r = std::get_if<TunnelMessage::ResourceManagementMutationResult>(&message.value)) {
    // Any outcome other than `applied` is recorded as rejected.
    const Phase phase = r->outcome == tunnel_protocol::ResourceManagementMutationOutcome::applied ? Phase::applied
                                                                                                  : Phase::rejected;
    std::optional<std::string> code;
    // An empty code is kept as no code at all.
    if (!r->code.empty()) code = std::move(r->code);
    co_return co_await settle(false, r->request_id, r->operation_id, phase, std::move(code));
  }
  if (auto* r = std::get_if<TunnelMessage::ResourceManagementReceiptResult>(&message.value)) {
    // The default stands for any outcome that is neither applied nor rejected, so an undecided
    // receipt is not recorded as a success or a refusal.
    Phase phase = Phase::requires_confirmation;
    if (r->outcome == tunnel_protocol::ResourceManagementReceiptOutcome::applied) phase = Phase::applied;
    if (r->outcome == tunnel_protocol::ResourceManagementReceiptOutcome::rejected) phase = Phase::rejected;
    co_return co_await settle(true, r->request_id, r->operation_id, phase, std::move(r->code));
  }
  co_return std::unexpected(error(Kind::InvalidResponse));
}

// ------------------------------------------------------------ receipts and time-outs

Reply<void> ManagementCoordinatorCore::send_receipt_request(const base::Uuid& operation_id) {
  const base::Uuid request_id = ports_.request_ids();
  // Needs a session. Each attempt has an id of its own; once an attempt has expired, an answer to
  // it is no longer accepted.
  session_->pending_receipt_requests[request_id] = PendingRequest{operation_id, deadline()};
  // A full queue leaves the request registered; its deadline sends another.
  if (queue(TunnelMessage{TunnelMessage::ResourceManagementReceiptRequest{1, request_id.canonical(),
                                                                          operation_id.canonical()}}) ==
      Queued::Closed) {
    return std::unexpected(error(Kind::Unavailable));
  }
  return {};
}

Reply<void> ManagementCoordinatorCore::send_missing_receipt_requests() {
  // Both tables count: an operation whose mutation or receipt request is still running must not be
  // asked about a second time.
  OperationIdSet registered;
  for (const auto& [_, r] : session_->pending_receipt_requests) registered.insert(r.operation_id);
  for (const auto& [_, r] : session_->pending_mutation_requests) registered.insert(r.operation_id);
  std::vector<base::Uuid> due;
  for (const auto& e : journal_.entries) {
    // Limits the burst when many entries wait. Those left over are picked up by later passes,
    // which skip the ones already registered.
    if (due.size() == kReceiptRequestsPerPass) break;
    if (e.belongs_to(session_->identity) && e.phase == Phase::awaiting_receipt && !registered.contains(e.operation_id)) {
      due.push_back(e.operation_id);
    }
  }
  for (const auto& id : due) {
    if (auto sent = send_receipt_request(id); !sent) return sent;
  }
  return {};
}

asio::awaitable<Reply<void>> ManagementCoordinatorCore::resume_unfinished_operations() {
  const auto ids = list_journal_operation_ids(journal_, session_->identity);
  // Nothing unfinished means no write to the store.
  if (ids.empty()) co_return Reply<void>{};
  const OperationIdSet unfinished(ids.begin(), ids.end());
  auto entries = journal_.entries;
  for (auto& e : entries) {
    // A new session has no request that could still bring a direct result, so the unfinished
    // entries all go over to receipts. This is saved before the first receipt request is sent.
    if (e.belongs_to(session_->identity) && unfinished.contains(e.operation_id)) e.phase = Phase::awaiting_receipt;
  }
  auto next = journal_;
  if (!next.replace_entries(std::move(entries))) co_return std::unexpected(error(Kind::Store));
  if (auto saved = co_await save(next); !saved) co_return saved;
  journal_ = std::move(next);
  if (!session_) co_return std::unexpected(error(Kind::Offline));
  if (auto sent = send_missing_receipt_requests(); !sent) co_return sent;
  publish_pending_operations();
  co_return Reply<void>{};
}

bool ManagementCoordinatorCore::wants_tick() const {
  // Must be true whenever `tick` has something to do: the loop's timer rests otherwise, and an
  // expired request would go unnoticed.
  if (!session_) return false;
  if (session_->snapshot || !session_->pending_mutation_requests.empty() ||
      !session_->pending_receipt_requests.empty()) {
    return true;
  }
  // With nothing registered, every entry waiting for its receipt is one the
  // pass would ask for.
  if (!session_->management_capable) return false;
  return std::ranges::any_of(journal_.entries, [&](const auto& e) {
    return e.belongs_to(session_->identity) && e.phase == Phase::awaiting_receipt;
  });
}

asio::awaitable<void> ManagementCoordinatorCore::tick() {
  const auto now = ports_.clock->steady_now();
  if (!session_) co_return;
  bool snapshot_timed_out = false;
  // A deadline equal to `now` has passed, here and for the requests below.
  if (session_->snapshot && session_->snapshot->deadline <= now) {
    session_->snapshot.reset();
    session_->refresh_again = false;
    snapshot_timed_out = true;
  }
  OperationIdSet expired;
  for (auto* requests : {&session_->pending_mutation_requests, &session_->pending_receipt_requests}) {
    std::erase_if(*requests, [&](const auto& item) {
      if (item.second.deadline > now) return false;
      // The request is forgotten and only its operation id kept, so a late answer to it is refused
      // by `settle` and the outcome has to come from a receipt.
      expired.insert(item.second.operation_id);
      return true;
    });
  }
  if (expired.empty()) {
    if (snapshot_timed_out) publish_reason("management_snapshot_timeout");
    // Receipts that did not fit in an earlier pass.
    if (session_->management_capable && !send_missing_receipt_requests()) publish_reason("management_unavailable");
    co_return;
  }

  auto entries = journal_.entries;
  for (auto& e : entries) {
    if (e.belongs_to(session_->identity) && expired.contains(e.operation_id)) e.phase = Phase::awaiting_receipt;
  }
  // Memory changes before the save, because the requests are already forgotten. If the save fails,
  // the entries still wait for receipts in memory, and the next pass asks for them.
  if (!journal_.replace_entries(std::move(entries))) {
    publish_reason("management_store_unavailable");
    co_return;
  }
  if (auto saved = co_await save(journal_); !saved) {
    publish_reason("management_store_unavailable");
    co_return;
  }
  if (!session_) co_return;
  if (!send_missing_receipt_requests()) {
    publish_reason("management_unavailable");
    co_return;
  }
  publish_pending_operations();
  // Published last, so with expired operations this is the reason shown even if the snapshot timed
  // out in the same pass.
  publish_reason("management_receipt_pending");
}

}  // namespace vpntolvek::resources
