// Reading and writing a management cache document of 1024 items (the most
// the cache holds), every optional record present: the strict reader alone,
// the reader with the record engine and the envelope rules, and the writer.
#include <benchmark/benchmark.h>

#include <string>

#include "management_bench_item.hpp"
#include "resources/management_cache_document.hpp"
#include "vpntolvek/json/reader.hpp"

namespace {

using namespace vpntolvek;
using namespace vpntolvek::tunnel_protocol;
using vpntolvek::bench::id;
using vpntolvek::bench::item;

// The page's subject and the identity are built from the same account, agent and endpoint ids.
// Keep them in step when changing one, since make receives both.
resources::ResourceManagementCacheEnvelope envelope() {
  const base::Uuid endpoint = id(0xe0), agent = id(0xa0), account = id(0xac);
  ResourceManagementSnapshotPage page;
  page.snapshot_token = std::string(64, 'c');
  page.subject = {ResourceManagementSubjectKind::standard_account, account.canonical(), agent.canonical(),
                  endpoint.canonical()};
  page.create_action.allowed = true;
  // The indexes run from 0 to 1023, so each item has its own ids, name and host.
  for (std::uint16_t i = 0; i < 1024; ++i) page.items.push_back(item(i));
  page.generated_at = "2026-12-03T10:00:00Z";
  resources::ResourceManagementIdentity who{resources::standard_subject(account), endpoint, agent,
                                            resources::AuthSource::Standard};
  return resources::ResourceManagementCacheEnvelope::make(who, 1, 1'700'000'000, std::move(page)).value();
}

// Built on the first call and then shared by reference, so the benchmarks work on one envelope and
// pay for building it once.
const resources::ResourceManagementCacheEnvelope& fixture() {
  static const auto e = envelope();
  return e;
}

// The text comes from the writer itself, for the envelope's own endpoint id; the read benchmark
// has to pass that same id.
const std::string& document() {
  static const std::string doc = resources::write_management_cache_document(fixture(), fixture().endpoint_id).value();
  return doc;
}

// The document is fetched before the loop, so its one-time construction stays out of the timing.
// DoNotOptimize keeps the compiler from dropping a parse whose result is not used.
void BM_ParseTree(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto tree = json::parse(doc);
    benchmark::DoNotOptimize(tree);
  }
  // Bytes are counted over all iterations: 100 passes over a 2,000,000-byte document count as
  // 200,000,000, from which the library works out the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["document_bytes"] = static_cast<double>(doc.size());
}

void BM_ReadCacheDocument(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto e = resources::read_management_cache_document(doc, fixture().endpoint_id);
    // A refusal is reported as an error, so that an early exit from the reader can't pass for a
    // fast read.
    if (!e) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_WriteCacheDocument(benchmark::State& state) {
  const auto& e = fixture();
  for (auto _ : state) {
    auto doc = resources::write_management_cache_document(e, e.endpoint_id);
    benchmark::DoNotOptimize(doc);
  }
  // Here document() only supplies the length, and it is called after the loop so that its own
  // first write is not timed. It is written from the same envelope and endpoint id as in the loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

BENCHMARK(BM_ParseTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCacheDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCacheDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
