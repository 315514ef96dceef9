// Whole-process figure: context switches of the IPC worker's thread
// ("vt-desktop-ipc") while it is connected to an agent that sends nothing,
// over a number of seconds (default 60), counted from a number of seconds
// after the handshake (default 1):
//   desktop_client_idle [seconds] [settle]
// The agent is the worker tests' fake agent on a socket in a temp folder.
// The handshake's 5 s deadline timer is cancelled when the hello arrives, but
// the io_context's timer descriptor stays set for it and wakes the thread
// once, about 5 s after connecting; a settle above 5 leaves that out.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fake_agent.hpp"
#include "ipc_client/ipc_client.hpp"
#include "vpntolvek/platform/testing.hpp"

using namespace vpntolvek;
namespace ipc = vpntolvek::ipc_client;

namespace {

class Trusting final : public ipc::ServerCheck {
 public:
  bool trusted(platform::LocalConnection&) const override { return true; }
};

// Voluntary plus involuntary switches of the thread with this name, or -1.
long switches_of(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    return total;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 60;
  const int settle = argc > 2 ? std::stoi(argv[2]) : 1;
  platform::testing::TempDir dir{"vt-ipc-idle"};
  const auto path = dir.path() / "VpnTolvek.Desktop.v1";
  ipc::testing::FakeAgent agent(path, ipc::testing::AgentScript{});
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  std::weak_ptr<ipc::DesktopIpcState> weak;
  auto state = std::make_shared<ipc::DesktopIpcState>([&] {
    if (auto s = weak.lock()) {
      const auto view = s->take_view();
      std::lock_guard lock(mutex);
      connected = view.availability == ipc::DesktopAvailability::Connected;
    }
    changed.notify_all();
  });
  weak = state;
  ipc::IpcClientSettings settings{path, &async::real_clock(), std::make_shared<Trusting>(), [](std::string_view) {}};
  auto worker = ipc::IpcWorker::start(state, settings);
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return connected; })) {
      std::fprintf(stderr, "the worker did not connect\n");
      return 1;
    }
  }
  // Let the first requests and their answers settle.
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long before = switches_of(std::string(ipc::kWorkerThreadName));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = switches_of(std::string(ipc::kWorkerThreadName));
  std::printf("vt-desktop-ipc context switches over %d s connected and idle, from %d s after connecting: %ld\n",
              seconds, settle, after - before);
  worker.stop();
  return 0;
}
