/*
 * Checks the enrolment workflow in two layers: tasks that each make one server call, and pure
 * functions that derive the next stored intent. The task tests inject a recording API, run a task
 * to its end and compare the last call and its token with the reply variant that comes back. The
 * intent tests start from one fixed intent and pass the time in as a number, so no real clock is
 * involved. A successful change raises the revision by one, and a refused change yields no intent.
 */
#include "dralvex/workflow.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "../credentials/fixtures.hpp"
#include "vpntolvek/async/async.hpp"

namespace vpntolvek::dralvex {
namespace {

using namespace std::chrono_literals;
namespace ct = credentials::test;

// A fixed present; the creation, update and expiry times below are offsets from it, which makes
// the boundary cases exact.
constexpr std::int64_t kWorkflowNow = 1767225600;
const base::Uuid kWorkflowEnrollment = ct::uuid("99999999-9999-4999-8999-999999999999");

credentials::DralvexIntent workflow_intent(
    credentials::IntentConsentOrigin origin = credentials::IntentConsentOrigin::DesktopConfirmation) {
  credentials::DralvexIntent i;
  i.intent_id = ct::uuid("66666666-6666-4666-8666-666666666666");
  i.endpoint_id = ct::kEndpoint;
  i.contract_id = 123;
  i.installation_code = -45;
  i.consent_origin = origin;
  i.revision = 3;
  // Creation lies 100 s back and the last update 50 s back. A clock at now - 50 is therefore the
  // earliest that does not precede the update, and now - 51 is refused.
  i.created_at_unix_seconds = kWorkflowNow - 100;
  i.updated_at_unix_seconds = kWorkflowNow - 50;
  // The poll credential expires 10 s after the fixed present, the boundary that the status cases
  // step across.
  i.poll = credentials::WirePollMetadata{credentials::CanonicalId{kWorkflowEnrollment}, base::SecretString(ct::token(0xC1)),
                                         static_cast<std::uint64_t>(kWorkflowNow + 10)};
  return i;
}

// Answers every call at once and remembers which call it was and the token.
class RecordingApi final : public DralvexEnrollmentApi {
 public:
  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> create_enrollment(EnrollmentRequest) const override {
    note("create", "");
    // Unavailable is an outcome in the success channel, not an error, so the task still replies
    // with an enrolment result.
    co_return outcome::Unavailable{5s};
  }
  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> reactivate_enrollment(EnrollmentRequest) const override {
    note("reactivate", "");
    co_return outcome::Unavailable{5s};
  }
  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> enrollment_status(EnrollmentRequest,
                                                                         base::SecretString t) const override {
    note("status", t.view());
    co_return outcome::Unavailable{5s};
  }
  asio::awaitable<EnrollmentResult<void>> cancel_enrollment(EnrollmentRequest, base::SecretString t) const override {
    note("cancel", t.view());
    co_return EnrollmentResult<void>{};
  }
  asio::awaitable<EnrollmentResult<IssuedDralvexCredential>> exchange_enrollment(EnrollmentRequest,
                                                                                 base::SecretString t) const override {
    note("exchange", t.view());
    // The one call here that fails, which lets the exchange test check that an error travels
    // inside the reply.
    co_return std::unexpected(DralvexEnrollmentError(DralvexEnrollmentErrorKind::Rejected));
  }
  std::string last() const {
    std::lock_guard lock(m_);
    return last_;
  }

 private:
  // The API methods are const, hence the mutable members. The lock covers a write made on a
  // runtime thread while the test reads.
  void note(std::string_view kind, std::string_view token) const {
    std::lock_guard lock(m_);
    // A call without a token is recorded as its bare name, so "create" also proves that no token
    // was passed.
    last_ = std::string(kind) + (token.empty() ? "" : " " + std::string(token));
  }
  mutable std::mutex m_;
  mutable std::string last_;
};

class WorkflowTaskTest : public ::testing::Test {
 protected:
  async::Runtime runtime;
  std::shared_ptr<RecordingApi> api = std::make_shared<RecordingApi>();
  const base::Uuid operation = base::Uuid::random_v4();
  EnrollmentRequest request() const { return enrollment_request(workflow_intent(), "Front desk").value(); }
  // Blocks until the task has finished, so `last()` read afterwards belongs to this run.
  DralvexWorkflowOutcome run(asio::awaitable<DralvexWorkflowOutcome> task) {
    return std::move(runtime.block_on(std::move(task)).value());
  }
};

TEST_F(WorkflowTaskTest, StatusWhileThePollCredentialLastsThenReactivation) {
  struct Case {
    bool with_poll;
    std::int64_t now;
    std::string call;
  };
  const std::vector<Case> cases = {
      {true, kWorkflowNow + 9, "status " + ct::token(0xC1)},
      {true, kWorkflowNow + 10, "reactivate"},  // the expiry itself is too late
      {true, -1, "reactivate"},
      {false, kWorkflowNow, "reactivate"},
  };
  for (const auto& c : cases) {
    std::optional<credentials::WirePollMetadata> poll;
    // The temporary intent lives until the end of this statement, so the poll data is cloned out
    // of it.
    if (c.with_poll) poll = workflow_intent().poll->clone();
    auto out = run(run_status_task(api, operation, request(), std::move(poll), c.now));
    EXPECT_EQ(api->last(), c.call) << c.now;
    EXPECT_EQ(out.operation_id, operation);
    // Status and reactivation share this reply type; only the recorded call tells them apart.
    ASSERT_TRUE(std::holds_alternative<workflow_reply::Enrollment>(out.reply));
  }
}

// The tokens differ between cancel and exchange, so a token swapped or dropped on the way to the
// API shows in the recorded text.
TEST_F(WorkflowTaskTest, EachTaskMakesItsOneCallWithItsToken) {
  auto created = run(run_create_task(api, operation, request()));
  EXPECT_EQ(api->last(), "create");
  EXPECT_TRUE(std::holds_alternative<workflow_reply::Enrollment>(created.reply));
  auto cancelled = run(run_cancel_task(api, operation, request(), base::SecretString("tok-c")));
  EXPECT_EQ(api->last(), "cancel tok-c");
  ASSERT_TRUE(std::holds_alternative<workflow_reply::Cancel>(cancelled.reply));
  // A cancel has no payload; having a value is its whole success.
  EXPECT_TRUE(std::get<workflow_reply::Cancel>(cancelled.reply).result.has_value());
  auto exchanged = run(run_exchange_task(api, operation, request(), base::SecretString("tok-e")));
  EXPECT_EQ(api->last(), "exchange tok-e");
  ASSERT_TRUE(std::holds_alternative<workflow_reply::Exchange>(exchanged.reply));
  EXPECT_EQ(std::get<workflow_reply::Exchange>(exchanged.reply).result.error().kind(),
            DralvexEnrollmentErrorKind::Rejected);
}

TEST(WorkflowIntentTest, APollCredentialIsStoredOnlyWhenItIsSound) {
  const auto base = workflow_intent();
  auto stored = with_poll_credential(base, kWorkflowEnrollment, PollCredential{base::SecretString(ct::token(0xC2)), 99}, kWorkflowNow);
  ASSERT_TRUE(stored.has_value());
  // The base intent has revision 3, so one change gives 4.
  EXPECT_EQ(stored->revision, 4u);
  EXPECT_EQ(stored->updated_at_unix_seconds, static_cast<std::uint64_t>(kWorkflowNow));
  EXPECT_EQ(stored->poll->token.view(), ct::token(0xC2));
  EXPECT_EQ(stored->poll->request_id.value, kWorkflowEnrollment);
  // 99 lies far before the fixed present and is still stored. This step rejects an expiry of zero
  // but does not compare it with the clock; the status task does that later.
  EXPECT_EQ(stored->poll->expires_at_unix_seconds, 99u);

  struct Case {
    std::string name;
    base::Uuid enrollment;
    std::string token;
    std::uint64_t expires;
    std::int64_t now;
  };
  // Each row spoils one input and leaves the rest as in the accepted call above, except the last,
  // whose clock also precedes the last update.
  const std::vector<Case> bad = {
      {"nil enrollment", base::Uuid{}, ct::token(0xC2), 99, kWorkflowNow},
      {"no expiry", kWorkflowEnrollment, ct::token(0xC2), 0, kWorkflowNow},
      {"empty token", kWorkflowEnrollment, "", 99, kWorkflowNow},
      {"4097 bytes", kWorkflowEnrollment, std::string(4097, 'p'), 99, kWorkflowNow},
      {"control byte", kWorkflowEnrollment, "poll\ntoken", 99, kWorkflowNow},
      {"C1 control", kWorkflowEnrollment, "poll\xC2\x85token", 99, kWorkflowNow},
      {"clock before the last update", kWorkflowEnrollment, ct::token(0xC2), 99, kWorkflowNow - 51},
      {"clock before 1970", kWorkflowEnrollment, ct::token(0xC2), 99, -1},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(
        with_poll_credential(base, c.enrollment, PollCredential{base::SecretString(c.token), c.expires}, c.now))
        << c.name;
  }
  // 4096 bytes is the longest token accepted; the 4097-byte row above is the first refused.
  EXPECT_TRUE(
      with_poll_credential(base, kWorkflowEnrollment, PollCredential{base::SecretString(std::string(4096, 'p')), 99}, kWorkflowNow));
  auto last = base.clone();
  // Adding one to the largest value would wrap to 0 and make the newest intent look oldest, so the
  // change is refused.
  last.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(with_poll_credential(last, kWorkflowEnrollment, PollCredential{base::SecretString(ct::token(0xC2)), 99}, kWorkflowNow));
}

TEST(WorkflowIntentTest, TakingTheCredentialOutAndMarkingACancellation) {
  // Returns the credential and the intent without it as a pair, so the token is no longer in the
  // intent that goes on to be stored.
  auto taken = take_poll_credential(workflow_intent(), kWorkflowNow);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->poll.token.view(), ct::token(0xC1));
  EXPECT_FALSE(taken->intent.poll.has_value());
  EXPECT_EQ(taken->intent.revision, 4u);
  // One second before the last update: the same clock rule as for storing a credential.
  EXPECT_FALSE(take_poll_credential(workflow_intent(), kWorkflowNow - 51));
  auto bare = workflow_intent();
  // Without a poll credential there is nothing to take, and also no token to cancel with, as the
  // last check shows.
  bare.poll.reset();
  EXPECT_FALSE(take_poll_credential(bare, kWorkflowNow));

  auto marked = marked_for_cancellation(workflow_intent(), kWorkflowNow);
  ASSERT_TRUE(marked.has_value());
  // Marking records the pending action and raises the revision; the server call itself belongs to
  // the cancel task.
  EXPECT_EQ(marked->pending_action, credentials::IntentPendingAction::CancelEnrollment);
  EXPECT_EQ(marked->revision, 4u);
  // Only an enrolment the user confirmed is cancelled at the server.
  EXPECT_FALSE(marked_for_cancellation(workflow_intent(credentials::IntentConsentOrigin::DralvexDistribution), kWorkflowNow));
  EXPECT_FALSE(marked_for_cancellation(bare, kWorkflowNow));
}

}  // namespace
}  // namespace vpntolvek::dralvex
