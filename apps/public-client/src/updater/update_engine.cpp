/*
 * Runs update cycles from one coroutine that owns its configuration, shutdown receiver and
 * environment until it returns. Each failed cycle raises a counter that sets the length of the
 * next backoff, and a cycle that completes without applying a release resets it. Every pause goes
 * through one helper that races a fixed deadline against the shutdown watch, so a stop ends the
 * coroutine with an empty success value. Cycle failures stay inside the loop; only a failed
 * endpoint id load or an applied release leaves it as an error.
 */
#include "updater/update_engine.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "update/update_telemetry.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/base/report.hpp"

namespace vpntolvek::updater {
namespace {

void log(const update::StorePaths& paths, std::string message, const base::Clock& clock) {
  client_log::log_event_in(paths::ClientPaths{paths.root}, std::move(message), clock);
}

// The report form without the console's "Error: " in front.
std::string report_form(const base::Error& error) {
  // The prefix and one final newline are dropped so that the text can follow a colon inside a log
  // message; line breaks within the report stay.
  auto text = base::format_report(error);
  if (text.starts_with("Error: ")) text.erase(0, 7);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string UpdaterRestartRequired::message() const {
  return fmt::format("updater service restart requested after applying release {} ({})", release_id, version);
}

std::string UpdaterRestartRequired::diagnostic() const {
  return fmt::format("UpdaterRestartRequired {{ release_id: \"{}\", version: \"{}\" }}", release_id, version);
}

std::chrono::milliseconds initial_update_delay(const runtime::ClientConfig& config, const base::Clock& clock) {
  const auto min = config.update_initial_jitter_min;
  const auto max = config.update_initial_jitter_max;
  // Equal or reversed bounds give the minimum. This also keeps a negative span from turning into a
  // huge unsigned range below.
  if (max <= min) return min;
  const auto range = static_cast<std::uint64_t>((max - min).count());
  const auto since_epoch = clock.system_now().time_since_epoch();
  // The sub-second part of the wall clock is the source of the jitter. A time before the epoch
  // counts as 0, since a negative remainder would become huge in the unsigned cast.
  const auto nanos = since_epoch.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  // The + 1 lets the remainder equal the range, so the maximum itself can come out. With bounds of
  // 1,000 and 5,000 ms and 250,000,000 ns, the remainder by 4,001 is 1,516 and the delay 2,516 ms.
  return min + std::chrono::milliseconds(static_cast<std::uint64_t>(nanos) % (range + 1));
}

std::chrono::milliseconds update_failure_backoff(const runtime::ClientConfig& config,
                                                 std::uint32_t consecutive_failures) {
  const auto base_ms = static_cast<std::uint64_t>(config.update_failure_min_backoff.count());
  const auto cap = static_cast<std::uint64_t>(config.update_failure_max_backoff.count());
  // The limit of 32 keeps both shifts below the 64-bit width, beyond which a shift is undefined.
  const auto shift = std::min<std::uint32_t>(consecutive_failures, 32);
  std::uint64_t product = std::numeric_limits<std::uint64_t>::max();
  // A product that would overflow keeps the largest value and so ends at the cap. With a base of
  // 1,000 ms and a cap of 60,000 ms, counts 0, 1, 5 and 6 give 1,000, 2,000, 32,000 and 60,000 ms.
  if (base_ms <= (std::numeric_limits<std::uint64_t>::max() >> shift)) product = base_ms << shift;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(product, cap)));
}

boost::asio::awaitable<WaitEnd> sleep_or_shutdown(async::WatchReceiver<bool>& shutdown, const async::Clock& clock,
                                                  std::chrono::milliseconds duration) {
  // Fixed once before the loop, so a watch change that is no shutdown resumes the same wait
  // instead of starting the duration again.
  const auto deadline = clock.steady_now() + duration;
  while (true) {
    // Tested before each wait, so a signal sent earlier ends the call without sleeping.
    if (shutdown.borrow() || shutdown.sender_gone()) co_return WaitEnd::Shutdown;
    const auto which = co_await async::select(when_changed(shutdown), async::when_due(clock, deadline));
    // Index 1 is the timer, the second operand of the select.
    if (which == 1) co_return WaitEnd::Elapsed;
    // Marks the change as seen; otherwise the next select would complete at once for the same
    // change. The loop head then judges the new value.
    shutdown.borrow_and_update();
  }
}

void reconcile_startup_telemetry(const runtime::ClientConfig& config, const update::StorePaths& paths,
                                 const base::Clock& clock, std::stop_token stop) {
  // The version of the installed release is preferred, and the configured client version stands in
  // when there is none to be had.
  auto installed = installed_release_version(paths, config.client_version);
  const std::string version = installed ? *installed : config.client_version;
  // A failure is logged and goes no further, so unsettled telemetry does not keep the engine from
  // starting.
  if (auto settled = update::mark_update_succeeded_for_release(paths, version, clock, std::move(stop)); !settled) {
    log(paths, fmt::format("update telemetry startup reconciliation skipped: {}", base::format_one_line(settled.error())),
        clock);
  }
}

boost::asio::awaitable<EngineResult> run_update_engine(runtime::ClientConfig config,
                                                       async::WatchReceiver<bool> shutdown, EngineEnvironment env) {
  const auto& clock = *env.clock;
  const auto& paths = env.paths;
  log(paths,
      fmt::format("update service starting; updater_version={} manifest_url={} update_enabled={}",
                  config.client_version, config.update_manifest_url, config.update_enabled ? "true" : "false"),
      clock);
  if (!config.update_enabled) {
    log(paths, "update service disabled by configuration", clock);
    // Stays resident instead of returning, because a return would end the service. The check
    // interval only paces this loop; shutdown is the way out.
    while (true) {
      const auto end = co_await sleep_or_shutdown(shutdown, clock, config.update_check_interval);
      if (end == WaitEnd::Shutdown) co_return EngineResult{};
    }
  }
  reconcile_startup_telemetry(config, paths, clock, env.stop);
  auto endpoint = env.load_endpoint_id(env.stop);
  // A stop during the key's lock wait is a clean end, so it is told apart before the error gets
  // wrapped below.
  if (!endpoint && endpoint.error().stopped()) co_return EngineResult{};
  if (!endpoint) {
    co_return std::unexpected(
        EngineError(base::Error("failed to load endpoint id for update rollout", std::move(endpoint).error())));
  }
  const auto delay = initial_update_delay(config, clock);
  log(paths, fmt::format("update service initial delay {} ms", delay.count()), clock);
  if (delay.count() > 0) {
    const auto end = co_await sleep_or_shutdown(shutdown, clock, delay);
    if (end == WaitEnd::Shutdown) co_return EngineResult{};
  }
  std::uint32_t consecutive_failures = 0;
  while (true) {
    if (shutdown.borrow() || shutdown.sender_gone()) co_return EngineResult{};
    // The cycle takes a copy, so the original receiver remains for the waits that follow.
    auto cycle_shutdown = shutdown;
    auto outcome = co_await env.run_cycle(*endpoint, std::move(cycle_shutdown));
    std::chrono::milliseconds wait = config.update_check_interval;
    if (!outcome) {
      // Computed before the counter goes up, so the first failure waits the minimum backoff.
      wait = update_failure_backoff(config, consecutive_failures);
      const auto text = report_form(outcome.error());
      log(paths, fmt::format("update service cycle failed; retrying in {} ms: {}", wait.count(), text), clock);
      if (env.print) env.print(fmt::format("VPN Tolvek updater failed; retrying in {} ms: {}", wait.count(), text));
      // Saturates, as a wrap to 0 would drop the wait back to the minimum.
      if (consecutive_failures != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures;
    } else if (const auto* up = std::get_if<cycle_outcome::UpToDate>(&*outcome)) {
      consecutive_failures = 0;
      log(paths, fmt::format("update service up to date; latest release {} ({})", up->release_id, up->version), clock);
    } else if (const auto* deferred = std::get_if<cycle_outcome::DeferredByRollout>(&*outcome)) {
      consecutive_failures = 0;
      log(paths,
          fmt::format("update service deferred by rollout for release {} ({})", deferred->release_id,
                      deferred->version),
          clock);
    } else {
      // The last alternative is taken without a test: a type added to the variant needs its own
      // branch above, or std::get throws here.
      const auto& applied = std::get<cycle_outcome::Applied>(*outcome);
      log(paths,
          fmt::format("update service applied release {} ({}); requesting SCM restart", applied.release_id,
                      applied.version),
          clock);
      co_return std::unexpected(EngineError(UpdaterRestartRequired{applied.release_id, applied.version}));
    }
    const auto end = co_await sleep_or_shutdown(shutdown, clock, wait);
    if (end == WaitEnd::Shutdown) co_return EngineResult{};
  }
}

}  // namespace vpntolvek::updater
