/*
 * Ends the desktop apps of one installation: it lists them, asks them to exit while time allows,
 * and kills what remains, until a discovery pass finds none. quiesce_desktop_processes fixes the
 * deadlines, passes them to run_desktop_quiescence and logs the outcome. The run alternates
 * discovery, done on a detached thread, with exit requests and forced ends. Deadlines are judged
 * by the clock in the environment, so a test can drive them. A failed step ends the run at once
 * with an error code.
 */
#include "install/desktop_quiescence.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "client_log/client_log.hpp"
#include "vpntolvek/platform/thread_name.hpp"

namespace vpntolvek::install {
namespace {

namespace fs = std::filesystem;
using base::Error;
using Clock = std::chrono::steady_clock;

std::unexpected<Error> fail(std::string_view code) { return std::unexpected(Error(std::string(code))); }

// The deadline instant itself counts as reached, so no new step starts exactly on it.
bool reached(const base::Clock& clock, Clock::time_point deadline) { return clock.steady_now() >= deadline; }

// The one-slot channel between a discovery worker and the caller. The
// worker holds its own share, so a late worker outlives the caller's wait
// harmlessly and its result (with its pidfds) is dropped with the slot.
struct DiscoverySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<base::Result<std::vector<DesktopProcess>>> result;
  bool worker_done = false;
};

// Asks the listed apps first and waits afterwards, so they shut down side by side within one
// shared deadline. An app that outlasts it is no error here: the wait's false answer is dropped,
// and the next pass of run_desktop_quiescence kills it.
base::Result<> request_desktop_exits(const std::vector<const DesktopProcess*>& processes, Clock::time_point deadline,
                                     QuiescenceCounts& counts, const QuiescenceEnvironment& env) {
  const auto& clock = *env.clock;
  for (const auto* process : processes) {
    auto running = desktop_process_running(*process);
    if (!running) return fail("uninstall_quiescence_state_failed");
    // Past the deadline the loop goes on without asking, so a state check that fails for a later
    // app still fails the run.
    if (!*running || reached(clock, deadline)) continue;
    auto acknowledged = request_desktop_exit(*process, deadline, env);
    if (!acknowledged) return fail("uninstall_quiescence_request_failed");
    if (*acknowledged) ++counts.acknowledged;
    if (env.after_request) env.after_request(*process, *acknowledged);
  }
  for (const auto* process : processes) {
    auto running = desktop_process_running(*process);
    if (!running) return fail("uninstall_quiescence_state_failed");
    if (!*running || reached(clock, deadline)) continue;
    auto waited = wait_for_desktop_process_exit(*process, clock, deadline);
    if (!waited) return fail("uninstall_quiescence_wait_failed");
  }
  return {};
}

}  // namespace

base::Result<std::vector<DesktopProcess>> discover_desktop_processes(const fs::path& install_root,
                                                                     Clock::time_point deadline,
                                                                     const QuiescenceEnvironment& env) {
  const auto& clock = *env.clock;
  if (reached(clock, deadline)) return fail("uninstall_quiescence_discovery_deadline_elapsed");
  auto slot = std::make_shared<DiscoverySlot>();
  try {
    // The detached thread may outlive this call, so it takes copies of the root and the hooks;
    // references to the parameters could dangle.
    std::thread worker([slot, root = install_root, hooks = env.discovery_hooks] {
      platform::set_current_thread_name("uninstall-process-discovery");
      auto result = snapshot_desktop_processes(root, hooks);
      std::lock_guard lock(slot->mutex);
      // Result and flag change under one lock, so a caller that sees worker_done also finds the
      // result.
      slot->result.emplace(std::move(result));
      slot->worker_done = true;
      slot->ready.notify_all();
    });
    worker.detach();
  } catch (const std::system_error&) {
    return fail("uninstall_quiescence_discovery_worker_start_failed");
  }
  std::unique_lock lock(slot->mutex);
  // Real waits in short slices while the passed clock says time is left.
  while (!slot->worker_done && !reached(clock, deadline)) {
    // Moving a manual clock wakes nobody, so the loop must look at it again after 20 ms at the
    // latest; a finished worker ends the slice sooner.
    slot->ready.wait_for(lock, std::chrono::milliseconds(20));
  }
  // The deadline wins over a finished worker: once the clock has reached it, even a ready result
  // is refused.
  if (reached(clock, deadline)) return fail("uninstall_quiescence_discovery_deadline_elapsed");
  if (!slot->result) return fail("uninstall_quiescence_discovery_worker_failed");
  auto result = std::move(*slot->result);
  slot->result.reset();
  return result;
}

base::Result<bool> request_desktop_exit(const DesktopProcess& process, Clock::time_point deadline,
                                        const QuiescenceEnvironment& env) {
  const ExitTarget target{process.identity.pid, process.identity.session, process.process.uid()};
  std::optional<std::expected<void, DesktopExitError>> outcome;
  try {
    // Capturing by reference holds because the join below ends the thread before any of these
    // locals goes.
    std::thread worker([&] {
      platform::set_current_thread_name("uninstall-exit-client");
      outcome.emplace(request_desktop_exit_by_pipe(target, *env.clock, deadline));
    });
    worker.join();
  } catch (const std::system_error&) {
    // This code is not in the fallback list below, so a thread that could not start fails the
    // request and no SIGTERM is sent.
    outcome.emplace(std::unexpected(DesktopExitError{"uninstall_pipe_client_worker_failed", std::nullopt, false}));
  }
  if (!outcome) return fail("uninstall_quiescence_pipe_untrusted");
  if (*outcome) return true;
  const auto& error = outcome->error();
  // A failed connect leads to SIGTERM only if no server was there; with any other reason, or a
  // code not listed here, the request fails without a signal.
  const bool fallback = (error.code == "uninstall_pipe_connect_failed" && error.missing_socket) ||
                        error.code == "uninstall_pipe_write_failed" || error.code == "uninstall_pipe_read_failed" ||
                        error.code == "uninstall_pipe_deadline_elapsed";
  if (!fallback) return fail("uninstall_quiescence_pipe_untrusted");
  auto posted = post_desktop_exit_message(process, process.identity.session);
  if (!posted) return fail("uninstall_quiescence_legacy_request_failed");
  // False covers an app that got SIGTERM and one for which nothing was sent because it belongs to
  // another session; either is left to the wait and the kill.
  return false;
}

base::Result<QuiescenceCounts> run_desktop_quiescence(const fs::path& install_root, const QuiescenceDeadlines& deadlines,
                                                      const QuiescenceEnvironment& env) {
  const auto& clock = *env.clock;
  const auto forced_elapsed = [&] { return reached(clock, deadlines.forced); };
  if (forced_elapsed()) return fail("uninstall_quiescence_forced_deadline_elapsed");
  auto first = discover_desktop_processes(install_root, deadlines.discovery, env);
  if (!first) return fail("uninstall_quiescence_discovery_failed");
  if (forced_elapsed()) return fail("uninstall_quiescence_forced_deadline_elapsed");
  QuiescenceCounts counts;
  counts.verified_observations = first->size();
  std::unordered_set<ProcessIdentity, ProcessIdentityHash> seen;
  // The pointers lead into `first`, which must stay unchanged while they are used.
  std::vector<const DesktopProcess*> listed;
  for (const auto& p : *first) {
    seen.insert(p.identity);
    listed.push_back(&p);
  }
  TRY(request_desktop_exits(listed, deadlines.exit_request, counts, env));
  // An empty pass is the only way to succeed, so after each kill another pass must confirm that no
  // app has started meanwhile.
  while (true) {
    auto pass = discover_desktop_processes(install_root, deadlines.discovery, env);
    if (!pass) return fail("uninstall_quiescence_discovery_failed");
    if (forced_elapsed()) return fail("uninstall_quiescence_forced_deadline_elapsed");
    if (pass->empty()) return counts;
    // Counts sightings, not apps: two apps in the first pass, one of them still there in the
    // second and none in the third give 3.
    counts.verified_observations += pass->size();
    std::vector<const DesktopProcess*> fresh;
    for (const auto& p : *pass) {
      // An app is asked once at most; one seen in an earlier pass goes straight to the kill below.
      if (seen.insert(p.identity).second) fresh.push_back(&p);
    }
    // With the default deadlines, an app first seen 11 s after the start gets no request, since
    // requests end at 10 s, and is killed at once.
    if (!fresh.empty() && !reached(clock, deadlines.exit_request)) {
      TRY(request_desktop_exits(fresh, deadlines.exit_request, counts, env));
    }
    if (forced_elapsed()) return fail("uninstall_quiescence_forced_deadline_elapsed");
    for (const auto& p : *pass) {
      auto running = desktop_process_running(p);
      if (!running) return fail("uninstall_quiescence_state_failed");
      if (!*running) continue;
      if (forced_elapsed()) return fail("uninstall_quiescence_forced_deadline_elapsed");
      if (!terminate_desktop_process(p)) return fail("uninstall_quiescence_terminate_failed");
      ++counts.forced;
      auto exited = wait_for_desktop_process_exit(p, clock, deadlines.forced);
      if (!exited) return fail("uninstall_quiescence_wait_failed");
      // An app that survives the kill until the forced deadline fails the run, because its files
      // could still be in use.
      if (!*exited) return fail("uninstall_quiescence_forced_exit_unconfirmed");
    }
  }
}

base::Result<QuiescenceCounts> quiesce_desktop_processes(const fs::path& install_root,
                                                         const QuiescenceEnvironment& env) {
  const auto deadlines = QuiescenceDeadlines::from(env.clock->steady_now());
  auto counts = run_desktop_quiescence(install_root, deadlines, env);
  // The log lines below are best effort: a failed write is dropped and the caller still gets the
  // run's own result.
  const auto now_ms = client_log::unix_millis(*env.clock);
  if (counts) {
    (void)client_log::append_line(install_root,
                                  fmt::format("uninstall_quiescence_complete verified_observations={} "
                                              "acknowledged={} forced={}",
                                              counts->verified_observations, counts->acknowledged, counts->forced),
                                  now_ms);
  } else {
    (void)client_log::append_line(install_root, "uninstall_quiescence_failed", now_ms);
  }
  return counts;
}

}  // namespace vpntolvek::install
