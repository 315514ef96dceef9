// Cost of one client log line: the redaction alone, and a whole append
// (folder check, open, size test, write, close) to a file in a temp folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client_log/client_log.hpp"

namespace {

const std::string kMessage =
    "transport_transition component=public_client agent_id=6f1c2b8e-2f7d-4a53-9a0e-0c7d8f9b1a2c "
    "transport_status=reconnecting error_category=network cap_ms=1500 user=alice@example.com";

void BM_Redact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vpntolvek::client_log::redact(kMessage));
}
BENCHMARK(BM_Redact);

void BM_AppendLine(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-log-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  std::uint64_t ms = 1;
  for (auto _ : state) {
    auto r = vpntolvek::client_log::append_line(dir, kMessage, ms++);
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendLine);

}  // namespace

BENCHMARK_MAIN();
