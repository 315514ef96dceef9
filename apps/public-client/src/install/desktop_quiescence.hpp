#pragma once
// Ending every running desktop app of an installation before its files go:
// repeated discovery passes, one exit request per newly found app (its exit
// socket first, SIGTERM as the fallback), bounded waits, SIGKILL for what
// still runs, and confirmation that it ended. Three deadlines from one start
// instant T0 on the passed clock: discovery T0+15 s, exit requests T0+10 s,
// the whole quiescence T0+15 s. Any failure fails the quiescence.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "install/desktop_discovery.hpp"
#include "install/desktop_exit.hpp"
#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"

namespace vpntolvek::install {

struct QuiescenceCounts {
  std::size_t verified_observations = 0;
  std::size_t acknowledged = 0;
  std::size_t forced = 0;
  bool operator==(const QuiescenceCounts&) const = default;
};

struct QuiescenceDeadlines {
  std::chrono::steady_clock::time_point discovery;
  std::chrono::steady_clock::time_point exit_request;
  std::chrono::steady_clock::time_point forced;

  static QuiescenceDeadlines from(std::chrono::steady_clock::time_point t0) {
    return {t0 + std::chrono::seconds(15), t0 + std::chrono::seconds(10), t0 + std::chrono::seconds(15)};
  }
};

struct QuiescenceEnvironment {
  const base::Clock* clock = &base::real_clock();
  DiscoveryHooks discovery_hooks;
  // After each app was asked to exit and its answer counted, before the
  // wait for its exit: where a test on a manual clock lets time pass.
  std::function<void(const DesktopProcess&, bool acknowledged)> after_request;
};

base::Result<QuiescenceCounts> run_desktop_quiescence(const std::filesystem::path& install_root,
                                                      const QuiescenceDeadlines& deadlines,
                                                      const QuiescenceEnvironment& env);

// One pass on a worker thread "uninstall-process-discovery", its result
// through a one-slot channel, waited for until the deadline.
base::Result<std::vector<DesktopProcess>> discover_desktop_processes(const std::filesystem::path& install_root,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     const QuiescenceEnvironment& env);

// The exchange on a thread "uninstall-exit-client", then the fallback when
// the app serves no socket or the exchange broke off: acknowledged or not.
base::Result<bool> request_desktop_exit(const DesktopProcess& process, std::chrono::steady_clock::time_point deadline,
                                        const QuiescenceEnvironment& env);

// The entry point: T0 now, the run, and one line in the client log of the
// install root ("uninstall_quiescence_complete verified_observations=N
// acknowledged=N forced=N" or "uninstall_quiescence_failed").
base::Result<QuiescenceCounts> quiesce_desktop_processes(const std::filesystem::path& install_root,
                                                         const QuiescenceEnvironment& env = {});

}  // namespace vpntolvek::install
