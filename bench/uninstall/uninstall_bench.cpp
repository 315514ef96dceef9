// bench_uninstall [processes [files]]: prints the best of five runs of
//   - one discovery pass (snapshot_desktop_processes) with `processes` running
//     (20 of them fake desktop apps of the install root, the rest sleepers),
//     against a bare readlink of every /proc/<pid>/exe in the same state;
//   - removing an install root of `files` files (install::remove_install_root)
//     against `rm -rf` of an identical tree.
// Goals: discovery at most 3x the bare pass, removal at most 1.5x rm -rf.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "install/desktop_discovery.hpp"
#include "install/uninstall.hpp"
#include "vpntolvek/platform/launch.hpp"
#include "vpntolvek/platform/process_table.hpp"
#include "vpntolvek/platform/release_tree.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vpntolvek;
using Clock = std::chrono::steady_clock;

template <class F>
double best_ms(int runs, F&& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

std::size_t bare_readlink_pass() {
  std::size_t read = 0;
  DIR* dir = ::opendir("/proc");
  char buffer[4096];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    if (::readlink(link.c_str(), buffer, sizeof buffer) > 0) ++read;
  }
  ::closedir(dir);
  return read;
}

void make_tree(const fs::path& root, int files) {
  const int per_dir = 100;
  for (int d = 0; d * per_dir < files; ++d) {
    const auto dir = root / "releases" / ("r" + std::to_string(d % 10)) / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < per_dir && d * per_dir + f < files; ++f) {
      std::ofstream(dir / ("f" + std::to_string(f))) << "x";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int processes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 50000;
  // Memory-backed files: the figures compare the walks, not the disk (an
  // ext4 mounted with `discard` spends most of an unlink in the device).
  if (fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  platform::testing::TempDir dir("vt-bench-uninstall");

  // Discovery.
  const auto install_root = dir.path() / "install";
  const auto release = install_root / "releases" / "R1";
  fs::create_directories(release);
  fs::copy_file(::vpntolvek::testing::in_build(VT_FAKE_DESKTOP), release / "vpntolvek-desktop");
  ::setenv("VPNTOLVEK_SYSTEM_ROOT", (dir.path() / "sys").c_str(), 1);
  fs::create_directories(dir.path() / "sys/run/user/0");
  std::vector<platform::ChildProcess> children;
  const int apps = std::min(20, processes);
  for (int i = 0; i < apps; ++i) {
    const std::vector<std::string> args{"--mode", "no-socket", "--record",
                                        (dir.path() / ("app" + std::to_string(i))).string()};
    children.push_back(platform::spawn_process(release / "vpntolvek-desktop", args).value());
  }
  const std::vector<std::string> sleep_args{"600"};
  for (int i = apps; i < processes; ++i) children.push_back(platform::spawn_process("/bin/sleep", sleep_args).value());
  // Every app has started its own program (its record is written).
  for (int i = 0; i < apps; ++i) {
    while (!fs::exists(dir.path() / ("app" + std::to_string(i)))) ::usleep(1000);
  }
  std::size_t found = 0;
  const double discovery = best_ms(5, [&] { found = install::snapshot_desktop_processes(install_root).value().size(); });
  std::size_t links = 0;
  const double bare = best_ms(5, [&] { links = bare_readlink_pass(); });
  std::printf("discovery: %zu apps among %zu processes: %.2f ms; bare readlink pass: %.2f ms; ratio %.2f x\n", found,
              links, discovery, bare, discovery / bare);
  for (auto& child : children) (void)child.kill();
  for (auto& child : children) (void)child.wait_for(std::chrono::seconds(10));

  // Removal.
  install::UninstallEnvironment removal;
  removal.pause = [](std::chrono::milliseconds) {};
  double ours = 1e300, rm = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto a = dir.path() / "a";
    const auto b = dir.path() / "b";
    make_tree(a, files);
    make_tree(b, files);
    // The uninstall's own removal: `releases` last, then the root itself.
    ours = std::min(ours, best_ms(1, [&] { (void)install::remove_install_root(a, removal).value(); }));
    rm = std::min(rm, best_ms(1, [&] {
                    (void)platform::testing::run_program("/bin/rm", {"-rf", b.string()}, std::nullopt, {},
                                                         std::chrono::seconds(300));
                  }));
  }
  std::printf("removal of %d files: remove_install_root %.2f ms; rm -rf %.2f ms; ratio %.2f x\n", files, ours, rm, ours / rm);
  return 0;
}
