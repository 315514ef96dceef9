/*
 * Prepares a container for tests of the installed product and gives them helpers that act inside
 * it. SetUp opens the test CA, copies the build to kBuildCopy and writes the environment file;
 * tests then install from that copy through agent(). The service helpers build on each other:
 * main_pid reads a systemd property, wait_running polls it, and version_of_pid takes the pid it
 * returns. write_settings needs the CA that SetUp stores in ca_.
 */
#include "product_container.hpp"
#include "build_paths.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace vpntolvek::system_tests {

namespace fs = std::filesystem;
using platform::testing::ProgramOutcome;

testing::ContainerOptions ProductContainer::container_options() const {
  testing::ContainerOptions options;
  options.read_only_binds.push_back(VT_SOURCE_DIR);
  const std::string binary = VT_BINARY_DIR;
  // Binds the build folder only if the source tree does not already hold it. The added slash keeps
  // a sibling out: "/src/app-build" does not count as inside "/src/app".
  if (binary.rfind(std::string(VT_SOURCE_DIR) + "/", 0) != 0) options.read_only_binds.push_back(binary);
  // Tests that write elsewhere clean up themselves, as the uninstall tests do with /srv/vt-*.
  options.reset_paths = {kDataDir,
                         "/var/lib/VpnTolvekUninstallGuards",
                         "/etc/vpntolvek",
                         "/usr/local/share/applications/vpntolvek",
                         "/etc/xdg/autostart",
                         "/run/vpntolvek",
                         kBuildCopy,
                         "/opt/vt-build-next",
                         "/opt/vt-releases",
                         "/var/lib/vt odd %n $HOME"};
  return options;
}

void ProductContainer::SetUp() {
  ContainerTest::SetUp();
  // A fatal failure in the base SetUp only returns from that function, so it has to be checked
  // here before the container is used.
  if (IsSkipped() || HasFatalFailure()) return;
  auto ca = testing::TestCa::open(host_dir_.path() / "ca");
  ASSERT_TRUE(ca) << ca.error();
  ca_ = std::move(*ca);
  place_build(std::string(VT_BINARY_DIR) + "/apps/public-client", kBuildCopy);
  write_settings();
}

void ProductContainer::place_build(const std::string& build_dir, const std::string& to) const {
  ASSERT_EQ(box().run({"mkdir", "-p", to}).exit_code, 0);
  auto copied = box().run({"cp", build_dir + "/vpntolvek", build_dir + "/vpntolvek-updater", to + "/"});
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  ASSERT_TRUE(box().write_file(to + "/vpntolvek-desktop", "#!/bin/sh\nexit 0\n", 0755));
}

// Writes the whole file anew: `extra` lines of an earlier call are gone unless passed again.
void ProductContainer::write_settings(const std::map<std::string, std::string>& extra) const {
  std::ifstream in(ca_->root_file());
  std::stringstream pem;
  pem << in.rdbuf();
  ASSERT_TRUE(box().write_file("/etc/vpntolvek/test-ca.pem", pem.str()));
  std::string text =
      "SSL_CERT_FILE=/etc/vpntolvek/test-ca.pem\nCLIENT_UPDATE_INITIAL_JITTER_MIN_MS=0\n"
      "CLIENT_UPDATE_INITIAL_JITTER_MAX_MS=0\n";
  for (const auto& [k, v] : extra) text += k + "=" + v + "\n";
  ASSERT_TRUE(box().write_file(kEnvironmentFile, text));
}

// Runs the copy in kBuildCopy, not the installed release, so it still works after an uninstall.
ProgramOutcome ProductContainer::agent(const std::vector<std::string>& args, bool nobody) const {
  std::vector<std::string> full{std::string(kBuildCopy) + "/vpntolvek"};
  full.insert(full.end(), args.begin(), args.end());
  return nobody ? as_nobody(full) : box().run(full);
}

ProgramOutcome ProductContainer::as_nobody(const std::vector<std::string>& args) const {
  // --clear-groups drops the supplementary groups of root, which would otherwise leave the program
  // more access than uid 65534 has.
  std::vector<std::string> full{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  full.insert(full.end(), args.begin(), args.end());
  return box().run(full);
}

std::uint32_t ProductContainer::main_pid(const char* unit) const {
  const auto text = prop(unit, "MainPID");
  std::uint32_t pid = 0;
  // Text that is no number leaves pid at 0, the value systemd also reports for a unit without a
  // main process.
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

bool ProductContainer::wait_running(const char* unit, std::chrono::milliseconds limit) const {
  return testing::SystemdContainer::wait_for(
      [&] { return prop(unit, "ActiveState") == "active" && main_pid(unit) != 0; }, limit);
}

// Follows /proc/<pid>/exe to the file the process was started from, so a `current` link switched
// since then does not alter the answer. A process that is gone, or pid 0, gives an empty string.
std::string ProductContainer::version_of_pid(std::uint32_t pid) const {
  auto exe = box().run({"readlink", "/proc/" + std::to_string(pid) + "/exe"});
  auto path = exe.out.substr(0, exe.out.find('\n'));
  if (path.empty()) return {};
  auto version = box().run({path, "--version"});
  return version.out.substr(0, version.out.find('\n'));
}

std::string ProductContainer::active_record() const {
  // A missing record reads as empty, so a test's search in it simply finds nothing.
  return box().read_file(std::string(kDataDir) + "/active-release.json").value_or("");
}

}  // namespace vpntolvek::system_tests
