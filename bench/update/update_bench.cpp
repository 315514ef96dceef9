// The apply step (hash, extraction, flush) and the start-up repair that
// finds nothing, on a 100 MiB release, each beside the same work done by
// sha256sum and cp.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "bundle_builder.hpp"
#include "test_signing.hpp"
#include "update/artifact_repair.hpp"
#include "update/release_store.hpp"
#include "update/update_apply.hpp"
#include "vpntolvek/async/runtime.hpp"
#include "vpntolvek/platform/testing.hpp"

namespace {
namespace fs = std::filesystem;
using namespace vpntolvek;

constexpr std::size_t kReleaseBytes = 100u * 1024 * 1024;

void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class NoFetcher final : public update::ReleaseFetcher {
 public:
  boost::asio::awaitable<std::expected<void, update::FetchFailure>> get(update::FetchRequest, update::FetchSink*) override {
    co_return std::unexpected(update::FetchFailure{update::FetchFailureKind::transport, base::Error("no network")});
  }
};

// One product data directory with an active 100 MiB release and its download.
struct Release {
  platform::testing::TempDir dir{"vt-bench-update"};
  update::StorePaths paths{dir.path() / "data"};
  update::UpdateSettings settings;
  update::DownloadedUpdate download;
  public_release::testing::TestSigningKey key;
  fs::path bundle_path;

  Release() {
    std::string big(kReleaseBytes, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
      const auto v = rng();
      std::memcpy(big.data() + i, &v, 8);
    }
    const std::vector<public_release::testing::BundleEntry> entries{{"bin/installer", "#!/bin/sh\n"},
                                                                    {"lib/payload.bin", big}};
    const auto bundle = public_release::testing::bundle_bytes(
        public_release::testing::bundle_manifest_json(entries, "bin/installer", "1.3.0", "1.3.0"),
        "#!/bin/sh\n" + big);
    (void)update::ensure_release_layout(paths);
    bundle_path = paths.downloads() / "1.3.0/bundle.bin";
    spit(bundle_path, bundle);
    spit(paths.releases() / "1.3.0/bin/installer", "#!/bin/sh\n");
    spit(paths.releases() / "1.3.0/lib/payload.bin", big);
    (void)update::switch_current_junction(paths, paths.releases() / "1.3.0");
    (void)update::write_active_release_record(paths, *update::new_release_record(paths, "1.3.0", "vpntolvek", false));
    const auto payload = fmt::format(
        R"({{"schema_version":1,"component":"public-client","platform":"linux","channel":"stable","release_id":"1.3.0",)"
        R"("version":"1.3.0","published_at_utc":"2026-12-01T00:00:00Z","artifact":{{"file_name":"vpntolvek","url":"https://r.example/a","sha256":"{}","size_bytes":1}},)"
        R"("bundle":{{"file_name":"bundle.bin","url":"https://r.example/b","sha256":"{}","size_bytes":{}}}}})",
        std::string(64, 'a'), base::sha256_hex(bundle), bundle.size());
    spit(paths.downloads() / "1.3.0/manifest.json", public_release::testing::signed_envelope(key, payload));
    settings.public_key_b64 = key.public_key_b64();
    settings.channel = "stable";
    settings.client_version = "1.1.0";
    settings.max_artifact_bytes = 200u * 1024 * 1024;
    download.payload.release_id = "1.3.0";
    download.payload.version = "1.3.0";
    download.payload.bundle =
        public_release::UpdateArtifact{"bundle.bin", "https://r.example/b", base::sha256_hex(bundle), bundle.size()};
    download.manifest_path = paths.downloads() / "1.3.0/manifest.json";
    download.bundle_path = bundle_path;
  }
};

Release& release() {
  static Release r;
  return r;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_ApplyStep(benchmark::State& state) {
  auto& r = release();
  auto guard = update::acquire_update_lock(r.paths.update_lock(), update::UpdateLockFile{1, "1.3.0", "1.3.0", 1},
                                           base::real_clock());
  if (!guard) std::abort();
  for (auto _ : state) {
    auto applied = update::apply_downloaded_bundle(r.paths, *guard, r.download, false);
    if (!applied) state.SkipWithError(applied.error().message().c_str());
  }
  (void)update::release_update_lock(std::move(*guard));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReleaseBytes));
}

void BM_Sha256sumPlusCopy(benchmark::State& state) {
  auto& r = release();
  const auto copy = r.dir.path() / "copy.bin";
  for (auto _ : state) {
    run(fmt::format("sha256sum '{}' > /dev/null && cp '{}' '{}'", r.bundle_path.string(), r.bundle_path.string(),
                    copy.string()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReleaseBytes));
}

void BM_RepairFindingNothing(benchmark::State& state) {
  auto& r = release();
  NoFetcher fetcher;
  async::Runtime runtime;
  for (auto _ : state) {
    auto restored = runtime.block_on(update::repair_active_release_artifacts(r.settings, r.paths, &fetcher));
    if (!restored.value() || !restored.value()->empty()) state.SkipWithError("repair restored or failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReleaseBytes));
}

void BM_Sha256sumBundleAndTree(benchmark::State& state) {
  auto& r = release();
  const auto tree = r.paths.releases() / "1.3.0";
  for (auto _ : state) {
    run(fmt::format("sha256sum '{}' '{}/bin/installer' '{}/lib/payload.bin' > /dev/null", r.bundle_path.string(),
                    tree.string(), tree.string()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReleaseBytes));
}

BENCHMARK(BM_ApplyStep)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256sumPlusCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RepairFindingNothing)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256sumBundleAndTree)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
