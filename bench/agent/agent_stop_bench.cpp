// The stop path in process: a standard client assembled in a temporary
// system root, signed out, running its six tasks; measured is the time from
// the shutdown request until run_standard_client returns.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "runtime/standard_client.hpp"
#include "vpntolvek/platform/directory.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace {

using namespace vpntolvek;

void BM_StopUntilReturn(benchmark::State& state) {
  platform::testing::TempDir temp("vt-agent-stop-bench");
  const auto root = temp.path() / "root";
  ::setenv("VPNTOLVEK_SYSTEM_ROOT", root.c_str(), 1);
  (void)platform::create_directory_tree(root / "run");
  (void)platform::create_directory_tree(root / "var/lib");
  async::Runtime runtime;
  const auto env = runtime::AssemblyEnvironment::system(true);
  for (auto _ : state) {
    state.PauseTiming();
    auto config = runtime::ClientConfig::from_env().value();
    auto [tx, rx] = async::Watch<bool>::create(false);
    auto client = runtime.block_on(runtime::initialize_standard_client(runtime, std::move(config), rx, env)).value();
    if (!client) {
      state.SkipWithError(client.error().message().c_str());
      break;
    }
    auto running = runtime.spawn(runtime::run_standard_client(runtime, std::move(*client), rx, env));
    state.ResumeTiming();
    tx.send(true);
    auto ended = running.join_blocking();
    benchmark::DoNotOptimize(ended);
  }
  ::unsetenv("VPNTOLVEK_SYSTEM_ROOT");
}
BENCHMARK(BM_StopUntilReturn)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
