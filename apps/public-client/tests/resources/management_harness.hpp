/*
 * Lets a test play both ends of the coordinator core from one thread. CoreRig wires the core to
 * the fakes through its ports, and its helpers block until one core call has finished. What the
 * core sends lands in the FakeSession queue; the test drains it, copies the request id into a
 * built reply and hands that back through forward(). Store and manager outcomes are chosen
 * beforehand on the fakes, and the effects are read from the projection, the call logs and the
 * stored envelopes. The core exists only after make(), so anything it should find at startup is
 * set up before that.
 */
#pragma once
// The management coordinator's test rig: a store fake with a fault per call
// and a call log, a resource manager fake (ok, another status, a dropped
// reply, silence), a session whose outgoing queue the test holds, the
// manual clock, and builders for pages, mutations and results.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "resources/management_coordinator.hpp"
#include "resources/management_core.hpp"
#include "vpntolvek/async/async.hpp"

namespace vpntolvek::resources::testing {

using namespace std::chrono_literals;
using tunnel_protocol::TunnelMessage;
using Mutation = tunnel_protocol::ResourceManagementMutation;
using Item = tunnel_protocol::ResourceManagementItem;
using Phase = ResourceOperationPhase;
using MKind = ResourceManagementErrorKind;

// Overwrites the last two bytes with n, high byte first: 300 becomes 0x01, 0x2c. Under one b,
// different numbers therefore give different ids, and their byte order follows n.
inline base::Uuid nth(std::uint8_t b, std::uint16_t n) {
  auto u = id(b);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}
// Resources and operations use different prefix bytes, so a test can use the same small number for
// one of each.
inline std::string resource_of(std::uint16_t n) { return nth(0x30, n).canonical(); }
inline base::Uuid op(std::uint16_t n) { return nth(0x40, n); }
inline const base::Uuid kManagedSession = id(0x5e, 1);
inline const base::Uuid kManagedSession2 = id(0x5e, 2);

// The default generation 3 is also the default of pause_of() and delete_of(), so a default
// mutation fits a default item; pass another number on one side to get a stale one. A reason is
// set only when pausing is not allowed.
inline Item management_item(std::uint16_t n, std::uint64_t generation = 3, bool pause_allowed = true) {
  Item item;
  item.resource_id = resource_of(n);
  item.display_name = "Resource";
  item.intent = "active";
  item.generation = generation;
  item.desired_revision_number = 1;
  item.public_host = "r.example";
  item.created_at = item.updated_at = "2026-01-01T00:00:00Z";
  item.actions.pause.allowed = pause_allowed;
  if (!pause_allowed) item.actions.pause.reason = "not_now";
  item.actions.delete_.allowed = true;
  return item;
}

// Derived from the identity, so the page's subject agrees with a session started for the same
// `who`. Pass another identity to build a page that belongs to somebody else.
inline tunnel_protocol::ResourceManagementSubject page_subject(const ResourceManagementIdentity& who) {
  const bool dralvex = who.auth_source == AuthSource::Dralvex;
  return {dralvex ? tunnel_protocol::ResourceManagementSubjectKind::dralvex_tenant
                  : tunnel_protocol::ResourceManagementSubjectKind::standard_account,
          identifying_id(who.subject).canonical(), who.agent_id.canonical(), who.endpoint_id.canonical()};
}

// The request id has to be the one from the drained request. Without a cursor the page is the last
// of its snapshot; for a snapshot of several pages, give a cursor on the earlier ones and keep the
// same token throughout.
inline TunnelMessage page_message(std::string request_id, std::vector<Item> items,
                                  std::optional<std::string> next_cursor = std::nullopt,
                                  const ResourceManagementIdentity& who = standard_identity(),
                                  std::string token = kToken) {
  tunnel_protocol::ResourceManagementSnapshotPage page;
  page.snapshot_token = std::move(token);
  page.subject = page_subject(who);
  page.create_action.allowed = true;
  page.items = std::move(items);
  page.next_cursor = std::move(next_cursor);
  page.generated_at = "2026-01-01T00:00:00Z";
  return TunnelMessage{TunnelMessage::ResourceManagementSnapshotPage{1, std::move(request_id),
                                                                     tunnel_protocol::Box(std::move(page))}};
}

inline Mutation pause_of(std::uint16_t operation, std::uint16_t resource, std::uint64_t generation = 3) {
  return Mutation{Mutation::Pause{op(operation).canonical(), resource_of(resource), generation}};
}
inline Mutation delete_of(std::uint16_t operation, std::uint16_t resource, std::uint64_t generation = 3) {
  return Mutation{Mutation::Delete{op(operation).canonical(), resource_of(resource), generation}};
}
// A create names no resource, only its operation, so it takes no resource number and no item
// generation.
inline Mutation create_of(std::uint16_t operation, std::optional<std::string> description = std::nullopt) {
  return Mutation{Mutation::Create{op(operation).canonical(), 1, "Name", "label",
                                   tunnel_protocol::ResourceOriginScheme::http, "127.0.0.1", 8080,
                                   std::move(description)}};
}
// Puts the text into the mutation unchecked, so a test can submit an operation id that op() could
// never produce, such as an empty or upper-case one. The std::get cannot fail because create_of()
// has just stored a Create.
inline Mutation create_with_id(std::string operation_text) {
  auto m = create_of(0);
  std::get<Mutation::Create>(m.value).operation_id = std::move(operation_text);
  return m;
}

// Both ids are needed: the request id ties the reply to one message, the operation id to the
// mutation. For a rejection pass applied = false together with a code.
inline TunnelMessage mutation_result(std::string request_id, std::string operation_id, bool applied = true,
                                     std::string code = "") {
  TunnelMessage::ResourceManagementMutationResult r;
  r.request_id = std::move(request_id);
  r.operation_id = std::move(operation_id);
  r.outcome = applied ? tunnel_protocol::ResourceManagementMutationOutcome::applied
                      : tunnel_protocol::ResourceManagementMutationOutcome::rejected;
  r.code = std::move(code);
  return TunnelMessage{std::move(r)};
}
// The code is optional here, while a mutation result always has a string, if perhaps an empty one.
inline TunnelMessage receipt_result(std::string request_id, std::string operation_id,
                                    tunnel_protocol::ResourceManagementReceiptOutcome outcome,
                                    std::optional<std::string> code = std::nullopt) {
  TunnelMessage::ResourceManagementReceiptResult r;
  r.request_id = std::move(request_id);
  r.operation_id = std::move(operation_id);
  r.outcome = outcome;
  r.code = std::move(code);
  return TunnelMessage{std::move(r)};
}
// Carries a request id but no operation id, so the receiver can find the operation only through
// the request it sent.
inline TunnelMessage request_error(std::string request_id, std::string code) {
  return TunnelMessage{TunnelMessage::ResourceManagementRequestError{1, std::move(request_id), std::move(code)}};
}

// `operation` must be the number the mutation was built with, because an entry whose mutation
// names another operation is invalid. value() relies on the entry being accepted, so broken
// entries have to be made by changing a good one afterwards.
inline ResourceManagementJournalEntry journal_entry(std::uint16_t operation, Mutation mutation, Phase phase,
                                                    std::uint64_t created = 100,
                                                    const ResourceManagementIdentity& who = standard_identity()) {
  return ResourceManagementJournalEntry::make(who, op(operation), std::move(mutation), phase, created).value();
}

// The management files in memory, each call logged; `fail` makes the next
// calls of one name fail with the given kind.
class FakeStore final : public ResourceManagementStore {
 public:
  using Error = ResourceManagementStoreError;
  // Empty means nothing is stored yet. A test may fill or read these fields directly, but without
  // the lock, so only while no core call is running.
  std::optional<ResourceManagementCacheEnvelope> cache;
  std::optional<ResourceManagementJournalEnvelope> journal;
  std::vector<std::string> calls;
  // Counts successful saves, while `calls` also lists the attempts that failed.
  std::size_t cache_writes = 0;

  // Faults queue up per method name and one is used per call: with times = 2 the next two calls
  // fail and the third goes through. The name must match the method's exactly, or the fault is
  // never used.
  void fail(const std::string& call, ResourceStoreErrorKind kind, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) faults_[call].push_back(kind);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return calls;
  }

  // The fault check comes before the lock because fault() takes the same mutex, which is not
  // recursive; locking first would deadlock.
  StoreOutcome<std::optional<ResourceManagementCacheEnvelope>, Error> load_cache() override {
    if (auto f = fault("load_cache")) return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    return cache;
  }
  StoreOutcome<void, Error> save_cache(const ResourceManagementCacheEnvelope& e) override {
    if (auto f = fault("save_cache")) return std::unexpected(*f);
    // The document text is thrown away. Writing it applies the real format checks, so an envelope
    // the file code would refuse fails here too and leaves the stored one as it was.
    auto written = write_management_cache_document(e, kEndpoint);
    if (!written) return std::unexpected(written.error());
    std::lock_guard lock(mutex_);
    cache = e;
    ++cache_writes;
    return {};
  }
  StoreOutcome<std::optional<ResourceManagementJournalEnvelope>, Error> load_journal() override {
    if (auto f = fault("load_journal")) return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    return journal;
  }
  StoreOutcome<void, Error> save_journal(const ResourceManagementJournalEnvelope& e) override {
    if (auto f = fault("save_journal")) return std::unexpected(*f);
    auto written = write_management_journal_document(e, kEndpoint);
    if (!written) return std::unexpected(written.error());
    std::lock_guard lock(mutex_);
    journal = e;
    return {};
  }
  // Reports whether there was a journal to move. The old contents are dropped, so a test that
  // needs them must copy them first.
  StoreOutcome<bool, Error> set_aside_journal() override {
    if (auto f = fault("set_aside_journal")) return std::unexpected(*f);
    std::lock_guard lock(mutex_);
    const bool had = journal.has_value();
    journal.reset();
    return had;
  }

 private:
  // Logs the call before looking for a fault, so failed attempts show up in the log in their
  // proper order.
  std::optional<Error> fault(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls.push_back(call);
    auto& q = faults_[call];
    if (q.empty()) return std::nullopt;
    auto kind = q.front();
    q.pop_front();
    return Error(kind);
  }
  std::mutex mutex_;
  std::map<std::string, std::deque<ResourceStoreErrorKind>> faults_;
};

// Records the holds before choosing an answer, so a test can see what was asked even when the
// reply is lost. The identity argument is ignored.
class FakeManager final : public ManagementManagerPort {
 public:
  enum class Mode { Ok, Status, Drop, Silent };
  explicit FakeManager(const async::Clock& clock) : clock_(clock) {}
  Mode mode = Mode::Ok;
  // Returned only in Status mode.
  ManagerStatus status = ManagerStatus::invalid;

  std::vector<std::vector<ManagementHold>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Gives an empty list both when there was no call and when the last call had no holds; use
  // calls() to tell them apart.
  std::vector<ManagementHold> last() {
    std::lock_guard lock(mutex_);
    return calls_.empty() ? std::vector<ManagementHold>{} : calls_.back();
  }

  asio::awaitable<std::optional<ManagerStatus>> apply_management_holds(ResourceManagementIdentity,
                                                                       std::vector<ManagementHold> holds) override {
    {
      // The inner block ends the lock before the coroutine can suspend. Held across the sleep
      // below, it would block calls() and last() on the test thread.
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(holds));
    }
    switch (mode) {
      case Mode::Ok: co_return ManagerStatus::ok;
      case Mode::Status: co_return status;
      case Mode::Drop: co_return std::nullopt;
      case Mode::Silent: break;
    }
    // Waits on the rig's manual clock, so no real time passes and silence lasts until the test
    // moves the clock 24 hours. A caller with a shorter timeout gives up first.
    co_await async::sleep(clock_, 24h);
    co_return std::nullopt;
  }

 private:
  const async::Clock& clock_;
  std::mutex mutex_;
  std::vector<std::vector<ManagementHold>> calls_;
};

// A tunnel session's outgoing queue, held by the test.
struct FakeSession {
  // Nothing is taken out until the test drains, so a small capacity is enough to try a full queue.
  explicit FakeSession(std::size_t capacity = 1024) {
    auto [t, r] = async::Channel<TunnelMessage>::create(capacity);
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  // Takes what is queued at this moment and does not wait for more.
  std::vector<TunnelMessage> drain() {
    std::vector<TunnelMessage> out;
    while (auto m = rx->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // Empties the whole queue and discards messages of other types. To check several types from one
  // step, call drain() once and sort them yourself.
  template <class T>
  std::vector<T> drain_of() {
    std::vector<T> out;
    for (auto& m : drain()) {
      if (auto* v = std::get_if<T>(&m.value)) out.push_back(std::move(*v));
    }
    return out;
  }
  // Destroys the receiving end, as when a session goes away. Drain before this, since drain()
  // needs the receiver.
  void close() { rx.reset(); }
  std::optional<OutgoingSender> tx;
  std::optional<async::ChannelReceiver<TunnelMessage>> rx;
};

using SnapshotRequest = TunnelMessage::ResourceManagementSnapshotRequest;
using MutationRequest = TunnelMessage::ResourceManagementMutationRequest;
using ReceiptRequest = TunnelMessage::ResourceManagementReceiptRequest;

// The core over the fakes, driven one event at a time from the test thread.
class CoreRig {
 public:
  // Builds the fakes and channels but no core, so a test can still preset the store or the
  // manager's mode.
  explicit CoreRig(bool with_manager = true) {
    store = std::make_shared<FakeStore>();
    manager = std::make_shared<FakeManager>(clock);
    auto [ptx, prx] = async::Watch<ManagementProjection>::create(ManagementProjection{});
    projection_tx.emplace(std::move(ptx));
    projection.emplace(std::move(prx));
    auto [stx, srx] = async::Watch<bool>::create(false);
    shutdown_tx.emplace(std::move(stx));
    shutdown_rx.emplace(std::move(srx));
    with_manager_ = with_manager;
  }

  // A second call replaces the core but keeps the store, clock and channels, which acts like a
  // restart over the files left behind.
  void make() {
    ManagementPorts ports;
    ports.runtime = &runtime;
    ports.clock = &clock;
    ports.endpoint_id = kEndpoint;
    ports.store = inline_store_port(store);
    if (with_manager_) ports.manager = manager;
    ports.projection = *projection_tx;
    ports.shutdown = *shutdown_rx;
    ports.log = [this](std::string line) {
      std::lock_guard lock(log_mutex);
      logs.push_back(std::move(line));
    };
    // Request ids are predictable: suffix 0, then 1, 2 and so on, continuing across a second
    // make().
    ports.request_ids = [this] { return nth(0xab, next_request++); };
    core = std::make_unique<ManagementCoordinatorCore>(std::move(ports));
  }
  // A failed ASSERT returns from this helper only; the test is marked failed but its body carries
  // on.
  void make_and_start() {
    make();
    ASSERT_TRUE(run(core->start()).has_value());
  }

  // The check covers whether the coroutine ran to its end with a value. An error the core reports
  // travels inside T, as in Reply, and is left for the test to examine.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto r = runtime.block_on(std::move(body));
    EXPECT_TRUE(r.is_value());
    return std::move(r).value();
  }
  void run_void(asio::awaitable<void> body) { (void)runtime.block_on(std::move(body)); }

  // The flags are management, restrictions and descriptions, in that order. start_session() varies
  // only the first; for the others, pass the result of this to session_started() yourself.
  SessionStart start_of(FakeSession& s, base::Uuid session_id = kManagedSession, bool management = true,
                        bool restrictions = true, bool descriptions = true,
                        ResourceManagementIdentity who = standard_identity()) {
    return SessionStart{std::move(who), session_id, *s.tx, management, restrictions, descriptions};
  }
  Reply<void> start_session(FakeSession& s, base::Uuid session_id = kManagedSession, bool management = true) {
    return run(core->session_started(start_of(s, session_id, management)));
  }
  // Give another session id to deliver a message from a session that is not the current one.
  Reply<void> forward(TunnelMessage m, base::Uuid session_id = kManagedSession) {
    return run(core->forwarded(session_id, std::move(m)));
  }
  Reply<base::Uuid> mutate(Mutation m) { return run(core->desktop_mutation(std::move(m))); }
  // Does not move the clock; advance it first if something should have come due.
  void tick() { run_void(core->tick()); }

  // Starts a capable session and completes a one-page snapshot of `items`.
  void online_with(FakeSession& s, std::vector<Item> items) {
    ASSERT_TRUE(start_session(s).has_value());
    // Needs a core from make_and_start(). Draining also clears the queue, so requests seen after
    // this helper were sent later.
    auto requests = s.drain_of<SnapshotRequest>();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(forward(page_message(requests[0].request_id, std::move(items))).has_value());
  }

  ManagementProjection view() const { return projection->borrow(); }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mutex);
    return logs;
  }

  // Members are destroyed in reverse order, so the clock and runtime outlive the core, which holds
  // plain pointers to them.
  async::ManualClock clock{async::SystemTime(std::chrono::seconds(1'700'000'000))};
  async::Runtime runtime;
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<FakeManager> manager;
  std::optional<ProjectionSender> projection_tx;
  std::optional<async::WatchReceiver<ManagementProjection>> projection;
  std::optional<async::WatchSender<bool>> shutdown_tx;
  std::optional<async::WatchReceiver<bool>> shutdown_rx;
  std::unique_ptr<ManagementCoordinatorCore> core;
  std::mutex log_mutex;
  std::vector<std::string> logs;
  std::uint16_t next_request = 0;

 private:
  bool with_manager_ = true;
};

}  // namespace vpntolvek::resources::testing
