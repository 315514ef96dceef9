#pragma once
// The updater's long-running loop: idle when updates are off; otherwise
// settle a leftover attempt, load the endpoint identity, wait a jittered
// initial delay, then run cycles, waiting the check interval after a
// completed one and a doubling backoff after a failed one. An applied
// release ends it with `UpdaterRestartRequired`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/client_config.hpp"
#include "update/release_paths.hpp"
#include "updater/update_cycle.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/stoppable_error.hpp"
#include "vpntolvek/base/uuid.hpp"

namespace vpntolvek::updater {

// The end of the engine after an applied release: the service turns it
// into a process exit so that the manager restarts the updater.
struct UpdaterRestartRequired {
  std::string release_id;
  std::string version;
  std::string message() const;
  std::string diagnostic() const;
};

using EngineError = std::variant<base::Error, UpdaterRestartRequired>;
using EngineResult = std::expected<void, EngineError>;

std::chrono::milliseconds initial_update_delay(const runtime::ClientConfig& config, const base::Clock& clock);
std::chrono::milliseconds update_failure_backoff(const runtime::ClientConfig& config,
                                                 std::uint32_t consecutive_failures);

enum class WaitEnd { Shutdown, Elapsed };
// Races the duration against the signal (true, or its sender gone).
boost::asio::awaitable<WaitEnd> sleep_or_shutdown(async::WatchReceiver<bool>& shutdown, const async::Clock& clock,
                                                  std::chrono::milliseconds duration);

// What the engine reaches outside itself.
struct EngineEnvironment {
  const async::Clock* clock = nullptr;
  update::StorePaths paths;
  // The endpoint id; a request on the token (`stop`) ends its wait for the
  // registry key's lock with `stopped()`, which the engine takes as a stop.
  std::function<std::expected<base::Uuid, base::StoppableError>(std::stop_token)> load_endpoint_id;
  std::stop_token stop;
  // One cycle; the real one is run_update_cycle.
  std::function<boost::asio::awaitable<base::Result<UpdateCycleOutcome>>(base::Uuid, async::WatchReceiver<bool>)>
      run_cycle;
  // A line on standard error.
  std::function<void(std::string_view)> print;
};

// A stop request on `stop` ends its wait for the telemetry lock (logged as skipped).
void reconcile_startup_telemetry(const runtime::ClientConfig& config, const update::StorePaths& paths,
                                 const base::Clock& clock, std::stop_token stop = {});

boost::asio::awaitable<EngineResult> run_update_engine(runtime::ClientConfig config,
                                                       async::WatchReceiver<bool> shutdown, EngineEnvironment env);

}  // namespace vpntolvek::updater
