/*
 * Checks how CoordinatorStores judges store calls whose outcome is in doubt, using the real
 * credential stores in a temporary root with faults injected into their file operations. A test
 * arms a fault, runs one call on the runtime, disarms the fault and then reads the stores back. A
 * save or removal left uncertain by a failed flush has to count as done when reading back confirms
 * it, while a failed write or unlink has to count as not done. The last test covers the fallback
 * value for a blocking job that throws.
 */
#include "auth/coordinator_stores.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "../credentials/fixtures.hpp"
#include "../credentials/test_root.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"

namespace vpntolvek::auth {
namespace {

namespace ct = credentials::test;
using platform::FileOp;
namespace asio = boost::asio;

// A fault on the state files, armed for one store call.
struct Fault {
  // An empty op arms nothing. Otherwise the n-th operation of that kind fails, counted from the
  // last reset_log.
  std::optional<FileOp> op;
  std::size_t n = 1;
};
const Fault kNoFault{};
// The directory flush after the file was replaced: the new file is in place,
// but the store cannot tell that it lasts.
const Fault kFlushAfterReplace{FileOp::Sync, 2};
// The directory flush after the file was unlinked.
const Fault kFlushAfterUnlink{FileOp::Sync, 1};
const Fault kWriteFails{FileOp::Write, 1};
const Fault kUnlinkFails{FileOp::UnlinkAt, 1};

class CoordinatorStoresTest : public ::testing::Test {
 protected:
  // The three stores share one set of paths and one fault layer, so a fault armed on ops_ hits
  // whichever store works next.
  CoordinatorStoresTest() {
    const auto paths = credentials::StatePaths::for_product_data_dir(root_.data_dir());
    credentials_ = credentials::StandardCredentialStore::create(paths, root_.environment(&ops_)).value();
    operations_ = credentials::RefreshOperationStore::create(paths, root_.environment(&ops_)).value();
    outbox_ = credentials::DralvexRevocationOutbox::create(paths, root_.environment(&ops_)).value();
    // The first save also makes the state directory and the machine key,
    // whose own flushes would take the faults counted below.
    EXPECT_TRUE(credentials_->save(credential()).has_value());
    // Removing the credential again leaves the directory and key in place but no credential file,
    // so the tests start from an empty store.
    EXPECT_TRUE(credentials_->remove().has_value());
  }

  CoordinatorStores stores() {
    return CoordinatorStores(runtime_, credentials_, operations_, outbox_, ct::kEndpoint,
                             [this](std::string_view line) { log_.emplace_back(line); });
  }

  // Runs `body` with `fault` armed, and disarms it after.
  template <class T>
  T with(const Fault& fault, asio::awaitable<T> body) {
    // Restarting the count here makes n refer to the operations of this one call, whatever ran
    // before it.
    ops_.reset_log();
    if (fault.op) ops_.fail_op(*fault.op, fault.n);
    auto done = runtime_.block_on(std::move(body));
    // Disarming before the caller's checks keeps the fault away from the loads that read the files
    // back.
    ops_.clear_faults();
    if constexpr (!std::is_void_v<T>) return std::move(done).value();
  }

  credentials::AgentCredential credential() const { return ct::standard_credential(0xA1); }
  credentials::RefreshOperationRecord operation() const {
    return credentials::RefreshOperationRecord::create(ct::uuid("66666666-6666-4666-8666-666666666666"),
                                                       credential())
        .value();
  }
  credentials::CredentialRevocationRecord revocation() const {
    return {credentials::PendingRemoteRevocation{
        2, ct::uuid("77777777-7777-4777-8777-777777777777"),
        {credentials::StandardRevocationSubject{ct::kAgent, ct::kEndpoint}}, base::SecretString(ct::token(0xA1))}};
  }

  ct::TempRoot root_;
  // Declared before the stores that were given its address, so it is destroyed after them.
  platform::FaultInjectingFileOps ops_;
  std::shared_ptr<credentials::StandardCredentialStore> credentials_;
  std::shared_ptr<credentials::RefreshOperationStore> operations_;
  std::shared_ptr<credentials::DralvexRevocationOutbox> outbox_;
  std::vector<std::string> log_;
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

using Kind = credentials::CredentialStoreError::Kind;

// The faults above leave the stores themselves uncertain: what the
// coordinator's stores settle by reading back.
TEST_F(CoordinatorStoresTest, TheFlushFaultsLeaveTheStoresUncertain) {
  auto uncertain = [](const credentials::StoreResult<>& r) {
    return !r && r.error().kind() == Kind::DurabilityUncertain;
  };
  ops_.reset_log();
  ops_.fail_op(kFlushAfterReplace.op.value(), kFlushAfterReplace.n);
  EXPECT_TRUE(uncertain(credentials_->save(credential())));
  // The armed fault survives reset_log, which merely restarts the count; one fail_op therefore
  // serves all three saves.
  ops_.reset_log();
  EXPECT_TRUE(uncertain(outbox_->save(revocation())));
  ops_.reset_log();
  EXPECT_TRUE(uncertain(operations_->save(operation())));
  ops_.clear_faults();
  ops_.reset_log();
  // A removal has no flush of a new file before it, so its directory flush is the first Sync, not
  // the second.
  ops_.fail_op(kFlushAfterUnlink.op.value(), kFlushAfterUnlink.n);
  EXPECT_TRUE(uncertain(credentials_->remove()));
  ops_.reset_log();
  EXPECT_TRUE(uncertain(outbox_->remove()));
  ops_.clear_faults();
}

struct Case {
  std::string name;
  Fault fault;
  bool done;  // saved, or removed
};

TEST_F(CoordinatorStoresTest, AnUncertainSaveCountsOnlyWhenItReadsBackTheSame) {
  const std::vector<Case> cases{
      {"clean", kNoFault, true},
      {"flush after the replace fails", kFlushAfterReplace, true},
      {"the write fails", kWriteFails, false},
  };
  auto s = stores();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the stores matters because the cases save equal records: a file left by the flush
    // case could otherwise read back as the save of the write case.
    ASSERT_TRUE(credentials_->remove().has_value());
    ASSERT_TRUE(operations_->remove().has_value());
    ASSERT_TRUE(outbox_->remove().has_value());

    const auto persisted = with(c.fault, s.credential_persisted(credential()));
    EXPECT_EQ(persisted.has_value(), c.done);
    if (!c.done) {
      // A failed write leaves the old state in place, so it must come back as a definite error,
      // not as an uncertain one.
      EXPECT_NE(persisted.error().kind(), Kind::DurabilityUncertain);
    }
    // Shows that the fault really struck. The record of failures outlives clear_faults, and the
    // clean case is excused because it has no op.
    EXPECT_TRUE(ops_.any_failed() || !c.fault.op);
    EXPECT_EQ(with(c.fault, s.operation_saved(operation())), c.done);
    EXPECT_EQ(with(c.fault, s.outbox_saved(revocation())), c.done);

    if (c.done) {
      EXPECT_EQ(*credentials_->load(ct::kEndpoint).value(), credential());
      EXPECT_EQ(*operations_->load().value(), operation());
      EXPECT_EQ(*outbox_->load().value(), revocation());
    }
  }
}

TEST_F(CoordinatorStoresTest, AnUncertainRemovalCountsOnlyWhenTheFileIsGone) {
  const std::vector<Case> cases{
      {"clean", kNoFault, true},
      {"flush after the unlink fails", kFlushAfterUnlink, true},
      {"the unlink fails", kUnlinkFails, false},
  };
  auto s = stores();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The removals need files to act on, and the clean and flush cases leave none behind.
    ASSERT_TRUE(credentials_->save(credential()).has_value());
    ASSERT_TRUE(outbox_->save(revocation()).has_value());

    EXPECT_EQ(with(c.fault, s.credential_removed()), c.done);
    EXPECT_TRUE(ops_.any_failed() || !c.fault.op);
    EXPECT_EQ(with(c.fault, s.outbox_removed()), c.done);
    // Read after the fault is disarmed: with a failed unlink the credential must still load, in
    // the other two cases it must be gone.
    EXPECT_EQ(!credentials_->load(ct::kEndpoint).value().has_value(), c.done);
    EXPECT_EQ(!outbox_->load().value().has_value(), c.done);
  }
}

TEST_F(CoordinatorStoresTest, AFailedOperationCleanupIsLoggedNotReturned) {
  auto s = stores();
  ASSERT_TRUE(operations_->save(operation()).has_value());
  with(kNoFault, s.operation_cleanup(credentials::AuthSource::Standard));
  EXPECT_TRUE(log_.empty());

  ASSERT_TRUE(operations_->save(operation()).has_value());
  // The saved record belongs to a standard credential, yet Dralvex is passed, so the expected line
  // shows that the logged source follows the argument.
  with(kUnlinkFails, s.operation_cleanup(credentials::AuthSource::Dralvex));
  const std::string expected = "refresh_operation_cleanup_failed auth_source=" +
                               std::string(credentials::auth_source_text(credentials::AuthSource::Dralvex));
  EXPECT_EQ(log_, std::vector<std::string>{expected});
}

asio::awaitable<int> throwing_job(async::Runtime& runtime) {
  // The return type has to be spelled out, since a lambda that only throws would be deduced as
  // void and not fit the int result.
  auto job = []() -> int { throw std::runtime_error("lost"); };
  auto lost = [] { return -1; };
  co_return co_await on_blocking_pool(runtime, std::move(job), lost);
}

asio::awaitable<int> finished_job(async::Runtime& runtime) {
  auto job = [] { return 7; };
  auto lost = [] { return -1; };
  co_return co_await on_blocking_pool(runtime, std::move(job), lost);
}

TEST_F(CoordinatorStoresTest, AJobThePoolNeverFinishedAnswersWhatTheCallerNamed) {
  // A job that finishes gives its own 7, and the fallback of -1 is left unused; the throwing job
  // gives the fallback instead of passing the exception on.
  EXPECT_EQ(with(kNoFault, finished_job(runtime_)), 7);
  EXPECT_EQ(with(kNoFault, throwing_job(runtime_)), -1);
}

}  // namespace
}  // namespace vpntolvek::auth
