// `vpntolvek --uninstall` against a real systemd: what a completed uninstall
// leaves behind, the second phase while it holds the guard, the roots it
// refuses, links and mounts inside the root, and a first phase that is gone
// (its pid even taken by another process) before the second waits for it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "product_container.hpp"
#include "build_paths.hpp"

namespace vpntolvek::system_tests {
namespace {

using namespace std::chrono_literals;
using platform::testing::ProgramOutcome;

constexpr const char* kStarted = "VPN Tolvek Client uninstall has started. Endpoint identity will be preserved.\n";
constexpr const char* kRemoved = "VPN Tolvek Client installation was removed. Endpoint identity was preserved.\n";
constexpr const char* kEndpointIdValue = "/etc/vpntolvek/registry/HKLM/software/vpntolvek/windowsclient/endpointid.v";
constexpr const char* kUninstallEntry =
    "/etc/vpntolvek/registry/HKLM/software/microsoft/windows/currentversion/uninstall/"
    "%7Bb4c8c93b-8f89-4d0d-a7b8-6f3a8656f9da%7D";
constexpr const char* kMenuEntry = "/usr/local/share/applications/vpntolvek/vpntolvek.desktop";
constexpr const char* kStartupEntry = "/etc/xdg/autostart/vpntolvek.desktop";
constexpr const char* kGuards = "/var/lib/VpnTolvekUninstallGuards";

// A stand-in for the first phase: starts the second phase as its child,
// polls for the ready file as the first phase does and says "ready"; then
// it leaves once `hold` (a FIFO) is opened and closed, or at once without one.
// With `early`, it waits on `hold` before the ready file instead.
constexpr const char* kFirstPhaseStandIn = R"(
"$1" --uninstall-second-phase --parent-pid $$ --install-root "$2" --ready-file "$3" &
child=$!
echo "$$ $child" > "$3.pids"
if [ "$5" = early ]; then read line < "$4"; exit 0; fi
while [ ! -e "$3" ]; do kill -0 $child 2>/dev/null || exit 3; sleep 0.02; done
echo ready
if [ -n "$4" ]; then read line < "$4"; fi
exit 0
)";

// Asks for a write lock held on the guard, as any prober does (F_OFD_GETLK
// with a read lock, which only a write lock conflicts with).
constexpr const char* kProbeGuard = R"(
import fcntl, glob, os, struct, sys
files = glob.glob("/var/lib/VpnTolvekUninstallGuards/*/uninstall.lock")
if len(files) != 1: print("guards: %d" % len(files)); sys.exit(0)
fd = os.open(files[0], os.O_RDONLY)
res = fcntl.fcntl(fd, 36, struct.pack("hhqqi4x", fcntl.F_RDLCK, 0, 0, 0, 0))
print("yes" if struct.unpack("hhqqi4x", res)[0] != fcntl.F_UNLCK else "no")
)";

// Hands the pid $1 (the first phase's, once it is gone) to a sleeper and
// prints "<sleeper's pid> <tries>", or "none <tries>". The container's
// /proc/sys is read-only: this runs in a mount namespace of its own where
// it is not. Whatever else forks in the container (the second phase polls
// the updater's state with a `systemctl` run every half second) can take
// the pid between the write and the fork: that process is waited out, the
// sleeper put down, and the pid asked for again.
constexpr const char* kTakePid = R"(
mount -o remount,bind,rw /proc/sys || exit 1
tries=0
while [ $tries -lt 50 ]; do
  tries=$((tries + 1))
  waited=0
  while [ -e /proc/$1 ] && [ $waited -lt 250 ]; do waited=$((waited + 1)); sleep 0.02; done
  echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid || exit 1
  setsid sleep 600 </dev/null >/dev/null 2>&1 &
  if [ $! = $1 ]; then echo "$! $tries"; exit 0; fi
  kill $!; wait $! 2>/dev/null
done
echo "none $tries"
)";

// Lets a held stand-in and a held updater stop go and joins the thread
// that runs them, however the test ends.
class Release {
 public:
  Release(const testing::SystemdContainer& box, std::thread& runner) : box_(box), runner_(runner) {}
  ~Release() {
    if (!runner_.joinable()) return;
    (void)box_.run({"sh", "-c", "test -p /run/vt-go && echo go > /run/vt-go"}, {}, {}, 10s);
    (void)box_.run({"sh", "-c", "test -p /srv/vt-hand/hold && echo go > /srv/vt-hand/hold"}, {}, {}, 10s);
    runner_.join();
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  const testing::SystemdContainer& box_;
  std::thread& runner_;
};

class Uninstall : public ProductContainer {
 protected:
  void SetUp() override {
    ProductContainer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)box().run({"sh", "-c", "rm -rf /var/lib/vpntolvek-uninstall-* /srv/vt-*"});
    booted_ = true;
  }
  // A case that failed halfway leaves no mount for the next reset to cross.
  void TearDown() override {
    if (!booted_) return;
    (void)box().run({"sh", "-c", "umount /var/lib/vpntolvek/logs/bound /srv/vt-tmpfs 2>/dev/null; true"});
  }

  void install_fresh() {
    auto installed = agent({"--install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    ASSERT_TRUE(wait_running(kClientUnit)) << box().journal(kClientUnit);
    ASSERT_TRUE(wait_running(kUpdaterUnit)) << box().journal(kUpdaterUnit);
    // The agent service makes the endpoint identity when it first starts.
    ASSERT_TRUE(testing::SystemdContainer::wait_for([&] { return box().read_file(kEndpointIdValue).has_value(); }))
        << box().journal(kClientUnit);
    endpoint_id_ = *box().read_file(kEndpointIdValue);
  }

  bool exists(const std::string& path) const { return box().run({"test", "-e", path}).exit_code == 0; }
  bool exists_or_link(const std::string& path) const {
    return box().run({"sh", "-c", "test -e \"$0\" || test -L \"$0\"", path}).exit_code == 0;
  }
  std::string uninstall_folders() const {
    return box().run({"sh", "-c", "ls -d /var/lib/vpntolvek-uninstall-* 2>/dev/null"}).out;
  }
  std::string guard_folders() const {
    return box().run({"sh", "-c", std::string("ls -A ") + kGuards}).out;
  }
  std::string probe() const { return box().run({"/usr/bin/python3", "-c", kProbeGuard}).out; }

  // Nothing of the product is left; the endpoint identity is.
  void expect_removed() const {
    EXPECT_EQ(prop(kClientUnit, "LoadState"), "not-found");
    EXPECT_EQ(prop(kUpdaterUnit, "LoadState"), "not-found");
    EXPECT_FALSE(exists_or_link(kMenuEntry));
    EXPECT_FALSE(exists_or_link(kStartupEntry));
    EXPECT_TRUE(exists("/usr/local/share/applications"));
    EXPECT_FALSE(exists(kUninstallEntry));
    EXPECT_EQ(box().read_file(kEndpointIdValue).value_or(""), endpoint_id_);
    EXPECT_FALSE(exists_or_link(kDataDir));
    EXPECT_TRUE(exists(kGuards));
    EXPECT_EQ(guard_folders(), "");
    EXPECT_EQ(uninstall_folders(), "");
  }

  // The installation is whole and running.
  void expect_untouched() const {
    EXPECT_EQ(prop(kClientUnit, "ActiveState"), "active");
    EXPECT_EQ(prop(kUpdaterUnit, "ActiveState"), "active");
    EXPECT_TRUE(exists(std::string(kDataDir) + "/current/vpntolvek"));
    EXPECT_TRUE(exists(kMenuEntry));
    EXPECT_TRUE(exists(kUninstallEntry));
    EXPECT_NE(guard_folders(), "");
    EXPECT_EQ(uninstall_folders(), "");
  }

  std::string endpoint_id_;
  bool booted_ = false;
};

TEST_F(Uninstall, UninstallRemovesTheProductAndKeepsTheEndpointIdentity) {
  install_fresh();
  if (HasFatalFailure()) return;
  // A noexec temporary folder (a host's hardened /tmp) is never used.
  ASSERT_EQ(box().run({"mount", "-t", "tmpfs", "-o", "noexec,size=1m", "tmpfs", "/tmp"}).exit_code, 0);
  const auto r = box().run({std::string(kBuildCopy) + "/vpntolvek", "--uninstall"}, {{"TMPDIR", "/tmp"}});
  (void)box().run({"umount", "/tmp"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kStarted) + kRemoved);
  EXPECT_EQ(r.exit_code, 0);
  expect_removed();
  // Gone: a second run refuses and changes nothing.
  const auto again = agent({"--uninstall"});
  EXPECT_EQ(again.err, "Error: refusing to remove install root /var/lib/vpntolvek: it does not exist\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(uninstall_folders(), "");
}

// Services masked while they run (the client by the manager's own `mask`
// once its unit file was gone, the updater by a link put in place of the
// file) are stopped, unmasked and removed, without waiting out a state the
// manager never reports.
TEST_F(Uninstall, MaskedRunningServicesAreStoppedUnmaskedAndRemoved) {
  install_fresh();
  if (HasFatalFailure()) return;
  const std::string units = "/etc/systemd/system/";
  ASSERT_EQ(box().run({"sh", "-c", "rm " + units + kClientUnit + " && systemctl mask " + kClientUnit}).exit_code, 0);
  ASSERT_EQ(box().run({"sh", "-c", "ln -sf /dev/null " + units + kUpdaterUnit + " && systemctl daemon-reload"})
                .exit_code,
            0);
  for (const char* unit : {kClientUnit, kUpdaterUnit}) {
    ASSERT_EQ(prop(unit, "LoadState"), "masked") << unit;
    ASSERT_EQ(prop(unit, "ActiveState"), "active") << unit;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto r = agent({"--uninstall"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kStarted) + kRemoved);
  EXPECT_EQ(r.exit_code, 0);
  expect_removed();
  for (const char* unit : {kClientUnit, kUpdaterUnit}) EXPECT_FALSE(exists_or_link(units + unit)) << unit;
  EXPECT_EQ(box().run({"sh", "-c", "ls " + units + "multi-user.target.wants | grep vpntolvek"}).out, "");
}

// The second phase, held in its wait for the first: the guard reads as
// held, repair is refused, the quiescence wrote its line, and the root is
// removed only once the first phase has gone.
TEST_F(Uninstall, WhileTheSecondPhaseHoldsTheGuardRepairIsRefused) {
  install_fresh();
  if (HasFatalFailure()) return;
  EXPECT_EQ(probe(), "no\n");
  ASSERT_EQ(box().run({"sh", "-c", "mkdir -p /srv/vt-hand && mkfifo /srv/vt-hand/hold"}).exit_code, 0);
  ProgramOutcome first;
  std::thread runner([&] {
    first = box().run({"sh", "-c", kFirstPhaseStandIn, "sh", std::string(kBuildCopy) + "/vpntolvek", kDataDir,
                       "/srv/vt-hand/ready", "/srv/vt-hand/hold"});
  });
  Release release(box(), runner);
  const bool ready = testing::SystemdContainer::wait_for([&] { return exists("/srv/vt-hand/ready"); }, 60s);
  EXPECT_TRUE(ready);
  if (ready) {
    EXPECT_EQ(probe(), "yes\n");
    const auto log = box().read_file(std::string(kDataDir) + "/logs/client.log").value_or("");
    EXPECT_NE(log.find("uninstall_quiescence_complete verified_observations=0 acknowledged=0 forced=0"),
              std::string::npos)
        << log;
    EXPECT_EQ(prop(kClientUnit, "LoadState"), "not-found");
    EXPECT_EQ(prop(kUpdaterUnit, "LoadState"), "not-found");
    EXPECT_TRUE(exists(std::string(kDataDir) + "/releases"));
    const auto repair = agent({"--repair-installation"});
    EXPECT_EQ(repair.exit_code, 1) << repair.out;
    EXPECT_NE(repair.err.find("uninstall_guard_provision_failed"), std::string::npos) << repair.err;
    EXPECT_EQ(prop(kClientUnit, "LoadState"), "not-found");
  }
  (void)box().run({"sh", "-c", "echo go > /srv/vt-hand/hold"}, {}, {}, 10s);
  runner.join();
  EXPECT_NE(first.out.find(std::string("ready\n") + kRemoved), std::string::npos) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  expect_removed();
}

TEST_F(Uninstall, RootsThatMustNotBeDeletedAreRefusedBeforeAnythingChanges) {
  install_fresh();
  if (HasFatalFailure()) return;
  ASSERT_EQ(box().run({"sh", "-c",
                       "mkdir -p /home /srv/vt-tmpfs /srv/vt-plain && mount -t tmpfs -o size=1m tmpfs /srv/vt-tmpfs && "
                       "mkdir /srv/vt-tmpfs/releases && echo x > /srv/vt-plain/file && "
                       "ln -s /var/lib/vpntolvek /srv/vt-link"})
                .exit_code,
            0);
  struct Case {
    std::string root;
    std::string reason;
  };
  const Case cases[] = {
      {"/", "it is a filesystem root"},
      {"/home", "it is a system folder"},
      {"/var/lib", "it is a system folder"},
      {"/root", "it is a system folder"},
      {"/srv/vt-tmpfs", "it is a mount point"},
      {"/srv/vt-plain", "it holds no releases folder"},
      {"/srv/vt-link", "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    std::vector<std::string> run{std::string(kBuildCopy) + "/vpntolvek", "--uninstall"};
    const auto r = box().run(run, {{"CLIENT_PRODUCT_DATA_DIR", c.root}});
    EXPECT_EQ(r.err, "Error: refusing to remove install root " + c.root + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    // The second phase refuses on its own too.
    const auto second = agent({"--uninstall-second-phase", "--parent-pid", "1", "--install-root", c.root,
                               "--ready-file", "/srv/vt-ready"});
    EXPECT_EQ(second.err, "Error: refusing to remove install root " + c.root + ": " + c.reason + "\n");
    EXPECT_FALSE(exists("/srv/vt-ready"));
  }
  EXPECT_TRUE(exists("/srv/vt-tmpfs/releases"));
  EXPECT_TRUE(exists("/srv/vt-plain/file"));
  expect_untouched();
  (void)box().run({"umount", "/srv/vt-tmpfs"});
}

// A link inside the root to /etc is removed as a link; a bind mount inside
// is never crossed: the removal stops there after its attempts, keeps
// `releases`, and the next run finishes once the mount is gone.
TEST_F(Uninstall, LinksAndMountsInsideTheRootAreNeverCrossed) {
  install_fresh();
  if (HasFatalFailure()) return;
  ASSERT_EQ(box().run({"sh", "-c",
                       "ln -s /etc /var/lib/vpntolvek/logs/etc-link && mkdir -p /srv/vt-bound /var/lib/vpntolvek/logs/"
                       "bound && echo kept > /srv/vt-bound/file && mount --bind /srv/vt-bound "
                       "/var/lib/vpntolvek/logs/bound"})
                .exit_code,
            0);
  const auto r = agent({"--uninstall"});
  EXPECT_EQ(r.out, kStarted);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.rfind("Error: failed to remove directory /var/lib/vpntolvek after waiting for processes to exit\n",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("refusing to cross the mount point"), std::string::npos) << r.err;
  EXPECT_EQ(box().read_file("/srv/vt-bound/file").value_or(""), "kept\n");
  EXPECT_TRUE(exists("/etc/passwd"));
  EXPECT_TRUE(exists("/var/lib/vpntolvek/releases"));
  // A failed second phase leaves its folder for a look; the next run makes its own.
  EXPECT_NE(uninstall_folders(), "");
  (void)box().run({"sh", "-c", "rm -rf /var/lib/vpntolvek-uninstall-*"});

  ASSERT_EQ(box().run({"umount", "/var/lib/vpntolvek/logs/bound"}).exit_code, 0);
  const auto rerun = agent({"--uninstall"});
  EXPECT_EQ(rerun.err, "");
  EXPECT_EQ(rerun.out, std::string(kStarted) + kRemoved);
  EXPECT_EQ(rerun.exit_code, 0);
  EXPECT_EQ(box().read_file("/srv/vt-bound/file").value_or(""), "kept\n");
  expect_removed();
}

// The first phase ends while the second is still stopping the updater, and
// its pid goes to a sleeper: the pinned first phase has ended, so there is
// no wait (the sleeper would hold it for 30 s and fail it).
TEST_F(Uninstall, AFirstPhaseGoneBeforeTheWaitIsNotWaitedForEvenWhenItsPidIsReused) {
  install_fresh();
  if (HasFatalFailure()) return;
  // The updater's stop lasts until the test lets it end, and forks nothing
  // meanwhile that could take the pid handed out below.
  ASSERT_TRUE(box().write_file("/etc/systemd/system/vpntolvek-updater.service.d/vt-hold.conf",
                               "[Service]\nExecStop=/bin/sh -c 'read go < /run/vt-go'\n"));
  ASSERT_EQ(box().run({"systemctl", "daemon-reload"}).exit_code, 0);
  ASSERT_EQ(box().run({"sh", "-c",
                       "rm -f /run/vt-go && mkfifo /run/vt-go && mkdir -p /srv/vt-hand && mkfifo /srv/vt-hand/hold"})
                .exit_code,
            0);
  ProgramOutcome first;
  std::thread runner([&] {
    first = box().run({"sh", "-c", kFirstPhaseStandIn, "sh", std::string(kBuildCopy) + "/vpntolvek", kDataDir,
                       "/srv/vt-hand/ready", "/srv/vt-hand/hold", "early"},
                      {}, {}, 120s);
  });
  Release release(box(), runner);
  // The second phase is in its updater stop.
  EXPECT_TRUE(testing::SystemdContainer::wait_for(
      [&] { return prop(kUpdaterUnit, "ActiveState") == "deactivating"; }, 60s));
  const std::string pids = box().read_file("/srv/vt-hand/ready.pids").value_or("0");
  const long parent_pid = std::stol(pids.substr(0, pids.find(' ')));
  ASSERT_GT(parent_pid, 1) << pids;
  (void)box().run({"sh", "-c", "echo go > /srv/vt-hand/hold"}, {}, {}, 10s);
  ASSERT_TRUE(testing::SystemdContainer::wait_for(
      [&] { return !exists("/proc/" + std::to_string(parent_pid)); }, 30s));
  const auto taken =
      box().run({"unshare", "-m", "sh", "-c", kTakePid, "sh", std::to_string(parent_pid)}, {}, {}, 60s);
  ASSERT_EQ(taken.err, "");
  const std::string sleeper = taken.out.substr(0, taken.out.find(' '));
  ASSERT_EQ(sleeper, std::to_string(parent_pid)) << taken.out;
  ASSERT_EQ(box().run({"sh", "-c", "echo go > /run/vt-go"}, {}, {}, 10s).exit_code, 0);
  const auto started = std::chrono::steady_clock::now();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  EXPECT_EQ(first.err, "");
  // The second phase finished on its own after the stand-in left.
  EXPECT_TRUE(testing::SystemdContainer::wait_for([&] { return !exists_or_link(kDataDir); }, 30s));
  EXPECT_TRUE(exists("/proc/" + sleeper));
  (void)box().run({"kill", sleeper});
  (void)box().run({"rm", "-rf", "/etc/systemd/system/vpntolvek-updater.service.d"});
  (void)box().run({"systemctl", "daemon-reload"});
  expect_removed();
}

// `--release-rollback` between two installed builds: the previous release
// becomes active, both services run again from it with new main processes,
// and a second run goes back.
class Rollback : public Uninstall {
 protected:
  std::string active_release() const {
    auto link = box().run({"readlink", std::string(kDataDir) + "/current"});
    const auto path = link.out.substr(0, link.out.find('\n'));
    return path.substr(path.rfind('/') + 1);
  }
};

TEST_F(Rollback, TheServicesRunFromThePreviousReleaseWithNewMainProcesses) {
  install_fresh();
  if (HasFatalFailure()) return;
  const auto first = active_release();
  place_build(std::string(VT_BINARY_DIR) + "/tests/system/next-build", "/opt/vt-build-next");
  const auto upgraded = box().run({"/opt/vt-build-next/vpntolvek", "--install"});
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.err;
  ASSERT_TRUE(wait_running(kClientUnit));
  ASSERT_TRUE(wait_running(kUpdaterUnit));
  const auto second = active_release();
  ASSERT_NE(first, second);
  ASSERT_EQ(version_of_pid(main_pid(kClientUnit)), "0.1.102");

  struct Step {
    std::string target;
    std::string version;
  };
  for (const Step& step : {Step{first, "0.1.101"}, Step{second, "0.1.102"}}) {
    SCOPED_TRACE(step.target);
    const auto client_before = main_pid(kClientUnit);
    const auto updater_before = main_pid(kUpdaterUnit);
    const auto r = agent({"--release-rollback"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "VPN Tolvek release transition completed. Active release: " + step.target + ".\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(active_release(), step.target);
    EXPECT_FALSE(exists(std::string(kDataDir) + "/update.lock"));
    const auto journal = box().read_file(std::string(kDataDir) + "/release-transition.json").value_or("");
    EXPECT_NE(journal.find("\"completed\""), std::string::npos) << journal;
    ASSERT_TRUE(wait_running(kClientUnit)) << box().journal(kClientUnit);
    ASSERT_TRUE(wait_running(kUpdaterUnit)) << box().journal(kUpdaterUnit);
    EXPECT_NE(main_pid(kClientUnit), client_before);
    EXPECT_NE(main_pid(kUpdaterUnit), updater_before);
    EXPECT_EQ(version_of_pid(main_pid(kClientUnit)), step.version);
    EXPECT_EQ(version_of_pid(main_pid(kUpdaterUnit)), step.version);
  }
}

}  // namespace
}  // namespace vpntolvek::system_tests
