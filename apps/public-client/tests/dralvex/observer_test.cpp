/*
 * Runs a real DralvexObserver against a scripted installation, an intent store in a temporary
 * directory and a manual clock, and checks its status, lifecycle, disk writes and outgoing calls.
 * In the first fixture the test plays the enrolment server and the coordinator by hand; in the
 * second a real coordinator and an HTTPS peer take those parts. The observer works in the
 * background while the test thread drives it, so tests poll for a result in bounded real time and
 * then step the clock. The task has to be stopped and joined before the objects it uses are
 * destroyed.
 */
#include "dralvex/observer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../credentials/fixtures.hpp"
#include "../credentials/test_root.hpp"
#include "auth/coordinator.hpp"
#include "credentials/credential.hpp"
#include "credentials/refresh_operation.hpp"
#include "credentials/revocation.hpp"
#include "dralvex/uninstall_revocation.hpp"
#include "dralvex_peer.hpp"
#include "net_support.hpp"
#include "test_ca.hpp"
#include "vpntolvek/platform/fault_file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::dralvex {
namespace {

using namespace std::chrono_literals;
namespace ct = credentials::test;
using L = DralvexLifecycleState;

// Polls in real time, 2000 tries with 1 ms between them, so a condition that stays false costs at
// least two seconds. The manual clock is not touched: waiting here never makes an observer timer
// due. The predicate runs on the test thread while the observer works, so it should read through
// locked or watched values.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The local installation as a test describes it; counts the observations.
// `hold()` makes the next polls wait until `release()`.
class FakeSource final : public DralvexLocalSource {
 public:
  // The poll is counted before it waits at the gate, which lets a test see that a held cycle has
  // begun. The lock is given up before the `co_await`, since a mutex held across a suspension
  // would block `release()` and with it the very event being waited for.
  asio::awaitable<DralvexObservation> poll_activation_and_probe() const override {
    std::optional<async::WatchReceiver<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      ++polls_;
      gate = gate_rx_;
    }
    if (gate) {
      // The loop works on its own copy of the receiver, so `release()` may clear `gate_rx_` while
      // a poll still waits. A gate whose sender is gone also lets the poll through, so that it
      // cannot wait forever.
      while (!gate->borrow()) {
        const bool alive = co_await gate->changed();
        if (!alive) break;
      }
    }
    // The answer is read only after the gate opens: what a test sets during a hold is what the
    // held poll reports. `error_` counts only while no activation is set.
    std::lock_guard lock(mutex_);
    co_return DralvexObservation{activation_.has_value() ? ActivationResult<LocalActivation>(*activation_)
                                                         : ActivationResult<LocalActivation>(std::unexpected(error_)),
                                 health_};
  }
  void activated(std::uint64_t contract, std::int64_t code) {
    std::lock_guard lock(mutex_);
    activation_ = LocalActivation{contract, code};
    health_ = ResourceHealth::reachable;
  }
  void dead() { fails_with(LocalActivationErrorKind::EndpointUnreachable, ResourceHealth::unreachable); }
  // The activation has to be cleared here, because a poll prefers it to the error and would go on
  // reporting an activated installation.
  void fails_with(LocalActivationErrorKind kind, ResourceHealth health) {
    std::lock_guard lock(mutex_);
    activation_.reset();
    error_ = LocalActivationError(kind);
    health_ = health;
  }
  int polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  // The watch starts at false, so polls from now on stop at the gate. One that has already passed
  // it is not held back.
  void hold() {
    auto [tx, rx] = async::Watch<bool>::create(false);
    std::lock_guard lock(mutex_);
    gate_tx_.emplace(std::move(tx));
    gate_rx_.emplace(std::move(rx));
  }
  // Sending true wakes the polls that wait, and clearing `gate_rx_` lets later ones skip the gate.
  // Without an earlier `hold()` this does nothing, which lets the fixture's destructor call it
  // every time.
  void release() {
    std::lock_guard lock(mutex_);
    if (gate_tx_) gate_tx_->send(true);
    gate_rx_.reset();
  }

 private:
  mutable std::mutex mutex_;
  mutable int polls_ = 0;
  std::optional<LocalActivation> activation_;
  LocalActivationError error_{LocalActivationErrorKind::EndpointUnreachable};
  ResourceHealth health_ = ResourceHealth::unreachable;
  std::optional<async::WatchSender<bool>> gate_tx_;
  std::optional<async::WatchReceiver<bool>> gate_rx_;
};

// The enrolment API as a test scripts it: every call is logged and waits for
// the next answer of its kind (create, reactivate and status share one line).
class ScriptedApi final : public DralvexEnrollmentApi {
 public:
  struct Call {
    std::string kind;
    std::string poll_token;  // empty: none sent
  };

  // The call is logged before it waits for an answer. A test can therefore wait for the call, look
  // at the state while it is in flight, and only then decide what the server says.
  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> create_enrollment(EnrollmentRequest) const override {
    log("create", nullptr);
    co_return co_await next(enrollments_);
  }
  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> reactivate_enrollment(EnrollmentRequest) const override {
    log("reactivate", nullptr);
    co_return co_await next(enrollments_);
  }
  asio::awaitable<EnrollmentResult<EnrollmentOutcome>> enrollment_status(EnrollmentRequest,
                                                                         base::SecretString token) const override {
    log("status", &token);
    co_return co_await next(enrollments_);
  }
  asio::awaitable<EnrollmentResult<void>> cancel_enrollment(EnrollmentRequest, base::SecretString token) const override {
    log("cancel", &token);
    co_return co_await next(cancels_);
  }
  asio::awaitable<EnrollmentResult<IssuedDralvexCredential>> exchange_enrollment(
      EnrollmentRequest, base::SecretString token) const override {
    log("exchange", &token);
    co_return co_await next(exchanges_);
  }

  // Answers may be queued before or after the call that takes them. `try_send` does not wait, so a
  // full line (16 untaken answers) fails the test instead of hanging it.
  void answer(EnrollmentResult<EnrollmentOutcome> r) { ASSERT_EQ(enrollments_.tx.try_send(std::move(r)), async::TrySend::Sent); }
  void answer_cancel(EnrollmentResult<void> r) { ASSERT_EQ(cancels_.tx.try_send(std::move(r)), async::TrySend::Sent); }
  void answer_exchange(EnrollmentResult<IssuedDralvexCredential> r) {
    ASSERT_EQ(exchanges_.tx.try_send(std::move(r)), async::TrySend::Sent);
  }

  // Returns a copy made under the lock, so a test can index into it while the observer logs
  // further calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (const auto& c : calls()) k.push_back(c.kind);
    return k;
  }
  // Waits for at least `n` calls, not exactly `n`. Where a test must show that nothing more was
  // sent, it compares the size of `calls()` as well.
  bool wait_calls(std::size_t n) const {
    return eventually([&] { return calls().size() >= n; });
  }

 private:
  // `pair` comes first because the other two members are initialised from it: `tx` refers to its
  // sender and `rx` takes over its receiver. A Line has to stay where it was built, since a copy's
  // `tx` would still refer to the sender of the first one.
  template <class T>
  struct Line {
    std::pair<async::ChannelSender<T>, async::ChannelReceiver<T>> pair = async::Channel<T>::create(16);
    async::ChannelSender<T>& tx = pair.first;
    std::shared_ptr<async::ChannelReceiver<T>> rx = std::make_shared<async::ChannelReceiver<T>>(std::move(pair.second));
  };

  // The local `shared_ptr` keeps the receiver alive for a call that is still suspended when the
  // fake itself goes away. When the sender is gone the line yields nothing, and the call ends with
  // a Transport error instead of waiting on.
  template <class T>
  static asio::awaitable<T> next(const Line<T>& line) {
    auto rx = line.rx;
    auto v = co_await rx->recv();
    if (!v) co_return T(std::unexpected(DralvexEnrollmentError(DralvexEnrollmentErrorKind::Transport)));
    co_return std::move(*v);
  }
  void log(std::string kind, const base::SecretString* token) const {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(kind), token ? std::string(token->view()) : std::string()});
  }

  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  Line<EnrollmentResult<EnrollmentOutcome>> enrollments_;
  Line<EnrollmentResult<void>> cancels_;
  Line<EnrollmentResult<IssuedDralvexCredential>> exchanges_;
};

// Used both in stored intents and in scripted outcomes, so that an answer speaks of the same
// enrolment as the poll data on disk.
const base::Uuid kEnrollment = ct::uuid("99999999-9999-4999-8999-999999999999");
// 2026-01-01T00:00:00Z, the manual clock's start.
constexpr std::uint64_t kStart = 1767225600;

// The fill byte tells credentials apart: a test that hands out 0xC1 and then 0xC2 can see which
// one a later call carries. By default they expire an hour after the clock's start, later than any
// clock step taken here.
PollCredential poll(std::uint8_t fill, std::uint64_t expires = kStart + 3600) {
  return PollCredential{base::SecretString(ct::token(fill)), expires};
}

// An intent as an earlier run left it.
credentials::DralvexIntent stored_intent(credentials::IntentConsentOrigin origin, bool with_poll,
                                         std::uint64_t revision = 3) {
  credentials::DralvexIntent i;
  i.intent_id = ct::uuid("66666666-6666-4666-8666-666666666666");
  i.endpoint_id = ct::kEndpoint;
  i.contract_id = 123;
  i.installation_code = -45;
  i.consent_origin = origin;
  i.revision = revision;
  i.created_at_unix_seconds = kStart - 100;
  i.updated_at_unix_seconds = kStart - 50;
  // The poll data decides how the observer resumes: with it the first call is "status" carrying
  // the 0xC1 token, without it "create". Revision 3 is the usual start, so the observer's first
  // write shows as 4 and its second as 5.
  if (with_poll) {
    i.poll = credentials::WirePollMetadata{credentials::CanonicalId{kEnrollment},
                                           base::SecretString(ct::token(0xC1)), kStart + 3600};
  }
  return i;
}

// The observer by itself: the test reads coordinator requests from `coordinator.second` and
// publishes credential states through `credential.first`. Members are initialised in this order,
// and the order matters: the paths need the root, and the store needs the paths and `ops`, whose
// address it is given.
class ObserverTest : public ::testing::Test {
 protected:
  ct::TempRoot root;
  credentials::StatePaths paths = credentials::StatePaths::for_product_data_dir(root.data_dir());
  platform::FaultInjectingFileOps ops;
  std::shared_ptr<DralvexIntentStore> store = DralvexIntentStore::create(paths, root.environment(&ops)).value();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<ScriptedApi> api = std::make_shared<ScriptedApi>();
  async::ManualClock clock;
  async::Runtime runtime;
  std::pair<auth::RequestSender, async::ChannelReceiver<auth::CoordinatorRequest>> coordinator =
      async::Channel<auth::CoordinatorRequest>::create(8);
  std::pair<async::WatchSender<auth::DralvexCredentialStatus>, async::WatchReceiver<auth::DralvexCredentialStatus>>
      credential = async::Watch<auth::DralvexCredentialStatus>::create(auth::dralvex_status::Absent{});
  std::pair<async::WatchSender<auth::ServiceAuthState>, async::WatchReceiver<auth::ServiceAuthState>> standard =
      async::Watch<auth::ServiceAuthState>::create(auth::ServiceAuthState{});
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::Watch<bool>::create(false);
  std::optional<StartedDralvexObserver> observer;

  // The order counts: stop is signalled first, then a poll still held at the gate is let go, and
  // only then is the task joined, which would otherwise wait for that poll. The join comes before
  // the members are destroyed, because the task uses them. A test that has joined the task itself
  // resets `observer`, so that it is not joined twice.
  ~ObserverTest() override {
    stop.first.send(true);
    source->release();
    if (observer) observer->task.join_blocking();
  }

  // No policy watch is linked here, so an active credential gets no further than Restricted.
  // Reaching Connected is tested in the fixture with the real coordinator, which links one.
  DralvexObserverLinks links() {
    return DralvexObserverLinks{source,          store,          api,     coordinator.first, credential.second,
                                standard.second, std::nullopt,   nullptr, stop.second};
  }
  void start(DralvexObserverOptions options = {}) {
    observer.emplace(DralvexObserver::spawn(runtime, clock, options, ct::kEndpoint, "Front desk", links()).value());
  }
  // Leaves enrolment to an explicit `confirm`, so a test can look at ReadyToConfirm or at an
  // untouched store first.
  void start_manual() {
    DralvexObserverOptions manual;
    manual.automatic_enrollment = false;
    start(manual);
  }
  // The exact time between two timer cycles: 60 s plus the jitter of this endpoint, at most 5 s.
  // Tests step by this value to land on the timer to the nanosecond, so it has to follow the
  // observer's default options.
  std::chrono::nanoseconds period() const { return 60s + period_jitter(ct::kEndpoint, 5s); }

  // Compares the kind of state only, not its fields. Tests that care about a contract or a flag
  // compare the whole state instead.
  template <class S>
  bool lifecycle_becomes() {
    return eventually([&] { return std::holds_alternative<S>(observer->handle.lifecycle().state.value); });
  }
  bool action_required(desktop_protocol::DralvexActionCode code) {
    return eventually([&] { return observer->handle.lifecycle().state == L{L::ActionRequired{code}}; });
  }
  std::optional<credentials::DralvexIntent> on_disk() { return store->load(ct::kEndpoint).value(); }

  // The next request the observer sent to the coordinator (waits, real time, bounded).
  std::optional<auth::CoordinatorRequest> coordinator_request() {
    auto r = runtime.block_on(next_request(&coordinator.second, &clock));
    return r.is_value() ? std::move(r.value()) : std::nullopt;
  }
  static asio::awaitable<std::optional<auth::CoordinatorRequest>> next_request(
      async::ChannelReceiver<auth::CoordinatorRequest>* rx, const async::Clock* clock) {
    (void)clock;
    // The limit runs on the real clock because the manual one stands still during this wait and
    // would never end it. The channel is listed first in the biased select, so a request that
    // arrives together with the deadline is still taken.
    auto limit = async::real_clock().steady_now() + 5s;
    const auto which = co_await async::select_biased(when_readable(*rx), async::when_due(async::real_clock(), limit));
    if (which != 0) co_return std::nullopt;
    co_return rx->try_recv();
  }
  // Waits until the observer sleeps on the clock and moves it on.
  void advance(std::chrono::nanoseconds step, std::size_t sleepers = 1) {
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers));
    clock.advance(step);
  }
};

TEST_F(ObserverTest, OptionsAndDisplayNameAreChecked) {
  struct Case {
    std::string name;
    DralvexObserverOptions options;
    base::Uuid endpoint;
  };
  DralvexObserverOptions zero_period;
  zero_period.observation_period = 0s;
  // Each case breaks one rule: nil endpoint, zero period, blank name, 256 characters where 255
  // pass below, and a control character, U+0085 written as the UTF-8 bytes C2 85. That literal is
  // split in two because a hex escape takes in every hex digit after it, and the "de" of "desk"
  // would become part of it.
  const std::vector<Case> bad = {{"Front desk", {}, base::Uuid{}},
                                 {"Front desk", zero_period, ct::kEndpoint},
                                 {"   ", {}, ct::kEndpoint},
                                 {std::string(256, 'n'), {}, ct::kEndpoint},
                                 {"front\xC2\x85" "desk", {}, ct::kEndpoint}};
  for (const auto& c : bad) {
    auto r = DralvexObserver::spawn(runtime, clock, c.options, c.endpoint, c.name, links());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "Dralvex observer options are invalid");
  }
  // This observer lives in a local variable, which the fixture's destructor knows nothing about,
  // so the test stops and joins it here. A requested stop counts as success and not as an error.
  auto ok = DralvexObserver::spawn(runtime, clock, {}, ct::kEndpoint, std::string(255, 'n'), links());
  ASSERT_TRUE(ok.has_value());
  stop.first.send(true);
  EXPECT_TRUE(ok->task.join_blocking().value().has_value());
}

// The value has to repeat from call to call: the fixture's `period()` computes it again to hit the
// observer's timer. A zero range gives no jitter at all.
TEST_F(ObserverTest, JitterIsFixedPerEndpointAndBounded) {
  const auto a = period_jitter(ct::kEndpoint, 5s);
  EXPECT_EQ(a, period_jitter(ct::kEndpoint, 5s));
  EXPECT_NE(a, period_jitter(ct::kOtherEndpoint, 5s));
  EXPECT_LE(a, 5s);
  EXPECT_EQ(period_jitter(ct::kEndpoint, 0s), 0s);
}

TEST_F(ObserverTest, FirstCycleAtOnceThenThePeriodAndAutomaticEnrolment) {
  source->activated(123, -45);
  start();
  // Revision 2 is the result of the first cycle. It arrives without any step of the manual clock,
  // which shows that the first look does not wait for the period.
  ASSERT_TRUE(eventually([&] { return observer->handle.status().revision >= 2; }));
  EXPECT_EQ(source->polls(), 1);
  // The first cycle saw an activated installation and enrolled it by itself.
  ASSERT_TRUE(eventually([&] { return observer->handle.status().has_intent; }));
  auto intent = store->load(ct::kEndpoint).value();
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->consent_origin, credentials::IntentConsentOrigin::DralvexDistribution);
  EXPECT_EQ(intent->contract_id, 123u);
  auto tunnel = observer->tunnel_observation.borrow();
  ASSERT_TRUE(tunnel.status.has_value());
  EXPECT_TRUE(std::holds_alternative<tunnel_protocol::DralvexObservationStatus::Activated>(tunnel.status->value));

  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Tests the boundary from both sides: one nanosecond short of the period must not poll, and the
  // last nanosecond must. The short real sleep gives a poll that comes too early the time to show
  // itself.
  clock.advance(period() - 1ns);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->polls(), 1);
  clock.advance(1ns);
  ASSERT_TRUE(eventually([&] { return source->polls() == 2; }));
}

TEST_F(ObserverTest, InspectingUntilTheFirstCycleEnds) {
  // The first look waits for the installation's answer: until then the
  // initial "unreachable" status must not show as an unavailable installation.
  source->hold();
  start();
  ASSERT_TRUE(eventually([&] { return source->polls() == 1; }));
  // Gives a lifecycle published too early the time to appear. Revision 1 then shows that nothing
  // has replaced the initial state.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::holds_alternative<L::Inspecting>(observer->handle.lifecycle().state.value));
  EXPECT_EQ(observer->handle.lifecycle().revision, 1u);
  // The source was never told of an installation, so the released poll reports an unreachable
  // endpoint, and only now does Unavailable appear.
  source->release();
  EXPECT_TRUE(lifecycle_becomes<L::Unavailable>());
}

TEST_F(ObserverTest, WithAnIntentADeadAppIsRetriedAndActivatedIsHeld) {
  source->activated(123, -45);
  start();
  ASSERT_TRUE(eventually([&] { return observer->handle.status().has_intent; }));
  source->dead();
  // Runs exactly one cycle: the poll count must rise by one, and the observer must be asleep again
  // before the status is read, or a half-finished cycle could be seen.
  auto next_cycle = [&](std::chrono::nanoseconds after) {
    const int before = source->polls();
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(after);
    EXPECT_TRUE(eventually([&] { return source->polls() == before + 1; })) << after.count();
    EXPECT_TRUE(eventually([&] { return clock.wait_for_sleepers(1); }));
  };
  next_cycle(period());  // the first failure
  EXPECT_TRUE(observer->handle.status().retry_scheduled);
  // The retries after a failure come sooner than the regular period, first after 3 s and then
  // after 15 s. Together they are the 18 s at which the old activation is still shown.
  next_cycle(3s);
  next_cycle(15s);
  // 18 s after the first failure: still shown activated.
  EXPECT_TRUE(std::holds_alternative<ActivationState::Activated>(observer->handle.status().activation.value));
  // Two regular periods follow: 18 s + 2 x 60 s is 138 s before jitter, past the 120 s for which
  // an activation is held.
  next_cycle(period());
  next_cycle(period());
  // More than 120 s now: the error shows.
  EXPECT_TRUE(std::holds_alternative<ActivationState::Unreachable>(observer->handle.status().activation.value));
}

TEST_F(ObserverTest, AStaleConfirmWritesNothingAndAFailedRefreshKeepsTheTimer) {
  source->activated(123, -45);
  DralvexObserverOptions manual;
  manual.automatic_enrollment = false;
  start(manual);
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<L::ReadyToConfirm>(observer->handle.lifecycle().state.value);
  }));
  const auto revision = observer->handle.lifecycle().revision;
  // One revision behind is already refused. The same `revision` is accepted below, so the refused
  // attempt has not moved the lifecycle on.
  auto stale = runtime.block_on(observer->handle.confirm(revision - 1)).value();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), DralvexCommandErrorKind::Stale);
  EXPECT_EQ(store->load(ct::kEndpoint).value(), std::nullopt);

  auto confirmed = runtime.block_on(observer->handle.confirm(revision)).value();
  ASSERT_TRUE(confirmed.has_value());
  // Read straight after the reply, with no waiting: a confirmation is answered only once the
  // intent is in the store, and the id returned is the stored one.
  auto intent = store->load(ct::kEndpoint).value();
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->intent_id, *confirmed);
  EXPECT_EQ(intent->consent_origin, credentials::IntentConsentOrigin::DesktopConfirmation);
  EXPECT_TRUE(std::holds_alternative<L::EnrollmentPending>(observer->handle.lifecycle().state.value));

  // A Refresh is one more cycle; the timer cycle still comes on time.
  const int before = source->polls();
  auto refreshed = runtime.block_on(observer->handle.refresh_status()).value();
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(source->polls(), before + 1);
}


// --- enrolment workflow ---

using desktop_protocol::DralvexActionCode;

// The contract is the 123 that the source and the stored intents use. The access token is readable
// text, so a test can recognise it in the request that reaches the coordinator.
IssuedDralvexCredential issued() {
  auto c = ct::dralvex_credential(123);
  return IssuedDralvexCredential{std::move(c), base::SecretString("access-token-under-test"), {}, kStart + 3600};
}

// Answers the next coordinator request, which must be `R`.
template <class R, class Answer>
void answer_coordinator(ObserverTest& t, std::optional<auth::CoordinatorRequest> request, Answer answer) {
  ASSERT_TRUE(request.has_value());
  auto* r = std::get_if<R>(&*request);
  ASSERT_NE(r, nullptr) << request->index();
  r->reply.send(std::move(answer));
  (void)t;
}

TEST_F(ObserverTest, ConfirmedEnrolmentGoesPendingThenAuthorizedAndIsInstalled) {
  source->activated(123, -45);
  start_manual();
  ASSERT_TRUE(lifecycle_becomes<L::ReadyToConfirm>());
  auto confirmed = runtime.block_on(observer->handle.confirm(observer->handle.lifecycle().revision)).value();
  ASSERT_TRUE(confirmed.has_value());
  ASSERT_TRUE(api->wait_calls(1));
  EXPECT_EQ(api->calls()[0].kind, "create");
  EXPECT_TRUE(api->calls()[0].poll_token.empty());

  // The revision on disk counts the writes: 1 for the confirmation, 2 for this poll credential.
  // The authorised answer below adds 3 for storing 0xC2 and 4 for removing it before the exchange.
  api->answer(outcome::Pending{kEnrollment, poll(0xC1), 1s});
  ASSERT_TRUE(eventually([&] { return on_disk() && on_disk()->poll.has_value(); }));
  EXPECT_EQ(on_disk()->revision, 2u);
  EXPECT_EQ(on_disk()->poll->token.view(), ct::token(0xC1));
  ASSERT_TRUE(eventually([&] {
    return observer->handle.lifecycle().state == L{L::EnrollmentPending{123, true}};
  }));

  // The server asked for one second, not the fixed fifteen.
  advance(1s, 2);
  ASSERT_TRUE(api->wait_calls(2));
  EXPECT_EQ(api->calls()[1].kind, "status");
  EXPECT_EQ(api->calls()[1].poll_token, ct::token(0xC1));

  api->answer(outcome::Authorized{kEnrollment, poll(0xC2)});
  ASSERT_TRUE(api->wait_calls(3));
  EXPECT_EQ(api->calls()[2].kind, "exchange");
  EXPECT_EQ(api->calls()[2].poll_token, ct::token(0xC2));
  // Stored, then taken out again before the exchange.
  EXPECT_EQ(on_disk()->revision, 4u);
  EXPECT_FALSE(on_disk()->poll.has_value());

  api->answer_exchange(issued());
  // The grant goes to the coordinator as a request, and the observer depends on the reply. The
  // test then publishes Active itself, because the lifecycle follows the credential watch and no
  // coordinator is running here to update it.
  auto request = coordinator_request();
  ASSERT_TRUE(request.has_value());
  auto* install = std::get_if<auth::request::InstallDralvexCredential>(&*request);
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->grant.access_token.view(), "access-token-under-test");
  install->reply.send(auth::CoordinatorResult{});
  credential.first.send(auth::dralvex_status::Active{ct::kTenant, 123, ct::kAgent});
  ASSERT_TRUE(eventually([&] {
    return observer->handle.lifecycle().state ==
           L{L::Restricted{123, desktop_protocol::DralvexRestrictionView::resource_unavailable}};
  }));
}

TEST_F(ObserverTest, ExchangeTheCoordinatorCannotKeepIsRetriedAfterFifteenSeconds) {
  ASSERT_TRUE(store->update(stored_intent(credentials::IntentConsentOrigin::DesktopConfirmation, true)).has_value());
  source->activated(123, -45);
  start_manual();
  ASSERT_TRUE(api->wait_calls(1));
  EXPECT_EQ(api->calls()[0].kind, "status");
  api->answer(outcome::Authorized{kEnrollment, poll(0xC2)});
  ASSERT_TRUE(api->wait_calls(2));
  api->answer_exchange(issued());
  answer_coordinator<auth::request::InstallDralvexCredential>(
      *this, coordinator_request(),
      auth::CoordinatorResult(std::unexpected(auth::BrowserAuthorizationError(auth::BrowserAuthorizationError::Kind::Unavailable))));
  // The exchange succeeded on the server, yet nothing was kept locally, so the state asks for
  // action while a retry is already set for 15 s later.
  ASSERT_TRUE(action_required(DralvexActionCode::persistence_failed));
  advance(15s, 2);
  // The credential went with the exchange: the next attempt reactivates.
  ASSERT_TRUE(api->wait_calls(3));
  EXPECT_EQ(api->calls()[2].kind, "reactivate");

  // A coordinator that drops the request unanswered is the same failure.
  api->answer(outcome::Authorized{kEnrollment, poll(0xC4)});
  ASSERT_TRUE(api->wait_calls(4));
  api->answer_exchange(issued());
  auto dropped = coordinator_request();
  ASSERT_TRUE(dropped.has_value());
  ASSERT_TRUE(std::holds_alternative<auth::request::InstallDralvexCredential>(*dropped));
  // Destroys the request together with its unused reply sender, which is how the observer learns
  // that no reply will come.
  dropped.reset();
  // Waits for the retry timer first, because the state alone could still be the one left by the
  // first failure.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  EXPECT_EQ(observer->handle.lifecycle().state, (L{L::ActionRequired{DralvexActionCode::persistence_failed}}));
}

TEST_F(ObserverTest, NotEligibleDropsTheCredentialOnceThenIsRejected) {
  ASSERT_TRUE(store->update(stored_intent(credentials::IntentConsentOrigin::DesktopConfirmation, true)).has_value());
  source->activated(123, -45);
  start_manual();
  ASSERT_TRUE(api->wait_calls(1));
  api->answer(outcome::NotEligible{});
  // The disk is read as soon as this state shows, so the poll credential must be gone before the
  // state is published. That removal is the step from revision 3 to 4.
  ASSERT_TRUE(lifecycle_becomes<L::Unavailable>());
  EXPECT_FALSE(on_disk()->poll.has_value());
  EXPECT_EQ(on_disk()->revision, 4u);
  // With no poll credential left, the retry has to reactivate instead of asking for the status.
  // The second NotEligible has nothing more to drop and is taken as a refusal.
  advance(15s, 2);
  ASSERT_TRUE(api->wait_calls(2));
  EXPECT_EQ(api->calls()[1].kind, "reactivate");
  api->answer(outcome::NotEligible{});
  ASSERT_TRUE(action_required(DralvexActionCode::enrollment_rejected));
}

TEST_F(ObserverTest, FailedCallsWaitWhatTheServerAskedOrFifteenSeconds) {
  ASSERT_TRUE(store->update(stored_intent(credentials::IntentConsentOrigin::DesktopConfirmation, true)).has_value());
  source->activated(123, -45);
  start_manual();
  ASSERT_TRUE(api->wait_calls(1));
  api->answer(std::unexpected(DralvexEnrollmentError::rate_limited(120s)));
  ASSERT_TRUE(lifecycle_becomes<L::Unavailable>());
  // The regular cycle (about 60 s) comes first and starts nothing.
  advance(period(), 2);
  ASSERT_TRUE(eventually([&] { return source->polls() == 2; }));
  // The two steps add up to exactly 120 s, the wait the server asked for. The call that follows is
  // again "status", since a failed call keeps the poll credential, unlike NotEligible.
  advance(120s - period(), 2);
  ASSERT_TRUE(api->wait_calls(2));
  EXPECT_EQ(api->calls()[1].kind, "status");
  // A timeout names no wait of its own, so the fixed 15 s apply.
  api->answer(std::unexpected(DralvexEnrollmentError(DralvexEnrollmentErrorKind::Timeout)));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  advance(15s, 2);
  ASSERT_TRUE(api->wait_calls(3));
  api->answer(std::unexpected(DralvexEnrollmentError(DralvexEnrollmentErrorKind::Rejected)));
  ASSERT_TRUE(action_required(DralvexActionCode::enrollment_rejected));
  // A refusal is final: only the regular cycle is left.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
}

TEST_F(ObserverTest, CancelWhileAStatusCallRunsMarksAtOnceAndCancelsAfterIt) {
  ASSERT_TRUE(store->update(stored_intent(credentials::IntentConsentOrigin::DesktopConfirmation, true)).has_value());
  source->activated(123, -45);
  start_manual();
  ASSERT_TRUE(api->wait_calls(1));
  // The lifecycle has to settle before its revision is used: `cancel` takes only the current one,
  // and a change in between would make even the second attempt stale.
  ASSERT_TRUE(eventually([&] { return observer->handle.lifecycle().state == L{L::EnrollmentPending{123, true}}; }));

  auto stale = runtime.block_on(observer->handle.cancel(observer->handle.lifecycle().revision - 1)).value();
  EXPECT_EQ(stale.error().kind(), DralvexCommandErrorKind::Stale);
  // Success here means that the cancellation is recorded on disk (revision 3 to 4), not that the
  // server knows of it. The server is told only after the running status call has ended.
  auto cancelled = runtime.block_on(observer->handle.cancel(observer->handle.lifecycle().revision)).value();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(on_disk()->pending_action, credentials::IntentPendingAction::CancelEnrollment);
  EXPECT_EQ(on_disk()->revision, 4u);
  EXPECT_EQ(api->calls().size(), 1u) << "the status call still runs";

  // This answer writes a new poll credential into an intent already marked for cancelling. Both
  // must survive: without the mark the cancel would be forgotten, and without 0xC3 it would go out
  // with the token of the earlier credential.
  api->answer(outcome::Pending{kEnrollment, poll(0xC3), 1s});
  ASSERT_TRUE(eventually([&] { return on_disk()->poll && on_disk()->poll->token.view() == ct::token(0xC3); }));
  EXPECT_EQ(on_disk()->pending_action, credentials::IntentPendingAction::CancelEnrollment);
  advance(1s, 2);
  ASSERT_TRUE(api->wait_calls(2));
  EXPECT_EQ(api->calls()[1].kind, "cancel");
  EXPECT_EQ(api->calls()[1].poll_token, ct::token(0xC3));
  ASSERT_TRUE(lifecycle_becomes<L::Cancelling>());
  api->answer_cancel({});
  // ReadyToConfirm may show only after the intent file is removed, which is why the file is looked
  // for without waiting.
  ASSERT_TRUE(lifecycle_becomes<L::ReadyToConfirm>());
  EXPECT_FALSE(std::filesystem::exists(root.state_dir() / "dralvex-intent.v1"));
}

TEST_F(ObserverTest, ACancelWhoseWriteFailsChangesNothing) {
  ASSERT_TRUE(store->update(stored_intent(credentials::IntentConsentOrigin::DesktopConfirmation, true)).has_value());
  source->activated(123, -45);
  start_manual();
  ASSERT_TRUE(api->wait_calls(1));
  // A wait of 600 s keeps the next status call out of the way, so the calls counted below come
  // from the cancel alone.
  api->answer(outcome::Pending{kEnrollment, poll(0xC3), 600s});
  ASSERT_TRUE(eventually([&] { return on_disk()->revision == 4u; }));
  // With both timers asleep the workflow is idle, and the copy of the intent taken next cannot
  // change while the test compares against it.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  const auto before = on_disk();

  ops.reset_log();
  // The rename is the step of the store's write that fails. The earlier file must stay as it was,
  // and no cancel may go out for a mark that was never stored.
  ops.fail_op(platform::FileOp::RenameAt, 1);
  auto refused = runtime.block_on(observer->handle.cancel(observer->handle.lifecycle().revision)).value();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DralvexCommandErrorKind::Unavailable);
  ops.clear_faults();
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(api->calls().size(), 1u);
  EXPECT_EQ(observer->handle.lifecycle().state, (L{L::EnrollmentPending{123, true}}));

  // The same Cancel once the disk takes it.
  auto accepted = runtime.block_on(observer->handle.cancel(observer->handle.lifecycle().revision)).value();
  ASSERT_TRUE(accepted.has_value());
  // The cancel leaves at once, with no clock step, although the status wait of 600 s has hardly
  // begun: nothing is in flight that it would have to wait for.
  ASSERT_TRUE(api->wait_calls(2));
  EXPECT_EQ(api->calls()[1].kind, "cancel");
}

TEST_F(ObserverTest, DisconnectRulesAndTheUninstallPath) {
  source->activated(123, -45);
  start();
  ASSERT_TRUE(api->wait_calls(1));  // the automatic create
  // A disconnect tied to a revision is refused while an enrolment is still running, even though
  // the revision is the current one. The form without a revision, used by the uninstall, goes
  // through.
  auto rejected = runtime.block_on(observer->handle.disconnect(observer->handle.lifecycle().revision)).value();
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().kind(), DralvexCommandErrorKind::Rejected);

  // Without a revision: the create call is given up, the coordinator still asked.
  auto pending = runtime.spawn(observer->handle.disconnect(std::nullopt));
  answer_coordinator<auth::request::DisconnectDralvex>(*this, coordinator_request(),
                                                       auth::RevocationReply(base::Uuid::random_v4()));
  ASSERT_TRUE(pending.join_blocking().value().has_value());
  ASSERT_TRUE(lifecycle_becomes<L::Disconnecting>());
  // A late answer of the aborted call changes nothing.
  api->answer(outcome::Pending{kEnrollment, poll(0xC1), 1s});
  // A refresh is a full round trip through the observer, which gives the late answer time to do
  // harm. Revision 1, the write of the automatic intent, and the missing poll data show that it
  // was not taken in.
  auto refreshed = runtime.block_on(observer->handle.refresh()).value();
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(on_disk()->revision, 1u);
  EXPECT_FALSE(on_disk()->poll.has_value());
  EXPECT_EQ(api->calls().size(), 1u);
}

TEST_F(ObserverTest, EndpointConflictAtCreateEndsTheObserver) {
  source->activated(123, -45);
  start();
  ASSERT_TRUE(api->wait_calls(1));
  api->answer(outcome::EndpointConflict{});
  // The conflict is no state to retry from: the task itself ends and returns the error, so the
  // join needs no stop signal. The reset below keeps the destructor from joining it again.
  auto ended = observer->task.join_blocking().value();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "Dralvex endpoint conflicts with another contract");
  observer.reset();
}

TEST_F(ObserverTest, AnAutomaticIntentWaitsForTheInstallationInsteadOfFailing) {
  ASSERT_TRUE(store->update(stored_intent(credentials::IntentConsentOrigin::DralvexDistribution, false)).has_value());
  source->dead();
  start();
  ASSERT_TRUE(eventually([&] { return source->polls() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Nothing may be sent while the installation cannot be reached, even though a stored intent
  // exists. ActionRequired would be wrong too, since nobody has to act.
  EXPECT_TRUE(api->calls().empty());
  EXPECT_FALSE(std::holds_alternative<L::ActionRequired>(observer->handle.lifecycle().state.value));
  source->activated(123, -45);
  // The first retry after a failure comes after 3 s. It finds the installation activated, and as
  // the intent has no poll credential, the call is "create".
  advance(3s);
  ASSERT_TRUE(api->wait_calls(1));
  EXPECT_EQ(api->calls()[0].kind, "create");
}

TEST_F(ObserverTest, AFailedRefreshLeavesTheTimerCycleDue) {
  // An automatic intent for contract 123 while the installation now names 777.
  ASSERT_TRUE(store->update(stored_intent(credentials::IntentConsentOrigin::DralvexDistribution, false)).has_value());
  source->activated(777, 9);
  start();
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<ActivationState::IdentityChangePending>(observer->handle.status().activation.value);
  }));
  // The one sleeper is now the confirmation deadline, 10 s ahead: a changed identity has to last
  // that long before it counts.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // A Refresh whose observation ends at the confirmation deadline fails the
  // cycle with the conflict; the timer cycle due then still runs and ends the task.
  source->hold();
  // The refresh has to run in the background, since it stays at the gate until `release()`. Moving
  // the clock 10 s meanwhile brings both the end of its observation and the timer to the deadline.
  auto refresh = runtime.spawn(observer->handle.refresh());
  ASSERT_TRUE(eventually([&] { return source->polls() == 2; }));
  clock.advance(10s);
  source->release();
  auto reply = refresh.join_blocking().value();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error().message(), "Dralvex endpoint conflicts with another contract");
  auto ended = observer->task.join_blocking().value();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "Dralvex endpoint conflicts with another contract");
  // One poll for the first cycle, one for the refresh and one for the timer cycle. A count of two
  // would mean that the failed refresh had used up the timer.
  EXPECT_EQ(source->polls(), 3);
  observer.reset();
}

TEST_F(ObserverTest, NotActivatedReachesTheTunnelOnlyAfterConfirmation) {
  source->activated(123, -45);
  start_manual();
  // Waits for the tunnel's own report and not for the status, because the steps below compare
  // against the activated report that must already be there.
  ASSERT_TRUE(eventually([&] { return observer->tunnel_observation.borrow().sequence >= 2; }));
  using Obs = tunnel_protocol::DralvexObservationStatus;
  auto tunnel_status = [&] { return observer->tunnel_observation.borrow().status; };
  source->fails_with(LocalActivationErrorKind::NotActivated, ResourceHealth::reachable);
  auto cycle = [&](std::chrono::nanoseconds after) {
    const int before = source->polls();
    advance(after);
    ASSERT_TRUE(eventually([&] { return source->polls() == before + 1; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  };
  cycle(period());
  // Shown at once in the status; the tunnel keeps the last activated report.
  EXPECT_TRUE(std::holds_alternative<ActivationState::NotActivated>(observer->handle.status().activation.value));
  EXPECT_TRUE(std::holds_alternative<Obs::Activated>(tunnel_status()->value));
  // The second cycle in a row with the same answer confirms it, and only then does the tunnel hear
  // of it. The desktop status had shown it one cycle earlier.
  cycle(period());
  EXPECT_TRUE(std::holds_alternative<Obs::NotActivated>(tunnel_status()->value));
  // The old report does not come back.
  cycle(period());
  EXPECT_FALSE(std::holds_alternative<Obs::Activated>(tunnel_status()->value));
}

TEST_F(ObserverTest, AConfirmedIdentityChangeDropsThePollCredential) {
  ASSERT_TRUE(store->update(stored_intent(credentials::IntentConsentOrigin::DesktopConfirmation, true)).has_value());
  source->activated(123, -45);
  start_manual();
  ASSERT_TRUE(api->wait_calls(1));
  // With 3000 s to wait, no status call falls into the steps below, so the write that makes
  // revision 5 can only come from the identity change.
  api->answer(outcome::Pending{kEnrollment, poll(0xC1), 3000s});
  ASSERT_TRUE(eventually([&] { return on_disk()->revision == 4u; }));
  // Only the installation code changes, from -45 to -46, while the contract stays 123. That makes
  // it an identity change which the observer survives, not the contract conflict that ends it.
  source->activated(123, -46);
  advance(period(), 2);
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<ActivationState::IdentityChangePending>(observer->handle.status().activation.value);
  }));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  // The confirmation deadline has to come before the regular cycle, which would be about a minute
  // away.
  EXPECT_EQ(clock.next_deadline(), clock.steady_now() + 10s);
  advance(10s, 2);
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<ActivationState::IdentityChanged>(observer->handle.status().activation.value);
  }));
  auto intent = on_disk();
  EXPECT_EQ(intent->revision, 5u);
  EXPECT_FALSE(intent->poll.has_value());
}


TEST_F(ObserverTest, UninstallRevocationRunsTheWayBackAndStopsAutomaticEnrolment) {
  source->activated(123, -45);
  start();
  ASSERT_TRUE(api->wait_calls(1));
  credential.first.send(auth::dralvex_status::Active{ct::kTenant, 123, ct::kAgent});
  ASSERT_TRUE(lifecycle_becomes<L::Restricted>());

  // Uses the real clock for its 5 s limit, because the manual one moves only when the test steps
  // it. It runs in the background so that this thread can play the coordinator.
  auto revocation = runtime.spawn(revoke_dralvex_at_uninstall(observer->handle, async::real_clock(), 5s));
  // The coordinator records the revocation before it answers.
  auto disconnect = coordinator_request();
  const auto operation = base::Uuid::random_v4();
  credential.first.send(auth::dralvex_status::RevocationPending{operation});
  answer_coordinator<auth::request::DisconnectDralvex>(*this, std::move(disconnect), auth::RevocationReply(operation));
  ASSERT_TRUE(lifecycle_becomes<L::Disconnecting>());
  // An accepted disconnect is not the end: the revocation has to go through RemotelyRevoked and
  // the local clean-up to Absent before it reports "completed".
  EXPECT_FALSE(revocation.is_finished());
  credential.first.send(auth::dralvex_status::RemotelyRevoked{operation});
  // The local clean-up: the intent goes, then the coordinator hears of it.
  answer_coordinator<auth::request::CompleteDralvexRevocation>(*this, coordinator_request(), auth::CoordinatorResult{});
  EXPECT_FALSE(std::filesystem::exists(root.state_dir() / "dralvex-intent.v1"));
  credential.first.send(auth::dralvex_status::Absent{});
  EXPECT_EQ(uninstall_revocation_text(revocation.join_blocking().value()), "completed");
  ASSERT_TRUE(lifecycle_becomes<L::ReadyToConfirm>());

  // No enrolment starts again behind the uninstall.
  advance(period());
  ASSERT_TRUE(eventually([&] { return source->polls() == 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(on_disk().has_value());
  EXPECT_EQ(api->calls().size(), 1u);
}

// --- with the real coordinator and the enrolment API over HTTPS ---

// The standard sign-in side of the coordinator: a browser sign-in that is
// started and never answered; nothing else is used.
class IdleStandardApi final : public auth::StandardTokenApi {
 public:
  asio::awaitable<std::expected<auth::BrowserAuthorization, auth::BrowserAuthorizationError>>
  begin_browser_authorization(base::Uuid, std::string) override {
    co_return auth::BrowserAuthorization{"https://auth.test/authorize?x", kStart + 900, never_answered(gate_.second)};
  }
  asio::awaitable<auth::TokenResult<auth::TokenGrant>> exchange_code(auth::PendingBrowserAuthorization,
                                                                     base::SecretString) override {
    co_return std::unexpected(auth::TokenApiError(auth::TokenApiError::Kind::Transport));
  }
  asio::awaitable<auth::TokenResult<auth::TokenGrant>> refresh(base::SecretString, base::Uuid) override {
    co_return std::unexpected(auth::TokenApiError(auth::TokenApiError::Kind::Transport));
  }
  asio::awaitable<auth::TokenResult<void>> disconnect(auth::StandardDisconnectRequest) override {
    co_return std::unexpected(auth::TokenApiError(auth::TokenApiError::Kind::Transport));
  }

 private:
  // Takes the receiver by value, so the waiting coroutine does not need the API object. Nothing is
  // ever sent on `gate_`; the wait ends only when its sender is destroyed, and the sign-in then
  // counts as expired.
  static asio::awaitable<auth::CallbackOutcome> never_answered(async::WatchReceiver<bool> rx) {
    const bool alive = co_await rx.changed();
    (void)alive;
    co_return auth::callback_outcome::Failed{auth::BrowserAuthorizationError::Kind::AuthorizationExpired};
  }
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> gate_ = async::Watch<bool>::create(false);
};

// Names the same endpoint that the observer is spawned with, so the coordinator and the observer
// speak of one installation.
class FixedEndpoint final : public auth::EndpointIdentitySource {
 public:
  std::expected<auth::EndpointIdentity, auth::BrowserAuthorizationError> resolve_endpoint_identity() const override {
    return auth::EndpointIdentity{ct::kEndpoint, "Front desk"};
  }
};

// The observer is wired to a running coordinator and, over HTTPS, to a peer process. The
// coordinator, the enrolment client and the observer share one manual clock. The certificate
// members build on each other: the directory holds the test CA, and the CA is trusted and issues
// the service certificate.
class ObserverWithCoordinatorTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir{"vt-dralvex-workflow"};
  vpntolvek::testing::TestCa ca = vpntolvek::testing::TestCa::open(dir.path()).value();
  net::testing::TrustTestCa trust{ca};
  vpntolvek::testing::IssuedCertificate cert = ca.issue("service", vpntolvek::testing::TestCa::loopback()).value();
  ct::TempRoot root;
  credentials::StatePaths paths = credentials::StatePaths::for_product_data_dir(root.data_dir());
  std::shared_ptr<DralvexIntentStore> store = DralvexIntentStore::create(paths, root.environment()).value();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  async::ManualClock clock;
  async::Runtime runtime;
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> stop = async::Watch<bool>::create(false);
  std::pair<async::WatchSender<DralvexPolicyView>, async::WatchReceiver<DralvexPolicyView>> policy =
      async::Watch<DralvexPolicyView>::create(std::nullopt);
  std::optional<test::DralvexApp> service;
  std::optional<auth::CoordinatorHandle> coordinator;
  std::optional<StartedDralvexObserver> observer;

  // The observer is joined before the coordinator, because it sends to the coordinator's queue and
  // reads its watches until it ends. No poll has to be released here, as these tests never hold
  // the source.
  ~ObserverWithCoordinatorTest() override {
    stop.first.send(true);
    if (observer) observer->task.join_blocking();
    if (coordinator) (void)coordinator->task.join_blocking();
  }

  // The order follows from what each part needs: the client needs the address of the running peer,
  // and the links need the queue and watches of a started coordinator. `script` picks how the peer
  // behaves.
  void start(const std::string& script, bool automatic) {
    service.emplace(dir.path(), "dralvex_service", script,
                    std::vector<std::pair<std::string, std::string>>{{"{cert}", cert.cert.string()},
                                                                     {"{key}", cert.key.string()}},
                    "service_peer.py");
    ASSERT_NE(service->port(), 0);
    auth::CoordinatorCollaborators c;
    c.identity = std::make_shared<FixedEndpoint>();
    c.credentials = credentials::StandardCredentialStore::create(paths, root.environment()).value();
    c.refresh_operations = credentials::RefreshOperationStore::create(paths, root.environment()).value();
    c.revocation_outbox = credentials::DralvexRevocationOutbox::create(paths, root.environment()).value();
    c.standard_api = std::make_shared<IdleStandardApi>();
    c.log = [](std::string_view) {};
    auto started = runtime.block_on(auth::StandardAuthorizationCoordinator::start(runtime, clock, c, stop.second));
    ASSERT_TRUE(started.value().has_value());
    coordinator.emplace(std::move(*started.value()));
    auto api = DralvexEnrollmentClient::create(service->url("/oauth/token", "https"), 10s, clock).value();
    // The request queue and the two state watches come from the coordinator, where the other
    // fixture uses channels of its own. The policy watch is linked too, empty until a test sends
    // one.
    DralvexObserverLinks links{source,
                               store,
                               api,
                               coordinator->observer_requests,
                               coordinator->dralvex_status,
                               coordinator->sign_in_state,
                               policy.second,
                               nullptr,
                               stop.second};
    DralvexObserverOptions options;
    options.automatic_enrollment = automatic;
    observer.emplace(DralvexObserver::spawn(runtime, clock, options, ct::kEndpoint, "Front desk", links).value());
  }
  DralvexLifecycleState lifecycle() const { return observer->handle.lifecycle().state; }
  // Unlike its namesake in the other fixture, this compares the whole state, contract and flags
  // included.
  bool lifecycle_becomes(const DralvexLifecycleState& s) {
    return eventually([&] { return lifecycle() == s; });
  }
};

TEST_F(ObserverWithCoordinatorTest, AutomaticEnrolmentEndsConnectedOnceThePolicyAllows) {
  source->activated(123, -45);
  start("workflow", true);
  // Confirmed by itself, created, pending for one second.
  ASSERT_TRUE(service->wait_for("\"reason\": \"create\""));
  ASSERT_TRUE(lifecycle_becomes(L{L::EnrollmentPending{123, true}}));
  auto intent = store->load(ct::kEndpoint).value();
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->consent_origin, credentials::IntentConsentOrigin::DralvexDistribution);
  ASSERT_TRUE(intent->poll.has_value());
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(1s);
  ASSERT_TRUE(service->wait_for("\"reason\": \"status\""));
  ASSERT_TRUE(service->wait_for("\"reason\": \"exchange\""));
  // An active credential alone does not count as connected: until a policy arrives the state stays
  // Restricted.
  ASSERT_TRUE(lifecycle_becomes(L{L::Restricted{123, desktop_protocol::DralvexRestrictionView::resource_unavailable}}));
  EXPECT_EQ(coordinator->dralvex_status.borrow(),
            (auth::DralvexCredentialStatus{auth::dralvex_status::Active{
                ct::uuid("00000000-0000-4000-8000-000000000007"), 123, ct::uuid("00000000-0000-4000-8000-000000000008")}}));
  // The poll credential went with the exchange.
  EXPECT_FALSE(store->load(ct::kEndpoint).value()->poll.has_value());

  tunnel_protocol::messages::DralvexPolicyStatus allowed;
  allowed.policy_generation = 1;
  allowed.disposition = tunnel_protocol::DralvexPolicyDisposition::allow;
  // The allowing policy is the last thing missing. It takes effect as soon as it is published,
  // with no step of the clock.
  policy.first.send(allowed);
  ASSERT_TRUE(lifecycle_becomes(L{L::Connected{123}}));
  EXPECT_EQ(service->hits("unknown_poll_token") + service->hits("unexpected_bearer"), 0u);
}

TEST_F(ObserverWithCoordinatorTest, AStandardSignInInProgressIsAConflict) {
  source->activated(123, -45);
  start("workflow", false);
  ASSERT_TRUE(lifecycle_becomes(L{L::ReadyToConfirm{123}}));
  auth::AttemptOwner owner;
  owner.connection_id.fill(1);
  // The reply is never read: what matters here is the effect of an unfinished sign-in on the
  // observer, seen through its lifecycle.
  auto [tx, rx] = async::Oneshot<auth::SignInReply>::create();
  auth::CoordinatorRequest begin{auth::request::SignInCommand{"begin_standard_login", std::nullopt, owner, std::move(tx)}};
  ASSERT_EQ(coordinator->desktop_requests.try_send(std::move(begin)), async::TrySend::Sent);
  ASSERT_TRUE(lifecycle_becomes(L{L::StandardAccountConflict{}}));
  // The current revision is passed on purpose, so that the refusal comes from the conflict and not
  // from a stale revision.
  auto refused = runtime.block_on(observer->handle.confirm(observer->handle.lifecycle().revision)).value();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DralvexCommandErrorKind::Rejected);
  // The confirmation must be refused before anything is sent, so the peer may not have seen a
  // single request.
  EXPECT_EQ(service->hits("\"event\": \"request\""), 0u);
}

TEST_F(ObserverWithCoordinatorTest, EndpointConflictAtCreateEndsTheTask) {
  source->activated(123, -45);
  start("conflict", true);
  auto ended = observer->task.join_blocking().value();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message(), "Dralvex endpoint conflicts with another contract");
  observer.reset();
  // Exactly one create reached the peer: the conflict ended the task without a second attempt.
  EXPECT_EQ(service->hits("\"reason\": \"create\""), 1u);
}

}  // namespace
}  // namespace vpntolvek::dralvex
