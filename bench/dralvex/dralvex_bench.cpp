// Hostile 64 KiB activation replies against a memchr scan of the same bytes:
// the screening and the fallback reader must stay linear.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "dralvex/activation.hpp"

using namespace vpntolvek::dralvex;

namespace {

std::string filled(const std::string& piece) {
  std::string out;
  while (out.size() + piece.size() <= kActivationPayloadLimit) out += piece;
  return out;
}

std::string body(int which) {
  switch (which) {
    case 0: return filled("<!--");
    case 1: return filled("<hd ");
    case 2: return filled("<loginfo");
    case 3: {
      std::string s;
      for (int i = 0; i < 32; ++i) s += "<a>";
      s += filled("x").substr(0, kActivationPayloadLimit - 32 * 7);
      for (int i = 0; i < 32; ++i) s += "</a>";
      return s;
    }
    default: return filled("<cod_contrato <hd>");
  }
}

void BM_ParseHostile(benchmark::State& state) {
  const auto text = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = parse_local_activation(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseHostile)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_FallbackHostile(benchmark::State& state) {
  const auto text = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = find_single_element_text(text, "HD");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FallbackHostile)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_MemchrScan(benchmark::State& state) {
  const auto text = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++n;
      ++p;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_MemchrScan)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
