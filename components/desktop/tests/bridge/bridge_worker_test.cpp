// The bridge with its real worker against the Python fake agent: what the
// agent pushes reaches the windows as numbered snapshots, and an action's
// command reaches the agent.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/desktop_bridge.hpp"
#include "bridge_rig.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/platform/local_socket.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace vpntolvek::bridge {
namespace {

using namespace std::chrono_literals;

class TrustingCheck final : public ipc_client::ServerCheck {
 public:
  bool trusted(platform::LocalConnection&) const override { return true; }
};

// Holds the worker inside the service check, as a service manager that never
// answers would, until the test lets it go (30 s at most).
struct CheckGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool waited_out = false;

  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class HeldCheck final : public ipc_client::ServerCheck {
 public:
  explicit HeldCheck(std::shared_ptr<CheckGate> gate) : gate_(std::move(gate)) {}
  bool trusted(platform::LocalConnection&) const override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    if (!gate_->changed.wait_for(lock, 30s, [&] { return gate_->released; })) gate_->waited_out = true;
    return false;
  }

 private:
  std::shared_ptr<CheckGate> gate_;
};

// A worker body that ends by an escaped exception.
class ThrowingCheck final : public ipc_client::ServerCheck {
 public:
  explicit ThrowingCheck(std::shared_ptr<CheckGate> gate) : gate_(std::move(gate)) {}
  bool trusted(platform::LocalConnection&) const override {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->entered = true;
      gate_->changed.notify_all();
    }
    throw std::runtime_error("the check broke");
  }

 private:
  std::shared_ptr<CheckGate> gate_;
};

// A socket that takes connections and never answers: the worker gets as far
// as the service check.
struct SilentAgent {
  platform::testing::TempDir root{"vt-bridge-silent"};
  std::filesystem::path socket = root.path() / "VpnTolvek.Desktop.v1";
  async::Runtime runtime{async::RuntimeOptions::dedicated()};
  std::optional<platform::LocalListener> listener;

  SilentAgent() {
    auto bound = platform::LocalListener::bind(runtime.executor(), socket);
    EXPECT_TRUE(bound);
    if (bound) listener.emplace(std::move(*bound));
  }
  ipc_client::IpcClientSettings settings(std::shared_ptr<const ipc_client::ServerCheck> check) const {
    return {socket, &async::real_clock(), std::move(check), [](std::string_view) {}};
  }
};

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(BridgeWithWorker, AgentEventsReachTheWindowsAndActionsReachTheAgent) {
  platform::testing::TempDir root{"vt-bridge-root"};
  const auto socket = root.path() / "VpnTolvek.Desktop.v1";
  const auto record = root.path() / "record.jsonl";
  platform::testing::BackgroundProgram agent(
      "/usr/bin/python3", {VT_SOURCE_DIR + "/tests/peers/fake_agent.py", socket.string(), "accept", "--golden",
                           VT_SOURCE_DIR + "/libs/desktop-protocol/tests/golden/agent_frames.txt", "--record", record.string()});
  ASSERT_EQ(agent.read_line(), "ready");

  async::ManualClock clock;
  auto shell = std::make_shared<testing::RecordingShell>();
  ipc_client::IpcClientSettings settings{socket, &clock, std::make_shared<TrustingCheck>(), [](std::string_view) {}};
  auto started = DesktopBridge::start(BridgeOptions{shell, std::make_shared<testing::ScriptedBrowser>(), {}}, settings);
  ASSERT_TRUE(started);
  auto bridge = *started;

  // Wait (bounded, real time) for a connected snapshot showing the agent's sign-in.
  const auto connected_and_signed_in = [&] {
    for (const auto& p : shell->payloads()) {
      if (p.find(R"("availability":"connected")") != std::string::npos &&
          p.find(R"("type":"authorized")") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  {
    std::unique_lock lock(shell->mutex);
    shell->changed.wait_for(lock, 10s, [&] {
      lock.unlock();
      const bool done = connected_and_signed_in();
      lock.lock();
      return done;
    });
  }
  ASSERT_TRUE(connected_and_signed_in());
  // Every change the worker recorded is one more snapshot, numbered one
  // higher. Snapshots are pushed from more than one thread and the page keeps
  // the highest number, so only the numbers are checked, not their order.
  const auto payloads = shell->payloads();
  std::vector<std::uint64_t> sequences;
  for (const auto& payload : payloads) {
    auto v = json::parse(payload);
    ASSERT_TRUE(v);
    sequences.push_back(std::stoull(std::string(v->find("sequence")->text())));
  }
  std::sort(sequences.begin(), sequences.end());
  for (std::size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);

  DesktopAction logout;
  logout.value = DesktopAction::Logout{};
  auto accepted = bridge->execute(logout);
  ASSERT_TRUE(accepted) << accepted.error().code;
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    for (const auto& line : read_lines(record)) {
      if (line.find("logout_standard_account") != std::string::npos &&
          line.find(accepted->request_id) != std::string::npos) {
        seen = true;
      }
    }
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(bridge->shutdown());
  EXPECT_TRUE(bridge->shutdown());
}

TEST(BridgeWithWorker, ABridgeDroppedWithoutShutdownDoesNotWaitForItsWorker) {
  SilentAgent agent;
  auto gate = std::make_shared<CheckGate>();
  auto shell = std::make_shared<testing::RecordingShell>();
  auto started = DesktopBridge::start(BridgeOptions{shell, std::make_shared<testing::ScriptedBrowser>(), {}},
                                      agent.settings(std::make_shared<HeldCheck>(gate)));
  ASSERT_TRUE(started);
  ASSERT_TRUE(gate->wait_entered());
  std::weak_ptr<testing::RecordingShell> watched = shell;
  shell.reset();
  started->reset();  // the last reference: the worker is still inside the check
  gate->release();
  // Once out of the check the worker ends by itself and lets go of what it
  // used (the shell, through the bridge's notifier).
  for (int i = 0; i < 1000 && !watched.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watched.expired());
  std::lock_guard lock(gate->mutex);
  EXPECT_FALSE(gate->waited_out) << "the bridge's destruction waited for the worker";
}

TEST(BridgeWithWorker, ShutdownReportsAWorkerThatEndedAbnormally) {
  auto thrown = std::make_shared<CheckGate>();
  struct Case {
    std::string name;
    std::shared_ptr<const ipc_client::ServerCheck> check;
    std::shared_ptr<CheckGate> reached;  // waited for before the shutdown
    bool fails;
  };
  const std::vector<Case> cases = {
      {"body ended by an exception", std::make_shared<ThrowingCheck>(thrown), thrown, true},
      {"body returned", std::make_shared<TrustingCheck>(), nullptr, false},
  };
  for (const auto& c : cases) {
    SilentAgent agent;
    auto shell = std::make_shared<testing::RecordingShell>();
    auto started = DesktopBridge::start(BridgeOptions{shell, std::make_shared<testing::ScriptedBrowser>(), {}},
                                        agent.settings(c.check));
    ASSERT_TRUE(started) << c.name;
    auto bridge = *started;
    if (c.reached) {
      ASSERT_TRUE(c.reached->wait_entered()) << c.name;
    }
    auto first = bridge->shutdown();
    EXPECT_EQ(!first, c.fails) << c.name;
    if (!first) {
      EXPECT_EQ(first.error().code, "desktop_worker_shutdown_failed") << c.name;
    }
    EXPECT_TRUE(bridge->shutdown()) << c.name << ": the worker was taken out by the first call";
  }
}

}  // namespace
}  // namespace vpntolvek::bridge
