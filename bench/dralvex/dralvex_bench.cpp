// Hostile 64 KiB activation replies against a memchr scan of the same bytes:
// the screening and the fallback reader must stay linear. The intent store's
// compare-and-update against a bare write, fsync and rename of as many bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "dralvex/activation.hpp"
#include "dralvex/intent_store.hpp"
#include "vpntolvek/platform/file_ops.hpp"
#include "vpntolvek/platform/testing.hpp"

using namespace vpntolvek::dralvex;

namespace {

// Repeats the piece while another whole copy fits, so the result never exceeds the limit and may
// end a few bytes short of it.
std::string filled(const std::string& piece) {
  std::string out;
  while (out.size() + piece.size() <= kActivationPayloadLimit) out += piece;
  return out;
}

// Repeated openings without their endings are the worst case for a reader that searches to the end
// from each one. At 64 KiB, "<!--" occurs 16384 times, which would cost about 16384 * 65536 / 2 =
// 537 million steps instead of one pass.
std::string body(int which) {
  switch (which) {
    case 0: return filled("<!--");
    case 1: return filled("<hd ");
    case 2: return filled("<loginfo");
    case 3: {
      std::string s;
      for (int i = 0; i < 32; ++i) s += "<a>";
      // Each nesting level costs 7 bytes, 3 for "<a>" and 4 for "</a>", so 32 levels leave the
      // limit minus 224 for the text and the body fills the limit exactly.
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
// The range 0 to 4 selects the five shapes of body(), with 4 reaching its default branch. A new
// shape needs a wider range here and in the two benchmarks below.
BENCHMARK(BM_ParseHostile)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_FallbackHostile(benchmark::State& state) {
  const auto text = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = find_single_element_text(text, "HD");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FallbackHostile)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// The baseline visits every "<", so its cost also depends on the shape: shape 0 stops at every
// fourth byte, shape 3 at just 64 places.
void BM_MemchrScan(benchmark::State& state) {
  const auto text = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    // After a match on the last byte p equals end, and memchr over zero bytes returns null, which
    // ends the loop.
    while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++n;
      ++p;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_MemchrScan)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// Fixed values keep the record the same from run to run, and both file benchmarks below start from
// it.
vpntolvek::credentials::DralvexIntent bench_intent() {
  vpntolvek::credentials::DralvexIntent i;
  i.intent_id = *vpntolvek::base::parse_uuid("66666666-6666-4666-8666-666666666666");
  i.endpoint_id = *vpntolvek::base::parse_uuid("11111111-1111-4111-8111-111111111111");
  i.contract_id = 123;
  i.installation_code = -45;
  i.revision = 1;
  i.created_at_unix_seconds = 1767225600;
  i.updated_at_unix_seconds = 1767225600;
  i.poll = vpntolvek::credentials::WirePollMetadata{
      vpntolvek::credentials::CanonicalId{*vpntolvek::base::parse_uuid("99999999-9999-4999-8999-999999999999")},
      vpntolvek::base::SecretString(std::string(43, 'p')), 1767229200};
  return i;
}

void BM_IntentUpdate(benchmark::State& state) {
  vpntolvek::platform::testing::TempDir dir("vt-bench-intent");
  const auto paths = vpntolvek::credentials::StatePaths::for_product_data_dir(dir.path() / "data");
  auto store = DralvexIntentStore::create(
                   paths, vpntolvek::credentials::StateEnvironment{&vpntolvek::platform::real_file_ops(),
                                                                   dir.path() / "sys"})
                   .value();
  auto intent = bench_intent();
  for (auto _ : state) {
    // Raises the revision before each update, so the first one carries 2 and no two updates in a
    // run offer the same record.
    intent.revision += 1;
    auto r = store->update(intent);
    if (!r) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_IntentUpdate)->Unit(benchmark::kMicrosecond);

// The same bytes written the plainest durable way.
void BM_BareWriteSyncRename(benchmark::State& state) {
  vpntolvek::platform::testing::TempDir dir("vt-bench-bare");
  auto& ops = vpntolvek::platform::real_file_ops();
  // Serialized once outside the timed loop, so the loop measures file work alone.
  const auto bytes = std::string(vpntolvek::credentials::serialize_intent(bench_intent()).view());
  const auto folder = ops.open_at(vpntolvek::platform::kCurrentDirectory, dir.path().string(),
                                  vpntolvek::platform::OpenKind::Directory);
  if (!folder) {
    state.SkipWithError("no directory");
    return;
  }
  // The order makes the write durable: the file is synced before the rename, so the final name
  // does not point at unwritten data, and the folder sync then persists the rename itself.
  for (auto _ : state) {
    // Exclusive creation needs the temporary name to be free; the rename at the end of the
    // previous pass frees it.
    auto fd = ops.open_at(*folder, "intent.tmp", vpntolvek::platform::OpenKind::CreateExclusive, 0600);
    if (!fd) {
      state.SkipWithError("open failed");
      break;
    }
    (void)ops.write(*fd, bytes.data(), bytes.size());
    (void)ops.sync(*fd);
    ops.close(*fd);
    (void)ops.rename_at(*folder, "intent.tmp", *folder, "intent");
    (void)ops.sync(*folder);
  }
  ops.close(*folder);
}
BENCHMARK(BM_BareWriteSyncRename)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
