/*
 * Computes when a connection attempt may next start, by two separate limits: a jittered backoff
 * that doubles with each scheduled failure, and a token bucket refilled in whole periods. The
 * caller passes in the current time, and every sum that could leave the clock's range is checked
 * and reported as PacingOverflow. Scheduling never touches the bucket, and taking a token never
 * touches the backoff. The options should pass valid() first, because the arithmetic divides by
 * the refill period and relies on positive durations.
 */
#include "tunnel/reconnect_backoff.hpp"

#include <algorithm>
#include <limits>

#include "vpntolvek/base/sha256.hpp"

namespace vpntolvek::tunnel {
namespace {

__extension__ typedef unsigned __int128 U128;

using std::chrono::nanoseconds;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Rounds down, so 1,999,999 ns gives 1. The duration must not be negative: the cast would turn it
// into a huge count.
std::uint64_t whole_millis(nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(d.count());
  return ns / 1'000'000;
}

// a + d, refusing an instant the clock type cannot hold.
std::expected<async::SteadyTime, PacingOverflow> add(async::SteadyTime a, nanoseconds d) {
  using Rep = async::SteadyTime::duration::rep;
  auto base = std::chrono::duration_cast<async::SteadyTime::duration>(a.time_since_epoch()).count();
  auto step = std::chrono::duration_cast<async::SteadyTime::duration>(d).count();
  Rep sum = 0;
  if (__builtin_add_overflow(base, step, &sum)) return std::unexpected(PacingOverflow{});
  return async::SteadyTime(async::SteadyTime::duration(sum));
}

}  // namespace

TransportSupervisorOptions TransportSupervisorOptions::built_in() {
  TransportSupervisorOptions options;
  // A version 4 UUID carries nonzero version bits, so this seed passes the all-zero check in
  // valid().
  options.jitter_seed = base::Uuid::random_v4().bytes;
  return options;
}

bool TransportSupervisorOptions::valid() const {
  bool zero_seed = std::all_of(jitter_seed.begin(), jitter_seed.end(), [](std::uint8_t b) { return b == 0; });
  // max_backoff needs no zero check of its own: it is at least min_backoff, which must be
  // positive.
  return min_token_lifetime > nanoseconds::zero() && token_wait > nanoseconds::zero() &&
         idle_pause > nanoseconds::zero() && min_backoff > nanoseconds::zero() && min_backoff <= max_backoff &&
         stable_after > nanoseconds::zero() && attempt_refill_period > nanoseconds::zero() &&
         stable_heartbeats != 0 && attempt_capacity != 0 && !zero_seed;
}

std::expected<void, PacingOverflow> AttemptBudget::refill(async::SteadyTime now, nanoseconds period) {
  if (now < last_refill_) return std::unexpected(PacingOverflow{});
  auto elapsed = std::chrono::duration_cast<nanoseconds>(now - last_refill_);
  if (elapsed < period) return {};
  // Whole periods only. With a 10 s period and 25 s elapsed, k is 2 and last_refill_ moves on by
  // 20 s, so the remaining 5 s count towards the next token. It moves even when the bucket is
  // full, so idle time never builds up more than capacity_ tokens.
  std::uint64_t k = static_cast<std::uint64_t>(elapsed.count()) / static_cast<std::uint64_t>(period.count());
  k = std::min<std::uint64_t>(k, std::numeric_limits<std::uint32_t>::max());
  std::uint64_t sum = std::uint64_t{tokens_} + k;
  tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, capacity_));
  nanoseconds::rep advance = 0;
  if (__builtin_mul_overflow(period.count(), static_cast<nanoseconds::rep>(k), &advance)) {
    return std::unexpected(PacingOverflow{});
  }
  auto moved = add(last_refill_, nanoseconds(advance));
  if (!moved) return std::unexpected(moved.error());
  last_refill_ = *moved;
  return {};
}

std::expected<async::SteadyTime, PacingOverflow> AttemptBudget::earliest_permit(async::SteadyTime now,
                                                                               nanoseconds period) {
  if (auto r = refill(now, period); !r) return std::unexpected(r.error());
  if (tokens_ > 0) return now;
  // Refilling has just moved last_refill_ up to the latest whole period, so one more period is
  // when the next token falls due. No token is taken here; try_take does that.
  return add(last_refill_, period);
}

std::expected<bool, PacingOverflow> AttemptBudget::try_take(async::SteadyTime now, nanoseconds period) {
  if (auto r = refill(now, period); !r) return std::unexpected(r.error());
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

ReconnectBackoff::ReconnectBackoff(base::Uuid agent_id, const TransportSupervisorOptions& options,
                                   async::SteadyTime now)
    : next_attempt_at_(now),
      budget_(now, options.attempt_capacity),
      agent_id_(agent_id),
      seed_(options.jitter_seed) {}

std::expected<std::uint64_t, PacingOverflow> ReconnectBackoff::draw(std::uint64_t n) {
  // 2^64 mod n without 128-bit division: (2^64 - n) mod n.
  std::uint64_t threshold = (0 - n) % n;
  // Layout: seed at 0, agent id at 16, attempt at 32, counter at 40, both numbers big-endian so
  // that the same state gives the same draw on any machine.
  std::array<std::uint8_t, 44> input{};
  std::copy(seed_.begin(), seed_.end(), input.begin());
  std::copy(agent_id_.bytes.begin(), agent_id_.bytes.end(), input.begin() + 16);
  for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<std::uint8_t>(attempt_ >> (56 - 8 * i));
  for (;;) {
    if (draw_counter_ == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(PacingOverflow{});
    std::uint32_t c = draw_counter_;
    // Advanced for rejected draws too, and not cleared by reset_attempts(), so no hash input
    // repeats within one object even when attempt numbers start again.
    draw_counter_ = c + 1;
    for (int i = 0; i < 4; ++i) input[40 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
    auto digest = base::sha256_digest(input);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    // Values below the threshold are redrawn because they would make some remainders likelier than
    // others. For n = 3 the threshold is 1: dropping v = 0 leaves 2^64 - 1 values, which divide
    // evenly by 3.
    if (v >= threshold) return v % n;
  }
}

std::expected<std::chrono::milliseconds, PacingOverflow> ReconnectBackoff::schedule(
    TransportErrorCategory category, const TransportSupervisorOptions& options, async::SteadyTime now) {
  nanoseconds base = options.min_backoff;
  if (category == TransportErrorCategory::ServerUnavailable) {
    // The outer min comes last, so the 5 s floor never lifts the base above max_backoff.
    base = std::min(std::max(options.min_backoff, nanoseconds(std::chrono::seconds(5))), options.max_backoff);
  }
  // The shift stops at 63, since shifting a 128-bit value by 128 or more is undefined. The next
  // check shifts back to prove that no bits were lost.
  U128 scaled = static_cast<U128>(whole_millis(base)) << std::min<std::uint64_t>(attempt_, 63);
  if (whole_millis(base) != 0 && (scaled >> std::min<std::uint64_t>(attempt_, 63)) != whole_millis(base)) {
    return std::unexpected(PacingOverflow{});
  }
  std::uint64_t max_ms = whole_millis(options.max_backoff);
  // With the built-in options and attempt 3, 1000 ms becomes 8000, half is 4000 and n is 4001, so
  // the delay falls in 4000 to 8000 ms. At attempt 6, 64000 is cut to 60000.
  std::uint64_t cap = scaled < max_ms ? static_cast<std::uint64_t>(scaled) : max_ms;
  std::uint64_t half = cap / 2;
  std::uint64_t n = cap - half + 1;
  auto r = draw(n);
  if (!r) return std::unexpected(r.error());
  std::uint64_t delay_ms = half + *r;
  if (attempt_ == kMaxU64) return std::unexpected(PacingOverflow{});
  // Raised after the draw, so the first failure uses the unshifted base and hashes attempt 0.
  ++attempt_;
  if (delay_ms > static_cast<std::uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000)) {
    return std::unexpected(PacingOverflow{});
  }
  auto next = add(now, std::chrono::milliseconds(delay_ms));
  if (!next) return std::unexpected(next.error());
  next_attempt_at_ = *next;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(cap));
}

}  // namespace vpntolvek::tunnel
