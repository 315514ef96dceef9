// The bridge with its real worker against the Python fake agent: what the
// agent pushes reaches the windows as numbered snapshots, and an action's
// command reaches the agent.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <fstream>
#include <thread>

#include "bridge/desktop_bridge.hpp"
#include "bridge_rig.hpp"
#include "vpntolvek/json/reader.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace vpntolvek::bridge {
namespace {

using namespace std::chrono_literals;

class TrustingCheck final : public ipc_client::ServerCheck {
 public:
  bool trusted(platform::LocalConnection&) const override { return true; }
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
      "/usr/bin/python3", {VT_SOURCE_DIR "/tests/peers/fake_agent.py", socket.string(), "accept", "--golden",
                           VT_SOURCE_DIR "/libs/desktop-protocol/tests/golden/agent_frames.txt", "--record", record.string()});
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

}  // namespace
}  // namespace vpntolvek::bridge
