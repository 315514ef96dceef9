// Whole-process figures of the self-update against a real systemd (one
// container, see tests/support/systemd_container):
//  - one updater cycle with no start-up delay, from the moment the release
//    server offers the next build until both services run it and the
//    installer is gone, against `cp` of the same two programs plus a
//    `systemctl restart` of two trivial notify units. The installer's
//    service waits (stop and start of each service) poll every 500 ms; the
//    installer and the updater run under the phase_trace library, which
//    records every sleep, program run and slow fsync, so the cycle is shown
//    with and without the time those polls really slept, and the timeline
//    shows where the rest went.
//  - the agent's start until READY (`systemctl start` of its notify unit)
//    on a release holding a 100 MiB file, with the start-up repair checking
//    every file of the release against its signed manifest and without it
//    (the stored manifest moved away, so the repair has nothing to check).
// Prints figures, never fails on a number.
//
//   bench_update_cycle [repetitions]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "next_build_server.hpp"
#include "systemd_container.hpp"
#include "test_ca.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace {

using vpntolvek::system_tests::NextBuild;
using vpntolvek::testing::ContainerOptions;
using vpntolvek::testing::SystemdContainer;
using Clock = std::chrono::steady_clock;

const std::string kBuild = std::string(VT_BINARY_DIR) + "/apps/public-client";
const std::string kNext = std::string(VT_BINARY_DIR) + "/tests/system/next-build";
constexpr const char* kClient = "vpntolvek-client.service";
constexpr const char* kUpdater = "vpntolvek-updater.service";
const std::string kTraceLibrary = std::string(VT_BINARY_DIR) + "/bench/install/libvt_phase_trace.so";
constexpr const char* kTraceFile = "/var/lib/vt-baseline/phase-trace.log";
constexpr const char* kUpdaterDropIn = "/etc/systemd/system/vpntolvek-updater.service.d/phase-trace.conf";
// The service state polls' period.
constexpr const char* kPollSleep = " of 500 ms";
constexpr const char* kTrivialUnit =
    "[Service]\nType=notify\nNotifyAccess=all\nExecStart=/bin/sh -c 'systemd-notify --ready; exec sleep infinity'\n";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run_ok(const SystemdContainer& box, const std::vector<std::string>& args) {
  auto r = box.run(args, {}, {}, std::chrono::seconds(120));
  if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s%s\n", args.front().c_str(), r.out.c_str(), r.err.c_str());
  return r.exit_code == 0;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The running program of a unit comes from the next build's release.
bool runs_next_build(const SystemdContainer& box, const char* unit) {
  const auto pid = box.unit_property(unit, "MainPID");
  if (pid.empty() || pid == "0") return false;
  auto exe = box.run({"readlink", "/proc/" + pid + "/exe"});
  return exe.out.find("/releases/0.1.102-next/") != std::string::npos;
}

class Bench {
 public:
  Bench(SystemdContainer& box, const vpntolvek::testing::TestCa& ca) : box_(box), ca_(ca) {}

  // A bootstrap installation of this build whose updater waits for the
  // server to offer the next build; false when a step failed.
  bool install_with_offer_pending(NextBuild next) {
    box_.reset();
    // The bundle's installer is the release's own agent under the trace library.
    next.installer_script = "#!/bin/sh\nexec /usr/bin/env LD_PRELOAD=" + kTraceLibrary +
                            " VT_PHASE_TRACE_FILE=" + kTraceFile + " \"${0%/*}/../vpntolvek\" \"$@\"\n";
    auto settings = vpntolvek::system_tests::publish_next_build(box_, ca_, key_, next);
    if (!settings) {
      std::fprintf(stderr, "publishing failed: %s\n", settings.error().c_str());
      return false;
    }
    std::string env = "SSL_CERT_FILE=/etc/vpntolvek/test-ca.pem\nCLIENT_UPDATE_INITIAL_JITTER_MIN_MS=0\n"
                      "CLIENT_UPDATE_INITIAL_JITTER_MAX_MS=0\n";
    for (const auto& [k, v] : *settings) env += k + "=" + v + "\n";
    return box_.write_file("/etc/vpntolvek/test-ca.pem", slurp(ca_.root_file())) &&
           box_.write_file("/etc/vpntolvek/environment", env) && run_ok(box_, {"mkdir", "-p", "/opt/vt-build"}) &&
           run_ok(box_, {"mkdir", "-p", "/var/lib/vt-baseline"}) &&
           box_.write_file(kUpdaterDropIn, "[Service]\nEnvironment=LD_PRELOAD=" + kTraceLibrary +
                                                " VT_PHASE_TRACE_FILE=" + kTraceFile + "\n") &&
           run_ok(box_, {"cp", kBuild + "/vpntolvek", kBuild + "/vpntolvek-updater", "/opt/vt-build/"}) &&
           box_.write_file("/opt/vt-build/vpntolvek-desktop", "#!/bin/sh\nexit 0\n", 0755) &&
           run_ok(box_, {"/opt/vt-build/vpntolvek", "--install"});
  }

  // The cycle's steps after the offer, from the client log (every program of
  // the product writes there, with its pid) and systemd's own journal lines,
  // in ms since the offer.
  void print_timeline() const {
    struct Event {
      double ms;
      std::string text;
    };
    std::vector<Event> events;
    auto log = box_.run({"sh", "-c", std::string("cat /var/lib/vpntolvek/logs/* ") + kTraceFile});
    std::istringstream lines(log.out);
    for (std::string line; std::getline(lines, line);) {
      const double unix_ms = std::strtod(line.c_str(), nullptr);
      if (unix_ms >= offered_unix_ms_) events.push_back({unix_ms - offered_unix_ms_, line.substr(line.find(' ') + 1)});
    }
    auto journal = box_.run({"journalctl", "--no-pager", "-o", "short-unix", "_PID=1"});
    std::istringstream jl(journal.out);
    for (std::string line; std::getline(jl, line);) {
      const double unix_ms = std::strtod(line.c_str(), nullptr) * 1000;
      if (unix_ms < offered_unix_ms_) continue;
      const auto colon = line.find(": ");
      events.push_back({unix_ms - offered_unix_ms_, "systemd: " + line.substr(colon == std::string::npos ? 0 : colon + 2)});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.ms < b.ms; });
    for (const auto& e : events) std::printf("  %8.1f ms  %.160s\n", e.ms, e.text.c_str());
  }

  // What the service state polls slept since the offer, in seconds.
  double polling_slept() const {
    auto trace = box_.run({"cat", kTraceFile});
    std::istringstream lines(trace.out);
    double ms = 0;
    for (std::string line; std::getline(lines, line);) {
      const auto slept = line.find(" slept ");
      if (std::strtod(line.c_str(), nullptr) < offered_unix_ms_ || slept == std::string::npos ||
          line.find(kPollSleep) == std::string::npos) {
        continue;
      }
      ms += std::strtod(line.c_str() + slept + 7, nullptr);
    }
    return ms / 1000;
  }

  // From the offer until both services run the next build and the installer ended.
  double cycle() {
    offered_unix_ms_ = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto start = Clock::now();
    if (!vpntolvek::system_tests::offer_next_build(box_)) return -1;
    const bool done = SystemdContainer::wait_for(
        [&] {
          return runs_next_build(box_, kClient) && runs_next_build(box_, kUpdater) &&
                 !vpntolvek::system_tests::installer_running(box_);
        },
        std::chrono::seconds(180));
    if (!done) return -1;
    // The installer's own end, when the trace has it: the polling above
    // notices it only some tens of ms later.
    auto trace = box_.run({"cat", kTraceFile});
    std::istringstream lines(trace.out);
    for (std::string line; std::getline(lines, line);) {
      const double unix_ms = std::strtod(line.c_str(), nullptr);
      if (unix_ms >= offered_unix_ms_ && line.ends_with(" installer ends")) return (unix_ms - offered_unix_ms_) / 1000;
    }
    return seconds_since(start);
  }

  // cp of the same two programs, then a restart of two running notify units.
  double baseline() {
    if (!run_ok(box_, {"mkdir", "-p", "/var/lib/vt-baseline"})) return -1;
    box_.write_file("/etc/systemd/system/vt-base-a.service", kTrivialUnit);
    box_.write_file("/etc/systemd/system/vt-base-b.service", kTrivialUnit);
    run_ok(box_, {"systemctl", "daemon-reload"});
    run_ok(box_, {"systemctl", "start", "vt-base-a.service", "vt-base-b.service"});
    const auto start = Clock::now();
    run_ok(box_, {"cp", kNext + "/vpntolvek", kNext + "/vpntolvek-updater", "/var/lib/vt-baseline/"});
    run_ok(box_, {"systemctl", "restart", "vt-base-a.service", "vt-base-b.service"});
    return seconds_since(start);
  }

  // `systemctl start` of the stopped agent, which returns once it is READY.
  double start_to_ready() {
    run_ok(box_, {"systemctl", "stop", kClient});
    const auto start = Clock::now();
    if (!run_ok(box_, {"systemctl", "start", kClient})) return -1;
    return seconds_since(start);
  }

 private:
  SystemdContainer& box_;
  const vpntolvek::testing::TestCa& ca_;
  vpntolvek::public_release::testing::TestSigningKey key_;
  double offered_unix_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  if (auto reason = SystemdContainer::unavailable_reason()) {
    std::printf("bench_update_cycle: no container here: %s\n", reason->c_str());
    return 0;
  }
  vpntolvek::platform::testing::TempDir temp("vt-bench-update");
  auto ca = vpntolvek::testing::TestCa::open(temp.path() / "ca");
  if (!ca) {
    std::printf("bench_update_cycle: no test CA: %s\n", ca.error().c_str());
    return 1;
  }
  ContainerOptions options;
  options.read_only_binds = {VT_SOURCE_DIR};
  if (std::string(VT_BINARY_DIR).rfind(std::string(VT_SOURCE_DIR) + "/", 0) != 0) {
    options.read_only_binds.emplace_back(VT_BINARY_DIR);
  }
  options.reset_paths = {"/var/lib/vpntolvek", "/var/lib/VpnTolvekUninstallGuards", "/etc/vpntolvek",
                         "/usr/local/share/applications/vpntolvek", "/etc/xdg/autostart", "/opt/vt-build",
                         "/opt/vt-releases", "/var/lib/vt-baseline", "/run/vpntolvek",
                         "/etc/systemd/system/vpntolvek-updater.service.d"};
  std::string why;
  auto box = SystemdContainer::boot(options, why);
  if (!box) {
    std::printf("bench_update_cycle: the container did not boot: %s\n", why.c_str());
    return 1;
  }
  Bench bench(*box, *ca);

  double best_cycle = 1e9;
  double best_awake = 1e9;
  double best_base = 1e9;
  for (int i = 0; i < reps; ++i) {
    if (!bench.install_with_offer_pending({})) return 1;
    const double c = bench.cycle();
    if (i == 0 || std::getenv("VT_BENCH_TIMELINE")) bench.print_timeline();
    const double slept = bench.polling_slept();
    const double b = bench.baseline();
    std::printf("rep %d: cycle %.3f s (%.3f s of it in the state polls' sleeps), baseline %.3f s\n", i + 1, c, slept,
                b);
    if (c > 0) best_cycle = std::min(best_cycle, c);
    if (c > 0) best_awake = std::min(best_awake, c - slept);
    if (b > 0) best_base = std::min(best_base, b);
  }
  std::printf("update cycle: best %.3f s, %.3f s without the state polls' measured sleeps, against baseline "
              "%.3f s: %.2fx raw, %.2fx without the sleeps\n",
              best_cycle, best_awake, best_base, best_cycle / best_base, best_awake / best_base);

  // A release with a 100 MiB file, installed by one cycle.
  NextBuild large;
  large.extra_files.push_back({"share/large.bin", std::string(std::size_t{100} << 20, 'L')});
  if (!bench.install_with_offer_pending(large) || bench.cycle() < 0) return 1;
  large.extra_files.clear();
  const std::string manifest = "/var/lib/vpntolvek/downloads/0.1.102-next/manifest.json";
  std::vector<double> with_repair;
  std::vector<double> without_repair;
  for (int i = 0; i < std::max(reps, 5); ++i) {
    with_repair.push_back(bench.start_to_ready());
    run_ok(*box, {"mv", manifest, manifest + ".away"});
    without_repair.push_back(bench.start_to_ready());
    run_ok(*box, {"mv", manifest + ".away", manifest});
    std::printf("rep %d: start to READY %.3f s with the repair, %.3f s without\n", i + 1, with_repair.back(),
                without_repair.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double w = median(with_repair);
  const double wo = median(without_repair);
  std::printf("start to READY on a 100 MiB release: median %.3f s with the repair, %.3f s without: %.2fx\n", w, wo,
              w / wo);
  box->shut_down();
  return 0;
}
