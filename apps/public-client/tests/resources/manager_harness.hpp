/*
 * A test starts a ManagerRig, gets a ScriptedSession from it, fills in the answers and binds it,
 * which hands the session's sender to the manager. From then on the manager's messages run through
 * that channel into the serve coroutine, which logs them under a mutex and replies through the
 * manager's handle. Virtual time moves only when a test advances the manual clock, while the wait
 * helpers are bounded in real time. Pages and batch answers are read by serve on a runtime thread,
 * so tests set them before binding.
 */
#pragma once
// The resource manager's test rig: real stores in a temporary state
// directory (file calls through a FaultInjectingFileOps), the manual clock,
// a fake origin prober answering from a table, and a scripted bound session
// that owns the session's outgoing queue, answers page requests, acks and
// batches from its tables and logs every message with its virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "vpntolvek/base/bytes.hpp"
#include "resources/resource_manager.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::resources::testing {

using namespace std::chrono_literals;

// A probe's verdict as the tests compare it: "accepted", "rejected <code>"
// or "deferred <code>".
inline std::string describe(const tunnel_protocol::ResourceAckDisposition& d) {
  if (std::holds_alternative<tunnel_protocol::ResourceAckDisposition::Accepted>(d.value)) return "accepted";
  if (auto* r = std::get_if<tunnel_protocol::ResourceAckDisposition::Rejected>(&d.value)) return "rejected " + std::string(base::code_wire(r->code));
  // Deferred is the fall-through, so std::get throws if the variant ever holds a further
  // alternative.
  return "deferred " + std::string(base::code_wire(std::get<tunnel_protocol::ResourceAckDisposition::Deferred>(d.value).code));
}
using tunnel_protocol::ResourceAckDisposition;
using tunnel_protocol::ResourceOriginScheme;
using Page = TunnelMessage::ResourceDesiredStatePage;
using PageRequest = TunnelMessage::ResourceDesiredStatePageRequest;
using Ack = TunnelMessage::ResourceAgentAck;
using Batch = TunnelMessage::ResourceRestrictionBatch;
using BatchResult = TunnelMessage::ResourceRestrictionBatchResult;

inline std::string resource_text(std::uint16_t n) {
  auto u = id(0x11);
  // The number goes big-endian into the last two bytes, so it shows at the end of the text: n =
  // 300 is 0x012c and gives an id ending in "012c".
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u.canonical();
}
inline std::string deployment_text(std::uint16_t n) {
  // Numbered in the same way on another base id, so item n can be recognised by either of its ids.
  auto u = id(0x12);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u.canonical();
}

inline ResourceDesiredStateItem desired(std::uint16_t n, std::uint64_t resource_generation = 2,
                                        ResourceOriginScheme scheme = ResourceOriginScheme::http,
                                        std::string host = "127.0.0.1", std::uint16_t port = 8080) {
  return ResourceDesiredStateItem{resource_text(n),
                                  resource_generation,
                                  deployment_text(n),
                                  3,
                                  id(0x13, 1).canonical(),
                                  4,
                                  tunnel_protocol::ResourceIntent::active,
                                  scheme,
                                  tunnel_protocol::ResourceOriginHostKind::ipv4_loopback,
                                  std::move(host),
                                  port,
                                  tunnel_protocol::ResourceAccessMode::open};
}

inline ResourceStreamRoute stream_route_of(const ResourceDesiredStateItem& i, base::Uuid session) {
  // Ids and generations are copied from the item given, so a route built from an older copy of an
  // item keeps that copy's generations.
  return {i.resource_id, i.deployment_id, i.resource_revision_id, i.deployment_generation, i.resource_revision_number,
          session};
}

// Origins by "ip:port": how each answers a probe.
class FakeProber final : public OriginProber {
 public:
  // An origin that is not in the table gets these defaults: a response with 100 header bytes.
  struct Behaviour {
    enum Kind { Respond, Fail, Silent, NoClient } kind = Respond;
    std::size_t header_block_bytes = 100;
  };

  // Replaces the entry for later probes only, since get copies the behaviour when it starts.
  void set(const std::string& origin, Behaviour b) {
    std::lock_guard lock(mutex_);
    table_[origin] = b;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    // A copy in order of arrival, with repeated probes of one origin kept, so tests can count
    // retries.
    return requests_;
  }
  int peak_in_flight() const { return peak_.load(); }
  int in_flight() const { return in_flight_.load(); }

  asio::awaitable<std::expected<ProbeResponse, ProbeFailure>> get(const OriginAddress& origin,
                                                                  const async::Clock& clock,
                                                                  std::chrono::milliseconds) override {
    const std::string key = origin.ip_text() + ":" + std::to_string(origin.port);
    // The behaviour is copied out inside its own scope so that the mutex is released before the
    // co_await below.
    Behaviour b;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(key);
      if (auto it = table_.find(key); it != table_.end()) b = it->second;
    }
    // Counts this probe from here until the coroutine frame goes away, so the number also drops
    // when a silent probe is cancelled in its sleep.
    struct InFlight {
      FakeProber* self;
      explicit InFlight(FakeProber* p) : self(p) {
        const int now = ++self->in_flight_;
        int seen = self->peak_.load();
        // Raises the peak without ever lowering it. A failed exchange reloads seen, so if one
        // probe counted 2 while another has already stored 3, the first sees 3 and stops.
        while (now > seen && !self->peak_.compare_exchange_weak(seen, now)) {
        }
      }
      ~InFlight() { --self->in_flight_; }
    } counted(this);
    switch (b.kind) {
      case Behaviour::Respond: co_return ProbeResponse{b.header_block_bytes};
      case Behaviour::Fail: co_return std::unexpected(ProbeFailure::RequestFailed);
      case Behaviour::NoClient: co_return std::unexpected(ProbeFailure::ClientUnavailable);
      case Behaviour::Silent: break;
    }
    // A silent origin is a sleeper on the test's clock and counts in wait_for_sleepers. It fails
    // only if virtual time passes 24 hours first; otherwise the caller has to give up on it.
    co_await async::sleep(clock, std::chrono::hours(24));
    co_return std::unexpected(ProbeFailure::RequestFailed);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Behaviour> table_;
  std::vector<std::string> requests_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
};

// What the manager sent on the session, with the virtual time it was read.
struct Sent {
  // Virtual milliseconds since the session was constructed, not since the rig started.
  std::int64_t at_ms = 0;
  std::variant<PageRequest, Ack, Batch> message;
  const PageRequest* request() const { return std::get_if<PageRequest>(&message); }
  const Ack* ack() const { return std::get_if<Ack>(&message); }
  const Batch* batch() const { return std::get_if<Batch>(&message); }
};

class ScriptedSession {
 public:
  // Pages by the cursor they answer (none: the first page).
  std::map<std::optional<std::string>, Page> pages;
  // Atomic because a test may switch it while serve runs. When false, requests are still logged
  // but get no page.
  std::atomic<bool> answer_pages{true};
  // Runs with mutex_ held, so it must not call log, count or the wait functions, which take the
  // same mutex. Left unset or returning nullopt, it leaves the batch without an answer.
  std::function<std::optional<BatchResult>(const Batch&)> answer_batch;

  ScriptedSession(async::Runtime& runtime, const async::ManualClock& clock, ResourceManagerHandle handle,
                  base::Uuid session_id, std::size_t capacity = 64)
      : clock_(clock), start_(clock.steady_now()), handle_(std::move(handle)), session_id_(session_id) {
    auto [tx, rx] = async::Channel<TunnelMessage>::create(capacity);
    tx_.emplace(std::move(tx));
    // Spawned in the body, once every member exists, because serve may run on a worker thread at
    // once.
    task_ = runtime.spawn(serve(this, std::move(rx)));
  }
  ~ScriptedSession() {
    // serve works on a raw pointer to this session, so it must be stopped and joined before the
    // members go away.
    task_.abort();
    (void)task_.join_blocking();
  }

  // Must not be called after drop_sender, which empties the optional read here.
  OutgoingSender sender() const { return *tx_; }
  // Gives up the session's own copy only; a copy already passed to bind keeps the channel open.
  void drop_sender() { tx_.reset(); }
  const base::Uuid& id() const { return session_id_; }
  const ResourceManagerHandle& handle() const { return handle_; }

  std::vector<Sent> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits (real time, bounded) until `done(log)` holds.
  bool wait_until(const std::function<bool(const std::vector<Sent>&)>& done,
                  std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under mutex_, so it must read the log it is given and not call log or
    // count. A condition on something other than the log is looked at again only when a message
    // wakes the wait or the limit runs out.
    return changed_.wait_for(lock, limit, [&] { return done(log_); });
  }
  std::size_t count(auto pred) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), pred));
  }
  bool wait_for_count(auto pred, std::size_t n, std::chrono::milliseconds limit = 10s) const {
    return wait_until([&](const std::vector<Sent>& l) {
      // At least n, so later messages do not spoil the wait; use count where the exact number
      // matters.
      return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), pred)) >= n;
    }, limit);
  }

 private:
  static asio::awaitable<void> serve(ScriptedSession* self, async::ChannelReceiver<TunnelMessage> rx) {
    // Messages are handled one at a time: each is logged and its answer chosen under the lock,
    // then waiters are woken, and the answer goes out with the lock released.
    while (auto m = co_await rx.recv()) {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(self->clock_.steady_now() - self->start_);
      std::optional<Page> page;
      std::optional<BatchResult> batch_result;
      {
        std::lock_guard lock(self->mutex_);
        if (auto* r = std::get_if<PageRequest>(&m->value)) {
          self->log_.push_back({at.count(), *r});
          if (self->answer_pages) {
            // A cursor without an entry gets no answer. The page is copied, so the same cursor can
            // be answered again in a later pass.
            if (auto it = self->pages.find(r->cursor); it != self->pages.end()) page = it->second;
          }
        } else if (auto* a = std::get_if<Ack>(&m->value)) {
          self->log_.push_back({at.count(), *a});
        } else if (auto* b = std::get_if<Batch>(&m->value)) {
          self->log_.push_back({at.count(), *b});
          if (self->answer_batch) batch_result = self->answer_batch(*b);
        }
      }
      // Waiters wake before the answer is forwarded, so seeing a request in the log does not mean
      // that the manager has its page yet.
      self->changed_.notify_all();
      if (page) (void)co_await self->handle_.forward_desired_state_page(self->session_id_, std::move(*page));
      if (batch_result) {
        (void)co_await self->handle_.forward_restriction_batch_result(self->session_id_, std::move(*batch_result));
      }
    }
  }

  const async::ManualClock& clock_;
  async::SteadyTime start_;
  ResourceManagerHandle handle_;
  base::Uuid session_id_;
  std::optional<OutgoingSender> tx_;
  async::JoinHandle<void> task_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Sent> log_;
};

}  // namespace vpntolvek::resources::testing

namespace vpntolvek::resources::testing {

inline const base::Uuid kSession = id(0x5e);
inline const base::Uuid kOtherSession = id(0x5f);

inline SessionBinding binding_for(base::Uuid session, bool restriction_capability = false) {
  // Uses the same endpoint as open_stores, so the session and the stored files belong together.
  return SessionBinding{session, standard_subject(kAccount), kAgent, kEndpoint, AuthSource::Standard,
                        restriction_capability};
}

// Splits `items` into pages of 32 answering cursors none, "c1", "c2", ...
inline std::map<std::optional<std::string>, Page> pages_of(const std::vector<ResourceDesiredStateItem>& items,
                                                           const std::string& token = kToken) {
  std::map<std::optional<std::string>, Page> out;
  std::size_t n = 0;
  std::optional<std::string> cursor;
  // The body runs at least once, so an empty list still gives one empty first page without a next
  // cursor.
  do {
    Page page;
    page.desired_state_token = token;
    for (std::size_t i = 0; i < 32 && n < items.size(); ++i) page.items.push_back(items[n++]);
    std::optional<std::string> next;
    // The cursor carries the number of items already placed. For 70 items the pages hold 32, 32
    // and 6 and answer none, "c32" and "c64"; the last has no next cursor.
    if (n < items.size()) next = "c" + std::to_string(n);
    page.next_cursor = next;
    out[cursor] = std::move(page);
    cursor = next;
  } while (n < items.size());
  return out;
}

inline std::vector<ResourceDesiredStateItem> items_upto(std::uint16_t count) {
  std::vector<ResourceDesiredStateItem> items;
  for (std::uint16_t i = 1; i <= count; ++i) items.push_back(desired(i));
  return items;
}

inline bool is_request(const Sent& s) { return s.request() != nullptr; }
inline bool is_ack(const Sent& s) { return s.ack() != nullptr; }
inline bool is_batch(const Sent& s) { return s.batch() != nullptr; }
// Tests the disposition by position, as the first alternative of its variant.
inline bool is_accepted_ack(const Sent& s) { return s.ack() && s.ack()->disposition.value.index() == 0; }

// The usual order is start, session, bind. The log callback captures this, and the line buffer and
// its mutex are declared last and so destroyed first, which is why the destructor has to end the
// manager before any member goes.
class ManagerRig {
 public:
  ManagerRig() : prober(std::make_shared<FakeProber>()) {}
  ~ManagerRig() { stop(); }

  paths::ClientPaths paths() const { return paths::ClientPaths{dir.path() / "data"}; }
  // Every store opened through this shares one fault table, so its call counts run across all of
  // them.
  credentials::StateEnvironment env() { return credentials::StateEnvironment{&faults, dir.path() / "sys"}; }
  std::filesystem::path state_file(std::string_view name) const { return paths().state_dir() / name; }

  void open_stores(bool restrictions = true) {
    cache_store = open_resource_desired_state_store(paths(), kEndpoint, env()).value();
    // With restrictions false the pointer is left as it is: empty, or a store the test puts in
    // itself.
    if (restrictions) restriction_store = open_resource_restriction_store(paths(), kEndpoint, env()).value();
  }
  void start(bool restrictions = true) {
    // If a test has opened the stores already, they are used as they stand and the argument has no
    // effect. This is how a test brings its own restriction store or prepares files first.
    if (!cache_store) open_stores(restrictions);
    auto [tx, rx] = async::Watch<bool>::create(false);
    shutdown_tx.emplace(std::move(tx));
    ResourceManagerOptions options;
    options.prober = prober;
    // Called from the manager's side while the test thread may be reading, hence the lock; the
    // waiter is notified after it is released.
    options.log = [this](std::string line) {
      {
        std::lock_guard lock(lines_mutex_);
        lines_.push_back(std::move(line));
      }
      lines_changed_.notify_all();
    };
    manager.emplace(start_resource_manager(runtime, clock, {cache_store, restriction_store}, std::move(rx),
                                           std::move(options)));
  }
  const ResourceManagerHandle& handle() const { return manager->handle; }
  void stop() {
    // Shutdown is signalled before the join, as a running manager would otherwise keep the join
    // waiting, and the runtime goes last because the task runs on it. Tests that have joined the
    // task themselves still come through here.
    if (shutdown_tx) shutdown_tx->send(true);
    if (manager) (void)manager->task.join_blocking();
    runtime.shutdown();
  }

  std::unique_ptr<ScriptedSession> session(base::Uuid id = kSession, std::size_t capacity = 64) {
    return std::make_unique<ScriptedSession>(runtime, clock, handle(), id, capacity);
  }
  // Blocks the test thread until the manager replies; nullopt means that it is gone and no reply
  // will come.
  std::optional<ManagerStatus> bind(ScriptedSession& s, bool restriction_capability = false) {
    return runtime.block_on(handle().bind_session(binding_for(s.id(), restriction_capability), s.sender())).value();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  std::size_t lines_with(std::string_view text) const {
    std::lock_guard lock(lines_mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  bool wait_for_lines(std::string_view text, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(lines_mutex_);
    return lines_changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
               return l.find(text) != std::string::npos;
             })) >= n;
    });
  }

  // Fails the next call of `op` (counted over the rig's life). Only while the
  // manager touches no file: the fault table has no lock.
  void fail_next(platform::FileOp op) {
    // The fault is set by absolute call number, so earlier calls are counted first: after three
    // reads, the fourth is made to fail.
    const auto& calls = faults.calls();
    const auto done = std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.op == op; });
    faults.fail_op(op, static_cast<std::size_t>(done) + 1);
  }

  // Waits (real time, bounded) until the earliest sleeper is due `from_now`.
  bool wait_for_next_deadline(async::Duration from_now, std::chrono::milliseconds limit = 10s) const {
    // Fixed once at the start, so the clock must not be advanced during the wait. The match is
    // exact: another sleeper due earlier keeps this from succeeding.
    const auto wanted = clock.steady_now() + from_now;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (clock.next_deadline() != wanted) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits until `sleepers` tasks sleep on the clock, then moves it on.
  void advance(async::Duration step, std::size_t sleepers) {
    // Moving the clock before a task has gone to sleep would make its timer count from the later
    // time. A failed assertion leaves only this function, and the test body goes on.
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers)) << "sleepers: " << clock.sleepers();
    clock.advance(step);
  }

  // A resolve and an admission through the queue, as the origin connection does them.
  std::optional<AdmittedStream> open_stream(const ResourceDesiredStateItem& item, std::uint64_t stream_id,
                                            base::Uuid session = kSession) {
    auto resolved = runtime.block_on(handle().resolve_stream_origin(session, stream_route_of(item, session))).value();
    if (!resolved || !*resolved) return std::nullopt;
    // The generation and epoch from the resolve are carried into the admission, tying the two
    // steps together. An empty reply or an empty result in either step ends in nullopt.
    AdmissionRequest request{stream_id, stream_route_of(item, session), (*resolved)->generation, (*resolved)->epoch,
                             65536, 65536};
    auto admitted = runtime.block_on(handle().admit_stream(request)).value();
    if (!admitted || !*admitted) return std::nullopt;
    return std::move(**admitted);
  }

  std::optional<ResourceCacheEnvelope> stored_desired_state() {
    // Opens a second store on the same file, so it shows what is on disk and not what cache_store
    // may hold. Its file calls count in the shared fault table, and a failed load also gives
    // nullopt.
    auto reader = open_resource_desired_state_store(paths(), kEndpoint, env()).value();
    auto loaded = reader->load();
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  platform::testing::TempDir dir{"vt-resmgr"};
  platform::FaultInjectingFileOps faults;
  async::ManualClock clock;
  std::shared_ptr<FakeProber> prober;
  std::shared_ptr<ResourceCacheStore> cache_store;
  std::shared_ptr<ResourceRestrictionStore> restriction_store;
  // Declared after the clock, prober and stores, so it is destroyed before them.
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
  std::optional<async::WatchSender<bool>> shutdown_tx;
  std::optional<ResourceManagerStart> manager;

 private:
  mutable std::mutex lines_mutex_;
  std::condition_variable lines_changed_;
  std::vector<std::string> lines_;
};

}  // namespace vpntolvek::resources::testing
