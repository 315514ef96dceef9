/*
 * Checks the delays between reconnect attempts, the budget that limits attempts, and which option
 * sets are valid. Time is passed in as plain values, so nothing here sleeps and every result is
 * exact. The delays are reproducible because the jitter seed and the agent id are both fixed.
 */
#include "tunnel/reconnect_backoff.hpp"

#include <gtest/gtest.h>

namespace vpntolvek::tunnel {
namespace {

using namespace std::chrono_literals;
using Category = TransportErrorCategory;

// Fills the seed with 00 to 0f. A default-built options object has a zero seed, which valid()
// refuses.
TransportSupervisorOptions fixed_options() {
  TransportSupervisorOptions options;
  for (std::uint8_t i = 0; i < 16; ++i) options.jitter_seed[i] = i;
  return options;
}

// The golden delays below were drawn for exactly these bytes; another id needs new rows.
base::Uuid fixed_agent() {
  return base::Uuid{{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
}

// Golden draws from backoff_oracle.py (Python's hashlib), seed 00..0f and
// agent 11111111-2222-3333-4444-555555555555:
//   backoff_oracle.py 000102030405060708090a0b0c0d0e0f 11111111222233334444555555555555
//     network network network network network network network network server_unavailable
TEST(ReconnectBackoff, CapsAndDrawnDelaysMatchTheIndependentOracle) {
  struct Row {
    Category category;
    std::int64_t cap_ms;
    std::int64_t delay_ms;
  };
  // The cap doubles from 1000 ms to 32000, and the next doubling, 64000, is cut to 60000. Each
  // delay lies between half its cap and the cap: 743 within 500 to 1000, 30717 within 16000 to
  // 32000.
  const Row rows[] = {{Category::Network, 1000, 743},     {Category::Network, 2000, 1103},
                      {Category::Network, 4000, 2440},    {Category::Network, 8000, 4383},
                      {Category::Network, 16000, 9801},   {Category::Network, 32000, 30717},
                      {Category::Network, 60000, 35789},  {Category::Network, 60000, 46068},
                      {Category::ServerUnavailable, 60000, 55507}};
  auto options = fixed_options();
  async::SteadyTime now{};
  ReconnectBackoff backoff(fixed_agent(), options, now);
  // One backoff runs through all rows, so their order matters: each schedule() counts as an
  // attempt and sets the next cap.
  for (const auto& row : rows) {
    auto cap = backoff.schedule(row.category, options, now);
    ASSERT_TRUE(cap.has_value());
    EXPECT_EQ(cap->count(), row.cap_ms);
    EXPECT_EQ(backoff.next_attempt_at() - now, std::chrono::milliseconds(row.delay_ms));
  }
  EXPECT_EQ(backoff.attempt(), 9u);
}

TEST(ReconnectBackoff, ServerUnavailableStartsAtFiveSecondsAndTheCounterSurvivesAReset) {
  auto options = fixed_options();
  async::SteadyTime now{};
  ReconnectBackoff backoff(fixed_agent(), options, now);
  auto cap = backoff.schedule(Category::ServerUnavailable, options, now);
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->count(), 5000);
  auto delay = backoff.next_attempt_at() - now;
  EXPECT_GE(delay, 2500ms);
  EXPECT_LE(delay, 5000ms);
  std::uint32_t counter = backoff.draw_counter();
  backoff.reset_attempts();
  // After the reset the cap is back at the first step, 1000 ms, while the draw counter goes on
  // from its old value.
  EXPECT_EQ(backoff.schedule(Category::HeartbeatTimeout, options, now)->count(), 1000);
  EXPECT_GT(backoff.draw_counter(), counter);
}

TEST(ReconnectBackoff, LargeAttemptCountsKeepTheFactorAndSaturateAtTheMaximum) {
  auto options = fixed_options();
  async::SteadyTime now{};
  ReconnectBackoff backoff(fixed_agent(), options, now);
  // Doubling 1000 ms seventy times would not fit in 64 bits, so the growth has to stop at the
  // maximum rather than wrap.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(backoff.schedule(Category::Network, options, now));
  EXPECT_EQ(backoff.schedule(Category::Network, options, now)->count(), 60000);
}

TEST(AttemptBudget, RefillsByWholePeriodsAndGivesTheEarliestPermit) {
  async::SteadyTime t0{};
  AttemptBudget budget(t0, 2);
  EXPECT_TRUE(*budget.try_take(t0, 10s));
  EXPECT_TRUE(*budget.try_take(t0 + 600ms, 10s));
  // Both permits are spent and 9 s is short of a whole 10 s period, so the earliest permit is at
  // t0 + 10s.
  EXPECT_FALSE(*budget.try_take(t0 + 9s, 10s));
  EXPECT_EQ(*budget.earliest_permit(t0 + 9s, 10s), t0 + 10s);

  AttemptBudget empty(t0, 2);
  ASSERT_TRUE(*empty.try_take(t0, 10s));
  ASSERT_TRUE(*empty.try_take(t0, 10s));
  ASSERT_TRUE(empty.refill(t0 + 25s, 10s));
  EXPECT_EQ(empty.tokens(), 2u);
  // 25 s holds two whole periods, which give two tokens. The refill time moves to 20 s, not 25, so
  // the remaining 5 s count towards the next token.
  EXPECT_EQ(empty.last_refill(), t0 + 20s);
  // A clock that went backwards is a failure, not a permit.
  EXPECT_FALSE(empty.refill(t0 + 5s, 10s).has_value());
}

TEST(TransportSupervisorOptions, RefusesZeroesInvertedBackoffAndAZeroSeed) {
  EXPECT_TRUE(TransportSupervisorOptions::built_in().valid());
  EXPECT_FALSE(TransportSupervisorOptions{}.valid());  // zero seed
  // Changes one field of a valid set, so a refusal can only come from that field.
  auto broken = [](auto change) {
    auto options = TransportSupervisorOptions::built_in();
    change(options);
    return options.valid();
  };
  EXPECT_FALSE(broken([](auto& o) { o.min_token_lifetime = 0s; }));
  EXPECT_FALSE(broken([](auto& o) { o.token_wait = 0s; }));
  EXPECT_FALSE(broken([](auto& o) { o.idle_pause = 0s; }));
  EXPECT_FALSE(broken([](auto& o) { o.min_backoff = 61s; }));
  EXPECT_FALSE(broken([](auto& o) { o.stable_heartbeats = 0; }));
  EXPECT_FALSE(broken([](auto& o) { o.attempt_capacity = 0; }));
  EXPECT_FALSE(broken([](auto& o) { o.attempt_refill_period = 0s; }));
}

}  // namespace
}  // namespace vpntolvek::tunnel
