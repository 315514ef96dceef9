// bench_update_download [rounds]: a 100 MiB release bundle over loopback
// HTTPS (the scripted release server, test-CA certificate), downloaded by
// the update module (HTTP release fetcher, running SHA-256, partial file,
// flush and promotion) against the bare HTTP client reading the same body
// into a sink that drops it, alternating in one run. Then the peak resident
// memory of a download process for a 10 MiB and a 100 MiB body, each
// measured in a child of its own.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_ca.hpp"
#include "update/http_release_fetcher.hpp"
#include "update/updater.hpp"
#include "vpntolvek/async/async.hpp"
#include "vpntolvek/base/hex.hpp"
#include "vpntolvek/net/http_client.hpp"
#include "vpntolvek/platform/test_process.hpp"
#include "vpntolvek/platform/testing.hpp"
#include "build_paths.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vpntolvek;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kMiB = 1024 * 1024;

// The fixed seed gives the same bytes on every run. Only whole 8-byte words are filled: for n = 12
// the last 4 bytes would stay zero, while the size used here is a multiple of 8.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

update::UpdateSettings settings_for(std::uint64_t size) {
  update::UpdateSettings s;
  s.download_timeout = 600s;
  // The limit equals the body's exact size, so the bundle only just fits.
  s.max_artifact_bytes = size;
  return s;
}

// The update module's download of `url` into `data`.
bool our_download(const std::string& url, std::uint64_t size, const std::string& sha, const fs::path& data) {
  // The fetcher and the runtime are built anew on each call, so the timed rounds include their
  // setup. The bare client and its runtime are created once, before the rounds.
  update::HttpReleaseFetcher fetcher(async::real_clock());
  async::Runtime runtime;
  const public_release::UpdateArtifact artifact{"bundle.bin", url, sha, size};
  auto got = runtime.block_on(
      update::download_update_artifact(settings_for(size), update::StorePaths{data}, "1.3.0", artifact, &fetcher));
  // There are two layers to check, in this order: whether the task completed at all, and then
  // whether the download it ran succeeded.
  if (!got.is_value() || !got.value()) {
    std::fprintf(stderr, "download failed: %s\n",
                 got.is_value() ? got.value().error().message().c_str() : "task did not complete");
    return false;
  }
  return true;
}

// Returns the number of body bytes, or -1 when the request or the read fails; the caller compares
// it with the expected size. The URL is taken by value so that the coroutine frame owns it across
// suspensions.
boost::asio::awaitable<std::int64_t> bare_read(const net::HttpClient* client, std::string url) {
  // The parameter does not hide the namespace here: name lookup before "::" ignores variables.
  auto response = co_await client->send(net::HttpRequest("GET", url::Url::parse(url).value()));
  if (!response) co_return -1;
  std::int64_t count = 0;
  // Capturing count by reference is sound because the coroutine frame holds it until the read has
  // been awaited.
  std::function<bool(std::span<const std::uint8_t>)> drop = [&count](std::span<const std::uint8_t> chunk) {
    count += static_cast<std::int64_t>(chunk.size());
    return true;
  };
  auto read = co_await response->read_body_chunks(std::move(drop));
  co_return read ? count : -1;
}

// VmHWM of this process, in KiB.
long peak_rss_kib() {
  // VmHWM is the highest resident size the process has reached and does not fall when memory is
  // freed, so one process can measure only one body.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Arguments after "--child" are the URL, the size, the SHA-256 and the data directory. The parent
// parses standard output as a bare number, so nothing else may be printed there; diagnostics go to
// stderr.
int child(char** argv) {
  const std::string url = argv[2];
  const auto size = std::stoull(argv[3]);
  if (!our_download(url, size, argv[4], argv[5])) return 1;
  std::printf("%ld\n", peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the bodies are generated: a child that built them would have over 100 MiB in
  // its peak before downloading anything.
  if (argc == 6 && std::string(argv[1]) == "--child") return child(argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;

  platform::testing::TempDir dir("vt-bench-download");
  auto ca = testing::TestCa::open(dir.path()).value();
  auto cert = ca.issue("releases", testing::TestCa::loopback()).value();
  ::setenv("SSL_CERT_FILE", ca.root_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");

  const auto big = random_bytes(100 * kMiB);
  const auto small = big.substr(0, 10 * kMiB);
  const auto big_file = dir.path() / "100.bin";
  const auto small_file = dir.path() / "10.bin";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server is started.
  std::ofstream(big_file, std::ios::binary) << big;
  std::ofstream(small_file, std::ios::binary) << small;
  const auto big_sha = base::sha256_hex(big);
  const auto small_sha = base::sha256_hex(small);

  // The raw string pieces break off inside the JSON quotes and the paths are inserted unescaped,
  // so they must contain no quote or backslash.
  const auto script = dir.path() / "server.json";
  std::ofstream(script) << R"({"tls": {"cert": ")" << cert.cert.string() << R"(", "key": ")" << cert.key.string()
                        << R"("}, "routes": {"/100.bin": {"file": ")" << big_file.string()
                        << R"(", "chunk_size": 262144}, "/10.bin": {"file": ")" << small_file.string()
                        << R"(", "chunk_size": 262144}}})";
  platform::testing::BackgroundProgram server(VT_PYTHON, {VT_PEERS_DIR + "/http_peer.py", script.string()});
  const auto port = server.read_line();
  if (!port) return 1;
  const std::string base = "https://127.0.0.1:" + *port;

  net::HttpClientOptions options;
  options.timeout = 600s;
  auto client = net::HttpClient::create(options, async::real_clock()).value();
  async::Runtime runtime;

  // Rounds alternate the two, so a busy machine weighs on both alike.
  double bare_best = 1e9, ours_best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    const auto n = runtime.block_on(bare_read(&client, base + "/100.bin")).value();
    const double bare = Seconds(std::chrono::steady_clock::now() - t0).count();
    // A short or failed read would make the bare client look faster than it is, so the whole run
    // stops.
    if (n != static_cast<std::int64_t>(big.size())) return 1;
    // A new directory per round, so nothing stored by an earlier download can shorten this one. It
    // is removed only after the time has been taken.
    const auto data = dir.path() / ("data" + std::to_string(round));
    t0 = std::chrono::steady_clock::now();
    if (!our_download(base + "/100.bin", big.size(), big_sha, data)) return 1;
    const double ours = Seconds(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(data);
    std::printf("round %d: bare client %.0f MiB/s, update download %.0f MiB/s\n", round, 100 / bare, 100 / ours);
    bare_best = std::min(bare_best, bare);
    ours_best = std::min(ours_best, ours);
  }
  // The fastest round of each side counts. The ratio divides times, which equals download speed
  // over bare speed: 0.40 s bare and 0.50 s for the download are 250 and 200 MiB/s, a ratio of
  // 0.80.
  std::printf("100 MiB over loopback TLS, best of %d: bare %.0f MiB/s, download %.0f MiB/s, ratio %.2f (goal >= 0.7)\n",
              rounds, 100 / bare_best, 100 / ours_best, bare_best / ours_best);

  long peaks[2] = {0, 0};
  const std::pair<std::string, std::pair<std::size_t, std::string>> bodies[2] = {
      {"/10.bin", {small.size(), small_sha}}, {"/100.bin", {big.size(), big_sha}}};
  for (int i = 0; i < 2; ++i) {
    const auto data = dir.path() / ("rss" + std::to_string(i));
    // Runs this same program again in child mode. The parent still holds both bodies in memory, so
    // its own peak would say nothing about the download.
    auto r = platform::testing::run_program(
        argv[0], {"--child", base + bodies[i].first, std::to_string(bodies[i].second.first), bodies[i].second.second,
                  data.string()},
        std::nullopt, {}, 600s);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "child failed: %s\n", r.err.c_str());
      return 1;
    }
    peaks[i] = std::atol(r.out.c_str());
  }
  // The bodies differ by 90 MiB, or 92160 KiB, so a download that kept the whole body in memory
  // would miss the goal by far.
  std::printf("peak RSS: 10 MiB body %ld KiB, 100 MiB body %ld KiB, difference %ld KiB (goal <= 4096)\n", peaks[0],
              peaks[1], peaks[1] - peaks[0]);
  return 0;
}
