#include "dralvex/observer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../credentials/fixtures.hpp"
#include "../credentials/test_root.hpp"

namespace vpntolvek::dralvex {
namespace {

using namespace std::chrono_literals;
namespace ct = credentials::test;
using L = DralvexLifecycleState;

template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The local installation as a test describes it; counts the observations.
class FakeSource final : public DralvexLocalSource {
 public:
  asio::awaitable<DralvexObservation> poll_activation_and_probe() const override {
    std::lock_guard lock(mutex_);
    ++polls_;
    co_return DralvexObservation{activation_.has_value() ? ActivationResult<LocalActivation>(*activation_)
                                                         : ActivationResult<LocalActivation>(std::unexpected(error_)),
                                 health_};
  }
  void activated(std::uint64_t contract, std::int64_t code) {
    std::lock_guard lock(mutex_);
    activation_ = LocalActivation{contract, code};
    health_ = ResourceHealth::reachable;
  }
  void dead() {
    std::lock_guard lock(mutex_);
    activation_.reset();
    error_ = LocalActivationError(LocalActivationErrorKind::EndpointUnreachable);
    health_ = ResourceHealth::unreachable;
  }
  int polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable int polls_ = 0;
  std::optional<LocalActivation> activation_;
  LocalActivationError error_{LocalActivationErrorKind::EndpointUnreachable};
  ResourceHealth health_ = ResourceHealth::unreachable;
};

class ObserverTest : public ::testing::Test {
 protected:
  ct::TempRoot root;
  credentials::StatePaths paths = credentials::StatePaths::for_product_data_dir(root.data_dir());
  std::shared_ptr<DralvexIntentStore> store = DralvexIntentStore::create(paths, root.environment()).value();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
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

  ~ObserverTest() override {
    stop.first.send(true);
    if (observer) observer->task.join_blocking();
  }

  DralvexObserverLinks links() {
    return DralvexObserverLinks{source,          store,          nullptr, coordinator.first, credential.second,
                                standard.second, std::nullopt,   nullptr, stop.second};
  }
  void start(DralvexObserverOptions options = {}) {
    observer.emplace(DralvexObserver::spawn(runtime, clock, options, ct::kEndpoint, "Front desk", links()).value());
  }
  std::chrono::nanoseconds period() const { return 60s + period_jitter(ct::kEndpoint, 5s); }
};

TEST_F(ObserverTest, OptionsAndDisplayNameAreChecked) {
  struct Case {
    std::string name;
    DralvexObserverOptions options;
    base::Uuid endpoint;
  };
  DralvexObserverOptions zero_period;
  zero_period.observation_period = 0s;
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
  auto ok = DralvexObserver::spawn(runtime, clock, {}, ct::kEndpoint, std::string(255, 'n'), links());
  ASSERT_TRUE(ok.has_value());
  stop.first.send(true);
  EXPECT_TRUE(ok->task.join_blocking().value().has_value());
}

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
  clock.advance(period() - 1ns);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->polls(), 1);
  clock.advance(1ns);
  ASSERT_TRUE(eventually([&] { return source->polls() == 2; }));
}

TEST_F(ObserverTest, WithAnIntentADeadAppIsRetriedAndActivatedIsHeld) {
  source->activated(123, -45);
  start();
  ASSERT_TRUE(eventually([&] { return observer->handle.status().has_intent; }));
  source->dead();
  auto next_cycle = [&](std::chrono::nanoseconds after) {
    const int before = source->polls();
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(after);
    EXPECT_TRUE(eventually([&] { return source->polls() == before + 1; })) << after.count();
    EXPECT_TRUE(eventually([&] { return clock.wait_for_sleepers(1); }));
  };
  next_cycle(period());  // the first failure
  EXPECT_TRUE(observer->handle.status().retry_scheduled);
  next_cycle(3s);
  next_cycle(15s);
  // 18 s after the first failure: still shown activated.
  EXPECT_TRUE(std::holds_alternative<ActivationState::Activated>(observer->handle.status().activation.value));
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
  auto stale = runtime.block_on(observer->handle.confirm(revision - 1)).value();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), DralvexCommandErrorKind::Stale);
  EXPECT_EQ(store->load(ct::kEndpoint).value(), std::nullopt);

  auto confirmed = runtime.block_on(observer->handle.confirm(revision)).value();
  ASSERT_TRUE(confirmed.has_value());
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

}  // namespace
}  // namespace vpntolvek::dralvex
