/*
 * Runs the real manager task against the rig and checks how it starts, handles session signals and
 * ends. Most tests start the rig, give a session one page of items, bind it and wait for the first
 * ack before acting. The tests about ending join the task and look at two layers: is_value says
 * that the task finished by itself, and the inner result says whether it ended in success or with
 * an error.
 */
#include "resources/resource_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "manager_harness.hpp"

namespace vpntolvek::resources {
namespace {

using namespace testing;

// GoogleTest builds a new fixture for each test, so every test has its own directory, clock,
// runtime and manager.
class ResourceManagerTest : public ::testing::Test {
 protected:
  ManagerRig rig;
};

// Looked up as a substring of the logged lines, so text before or after it does not matter.
constexpr std::string_view kCacheQuarantined =
    "schema_version=1 component=public_client event_kind=resource_cache_quarantined outcome=failed "
    "reason_category=invalid";

TEST_F(ResourceManagerTest, AnInvalidDesiredStateFileIsSetAsideAndTheManagerRuns) {
  // The bad file has to be there before start, which opens the stores and launches the manager
  // that loads it.
  std::filesystem::create_directories(rig.paths().state_dir());
  { std::ofstream(rig.state_file(kDesiredStateFileName), std::ios::binary) << "not a protected blob"; }
  // The stream was closed at the end of its block, so the size covers everything written.
  const auto before = std::filesystem::file_size(rig.state_file(kDesiredStateFileName));
  rig.start();
  ASSERT_TRUE(rig.wait_for_lines(kCacheQuarantined));
  auto s = rig.session();
  s->pages = pages_of(items_upto(1));
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 1));
  EXPECT_EQ(rig.lines_with("resource_cache_quarantined"), 1u);
  EXPECT_NE(std::filesystem::file_size(rig.state_file(kDesiredStateFileName)), before);  // the pass wrote anew
}

TEST_F(ResourceManagerTest, AnotherReadFailureEndsTheTask) {
  rig.open_stores();
  // A valid file is saved first, so the failure can only come from the injected read and not from
  // bad content, which would be set aside as in the test above.
  ASSERT_TRUE(rig.cache_store->save(
      ResourceCacheEnvelope::make(kEndpoint, AuthSource::Standard, standard_subject(kAccount), kAgent, kToken, {})
          .value()));
  rig.faults.fail_op(platform::FileOp::Read, 1);
  rig.start();
  auto ended = rig.manager->task.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_FALSE(ended.value().has_value());
  EXPECT_EQ(rig.lines_with("quarantined"), 0u);
  // The queue is closed with the task: senders learn that the manager is gone.
  auto s = rig.session();
  EXPECT_EQ(rig.bind(*s), std::nullopt);
}

TEST_F(ResourceManagerTest, SessionEndedSignals) {
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(1));
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 1));
  auto stream = rig.open_stream(desired(1), 1);
  ASSERT_TRUE(stream);
  rig.handle().end_session(kOtherSession);  // another session: nothing happens
  EXPECT_TRUE(rig.open_stream(desired(1), 3));
  rig.handle().end_session(kSession);
  // end_session returns nothing to wait on, so the revocation on the open stream shows that the
  // manager has acted.
  ASSERT_TRUE(s->wait_until([&](const auto&) { return stream->revocation.has_changed(); }));
  EXPECT_FALSE(rig.open_stream(desired(1), 5));
}

TEST_F(ResourceManagerTest, StaleTimerCommandsChangeNothing) {
  rig.start();
  auto s = rig.session();
  s->pages = pages_of(items_upto(1));
  ASSERT_EQ(rig.bind(*s), ManagerStatus::ok);
  ASSERT_TRUE(s->wait_for_count(is_ack, 1));
  const auto& commands = rig.handle().command_sender();
  // The assertion covers only that the command entered the queue; what it did is checked after all
  // of them.
  auto send = [&](ResourceManagerCommand c) { ASSERT_TRUE(rig.runtime.block_on(commands.send(std::move(c))).value()); };
  send(command::StalenessTimer{kSession, 99, true});
  send(command::StalenessTimer{kOtherSession, 1, true});
  send(command::SyncFollowUp{kSession, 7});
  send(command::RestartSync{kOtherSession});
  send(command::ViolationRestart{kSession, 1});
  send(command::PageRequestDeadline{kSession, 42});
  send(command::SendRestrictionBatch{kOtherSession, 1});
  // This goes through the same queue behind the stale commands, so its answer shows that they have
  // been taken. The single page request then proves that none of them started another sync.
  EXPECT_TRUE(rig.open_stream(desired(1), 1));
  EXPECT_EQ(s->count(is_request), 1u);
}

TEST_F(ResourceManagerTest, ShutdownEndsTheTaskWithCommandsWaiting) {
  // A manager still loading: its restriction store blocks until released.
  struct SlowStore final : ResourceRestrictionStore {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    StoreOutcome<ResourceRestrictionEnvelope, ResourceRestrictionStoreError> load() override {
      std::unique_lock lock(m);
      // Blocks the loading manager until the test sets go, so nothing is taken from the command
      // queue meanwhile.
      cv.wait(lock, [&] { return go; });
      return ResourceRestrictionEnvelope::empty(kEndpoint);
    }
    StoreOutcome<void, ResourceRestrictionStoreError> save(const ResourceRestrictionEnvelope&) override { return {}; }
  };
  auto slow = std::make_shared<SlowStore>();
  rig.open_stores(false);
  // Put in before start, which leaves the stores alone because cache_store is already set.
  rig.restriction_store = slow;
  rig.start();
  // 64 commands fill the queue exactly, so the next one is refused as Full.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(rig.handle().try_report_session_resource_error(kSession), async::TrySend::Sent);
  }
  EXPECT_EQ(rig.handle().try_report_session_resource_error(kSession), async::TrySend::Full);
  // A waiting sender gets in once the manager takes one.
  auto waiting = rig.runtime.spawn(rig.handle().report_session_resource_error(kSession));
  // Sent before the store is released, so shutdown is already pending when loading finishes and
  // must win over the 64 waiting commands.
  rig.shutdown_tx->send(true);
  {
    std::lock_guard lock(slow->m);
    slow->go = true;
  }
  slow->cv.notify_all();
  auto ended = rig.manager->task.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_TRUE(ended.value().has_value());
  auto sent = waiting.join_blocking();
  ASSERT_TRUE(sent.is_value());
  EXPECT_FALSE(sent.value());  // the queue went away with the task
}

TEST_F(ResourceManagerTest, AFullSessionQueueEndsItsWaitOnShutdown) {
  rig.start();
  // The session never reads: the manager waits for room, until shutdown.
  auto [tx, rx] = async::Channel<TunnelMessage>::create(1);
  // Fills the only slot. rx stays in scope unread, so the channel is full but not closed and a
  // send has to wait.
  ASSERT_EQ(tx.try_send(TunnelMessage{TunnelMessage::Value(PageRequest{})}), async::TrySend::Sent);
  // Spawned rather than run with bind, which would block this thread while the manager is stuck on
  // the full queue.
  auto bind = rig.runtime.spawn(rig.handle().bind_session(binding_for(kSession), tx));
  ASSERT_TRUE(rx.size() == 1);
  rig.shutdown_tx->send(true);
  auto ended = rig.manager->task.join_blocking();
  ASSERT_TRUE(ended.is_value());
  EXPECT_TRUE(ended.value().has_value());
  EXPECT_NE(bind.join_blocking().value(), ManagerStatus::ok);
}

TEST_F(ResourceManagerTest, DroppingEveryHandleEndsTheTask) {
  rig.start();
  // The task is moved out first, because resetting manager drops it along with the last handle.
  // The rig's own stop then finds no manager and skips the join.
  auto task = std::move(rig.manager->task);
  rig.manager.reset();
  auto ended = task.join_blocking();
  ASSERT_TRUE(ended.is_value());
  // shutdown_tx is still alive and was never set to true, so the loss of the handles alone ended
  // the task, and it counts as a normal end.
  EXPECT_TRUE(ended.value().has_value());
}

}  // namespace
}  // namespace vpntolvek::resources
