#pragma once
// Pacing of the transport supervisor's connection attempts: an exponential
// backoff with a deterministic jitter (the earliest next attempt after a
// transient failure) and a token bucket allowing `attempt_capacity` attempts
// per `attempt_refill_period` however the failures come. Nothing here
// allocates or blocks; every failure is a time or counter overflow.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>

#include "tunnel/session_outcome.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::tunnel {

// The supervisor's timings; built in, nothing in the configuration changes
// them. `token_wait` bounds one access request to the authorizer.
struct TransportSupervisorOptions {
  std::chrono::nanoseconds min_token_lifetime = std::chrono::seconds(90);
  std::chrono::nanoseconds token_wait = std::chrono::seconds(90);
  std::chrono::nanoseconds idle_pause = std::chrono::milliseconds(250);
  std::chrono::nanoseconds min_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(60);
  std::chrono::nanoseconds stable_after = std::chrono::seconds(60);
  std::uint64_t stable_heartbeats = 2;
  std::chrono::nanoseconds attempt_refill_period = std::chrono::seconds(10);
  std::uint32_t attempt_capacity = 2;
  std::array<std::uint8_t, 16> jitter_seed{};

  // The built-in values with a fresh random seed.
  static TransportSupervisorOptions built_in();
  // False when a duration or count is zero, min_backoff > max_backoff or the
  // seed is all zero.
  bool valid() const;
};

// Every failure of the pacing arithmetic (only possible with absurd options
// or a clock running backwards).
struct PacingOverflow {
  bool operator==(const PacingOverflow&) const = default;
};

class AttemptBudget {
 public:
  AttemptBudget(async::SteadyTime now, std::uint32_t capacity)
      : last_refill_(now), capacity_(capacity), tokens_(capacity) {}

  std::expected<void, PacingOverflow> refill(async::SteadyTime now, std::chrono::nanoseconds period);
  // `now` while a token is left, else the instant of the next refill.
  std::expected<async::SteadyTime, PacingOverflow> earliest_permit(async::SteadyTime now,
                                                                   std::chrono::nanoseconds period);
  // True when a token was taken.
  std::expected<bool, PacingOverflow> try_take(async::SteadyTime now, std::chrono::nanoseconds period);

  std::uint32_t tokens() const { return tokens_; }
  async::SteadyTime last_refill() const { return last_refill_; }

 private:
  async::SteadyTime last_refill_;
  std::uint32_t capacity_;
  std::uint32_t tokens_;
};

class ReconnectBackoff {
 public:
  ReconnectBackoff(base::Uuid agent_id, const TransportSupervisorOptions& options, async::SteadyTime now);

  // Moves the next attempt to now + a delay drawn in [cap/2, cap] and returns
  // the cap (what the status reports).
  std::expected<std::chrono::milliseconds, PacingOverflow> schedule(TransportErrorCategory category,
                                                                    const TransportSupervisorOptions& options,
                                                                    async::SteadyTime now);

  const base::Uuid& agent_id() const { return agent_id_; }
  async::SteadyTime next_attempt_at() const { return next_attempt_at_; }
  std::uint64_t attempt() const { return attempt_; }
  void reset_attempts() { attempt_ = 0; }
  std::uint32_t draw_counter() const { return draw_counter_; }
  AttemptBudget& budget() { return budget_; }

  // The jitter draw on its own: r uniform in [0, n) from the hash of
  // seed ‖ agent id ‖ attempt ‖ counter, advancing the counter.
  std::expected<std::uint64_t, PacingOverflow> draw(std::uint64_t n);

 private:
  async::SteadyTime next_attempt_at_;
  AttemptBudget budget_;
  base::Uuid agent_id_;
  std::uint64_t attempt_ = 0;
  std::array<std::uint8_t, 16> seed_;
  std::uint32_t draw_counter_ = 0;
};

}  // namespace vpntolvek::tunnel
