#pragma once
// One update cycle of the updater: keep the client service alive, fetch and
// verify the manifest, decide by version and rollout, download, apply under
// `update.lock`, then supervise the installer the apply step started.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "install/service_control.hpp"
#include "update/release_paths.hpp"
#include "update/update_apply.hpp"
#include "update/update_settings.hpp"
#include "update/updater.hpp"
#include "vpntolvek/async/clock.hpp"
#include "vpntolvek/async/watch.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/base/uuid.hpp"
#include "vpntolvek/platform/launch.hpp"

namespace vpntolvek::updater {

inline constexpr std::chrono::seconds kInstallerTimeout{300};
inline constexpr std::chrono::milliseconds kInstallerPollInterval{500};

namespace cycle_outcome {
struct UpToDate {
  std::string release_id;
  std::string version;
};
struct DeferredByRollout {
  std::string release_id;
  std::string version;
};
struct Applied {
  std::string release_id;
  std::string version;
};
}  // namespace cycle_outcome
using UpdateCycleOutcome =
    std::variant<cycle_outcome::UpToDate, cycle_outcome::DeferredByRollout, cycle_outcome::Applied>;

// The installer as the supervision sees it (a real child, or a test's fake).
class InstallerProcess {
 public:
  virtual ~InstallerProcess() = default;
  // Without waiting: nullopt while it runs; an ended child is reaped.
  virtual platform::OsResult<std::optional<platform::ExitStatus>> try_wait() = 0;
  // SIGKILL, then reap.
  virtual void kill_and_reap() = 0;
};

std::unique_ptr<InstallerProcess> adopt_installer(platform::ChildProcess child);

enum class SupervisionEnd { InstallerSucceeded, LetGoAtShutdown };

// Polls every 500 ms on `clock`; exit 0 ends it; another exit or 300 s
// records the handoff failure and removes `update.lock`; the shutdown
// signal lets the installer go on alone (the lock stays).
boost::asio::awaitable<base::Result<SupervisionEnd>> supervise_installer(InstallerProcess& installer,
                                                                         update::StorePaths paths,
                                                                         const async::Clock& clock,
                                                                         async::WatchReceiver<bool> shutdown);

// The installed version: "version" of the active record when it is a
// non-blank string, else `fallback`.
base::Result<std::string> installed_release_version(const update::StorePaths& paths, std::string_view fallback);

base::Result<> require_active_release(const update::StorePaths& paths);

// Finishes an installation cut short between the switch of `current` and the
// active record: when `current` names a release with a valid manifest record
// and the previous record names the former active release (or the release
// itself, after a rollback cut short), the active record is rewritten from
// that manifest record, under `update.lock`. Nothing happens while a release
// transition is recorded or another process holds the lock. True when it
// rewrote the record.
base::Result<bool> roll_forward_active_release(const update::StorePaths& paths, const base::Clock& clock);

// Registers and starts a client service that is stopped or missing; only logs.
void repair_stopped_client_service(const update::StorePaths& paths, const install::ServiceManager& services,
                                   const base::Clock& clock);

// After the installer exited with 0: the records name the release and the
// services are registered, the client's running.
base::Result<> reconcile_after_update(const update::StorePaths& paths, std::string_view release_id,
                                      std::string_view version, const install::ServiceManager& services);

// The mark the installer would have made had it written no telemetry.
base::Result<> begin_update_attempt(const update::StorePaths& paths, std::string_view from_version,
                                    std::string_view target_version, std::string_view target_release_id,
                                    const base::Clock& clock);

struct CycleContext {
  update::UpdateSettings settings;
  update::StorePaths paths;
  install::ServiceManager services;
  update::ReleaseFetcher* fetcher = nullptr;
  const async::Clock* clock = nullptr;
  update::ApplyEnvironment apply;
  // Test seam: the process the apply step started, as supervised.
  std::function<std::unique_ptr<InstallerProcess>(platform::ChildProcess)> adopt;
};

boost::asio::awaitable<base::Result<UpdateCycleOutcome>> run_update_cycle(base::Uuid endpoint_id,
                                                                          const CycleContext& context,
                                                                          async::WatchReceiver<bool> shutdown);

}  // namespace vpntolvek::updater
