// A whole management snapshot through the coordinator: 32 pages of 32 items
// forwarded one after another, from the first page to the publication of the
// joined snapshot (its cache file written and synced on the way), against
// writing the same cache document through the protected files alone. Also
// what ten projection readers holding the value cost in resident memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "management_bench_item.hpp"
#include "resources/management_coordinator.hpp"
#include "resources/resource_stores.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace {

using namespace vpntolvek;
using namespace vpntolvek::resources;
using tunnel_protocol::TunnelMessage;
namespace fs = std::filesystem;

const base::Uuid kEndpoint = bench::id(0xe0), kAgent = bench::id(0xa0), kAccount = bench::id(0xac);
const base::Uuid kSession = bench::id(0x5e);

ResourceManagementIdentity identity() {
  return {standard_subject(kAccount), kEndpoint, kAgent, AuthSource::Standard};
}

// Page index holds items index * 32 to index * 32 + 31: page 2 carries 64 to 95 and page 31 ends
// at 1023, so no item number repeats across the 32 pages. The token is the same on all of them,
// and request_id must be that of the request being answered.
TunnelMessage page(const std::string& request_id, std::uint16_t index) {
  tunnel_protocol::ResourceManagementSnapshotPage p;
  p.snapshot_token = std::string(64, 'c');
  // The subject is built from the same ids as identity(), so the pages describe the account, agent
  // and endpoint the session was started with.
  p.subject = {tunnel_protocol::ResourceManagementSubjectKind::standard_account, kAccount.canonical(),
               kAgent.canonical(), kEndpoint.canonical()};
  p.create_action.allowed = true;
  for (std::uint16_t i = 0; i < 32; ++i) p.items.push_back(bench::item(static_cast<std::uint16_t>(index * 32 + i)));
  // Pages 0 to 30 name a next cursor. Page 31 leaves it unset, which marks the end of the
  // snapshot.
  if (index < 31) p.next_cursor = "cursor-" + std::to_string(index);
  p.generated_at = "2026-12-03T10:00:00Z";
  return TunnelMessage{TunnelMessage::ResourceManagementSnapshotPage{1, request_id, tunnel_protocol::Box(std::move(p))}};
}

// Gives a benchmark an empty directory tree and removes it again at scope end. Paths and
// environment both point below it, the data in one subdirectory and the state environment in
// another.
struct Root {
  Root() {
    path = fs::temp_directory_path() / "vt-management-bench";
    // Clears what an interrupted earlier run may have left, so old cache files are not picked up.
    fs::remove_all(path);
    fs::create_directories(path);
    env = credentials::StateEnvironment{&platform::real_file_ops(), path / "sys"};
  }
  ~Root() { fs::remove_all(path); }
  paths::ClientPaths paths() const { return paths::ClientPaths{path / "data"}; }
  fs::path path;
  credentials::StateEnvironment env;
};

// Sorts a copy, so the caller's samples keep their order. With 60 samples the index is 59.4 cut to
// 59, which is the largest sample; an empty vector gives 0.
double p99(const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(s.size() * 0.99))];
}

// Takes a pointer so the receiver stays with the caller, and one call after another can read from
// the same channel.
asio::awaitable<std::optional<TunnelMessage>> next_message(async::ChannelReceiver<TunnelMessage>* rx) {
  auto m = co_await rx->recv();
  co_return m;
}

// An iteration plays the remote side of one snapshot: it takes the coordinator's request, prepares
// 32 pages for that request id untimed, then forwards them in order while a separate clock
// measures the whole exchange.
void BM_SnapshotToPublication(benchmark::State& state) {
  Root root;
  async::Runtime runtime;
  auto store = std::shared_ptr<ResourceManagementStore>(
      open_resource_management_store(root.paths(), kEndpoint, root.env).value());
  auto [shutdown_tx, shutdown_rx] = async::Watch<bool>::create(false);
  ResourceManagementOptions options;
  options.log = [](std::string) {};
  auto started = start_resource_management(runtime, async::real_clock(), kEndpoint, store, shutdown_rx,
                                           std::nullopt, std::move(options))
                     .value();
  auto [out_tx, out_rx] = async::Channel<TunnelMessage>::create(256);
  auto ok = runtime.block_on(started.coordinator.session_started(
      SessionStart{identity(), kSession, out_tx, true, true, true}));
  if (!ok.is_value() || !ok.value()) state.SkipWithError("session refused");
  std::vector<TunnelMessage> pages;
  std::vector<double> samples;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    // Starting the session already leads to the first request, so a refresh is needed from the
    // second iteration on. Without it the receive below would have nothing to wait for.
    if (!first) runtime.block_on(started.coordinator.refresh());
    first = false;
    auto request = runtime.block_on(next_message(&out_rx)).value();
    // The id is read from the request because it is new to this side in every iteration; std::get
    // throws if another kind of message is next in the channel.
    const auto request_id = std::get<TunnelMessage::ResourceManagementSnapshotRequest>(request->value).request_id;
    pages.clear();
    // Built while the timer is paused, since filling 1024 items would otherwise count as
    // coordinator time.
    for (std::uint16_t i = 0; i < 32; ++i) pages.push_back(page(request_id, i));
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    for (std::uint16_t i = 0; i < 32; ++i) {
      // Waiting for the result before going on keeps the pages strictly one after another. The
      // page is moved out, which is why the vector is refilled in the next iteration.
      auto r = runtime.block_on(started.coordinator.forward(kSession, std::move(pages[i])));
      if (!r.is_value() || !r.value()) state.SkipWithError("page refused");
      // Takes the message that follows each of the first 31 pages. This keeps the pace in step
      // with the coordinator and leaves the channel empty, so the next iteration reads its own
      // first request and not an old one.
      if (i < 31) (void)runtime.block_on(next_message(&out_rx));
    }
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  state.counters["p99_ms"] = p99(samples);
  double total_ms = 0;
  // Sums the samples for the rate below: 60 samples make 1920 pages, and a total of 3000 ms would
  // give 640 pages per second. A total of zero reports 0 instead of dividing.
  for (double ms : samples) total_ms += ms;
  // Wall time: the work runs on the runtime's threads, not on this one.
  state.counters["pages_per_second"] = total_ms > 0 ? static_cast<double>(samples.size() * 32) / (total_ms / 1000) : 0;
  // The order matters: the signal lets the coordinator's task end, the join waits for it, and then
  // the runtime it runs on is shut down.
  shutdown_tx.send(true);
  (void)started.task.join_blocking();
  runtime.shutdown();
}
BENCHMARK(BM_SnapshotToPublication)->Unit(benchmark::kMillisecond)->Iterations(60);

// The same cache document, written through the protected files alone.
void BM_CacheDocumentThroughProtectedFiles(benchmark::State& state) {
  Root root;
  tunnel_protocol::ResourceManagementSnapshotPage p;
  p.snapshot_token = std::string(64, 'c');
  p.subject = {tunnel_protocol::ResourceManagementSubjectKind::standard_account, kAccount.canonical(),
               kAgent.canonical(), kEndpoint.canonical()};
  p.create_action.allowed = true;
  // 1024 items equal the 32 pages of 32 in the snapshot benchmark, so both deal with the same
  // amount of data.
  for (std::uint16_t i = 0; i < 1024; ++i) p.items.push_back(bench::item(i));
  p.generated_at = "2026-12-03T10:00:00Z";
  auto envelope = ResourceManagementCacheEnvelope::make(identity(), 1, 1'700'000'000, std::move(p)).value();
  credentials::ProtectedStateConfig config;
  config.root = root.paths().data_dir;
  // Label, limits, file name and temp tag are the management cache's own constants, so the write
  // goes through the protected files with the cache's settings.
  config.purpose_label = std::vector<std::uint8_t>(kManagementCacheLabel.begin(), kManagementCacheLabel.end());
  config.max_plaintext_bytes = kManagementPlaintextLimit;
  config.max_protected_bytes = kManagementProtectedLimit;
  config.environment = root.env;
  const auto file = root.paths().state_dir() / kManagementCacheFileName;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    // Encoding the document is inside the timed span, together with the protected write.
    auto doc = write_management_cache_document(envelope, kEndpoint).value();
    auto w = credentials::write_protected_state_file(config, file, kManagementCacheTempTag, base::byte_span(doc));
    benchmark::DoNotOptimize(w);
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  state.counters["p99_ms"] = p99(samples);
}
BENCHMARK(BM_CacheDocumentThroughProtectedFiles)->Unit(benchmark::kMillisecond)->Iterations(60);

// The second field of statm is the resident size in pages. With 4096-byte pages the factor is 4,
// so 1000 resident pages give 4000. If the file can't be read, both values stay 0 and so does the
// result.
long rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Ten readers each holding the published value of a 1024-item snapshot.
void BM_TenProjectionReaders(benchmark::State& state) {
  tunnel_protocol::ResourceManagementSnapshotPage p;
  for (std::uint16_t i = 0; i < 1024; ++i) p.items.push_back(bench::item(i));
  ManagementProjection view;
  view.page = std::make_shared<const tunnel_protocol::ResourceManagementSnapshotPage>(std::move(p));
  for (std::uint16_t i = 0; i < 256; ++i) view.pending_operations.push_back({bench::id(0x40, i), {}, std::nullopt});
  auto [tx, rx] = async::Watch<ManagementProjection>::create(std::move(view));
  long delta = 0;
  for (auto _ : state) {
    // Read after the snapshot and the watch exist, so the difference covers the readers and what
    // they hold, not the value itself.
    const long before = rss_kb();
    std::vector<async::WatchReceiver<ManagementProjection>> readers(10, rx);
    std::vector<ManagementProjection> held;
    // The held projections share the page through its shared_ptr, so the 1024 items are not
    // duplicated ten times.
    for (auto& r : readers) held.push_back(r.borrow());
    delta = rss_kb() - before;
    benchmark::DoNotOptimize(held);
  }
  state.counters["rss_delta_kb"] = static_cast<double>(delta);
}
// One iteration, because delta keeps the last round's figure and memory freed by an earlier round
// could be reused without showing up in it.
BENCHMARK(BM_TenProjectionReaders)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
