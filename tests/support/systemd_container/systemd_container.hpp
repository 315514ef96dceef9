#pragma once
// A real systemd for end-to-end tests: systemd boots as PID 1 of a
// systemd-nspawn container whose /usr is the host's own (behind a throw-away
// overlay, so a test may write under /usr/local), with a private network
// namespace and the given host folders bound read-only at the same paths.
// One container serves a whole test program; `reset()` brings it back to its
// booted state between cases, and it is always shut down and its cgroups
// removed when the program ends (also when the program is killed: the
// container then gets SIGTERM from the kernel).
//
// Usage in a test:
//   class Units : public vpntolvek::testing::ContainerTest {};   // options: override container_options()
//   TEST_F(Units, Start) {
//     box().write_file("/etc/systemd/system/x.service", "...");
//     auto r = box().run({"systemctl", "start", "x.service"});
//     EXPECT_TRUE(box().wait_for([&] { return box().unit_property("x.service", "ActiveState") == "active"; }));
//   }

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vpntolvek/platform/test_process.hpp"

namespace vpntolvek::testing {

struct ContainerOptions {
  // Host folders bound read-only at the same path inside.
  std::vector<std::filesystem::path> read_only_binds;
  // Container paths removed by every `reset()` (product data, settings).
  std::vector<std::filesystem::path> reset_paths;
  // Extra lines for the container's /etc/passwd and /etc/group (root and
  // nobody, 65534, are always there).
  std::vector<std::string> passwd_lines;
  std::chrono::seconds boot_limit{60};
};

class SystemdContainer {
 public:
  // Why no container can start on this machine (not root, no
  // systemd-nspawn, no cgroup hierarchy for it), or nullopt.
  static std::optional<std::string> unavailable_reason();

  // The program's one container, booted on first use with `options` (later
  // calls ignore them); nullptr with `why` set when it cannot boot.
  static SystemdContainer* shared(const ContainerOptions& options, std::string& why);

  // Boots a container of its own; nullptr with `why` set on failure.
  static std::unique_ptr<SystemdContainer> boot(const ContainerOptions& options, std::string& why);

  ~SystemdContainer();
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;

  // Runs a program inside as root (every namespace of the container, a clean
  // environment with PATH plus `env`). `args[0]` is looked up on PATH.
  platform::testing::ProgramOutcome run(const std::vector<std::string>& args,
                                        const platform::testing::Environment& env = {},
                                        std::string_view stdin_text = {},
                                        std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  // The host's view of a container path (through /proc/<pid>/root).
  std::filesystem::path host_path(const std::filesystem::path& inside) const;
  // Files inside, written or read from the host.
  bool write_file(const std::filesystem::path& inside, std::string_view text, unsigned mode = 0644) const;
  std::optional<std::string> read_file(const std::filesystem::path& inside) const;

  // One property of a unit (`systemctl show -p NAME --value`); empty when
  // systemctl failed.
  std::string unit_property(std::string_view unit, std::string_view name) const;
  // The journal of one unit, message texts only.
  std::string journal(std::string_view unit) const;

  // Polls `condition` every 50 ms until it holds or `limit` passes (real
  // time: the container's services run on the real clock).
  static bool wait_for(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Back to the booted state: every service and scope started since boot is
  // stopped and its failure state cleared, unit files added since boot are
  // removed, the reset paths are deleted, and systemd reloads.
  void reset() const;

  // The pid (in the host's namespace) of the container's systemd.
  int leader() const { return leader_; }

  // Shuts the container down (at most 30 s, then SIGKILL) and removes its
  // cgroups and folders; idempotent.
  void shut_down();

 private:
  SystemdContainer() = default;

  ContainerOptions options_;
  std::string name_;
  std::filesystem::path work_;
  int nspawn_ = -1;
  int leader_ = -1;
  std::vector<std::string> baseline_units_;
  std::vector<std::string> baseline_unit_files_;
};

// The base of a container test: `SetUp` boots the program's container (or
// skips the test with "container unavailable: <reason>", which CTest counts
// as a skip) and resets it. A fixture that overrides SetUp calls this one
// first and returns when IsSkipped().
class ContainerTest : public ::testing::Test {
 protected:
  virtual ContainerOptions container_options() const { return {}; }
  void SetUp() override;
  SystemdContainer& box() const { return *box_; }

 private:
  SystemdContainer* box_ = nullptr;
};

}  // namespace vpntolvek::testing
