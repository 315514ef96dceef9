#pragma once
// Finding this installation's running desktop apps: every process whose
// executable is `vpntolvek-desktop` directly in a release folder of the
// install root, pinned by a pidfd and identified by pid, audit session and
// start time. A process gone before its identity is confirmed is skipped;
// any other doubt about one is an error, never a skip.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "vpntolvek/base/clock.hpp"
#include "vpntolvek/base/result.hpp"
#include "vpntolvek/platform/process_table.hpp"

namespace vpntolvek::install {

struct ProcessIdentity {
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessIdentityHash {
  std::size_t operator()(const ProcessIdentity& id) const {
    return std::hash<std::uint64_t>{}(id.start_time * 1000003u ^ (std::uint64_t{id.pid} << 32 | id.session));
  }
};

struct DesktopProcess {
  platform::PinnedProcess process;
  // The image as judged (" (deleted)" stripped), and the file it has open.
  std::filesystem::path image;
  dev_t image_device = 0;
  ino_t image_inode = 0;
  ProcessIdentity identity;
};

// Test seam: runs after the process list is taken, before any is opened.
struct DiscoveryHooks {
  std::function<void(const std::vector<pid_t>&)> after_listing;
};

base::Result<std::vector<DesktopProcess>> snapshot_desktop_processes(const std::filesystem::path& install_root,
                                                                     const DiscoveryHooks& hooks = {});

// Whether an opened image is `releases/<one folder>/vpntolvek-desktop` of the
// canonical install root (byte for byte, then confirmed by device and inode;
// an image deleted meanwhile is judged by its original path).
base::Result<bool> is_installed_desktop_image(const std::filesystem::path& install_root,
                                              const platform::ProcessImage& image);

base::Result<bool> desktop_process_running(const DesktopProcess& process);
// Exited (true) or not by `deadline` of `clock`; the pidfd is polled.
base::Result<bool> wait_for_desktop_process_exit(const DesktopProcess& process, const base::Clock& clock,
                                                 std::chrono::steady_clock::time_point deadline);
// SIGKILL through the pidfd once the image is confirmed again; an ended
// process is success.
base::Result<> terminate_desktop_process(const DesktopProcess& process);

}  // namespace vpntolvek::install
