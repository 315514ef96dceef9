/*
 * Checks the store that keeps a single enrollment intent in a file: which updates it accepts,
 * which it refuses, and what stays on disk after a refusal or a failed write. Each test gets its
 * own temporary root and reaches the disk through file operations that can be made to fail.
 * Besides loading records back, the tests compare the file's inode and modification time, which
 * shows whether a call touched the file at all.
 */
#include "dralvex/intent_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../credentials/fixtures.hpp"
#include "../credentials/test_root.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"

namespace vpntolvek::dralvex {
namespace {

namespace ct = credentials::test;
using StoreKind = DralvexIntentStoreErrorKind;

// The update time grows with the revision, so revision 5 gives 1767225605 and two revisions differ
// in more than one field. The poll credential expires an hour after creation.
DralvexIntent intent(std::uint64_t revision = 5, const base::Uuid& endpoint = ct::kEndpoint) {
  DralvexIntent i;
  i.intent_id = ct::uuid("66666666-6666-4666-8666-666666666666");
  i.endpoint_id = endpoint;
  i.contract_id = 123;
  i.installation_code = -45;
  i.consent_origin = credentials::IntentConsentOrigin::DesktopConfirmation;
  i.revision = revision;
  i.created_at_unix_seconds = 1767225600;
  i.updated_at_unix_seconds = 1767225600 + revision;
  i.poll = credentials::WirePollMetadata{credentials::CanonicalId{ct::kAgent}, base::SecretString(ct::token(0x5A)),
                                         1767229200};
  return i;
}

// A rewrite in place changes the time and a replacement by rename brings another inode, so equal
// values mean that the file was left alone.
struct FileIdentity {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

class IntentStoreTest : public ::testing::Test {
 protected:
  ct::TempRoot root;
  // The store gets a pointer to this, so it is declared first and outlives the fixture's handle to
  // the store.
  platform::FaultInjectingFileOps ops;
  credentials::StatePaths paths = credentials::StatePaths::for_product_data_dir(root.data_dir());
  std::shared_ptr<DralvexIntentStore> store = DralvexIntentStore::create(paths, root.environment(&ops)).value();
  std::filesystem::path file = root.state_dir() / "dralvex-intent.v1";

  // Fails the test if the file is missing. The seconds are widened to 64 bits before they are
  // multiplied into nanoseconds.
  FileIdentity identity() const {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  std::string refusal(const IntentStoreResult<void>& r) const {
    return r ? std::string("written") : r.error().message();
  }
};

TEST_F(IntentStoreTest, CompareAndUpdateOnTheRevision) {
  // An empty store is a success without a record, not an error.
  EXPECT_EQ(store->load(ct::kEndpoint).value(), std::nullopt);
  ASSERT_TRUE(store->update(intent(5)).has_value());
  const auto before = identity();

  // The same record again: success, and the file is not touched.
  EXPECT_EQ(refusal(store->update(intent(5))), "written");
  EXPECT_EQ(identity(), before);

  auto one_byte_off = intent(5);
  std::string token(one_byte_off.poll->token.view());
  // The choice between A and B changes the byte whatever it was, and keeps the token well formed,
  // so the refusal comes from the same revision having other content.
  token[10] = token[10] == 'A' ? 'B' : 'A';
  one_byte_off.poll->token = base::SecretString(token);
  EXPECT_EQ(refusal(store->update(one_byte_off)), "Dralvex intent format is invalid");
  EXPECT_EQ(refusal(store->update(intent(4))), "Dralvex intent format is invalid");
  EXPECT_EQ(identity(), before);

  // A higher revision may replace everything but the endpoint: here the intent id changes and the
  // poll credential goes away.
  auto newer = intent(6);
  newer.intent_id = ct::uuid("77777777-7777-4777-8777-777777777777");
  newer.poll.reset();
  EXPECT_EQ(refusal(store->update(newer)), "written");
  EXPECT_EQ(store->load(ct::kEndpoint).value(), newer);

  // Revision 7 is newer than the stored 6, yet the endpoint decides.
  EXPECT_EQ(refusal(store->update(intent(7, ct::kOtherEndpoint))), "Dralvex intent belongs to another endpoint");
  EXPECT_EQ(store->load(ct::kOtherEndpoint).error().message(), "Dralvex intent belongs to another endpoint");
  EXPECT_EQ(store->load(ct::kEndpoint).value(), newer);
}

TEST_F(IntentStoreTest, InvalidRecordsAreRefusedBeforeAnyWrite) {
  // Each entry starts from a valid record and breaks one rule: token length, a control character
  // in the token, contract 1, creation one second after the update, and a cancellation on an
  // intent whose consent came from DralvexDistribution.
  std::vector<DralvexIntent> bad;
  bad.push_back(intent());
  bad.back().poll->token = base::SecretString(std::string(4097, 'a'));
  bad.push_back(intent());
  bad.back().poll->token = base::SecretString("poll\ttoken");
  bad.push_back(intent());
  bad.back().contract_id = 1;
  bad.push_back(intent());
  bad.back().created_at_unix_seconds = bad.back().updated_at_unix_seconds + 1;
  bad.push_back(intent());
  bad.back().pending_action = credentials::IntentPendingAction::CancelEnrollment;
  bad.back().consent_origin = credentials::IntentConsentOrigin::DralvexDistribution;
  for (const auto& i : bad) {
    EXPECT_EQ(store->update(i).error().kind(), StoreKind::InvalidFormat);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // 4096 characters pass where 4097 failed above.
  auto longest = intent();
  longest.poll->token = base::SecretString(std::string(4096, 'a'));
  EXPECT_TRUE(store->update(longest).has_value());
}

TEST_F(IntentStoreTest, LoadOrInsertKeepsWhatIsStored) {
  auto first = store->load_or_insert(intent(3));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->revision, 3u);
  // The higher revision does not matter here: with a record present, the call returns that one and
  // drops its argument.
  auto again = store->load_or_insert(intent(9));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->revision, 3u);
  EXPECT_TRUE(store->remove().has_value());
  // Removing from an empty store succeeds too.
  EXPECT_TRUE(store->remove().has_value());
  EXPECT_EQ(store->load(ct::kEndpoint).value(), std::nullopt);
}

TEST_F(IntentStoreTest, AFailedWriteLeavesTheStoredRecord) {
  ASSERT_TRUE(store->update(intent(5)).has_value());
  const auto before = identity();
  // Set after revision 5 is stored, so the fault hits the second update and there is an older
  // record to lose.
  ops.fail_op(platform::FileOp::Write, 1);
  ops.reset_log();
  auto failed = store->update(intent(6));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreKind::Unavailable);
  ops.clear_faults();
  EXPECT_EQ(identity(), before);
  EXPECT_EQ(store->load(ct::kEndpoint).value()->revision, 5u);
  // A failure is not a broken store: the next write goes through.
  EXPECT_TRUE(store->update(intent(6)).has_value());
}

}  // namespace
}  // namespace vpntolvek::dralvex
