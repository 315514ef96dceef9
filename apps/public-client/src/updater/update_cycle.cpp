/*
 * Carries an update from the manifest check to a confirmed installation in one coroutine,
 * `run_update_cycle`, with the other functions as its steps. The steps share state through the
 * store on disk: the active and previous release records, the `current` link, `update.lock` and
 * the telemetry report. Records and link are brought into agreement first, since the version
 * comparison relies on them. Once an attempt has begun, failed downloads, applies and handoffs are
 * also written to telemetry under their phase. Telemetry that cannot be written is only logged and
 * does not change the outcome.
 */
#include "updater/update_cycle.hpp"

#include <fmt/format.h>

#include "client_log/client_log.hpp"
#include "updater/rollout.hpp"
#include "update/release_store.hpp"
#include "update/release_transition.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/release_fs.hpp"
#include "update/update_lock.hpp"
#include "update/update_telemetry.hpp"
#include "vpntolvek/async/select.hpp"
#include "vpntolvek/base/context.hpp"
#include "vpntolvek/base/report.hpp"
#include "vpntolvek/base/text.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace vpntolvek::updater {
namespace {

using base::Error;
using base::Result;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

void log(const update::StorePaths& paths, std::string message, const base::Clock& clock) {
  client_log::log_event_in(paths::ClientPaths{paths.root}, std::move(message), clock);
}

void log_best_effort_failure(const update::StorePaths& paths, const Result<void>& outcome, std::string_view context,
                             const base::Clock& clock) {
  if (!outcome) log(paths, fmt::format("{}: {}", context, base::format_one_line(outcome.error())), clock);
}

// Trouble while writing the mark goes to the log only, so the caller still returns the error that
// ended the update.
void record_update_failure(const update::StorePaths& paths, std::string_view phase, std::string_view code,
                           const Error& error, const base::Clock& clock) {
  auto marked = update::mark_update_failed(paths, phase, code, base::format_one_line(error), clock);
  log_best_effort_failure(paths, marked, "failed to record update failure telemetry", clock);
}

class ChildInstaller final : public InstallerProcess {
 public:
  explicit ChildInstaller(platform::ChildProcess child) : child_(std::move(child)) {}
  platform::OsResult<std::optional<platform::ExitStatus>> try_wait() override {
    // A zero wait turns the timed wait into a poll, as `try_wait` must not block the coroutine
    // that calls it.
    return child_.wait_for(std::chrono::milliseconds(0));
  }
  // Both results are dropped: the caller has already decided on a timeout error. The wait is there
  // to reap the killed child and is capped at five seconds.
  void kill_and_reap() override {
    (void)child_.kill();
    (void)child_.wait_for(std::chrono::seconds(5));
  }

 private:
  platform::ChildProcess child_;
};

Result<update::DownloadedUpdate> downloaded_update(const public_release::UpdateManifestPayload& payload,
                                                   std::filesystem::path manifest_path,
                                                   std::filesystem::path bundle_path) {
  // Parsed before the paths are moved into the result, so a bad version string ends here as an
  // error and no apply is tried.
  auto version = TRY(public_release::parse_version_labelled(payload.version, "release version"));
  return update::DownloadedUpdate{.payload = payload,
                                  .manifest_path = std::move(manifest_path),
                                  .bundle_path = std::move(bundle_path),
                                  .version = std::move(version)};
}

// Holds `update.lock` around the apply step. A failed apply, or one that started no installer,
// releases the lock here. With an installer running it is not released: `supervise_installer`
// removes it when the installer fails or times out, and `run_update_cycle` after a successful
// reconciliation.
Result<update::AppliedUpdate> apply_update_under_lock(const update::StorePaths& paths,
                                                      const update::DownloadedUpdate& download,
                                                      const update::ApplyEnvironment& environment) {
  TRY(update::ensure_release_layout(paths));
  auto active = update::load_active_release_record(paths);
  // A record that is absent and one that cannot be read both become "none"; the value is only
  // written into the lock file, so neither stops the apply.
  const std::string known = active && *active ? (*active)->release_id : "none";
  auto guard = TRY(update::acquire_update_lock(
      paths.update_lock(),
      update::UpdateLockFile{.schema_version = 1,
                             .target_release_id = download.payload.release_id,
                             .previous_release_id = known,
                             .created_at_unix_seconds = update::unix_seconds_now(*environment.clock)},
      *environment.clock));
  auto applied = update::apply_downloaded_bundle(paths, guard, download, true, environment);
  // The result of the release is discarded so that the apply error is the one returned.
  if (!applied) {
    (void)update::release_update_lock(std::move(guard));
    return applied;
  }
  if (!applied->installer) {
    TRY(update::release_update_lock(std::move(guard)));
  }
  return applied;
}

}  // namespace

std::unique_ptr<InstallerProcess> adopt_installer(platform::ChildProcess child) {
  return std::make_unique<ChildInstaller>(std::move(child));
}

// Loops over three checks in a fixed order: has the installer ended, has its time run out, is a
// shutdown wanted. `installer` and `clock` are held by reference across suspensions, so the caller
// must keep both alive until the coroutine ends.
boost::asio::awaitable<Result<SupervisionEnd>> supervise_installer(InstallerProcess& installer,
                                                                   update::StorePaths paths,
                                                                   const async::Clock& clock,
                                                                   async::WatchReceiver<bool> shutdown) {
  const auto started = clock.steady_now();
  while (true) {
    // Polled before the time limit and the shutdown flag, so an installer that has already exited
    // is judged by its exit status even if the limit has just passed or a shutdown is pending.
    auto ended = installer.try_wait();
    CO_RETURN_IF_ERROR(ended, Error("failed to inspect bundled update installer", Error(ended.error())));
    if (*ended) {
      // An exit value of 0 counts only for a child that ended by itself; one ended by a signal is
      // a failure whatever its value.
      if (!(*ended)->signaled && (*ended)->value == 0) co_return SupervisionEnd::InstallerSucceeded;
      const Error error(fmt::format("bundled update installer exited before success: {}", (*ended)->text()));
      record_update_failure(paths, "handoff", "handoff_process_failed", error, clock);
      (void)update::remove_update_lock(paths.update_lock());
      co_return std::unexpected(error);
    }
    // Tested once per round, so the kill can come up to about one poll interval after the 300
    // seconds.
    if (clock.steady_now() - started >= kInstallerTimeout) {
      installer.kill_and_reap();
      const Error error(fmt::format("bundled update installer timed out after {} seconds", kInstallerTimeout.count()));
      record_update_failure(paths, "handoff", "handoff_timeout", error, clock);
      (void)update::remove_update_lock(paths.update_lock());
      co_return std::unexpected(error);
    }
    // Looks at the present state first: a shutdown raised before this point must not cost another
    // poll interval. A vanished sender counts as a shutdown, since no signal could come from it
    // any more.
    const bool stop_now = shutdown.borrow() || shutdown.sender_gone();
    if (!stop_now) {
      // Fixed outside the inner loop, so that wake-ups by the watch do not push the next poll
      // back. If the value changes to false 200 ms into the wait, the remaining 300 ms are waited,
      // not a new 500.
      const auto deadline = clock.steady_now() + kInstallerPollInterval;
      while (true) {
        const auto which = co_await async::select(when_changed(shutdown), async::when_due(clock, deadline));
        // Index 1 is the timer, the second argument of the select: time to poll again.
        if (which == 1) break;
        const bool value = shutdown.borrow_and_update();
        if (value || shutdown.sender_gone()) break;
      }
    }
    // Both ways out of the wait arrive here, so the state is read again; after a plain timer
    // wake-up it is still false and the loop goes on to the next poll.
    if (shutdown.borrow() || shutdown.sender_gone()) {
      log(paths,
          "update service shutdown requested while installer was running; installer remains responsible for "
          "completion",
          clock);
      co_return SupervisionEnd::LetGoAtShutdown;
    }
  }
}

// An unreadable record is returned as an error and not covered by the fallback. Trimming serves
// only the blank test: the text is returned as recorded, surrounding spaces included.
Result<std::string> installed_release_version(const update::StorePaths& paths, std::string_view fallback) {
  const auto record = TRY(update::load_active_release_record(paths));
  if (!record) return std::string(fallback);
  const auto it = record->extra.find("version");
  if (it == record->extra.end() || !it->second.is_string() || base::trim_white_space(it->second.text()).empty()) {
    return std::string(fallback);
  }
  return std::string(it->second.text());
}

// Two conditions are needed: a record exists, and the `current` link agrees with it. Otherwise the
// installed version taken from the record might not be the release in use.
Result<> require_active_release(const update::StorePaths& paths) {
  const auto record = TRY(update::load_active_release_record(paths));
  if (!record) return fail("active installed release is required before checking updates");
  if (!TRY(update::inspect_active_release(paths))) return fail("active release record does not match current release link");
  return {};
}

// Anything missing, unreadable or ambiguous gives false, leaving the store as it is; an error is
// returned only when the new record cannot be built or written, after the lock was taken.
Result<bool> roll_forward_active_release(const update::StorePaths& paths, const base::Clock& clock) {
  auto current = update::resolve_current_release_dir(paths);
  if (!current || !*current) return false;
  const auto release_id = (*current)->filename().string();
  auto manifest_path = update::release_manifest_record_path(paths, release_id);
  if (!manifest_path) return false;
  auto manifest = update::load_release_record(paths, *manifest_path, update::ReleaseRecordKind::ReleaseManifest);
  // The record must name the very release whose folder `current` resolves to, as its contents
  // become the active record.
  if (!manifest || !*manifest || (*manifest)->release_id != release_id) return false;
  auto active = update::load_active_release_record(paths);
  if (!active) return false;
  // Link and record already agree, so there is nothing to finish.
  if (*active && (*active)->release_id == release_id) return false;
  auto previous = update::load_previous_release_record(paths);
  if (!previous || !*previous) return false;
  const auto& prev_id = (*previous)->release_id;
  // Two interrupted states are recognised. Install: `current` is at B while the active and
  // previous records both say A. Rollback: `current` is back at A and previous says A, while
  // active still says B or is absent. With `current` at C, active A and previous B neither holds,
  // and nothing is changed.
  const bool install_window = *active && prev_id == (*active)->release_id;
  const bool rollback_window = prev_id == release_id;
  if (!install_window && !rollback_window) return false;
  // A transition in progress is finished by its owner (or its recovery),
  // never here; a journal that cannot be read may be one. A finished journal
  // stays until the next transition and does not count.
  auto transition = update::read_transition_journal(paths.root / update::kReleaseTransitionFile);
  if (!transition || (*transition && !update::is_finished((*transition)->phase))) return false;
  auto guard = update::acquire_update_lock(
      paths.update_lock(),
      update::UpdateLockFile{.schema_version = 1,
                             .target_release_id = release_id,
                             .previous_release_id = prev_id,
                             .created_at_unix_seconds = update::unix_seconds_now(clock)},
      clock);
  // A lock that cannot be taken is no error: the switch is left for a later call.
  if (!guard) return false;
  auto record = update::new_release_record(paths, release_id, (*manifest)->file_name, false);
  // The outcome is kept in a variable instead of returned at once, so that the lock is released on
  // failure as well as on success.
  Result<bool> outcome = false;
  if (!record) {
    outcome = std::unexpected(record.error());
  } else {
    // Carries over the additional fields, "version" among them when present;
    // `installed_release_version` reads it from the active record.
    record->extra = (*manifest)->extra;
    auto written = update::write_active_release_record(paths, *record);
    outcome = written ? Result<bool>(true) : Result<bool>(std::unexpected(written.error()));
  }
  (void)update::release_update_lock(std::move(*guard));
  return outcome;
}

void repair_stopped_client_service(const update::StorePaths& paths, const install::ServiceManager& services,
                                   const base::Clock& clock) {
  auto state = install::query_windows_service_state(services, install::kClientService);
  if (!state) {
    log(paths, fmt::format("client service status check skipped: {}", base::format_one_line(state.error())), clock);
    return;
  }
  using Kind = install::ServiceState::Kind;
  // Any other state, a service in transition included, is left alone.
  if (state->kind != Kind::NotInstalled && state->kind != Kind::Stopped) return;
  // The lambda gives both steps one result, so a failed registration skips the start and a single
  // log line covers either failure.
  auto repaired = [&]() -> Result<> {
    TRY(install::ensure_client_service(services, paths.root));
    return install::start_windows_service(services, install::kClientService);
  }();
  if (!repaired) {
    log(paths, fmt::format("client service repair skipped: {}", base::format_one_line(repaired.error())), clock);
  }
}

// Checks the records before touching a service, and stops at the first failure, so services are
// not registered or started on behalf of a release other than the expected one.
Result<> reconcile_after_update(const update::StorePaths& paths, std::string_view release_id,
                                std::string_view version, const install::ServiceManager& services) {
  const auto record = TRY(update::load_active_release_record(paths));
  if (!record) return fail("active release is missing after update installer exited");
  if (record->release_id != release_id) {
    return fail(fmt::format("active release after update is {}, expected {}", record->release_id, release_id));
  }
  const auto it = record->extra.find("version");
  if (it == record->extra.end() || !it->second.is_string()) return fail("active release is missing version metadata");
  // Compared as text, not as versions: the record must repeat the manifest's version string
  // exactly.
  if (it->second.text() != version) {
    return fail(fmt::format("active release version is {}, expected {}", it->second.text(), version));
  }
  if (!TRY(update::inspect_active_release(paths))) {
    return fail("active release record does not match current release link after update");
  }
  if (auto r = install::ensure_client_service(services, paths.root); !r) {
    return std::unexpected(Error("failed to ensure client service after update", std::move(r).error()));
  }
  if (auto r = install::ensure_updater_service(services, paths.root); !r) {
    return std::unexpected(Error("failed to ensure updater service after update", std::move(r).error()));
  }
  if (auto r = install::start_windows_service(services, install::kClientService); !r) {
    return std::unexpected(Error("failed to start client service after update", std::move(r).error()));
  }
  return {};
}

// Replaces the earlier report with one under a fresh random attempt id, its start and update times
// equal. The later download mark uses `WhenAbsent::fail` and so depends on a report being there.
Result<> begin_update_attempt(const update::StorePaths& paths, std::string_view from_version,
                              std::string_view target_version, std::string_view target_release_id,
                              const base::Clock& clock) {
  update::UpdateTelemetryReport report;
  report.attempt_id = base::Uuid::random_v4();
  report.from_version = from_version;
  report.target_version = target_version;
  report.target_release_id = target_release_id;
  report.status = update::UpdateTelemetryStatus::manifest_verified;
  report.started_at_unix_seconds = update::unix_seconds_now(clock);
  report.updated_at_unix_seconds = report.started_at_unix_seconds;
  return update::replace_update_telemetry(paths, report);
}

// `ctx` is held by reference across every suspension, so it, its fetcher and its clock must
// outlive the coroutine. The errors returned before `begin_update_attempt` leave the telemetry
// report untouched.
boost::asio::awaitable<Result<UpdateCycleOutcome>> run_update_cycle(base::Uuid endpoint_id,
                                                                    const CycleContext& ctx,
                                                                    async::WatchReceiver<bool> shutdown) {
  const auto& paths = ctx.paths;
  const auto& clock = *ctx.clock;
  auto layout = update::ensure_release_layout(paths);
  CO_RETURN_IF_ERROR(layout);
  // Must precede `require_active_release`, which would refuse the mismatch of link and record that
  // this repairs. An error here is passed over; if the mismatch remains, the next check ends the
  // cycle.
  if (auto rolled = roll_forward_active_release(paths, clock); rolled && *rolled) {
    log(paths, "update service completed an interrupted release switch", clock);
  }
  auto required = require_active_release(paths);
  CO_RETURN_IF_ERROR(required);
  // Done before any network access, so a stopped client service is started again even when the
  // manifest cannot be fetched.
  repair_stopped_client_service(paths, ctx.services, clock);
  auto installed = installed_release_version(paths, ctx.settings.client_version);
  CO_RETURN_IF_ERROR(installed);

  auto settings = ctx.settings;
  auto body = co_await update::fetch_update_manifest(std::move(settings), ctx.fetcher);
  CO_RETURN_IF_ERROR(body);
  auto verified = update::verify_manifest_for_channel(*body, ctx.settings.public_key_b64, ctx.settings.channel,
                                                      ctx.settings.allow_insecure_urls,
                                                      ctx.settings.max_artifact_bytes);
  CO_RETURN_IF_ERROR(verified);
  // Refers into `verified`, which therefore has to stay in place and unmoved until the end of the
  // cycle.
  const auto& payload = verified->payload;
  log(paths,
      fmt::format("update service fetched manifest {} ({}); installed_version={}", payload.release_id, payload.version,
                  *installed),
      clock);
  auto newer = public_release::is_newer_release(payload, *installed);
  CO_RETURN_IF_ERROR(newer);
  // Covers an older release in the manifest as well as an equal one.
  if (!*newer) co_return UpdateCycleOutcome(cycle_outcome::UpToDate{payload.release_id, payload.version});
  auto eligible = decide_rollout_eligibility(payload, endpoint_id, *installed);
  CO_RETURN_IF_ERROR(eligible);
  // Returns before an attempt is recorded, so an endpoint waiting for its bucket does not
  // overwrite the report of its last attempt.
  if (!*eligible) co_return UpdateCycleOutcome(cycle_outcome::DeferredByRollout{payload.release_id, payload.version});
  log_best_effort_failure(paths, begin_update_attempt(paths, *installed, payload.version, payload.release_id, clock),
                          "failed to record update attempt telemetry", clock);

  if (!payload.bundle) {
    const Error error("public-client update manifest must include a bundle");
    record_update_failure(paths, "download", "download_failed", error, clock);
    co_return std::unexpected(error);
  }
  // The download takes its arguments by value and they are moved in, so copies are made here;
  // `ctx` and `payload` are needed again below.
  auto download_settings = ctx.settings;
  auto store = paths;
  auto release_id = payload.release_id;
  auto bundle = *payload.bundle;
  auto downloaded = co_await update::download_update_artifact(std::move(download_settings), std::move(store),
                                                              std::move(release_id), std::move(bundle), ctx.fetcher);
  if (!downloaded) {
    record_update_failure(paths, "download", "download_failed", downloaded.error(), clock);
    co_return std::unexpected(std::move(downloaded).error());
  }
  // Stores the bytes that were verified, not a re-serialised payload, so the signature can be
  // checked again from the file. It runs only after the bundle has arrived, and its failure counts
  // as part of the download phase.
  auto stored = update::store_signed_manifest(paths, *verified, *body);
  if (!stored) {
    record_update_failure(paths, "download", "download_failed", stored.error(), clock);
    co_return std::unexpected(std::move(stored).error());
  }
  log_best_effort_failure(paths,
                          update::modify_update_telemetry(paths, update::WhenAbsent::fail,
                                                          [&](update::UpdateTelemetryReport& r) {
                                                            r.status = update::UpdateTelemetryStatus::downloaded;
                                                            r.updated_at_unix_seconds = update::unix_seconds_now(clock);
                                                            // The report has changed, so the time at which its
                                                            // earlier state was reported no longer applies.
                                                            r.reported_at_unix_seconds.reset();
                                                          }),
                          "failed to record update download telemetry", clock);
  log(paths, fmt::format("update service downloaded release {} ({})", payload.release_id, payload.version), clock);

  auto download = downloaded_update(payload, *stored, downloaded->path);
  // A version that does not parse and a failed apply are joined into one result, so both are
  // recorded as `apply_failed`.
  auto applied = download ? apply_update_under_lock(paths, *download, ctx.apply)
                          : Result<update::AppliedUpdate>(std::unexpected(download.error()));
  if (!applied) {
    record_update_failure(paths, "apply", "apply_failed", applied.error(), clock);
    co_return std::unexpected(std::move(applied).error());
  }
  if (!applied->installer) co_return std::unexpected(Error("update apply did not start bundled installer"));
  log(paths,
      fmt::format("update service supervising installer {}; target_release={}", base::display(applied->entrypoint),
                  applied->release_id),
      clock);
  auto installer = ctx.adopt ? ctx.adopt(std::move(*applied->installer)) : adopt_installer(std::move(*applied->installer));
  // Failed exits and timeouts are already recorded in there under the handoff phase, so the error
  // is only passed on here.
  auto supervised = co_await supervise_installer(*installer, paths, clock, std::move(shutdown));
  CO_RETURN_IF_ERROR(supervised);
  // After a shutdown the installer may still be running, so the checks, the lock removal and the
  // success mark are all skipped. The outcome is still `Applied`, which callers must not take as
  // proof of a finished installation.
  if (*supervised == SupervisionEnd::InstallerSucceeded) {
    // Exit code 0 alone is not enough: the lock is removed and success recorded only after the
    // records and services have been confirmed.
    auto reconciled = reconcile_after_update(paths, applied->release_id, payload.version, ctx.services);
    CO_RETURN_IF_ERROR(reconciled);
    (void)update::remove_update_lock(paths.update_lock());
    log_best_effort_failure(paths, update::mark_update_succeeded(paths, clock),
                            "failed to record update success telemetry", clock);
  }
  co_return UpdateCycleOutcome(cycle_outcome::Applied{payload.release_id, payload.version});
}

}  // namespace vpntolvek::updater
