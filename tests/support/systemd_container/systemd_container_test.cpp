// The container fixture itself: systemd runs as PID 1 and runs units, the
// bound build is read-only, /usr takes writes without touching the host,
// the network is private, and a reset forgets what a case started.

#include "systemd_container.hpp"
#include "build_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using vpntolvek::testing::ContainerOptions;
using vpntolvek::testing::SystemdContainer;

class Container : public vpntolvek::testing::ContainerTest {
 protected:
  ContainerOptions container_options() const override {
    ContainerOptions options;
    options.read_only_binds = {VT_BINARY_DIR};
    // The first test writes below this path to see that a reset deletes it.
    options.reset_paths = {"/var/lib/scratch"};
    return options;
  }
};

// With Type=notify, `systemctl start` returns only after the ready message, so the state can be
// checked without polling. NotifyAccess=all is needed because systemd-notify runs as a child of
// the shell, not as the main process.
constexpr const char* kNotifyUnit =
    "[Service]\nType=notify\nNotifyAccess=all\nExecStart=/bin/sh -c 'systemd-notify --ready; exec sleep infinity'\n";

TEST_F(Container, SystemdRunsUnitsAndResetForgetsThem) {
  EXPECT_EQ(box().read_file("/proc/1/comm"), "systemd\n");
  ASSERT_TRUE(box().write_file("/etc/systemd/system/vt-probe.service", kNotifyUnit));
  ASSERT_TRUE(box().write_file("/var/lib/scratch/file", "x"));
  ASSERT_EQ(box().run({"systemctl", "daemon-reload"}).exit_code, 0);
  auto started = box().run({"systemctl", "start", "vt-probe.service"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(box().unit_property("vt-probe.service", "ActiveState"), "active");
  EXPECT_NE(box().unit_property("vt-probe.service", "MainPID"), "0");
  // A transient unit has no file under /etc/systemd/system, so reset() can find it only through
  // the unit list.
  auto transient = box().run({"systemd-run", "--unit=vt-transient", "--quiet", "sleep", "infinity"});
  ASSERT_EQ(transient.exit_code, 0) << transient.err;

  // Called in the middle of the case so that its effect can be checked here.
  box().reset();
  EXPECT_EQ(box().unit_property("vt-probe.service", "LoadState"), "not-found");
  // A unit systemd has forgotten still answers, as "inactive".
  EXPECT_EQ(box().unit_property("vt-transient.service", "ActiveState"), "inactive");
  EXPECT_FALSE(box().read_file("/var/lib/scratch/file").has_value());
}

TEST_F(Container, BuildIsReadOnlyUsrIsThrowAwayNetworkIsPrivate) {
  const auto probe = fs::path(VT_BINARY_DIR) / "vt-container-probe";
  // The command runs as root, so ordinary file permissions would not stop it; the read-only bind
  // does.
  EXPECT_NE(box().run({"touch", probe.string()}).exit_code, 0);
  EXPECT_FALSE(fs::exists(probe));
  ASSERT_TRUE(box().write_file("/usr/local/share/vt-container-probe", "inside"));
  EXPECT_FALSE(fs::exists("/usr/local/share/vt-container-probe"));
  auto links = box().run({"ip", "-o", "link", "show"});
  ASSERT_EQ(links.exit_code, 0) << links.err;
  // The search also matches names such as veth0. Finding `lo:` below shows that the listing was
  // not simply empty.
  EXPECT_EQ(links.out.find("eth"), std::string::npos) << links.out;
  EXPECT_NE(links.out.find("lo:"), std::string::npos) << links.out;
  // What a case writes under the host's view stays inside.
  EXPECT_TRUE(fs::exists(box().host_path("/usr/local/share/vt-container-probe")));
}

TEST_F(Container, ProgramsRunWithTheGivenEnvironmentAndUsers) {
  auto env = box().run({"sh", "-c", "echo \"$A\"; id -u"}, {{"A", "b c"}});
  EXPECT_EQ(env.out, "b c\n0\n");
  // `id -un` needs the container's own passwd entry to turn 65534 into a name.
  auto nobody = box().run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "id", "-un"});
  EXPECT_EQ(nobody.out, "nobody\n") << nobody.err;
  // The exit code comes back unchanged through nsenter and env.
  auto failed = box().run({"false"});
  EXPECT_EQ(failed.exit_code, 1);
}


}  // namespace
