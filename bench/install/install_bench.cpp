// Whole-process figures of the installation against a real systemd (one
// container, see tests/support/systemd_container): a bootstrap install
// against copying the same files and starting two trivial notify units, and
// the idle updater's memory against its `--version`. Prints figures, never
// fails on a number.
//
//   bench_install [repetitions]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "systemd_container.hpp"
#include "build_paths.hpp"

namespace {

using vpntolvek::testing::ContainerOptions;
using vpntolvek::testing::SystemdContainer;
using Clock = std::chrono::steady_clock;

const std::string kBuild = std::string(VT_BINARY_DIR) + "/apps/public-client";
// NotifyAccess=all is needed because systemd-notify runs as a child of the shell, and by default
// only the main process may report readiness. The exec then turns the shell into sleep, so the
// unit keeps one long-lived main process.
constexpr const char* kTrivialUnit =
    "[Service]\nType=notify\nNotifyAccess=all\nExecStart=/bin/sh -c 'systemd-notify --ready; exec sleep infinity'\n";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The argument list must not be empty, as its first word names the command in the message. A
// failure is printed with both output streams and handed back as false; stopping is up to the
// caller.
bool run_ok(const SystemdContainer& box, const std::vector<std::string>& args) {
  auto r = box.run(args);
  if (r.exit_code != 0) std::fprintf(stderr, "%s failed: %s%s\n", args.front().c_str(), r.out.c_str(), r.err.c_str());
  return r.exit_code == 0;
}

// The steps are chained with &&, so the first failure skips the rest and gives false. The
// environment file sets both ends of the updater's initial jitter to 0, which leaves no random
// wait to blur the figures.
bool place_build(const SystemdContainer& box, const std::string& to) {
  // Any one root certificate lets the agent's HTTP clients be made.
  auto roots = box.run({"sh", "-c", "ls /usr/share/ca-certificates/mozilla/*.crt | head -n 1"});
  // The newline is cut off because the path goes into the middle of an environment file, where it
  // would end the SSL_CERT_FILE line early. Without a newline, find gives npos and the whole
  // output is kept.
  const auto root = roots.out.substr(0, roots.out.find('\n'));
  return run_ok(box, {"mkdir", "-p", to}) &&
         run_ok(box, {"cp", kBuild + "/vpntolvek", kBuild + "/vpntolvek-updater", to + "/"}) &&
         box.write_file(to + "/vpntolvek-desktop", "#!/bin/sh\nexit 0\n", 0755) &&
         box.write_file("/etc/vpntolvek/environment",
                        "SSL_CERT_FILE=" + root + "\nCLIENT_UPDATE_INITIAL_JITTER_MIN_MS=0\nCLIENT_UPDATE_INITIAL_JITTER_MAX_MS=0\n");
}

// cp of the same files plus a start of two notify units that are ready at once.
double baseline_install(const SystemdContainer& box) {
  box.reset();
  if (!run_ok(box, {"mkdir", "-p", "/opt/vt-src"})) return -1;
  // The programs are copied into the container's own /opt before the clock starts, so the timed cp
  // below reads from there, just as the installer starts from files that place_build has already
  // put in /opt.
  run_ok(box, {"cp", kBuild + "/vpntolvek", kBuild + "/vpntolvek-updater", "/opt/vt-src/"});
  const auto start = Clock::now();
  run_ok(box, {"mkdir", "-p", "/var/lib/vt-baseline"});
  run_ok(box, {"cp", "/opt/vt-src/vpntolvek", "/opt/vt-src/vpntolvek-updater", "/var/lib/vt-baseline/"});
  box.write_file("/etc/systemd/system/vt-base-a.service", kTrivialUnit);
  box.write_file("/etc/systemd/system/vt-base-b.service", kTrivialUnit);
  // The reload comes after both unit files are written and before enable and start, so that
  // systemd works from their present contents. The start returns once both notify units have
  // reported ready, which puts their start-up inside the measured time.
  run_ok(box, {"systemctl", "daemon-reload"});
  run_ok(box, {"systemctl", "enable", "vt-base-a.service", "vt-base-b.service"});
  run_ok(box, {"systemctl", "start", "vt-base-a.service", "vt-base-b.service"});
  return seconds_since(start);
}

// Copying the build happens before the clock starts, so only the run of --install is timed. A
// failed step gives -1, which main leaves out of the best figure.
double product_install(const SystemdContainer& box) {
  box.reset();
  if (!place_build(box, "/opt/vt-build")) return -1;
  const auto start = Clock::now();
  if (!run_ok(box, {"/opt/vt-build/vpntolvek", "--install"})) return -1;
  return seconds_since(start);
}

long rss_kib(const SystemdContainer& box, const std::string& pid) {
  // The kernel's line looks like "VmRSS:    5120 kB". The search skips to the first digit and
  // strtol stops at the space, giving 5120.
  auto status = box.run({"grep", "VmRSS", "/proc/" + pid + "/status"});
  return std::strtol(status.out.c_str() + status.out.find_first_of("0123456789"), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 3;
  // A machine that can't run the container ends with exit code 0, while a container that should
  // boot but doesn't ends with 1.
  if (auto reason = SystemdContainer::unavailable_reason()) {
    std::printf("bench_install: no container here: %s\n", reason->c_str());
    return 0;
  }
  ContainerOptions options;
  options.read_only_binds = {VT_SOURCE_DIR};
  options.reset_paths = {"/var/lib/vpntolvek", "/var/lib/VpnTolvekUninstallGuards", "/etc/vpntolvek",
                         "/usr/local/share/applications/vpntolvek", "/etc/xdg/autostart", "/opt/vt-build",
                         "/opt/vt-src", "/var/lib/vt-baseline"};
  std::string why;
  const auto boot_start = Clock::now();
  auto box = SystemdContainer::boot(options, why);
  if (!box) {
    std::printf("bench_install: the container did not boot: %s\n", why.c_str());
    return 1;
  }
  std::printf("container boot: %.2f s\n", seconds_since(boot_start));
  // The starting value is far above a real run, so the first successful repetition replaces it.
  double best_base = 1e9;
  double best_install = 1e9;
  for (int i = 0; i < reps; ++i) {
    const double b = baseline_install(*box);
    const double p = product_install(*box);
    std::printf("rep %d: baseline %.2f s, bootstrap install %.2f s\n", i + 1, b, p);
    if (b > 0) best_base = std::min(best_base, b);
    if (p > 0) best_install = std::min(best_install, p);
  }
  std::printf("bootstrap install: best %.2f s against baseline %.2f s: %.2fx\n", best_install, best_base,
              best_install / best_base);

  // Idle updater: installed above; its RSS after the first cycle settled.
  SystemdContainer::wait_for([&] { return false; }, std::chrono::seconds(3));
  // The condition of the wait above never holds, so it is a plain pause of 3 s. The process looked
  // up here is the one left running by the last repetition, as nothing resets the container after
  // it.
  const auto pid = box->unit_property("vpntolvek-updater.service", "MainPID");
  const long idle = rss_kib(*box, pid);
  // RUSAGE_CHILDREN covers children that have ended and been waited for, which subprocess.run sees
  // to. On Linux ru_maxrss is in KiB, the same unit as VmRSS. The program's own output is dropped
  // so that the number is all strtol has to read.
  auto version = box->run({"/usr/bin/python3", "-c",
                           "import resource,subprocess;"
                           "subprocess.run(['/opt/vt-build/vpntolvek-updater','--version'],stdout=subprocess.DEVNULL);"
                           "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"});
  const long version_rss = std::strtol(version.out.c_str(), nullptr, 10);
  std::printf("idle updater RSS %ld KiB, --version peak RSS %ld KiB, difference %.1f MiB\n", idle, version_rss,
              (idle - version_rss) / 1024.0);
  box->shut_down();
  return 0;
}
