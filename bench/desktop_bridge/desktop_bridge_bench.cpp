// The bridge's costs: building and writing the snapshot of a 32-item page
// against writing the same stored page with the JSON engine; and how long
// `execute` keeps the bridge mutex (its whole call with no window to emit
// to, so the decision and the snapshot build under the lock), p50/p99 over 10,000 actions, alone and while another thread
// applies 100 changes a second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bridge_rig.hpp"
#include "vpntolvek/json/record.hpp"

using namespace vpntolvek;
using namespace vpntolvek::bridge;

namespace {

BridgeState state_with_page() {
  BridgeState s;
  s.view.availability = DesktopAvailability::Connected;
  s.view.resource_management = true;
  s.page = testing::page(9, 32);
  for (auto& item : s.page->items) item.description = "A resource with a description";
  s.view.management_page = s.page;
  return s;
}

void BM_BuildAndWriteSnapshot(benchmark::State& st) {
  const BridgeState s = state_with_page();
  for (auto _ : st) {
    auto text = serialize(build_desktop_snapshot(s));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BuildAndWriteSnapshot);

void BM_WriteStoredPage(benchmark::State& st) {
  const BridgeState s = state_with_page();
  for (auto _ : st) {
    auto text = json::to_json(*s.page);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteStoredPage);

std::pair<double, double> execute_latency_us(bool contended) {
  testing::BridgeRig rig;
  // No windows and no event loop: what is measured is the work under the
  // mutex (the decision and the snapshot build), not the emission after it.
  rig.shell->labels.clear();
  rig.shell->loop_ended = true;
  rig.connect();
  auto p = testing::page(9, 32);
  rig.store(p);
  std::atomic<bool> done{false};
  std::thread changer;
  if (contended) {
    changer = std::thread([&] {
      for (std::uint64_t n = 1; !done; ++n) {
        rig.ipc->apply_event(dp::DesktopEvent{dp::DesktopEvent::StateChanged{std::nullopt, dp::ServiceAuthState{}}});
        rig.bridge->apply_ipc_state();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::vector<double> us;
  us.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    DesktopAction action;
    action.value = DesktopAction::SelectResource{p.items[static_cast<std::size_t>(i % 32)].resource_id};
    const auto start = std::chrono::steady_clock::now();
    auto r = rig.bridge->execute(action);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (contended && i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  if (changer.joinable()) changer.join();
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const auto alone = execute_latency_us(false);
  const auto contended = execute_latency_us(true);
  std::printf("execute (selectResource, 32-item page): alone p50 %.1f us p99 %.1f us; "
              "with 100 changes/s p50 %.1f us p99 %.1f us\n",
              alone.first, alone.second, contended.first, contended.second);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
