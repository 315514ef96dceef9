/*
 * Runs the resource management coordinator as a task and checks its sessions, snapshots,
 * mutations, journal and shutdown. A fake session collects what the coordinator sends; the tests
 * forward answers under the same session id and read the outcome from replies, the projection
 * watch and the stored files. Most tests use a rig with the real store, while a few pass fakes to
 * the start function directly. The clock is manual but the task runs on threads of its own, so
 * tests wait for sleepers or projection changes before they check. A task ends on the shutdown
 * watch or when its last handle is gone.
 */
#include "resources/management_coordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "management_harness.hpp"
#include "vpntolvek/base/bytes.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The coordinator task over the real management store in a temporary state
// directory (file calls through a FaultInjectingFileOps) and, when asked,
// the real resource manager.
class CoordinatorRig {
 public:
  // Joins the tasks before any member goes away, because the log callback uses `mutex` and
  // `lines`, and the store uses `faults`.
  ~CoordinatorRig() { stop(); }

  paths::ClientPaths paths() const { return paths::ClientPaths{dir.path() / "data"}; }
  // The caller chooses the file calls. Only the coordinator's store gets `faults`, so an armed
  // fault can't hit the manager's files or a journal sealed by the test.
  credentials::StateEnvironment env(platform::FileOps* ops) const {
    return credentials::StateEnvironment{ops, dir.path() / "sys"};
  }
  fs::path state_file(std::string_view name) const { return paths().state_dir() / name; }

  void start_manager() {
    auto [tx, rx] = async::Watch<bool>::create(false);
    manager_shutdown.emplace(std::move(tx));
    ResourceManagerStores stores{
        open_resource_desired_state_store(paths(), kEndpoint, env(&platform::real_file_ops())).value(),
        open_resource_restriction_store(paths(), kEndpoint, env(&platform::real_file_ops())).value()};
    ResourceManagerOptions options;
    // The manager's lines are dropped, so `log_lines()` holds the coordinator's alone and tests
    // can compare it exactly.
    options.log = [](std::string) {};
    manager.emplace(start_resource_manager(runtime, clock, std::move(stores), std::move(rx), std::move(options)));
  }

  // Can be called again on the same rig to act as a restart over the same files. The old task must
  // have ended through `end()` first, since its shutdown sender, store and start result are
  // replaced here. A running manager is kept.
  void start(bool with_manager = false) {
    if (with_manager && !manager) start_manager();
    auto [tx, rx] = async::Watch<bool>::create(false);
    shutdown.emplace(std::move(tx));
    store = open_resource_management_store(paths(), kEndpoint, env(&faults)).value();
    ResourceManagementOptions options;
    options.log = [this](std::string line) {
      // The callback is called from the task's threads while the test thread may be reading the
      // lines.
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    };
    std::optional<ResourceManagerHandle> handle;
    if (with_manager) handle = manager->handle;
    started.emplace(start_resource_management(runtime, clock, kEndpoint, store, std::move(rx), handle,
                                              std::move(options))
                        .value());
  }
  const ResourceManagementCoordinator& coordinator() const { return started->coordinator; }

  // Returns the task's own result, so a test can tell a normal end from one with a store error.
  // `started` stays set, which lets tests call the coordinator after its task has ended.
  Reply<void> end() {
    shutdown->send(true);
    auto r = started->task.join_blocking();
    EXPECT_TRUE(r.is_value());
    return r.value();
  }
  // The coordinator ends before the manager whose handle it holds, and the runtime that carries
  // both goes last. The checks on the optionals cover rigs that were never started, had no manager
  // or gave up `started`.
  void stop() {
    if (started && shutdown) {
      shutdown->send(true);
      (void)started->task.join_blocking();
    }
    if (manager_shutdown) manager_shutdown->send(true);
    if (manager) (void)manager->task.join_blocking();
    runtime.shutdown();
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    // Only the outcome of the coroutine itself is unwrapped. When `T` is a reply, its error stays
    // inside for the caller to check.
    auto r = runtime.block_on(std::move(body));
    EXPECT_TRUE(r.is_value());
    if constexpr (!std::is_void_v<T>) return std::move(r).value();
  }

  // A second session in the same test must pass another id, because `forward` and `session_closed`
  // pick the session by it.
  Reply<void> start_session(FakeSession& s, base::Uuid session_id = kManagedSession) {
    return run(coordinator().session_started(
        SessionStart{standard_identity(), session_id, *s.tx, true, true, true}));
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Seals `plaintext` as the journal file, without the store's checks.
  void seal_journal(std::string_view plaintext) {
    credentials::ProtectedStateConfig c;
    c.root = paths().data_dir;
    c.purpose_label = std::vector<std::uint8_t>(kManagementJournalLabel.begin(), kManagementJournalLabel.end());
    // 4 MiB of plaintext and 8 MiB sealed, so the sealed form has room to be larger than its
    // content.
    c.max_plaintext_bytes = 1 << 22;
    c.max_protected_bytes = 1 << 23;
    c.environment = env(&platform::real_file_ops());
    ASSERT_TRUE(credentials::write_protected_state_file(c, state_file(kManagementJournalFileName), "seal",
                                                        base::byte_span(plaintext)));
  }

  // Declared first and so destroyed last, after the store and the runtime that work on files below
  // it.
  platform::testing::TempDir dir{"vt-mgmt"};
  platform::FaultInjectingFileOps faults;
  async::ManualClock clock{async::SystemTime(std::chrono::seconds(1'700'000'000))};
  async::Runtime runtime;
  std::shared_ptr<ResourceManagementStore> store;
  std::optional<async::WatchSender<bool>> shutdown;
  std::optional<ResourceManagementStart> started;
  std::optional<async::WatchSender<bool>> manager_shutdown;
  std::optional<ResourceManagerStart> manager;
  // Guards `lines`.
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The refusal comes from the start call itself, so there is no task to stop or join.
TEST(ManagementCoordinator, ANilEndpointIsRefused) {
  async::Runtime runtime;
  auto [tx, rx] = async::Watch<bool>::create(false);
  auto r = start_resource_management(runtime, async::real_clock(), base::Uuid{}, std::shared_ptr<ManagementStorePort>{},
                                     rx, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MKind::InvalidRequest);
}

TEST(ManagementCoordinator, AfterTheTaskHasEndedEveryRequestIsUnavailable) {
  CoordinatorRig rig;
  rig.start();
  ASSERT_TRUE(rig.end().has_value());
  // The awaited calls answer with `Unavailable`, while the `try_` calls below report the closed
  // channel as `Closed`. None of them may hang on a task that is gone.
  auto r = rig.run(rig.coordinator().request(create_of(1)));
  EXPECT_EQ(r.error().kind(), MKind::Unavailable);
  FakeSession s;
  EXPECT_EQ(rig.start_session(s).error().kind(), MKind::Unavailable);
  EXPECT_EQ(rig.coordinator().try_refresh(), async::TrySend::Closed);
  EXPECT_EQ(rig.coordinator().try_forward(kManagedSession, request_error("x", "y")).error(), async::TrySend::Closed);
}

TEST(ManagementCoordinator, ARequestQueuedBehindAShutdownIsUnavailable) {
  async::ManualClock clock{async::SystemTime(std::chrono::seconds(1'700'000'000))};
  async::Runtime runtime;
  auto store = std::make_shared<FakeStore>();
  auto manager = std::make_shared<FakeManager>(clock);
  // A manager that never answers keeps the task inside the attach. The clock isn't advanced in
  // this test, so no time-out can end that wait; only the shutdown can.
  manager->mode = FakeManager::Mode::Silent;
  auto [tx, rx] = async::Watch<bool>::create(false);
  ResourceManagementOptions options;
  options.log = [](std::string) {};
  auto started =
      start_resource_management(runtime, clock, kEndpoint, inline_store_port(store), rx, manager, std::move(options))
          .value();
  FakeSession s;
  // The task is busy waiting for the silent manager.
  auto attach = started.coordinator.try_session_started(
      SessionStart{standard_identity(), kManagedSession, *s.tx, true, true, true});
  ASSERT_TRUE(attach.has_value());
  // Without this wait the request below could be queued before the task is busy, and the test
  // would no longer cover a request stuck behind other work.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // Spawned, not awaited: its answer comes only after the shutdown, which this same thread still
  // has to send.
  auto queued = runtime.spawn(started.coordinator.request(create_of(1)));
  tx.send(true);
  EXPECT_EQ(runtime.block_on(std::move(attach).value().recv()).value()->error().kind(), MKind::Unavailable);
  // Both callers get an error, yet the task itself ends normally: a shutdown in the middle of an
  // attach isn't a failure.
  EXPECT_TRUE(started.task.join_blocking().value().has_value());
  EXPECT_EQ(queued.join_blocking().value().error().kind(), MKind::Unavailable);
  runtime.shutdown();
}

TEST(ManagementCoordinator, AReaderIsWokenByEveryReason) {
  CoordinatorRig rig;
  rig.start();
  auto reader = rig.coordinator().projection();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  (void)reader.borrow_and_update();
  // The second round publishes the same reason text again. A reader must wake for it too, so the
  // watch can't skip values that look unchanged.
  for (int round = 0; round < 2; ++round) {
    rig.run(rig.coordinator().control_plane_unavailable(kManagedSession));
    ASSERT_TRUE(rig.run(reader.changed())) << round;
    EXPECT_EQ(reader.borrow_and_update().reason, "control_plane_unavailable");
  }
}

// Whether the coordinator's timer is due within `within`, once the task has
// settled on it (bounded in real time: the task runs on its own threads).
bool pass_due_within(const async::ManualClock& clock, async::Duration within) {
  // At most 500 tries of 2 ms, so roughly one second of real time before giving up.
  for (int i = 0; i < 500; ++i) {
    const auto next = clock.next_deadline();
    // The deadline is compared with the manual clock's own time; the real time spent in this loop
    // doesn't bring it closer.
    if (clock.sleepers() >= 1 && next && *next - clock.steady_now() <= within) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The one-second pass runs only while it has something to time out: with
// no session, and once the snapshot has come, its timer sleeps for good; the
// snapshot request in between makes it due within the second.
TEST(ManagementCoordinator, ThePassTimerRunsOnlyWhileARequestWaits) {
  CoordinatorRig rig;
  rig.start();
  ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
  // The largest time point stands for a timer with nothing to wait for.
  EXPECT_EQ(rig.clock.next_deadline(), async::SteadyTime::max());
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  // The answer must carry the id of the request the coordinator sent, so it is taken from the
  // session's queue.
  const auto request_id = s.drain_of<SnapshotRequest>().at(0).request_id;
  EXPECT_TRUE(pass_due_within(rig.clock, std::chrono::seconds(1)));
  ASSERT_TRUE(rig.run(rig.coordinator().forward(kManagedSession, page_message(request_id, {management_item(1)})))
                  .has_value());
  bool resting = false;
  for (int i = 0; i < 500 && !resting; ++i) {
    // Polled, because the task sets its timer again on its own thread, possibly after the reply to
    // `forward` has arrived.
    resting = rig.clock.sleepers() >= 1 && rig.clock.next_deadline() == async::SteadyTime::max();
    if (!resting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(resting);
}

TEST(ManagementCoordinator, SessionsSnapshotsAndMutationsOverTheRealStoreAndManager) {
  CoordinatorRig rig;
  rig.start(true);
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  const auto request_id = s.drain_of<SnapshotRequest>().at(0).request_id;
  ASSERT_TRUE(rig.run(rig.coordinator().forward(kManagedSession, page_message(request_id, {management_item(1)})))
                  .has_value());
  EXPECT_TRUE(fs::is_regular_file(rig.state_file(kManagementCacheFileName)));
  // The first complete snapshot gives generation 1. The restart below must find the same number
  // without a new snapshot.
  EXPECT_EQ(rig.coordinator().projection().borrow().projection_generation, 1u);

  auto accepted = rig.run(rig.coordinator().request(pause_of(1, 1)));
  ASSERT_EQ(accepted.value(), op(1));
  EXPECT_EQ(s.drain_of<MutationRequest>().size(), 1u);
  // The session ends with the result unanswered; the manager still holds the pause.
  rig.coordinator().session_closed(kManagedSession);
  // `session_closed` gives no reply to wait for, so the test follows the projection until it goes
  // offline.
  auto reader = rig.coordinator().projection();
  while (reader.borrow().online) ASSERT_TRUE(rig.run(reader.changed()));
  EXPECT_EQ(reader.borrow().reason, "offline");
  // The first task must be joined before its journal is read and before `start` replaces it.
  ASSERT_TRUE(rig.end().has_value());

  // A new coordinator over the same files picks the operation up.
  auto journal = rig.store->load_journal().value();
  ASSERT_TRUE(journal.has_value());
  // Closing the session moved the unanswered operation to `awaiting_receipt`: it was sent, but its
  // outcome is unknown.
  EXPECT_EQ(journal->entries.at(0).phase, Phase::awaiting_receipt);
  rig.start(true);
  FakeSession s2;
  ASSERT_TRUE(rig.start_session(s2, kManagedSession2).has_value());
  const auto view = rig.coordinator().projection().borrow();
  EXPECT_EQ(view.projection_generation, 1u);  // from the cache file
  ASSERT_NE(view.page, nullptr);
  auto receipts = s2.drain_of<ReceiptRequest>();
  ASSERT_EQ(receipts.size(), 1u);
  // The restarted coordinator asks for the receipt of the operation by its old id, so it can learn
  // the outcome of what the first one sent.
  EXPECT_EQ(receipts[0].operation_id, op(1).canonical());
}

TEST(ManagementCoordinator, AJournalThatDoesNotReadIsSetAside) {
  // Each document is well-formed JSON that breaks one rule of the journal. The changes are made
  // after `make` has returned, since the point is to get a document that the checks on reading
  // must catch.
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"257 entries",
       [] {
         auto j = ResourceManagementJournalEnvelope::make(kEndpoint).value();
         for (std::uint16_t n = 0; n < 257; ++n) j.entries.push_back(journal_entry(n, create_of(n), Phase::applied));
         return json::to_json(j);
       }()},
      {"an upper-case mutation id", [] {
         const auto operation = id(0xab);
         // The id needs hex letters, or upper-casing would change nothing.
         auto j = ResourceManagementJournalEnvelope::make(kEndpoint).value();
         auto m = create_of(0);
         // The mutation must name the same operation as its entry.
         std::get<Mutation::Create>(m.value).operation_id = operation.canonical();
         j.entries.push_back(
             ResourceManagementJournalEntry::make(standard_identity(), operation, m, Phase::applied, 100).value());
         auto upper = operation.canonical();
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         // The entry and its mutation both hold this id under the same key. The field that follows
         // picks out the one inside the mutation.
         const std::string tail = "\",\"expected_namespace_generation\"";
         return replaced(json::to_json(j), "\"operation_id\":\"" + operation.canonical() + tail,
                         "\"operation_id\":\"" + upper + tail);
       }()},
      {"a 129-byte result code", [&] {
         auto j = ResourceManagementJournalEnvelope::make(kEndpoint).value();
         auto e = journal_entry(1, create_of(1), Phase::applied);
         e.result_code = std::string(129, 'c');
         j.entries.push_back(e);
         return json::to_json(j);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorRig rig;
    // Sealed before the start, so the coordinator finds the file in place when it first loads its
    // journal.
    rig.seal_journal(c.document);
    rig.start();
    FakeSession s;
    ASSERT_TRUE(rig.start_session(s).has_value());
    // Exactly one line: the bad journal is reported once and doesn't stop the session from
    // starting.
    EXPECT_EQ(rig.log_lines(), (std::vector<std::string>{std::string(kJournalQuarantinedLine)}));
    EXPECT_TRUE(fs::is_regular_file(rig.state_file(kManagementJournalQuarantineName)));
    EXPECT_FALSE(fs::exists(rig.state_file(kManagementJournalFileName)));
    EXPECT_TRUE(rig.run(rig.coordinator().request(create_of(2))).has_value());
    // Only the new request is in the journal; nothing was carried over from the file set aside.
    EXPECT_EQ(rig.store->load_journal().value()->entries.size(), 1u);
  }
}

TEST(ManagementCoordinator, AFailedSaveEndsTheTaskOnlyAtShutdown) {
  CoordinatorRig rig;
  rig.start();
  FakeSession s;
  ASSERT_TRUE(rig.start_session(s).has_value());
  // Leaves an operation open, so that closing the session has a phase change to save.
  ASSERT_TRUE(rig.run(rig.coordinator().request(create_of(1))).has_value());
  // The session ends and its journal cannot be written: logged, offline, still running.
  rig.faults.reset_log();
  // Armed right after the log is reset, so that the first write from here on is the one that
  // fails.
  rig.faults.fail_op(platform::FileOp::Write, 1);
  rig.coordinator().session_closed(kManagedSession);
  auto reader = rig.coordinator().projection();
  while (reader.borrow().online) ASSERT_TRUE(rig.run(reader.changed()));
  // Cleared only once the projection is offline, when the failed save is behind us; the new
  // session below has to write again.
  rig.faults.clear_faults();
  EXPECT_EQ(rig.log_lines().back(), kJournalSaveFailedLine);
  // The file still says "awaiting_result"; a new session resumes it as a receipt.
  EXPECT_EQ(rig.store->load_journal().value()->entries.at(0).phase, Phase::awaiting_result);
  FakeSession s2;
  ASSERT_TRUE(rig.start_session(s2, kManagedSession2).has_value());
  // A phase of `awaiting_result` left by the failed save is handled like `awaiting_receipt`: the
  // outcome is asked for.
  EXPECT_EQ(s2.drain_of<ReceiptRequest>().size(), 1u);
  // Puts an unfinished operation in the journal again, so the shutdown has something to save and
  // can fail at it.
  ASSERT_TRUE(rig.run(rig.coordinator().request(create_of(2))).has_value());
  // At shutdown the same failure ends the task with `Store`.
  rig.faults.reset_log();
  rig.faults.fail_op(platform::FileOp::Write, 1);
  auto ended = rig.end();
  ASSERT_FALSE(ended.has_value());
  // While running, a failed save is only logged. At shutdown there is no later save to make up for
  // it, so the task reports it as its result.
  EXPECT_EQ(ended.error().kind(), MKind::Store);
}

TEST(ManagementCoordinator, AStopAskedForBeforeTheStartEndsTheTask) {
  async::ManualClock clock{async::SystemTime(std::chrono::seconds(1'700'000'000))};
  async::Runtime runtime;
  auto store = std::make_shared<FakeStore>();
  auto [tx, rx] = async::Watch<bool>::create(false);
  // The watch already holds true when the task gets its receiver. The task must look at the
  // current value, because waiting for a change would never end.
  tx.send(true);
  auto started = start_resource_management(runtime, clock, kEndpoint, inline_store_port(store), rx, nullptr).value();
  EXPECT_TRUE(started.task.join_blocking().value().has_value());
  // The handle still answers, although the task stopped before it could serve a request.
  EXPECT_EQ(runtime.block_on(started.coordinator.request(create_of(1))).value().error().kind(), MKind::Unavailable);
  runtime.shutdown();
}

TEST(ManagementCoordinator, ClosingEveryHandleEndsTheTask) {
  CoordinatorRig rig;
  rig.start();
  // The task is moved out first, because resetting `started` destroys the coordinator handle and
  // would take the task with it.
  auto task = std::move(rig.started->task);
  // Nothing is sent on the shutdown watch here, so the loss of the last handle is what ends the
  // task. With `started` empty, the rig's `stop()` skips the coordinator.
  rig.started.reset();
  EXPECT_TRUE(task.join_blocking().value().has_value());
}

}  // namespace
}  // namespace vpntolvek::resources
