// The cost of the protected state files: sealing alone, and a whole durable
// write (temporary file, fsync, rename, directory fsync) and read, in a
// temporary system root.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "credentials/credential.hpp"
#include "credentials/protected_state.hpp"
#include "vpntolvek/base/base64url.hpp"
#include "vpntolvek/base/bytes.hpp"

namespace {

using namespace vpntolvek;
using namespace vpntolvek::credentials;
namespace fs = std::filesystem;

// Times the protected state at three levels: sealing and opening a blob, writing and reading one
// protected file, and saving and loading a credential through its store. Each benchmark first
// makes a Root, which empties a fixed folder and sets up an environment with the real file calls
// and a system root inside it; its destructor deletes the folder. The path is shared, so two must
// not be alive at once.
struct Root {
  Root() {
    path = fs::temp_directory_path() / "vt-credentials-bench";
    fs::remove_all(path);
    fs::create_directories(path);
    env = StateEnvironment{&platform::real_file_ops(), path / "sys"};
  }
  ~Root() { fs::remove_all(path); }
  fs::path path;
  StateEnvironment env;
};

void BM_ProtectUnprotect(benchmark::State& state) {
  Root root;
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto blob = protect_blob(root.env, std::nullopt, base::byte_span(plain));
    auto back = unprotect_blob(root.env, std::nullopt, *blob);
    benchmark::DoNotOptimize(back);
  }
  // Counts the plain bytes once per pass, though each is both sealed and opened.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ProtectUnprotect)->Arg(512)->Arg(65536);

void BM_DurableWriteThenRead(benchmark::State& state) {
  Root root;
  ProtectedStateConfig config;
  config.root = root.path / "data";
  // One limit for both the plain and the protected size; the 512-byte payload stays far below it.
  config.max_plaintext_bytes = config.max_protected_bytes = 65536;
  config.environment = root.env;
  const auto file = config.root / "state" / "bench.v1";
  const std::string plain(512, 'x');
  // Each pass uses the same path, so from the second on the write replaces an existing file.
  for (auto _ : state) {
    auto w = write_protected_state_file(config, file, "bench", base::byte_span(plain));
    auto r = read_protected_state_file(config, file);
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DurableWriteThenRead)->Unit(benchmark::kMillisecond);

void BM_CredentialSaveLoad(benchmark::State& state) {
  Root root;
  auto store = StandardCredentialStore::create(StatePaths::for_product_data_dir(root.path / "data"), root.env).value();
  AgentCredential c;
  c.agent_id = base::Uuid::random_v4();
  c.subject = StandardSubject{base::Uuid::random_v4()};
  c.endpoint_id = base::Uuid::random_v4();
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  c.refresh_token = base::SecretString(base::encode_base64url(raw));
  c.issued_at_unix_seconds = 1;
  c.expires_at_unix_seconds = 2;
  for (auto _ : state) {
    auto s = store->save(c);
    // Loads by the endpoint id just saved; the ids are made once, so each pass works on the same
    // credential.
    auto l = store->load(c.endpoint_id);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_CredentialSaveLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
