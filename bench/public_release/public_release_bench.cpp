// Bundle extraction throughput (one reused 64 KiB buffer, digest on the way)
// and signed-manifest verification cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bundle_builder.hpp"
#include "test_signing.hpp"
#include "vpntolvek/public_release/bundle.hpp"
#include "vpntolvek/public_release/manifest.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = vpntolvek::public_release;

// The bundle is built and written once before the loop, so an iteration reads the same file and
// extracts it into the same out directory. The argument is the payload size, here 1 MiB and 64
// MiB.
void BM_ExtractBundle(benchmark::State& state) {
  const auto dir = fs::temp_directory_path() / "vt-bench-bundle";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  {
    // The stream is a temporary that dies at the end of this statement, which flushes and closes
    // the file before the loop reads it.
    std::ofstream(dir / "bundle.bin", std::ios::binary) << pr::testing::make_bundle({{"vpntolvek", content}}, "vpntolvek");
  }
  for (auto _ : state) {
    auto r = pr::extract_update_bundle(dir / "bundle.bin", dir / "out");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  // Counts payload bytes, not the size of the bundle file: 10 iterations at 1 MiB report 10 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_ExtractBundle)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_ParseSignedManifest(benchmark::State& state) {
  const pr::testing::TestSigningKey key;
  const std::string sha(64, 'a');
  const std::string payload =
      R"({"schema_version":1,"component":"public-client","platform":"linux","channel":"stable","release_id":"1.4.0","version":"1.4.0","published_at_utc":"t","artifact":{"file_name":"a","url":"https://releases.example/a","sha256":")" +
      sha + R"(","size_bytes":10}})";
  // Signing happens here, outside the loop, so the timed part is the parse and check of a ready
  // envelope.
  const auto envelope = pr::testing::signed_envelope(key, payload);
  const auto public_key = key.public_key_b64();
  for (auto _ : state) {
    auto r = pr::parse_signed_manifest(envelope, {public_key, false, 1 << 30});
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseSignedManifest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
