// How long parsing and joining the URLs the agent handles takes.
#include <benchmark/benchmark.h>

#include <string_view>

#include "vpntolvek/url/url.hpp"

namespace {

using vpntolvek::url::Url;

void BM_ParseEndpoint(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse("https://auth.vpntolvek.invalid/oauth/token");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseEndpoint);

void BM_ParseEverything(benchmark::State& state) {
  constexpr std::string_view input =
      "HTTPS://user:p%40ss@0x7f.1:8443/a/./b/../c/%2e%2E/d%20e?q=\xC3\xA4 x&y=1#frag ment";
  for (auto _ : state) {
    auto url = Url::parse(input);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseEverything);

void BM_ParseIpv6(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse("wss://[2001:db8::ff00:42:8329]:9443/tunnel");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseIpv6);

// A host that goes through IDNA (mapping, NFC, Punycode) ...
void BM_ParseIdnaHost(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse("https://B\xC3\x9C" "CHER.example/tunnel");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseIdnaHost);

// ... an ACE host that IDNA decodes and checks, and one ICU's Bidi check refuses
// and the URL rule accepts.
void BM_ParseAceHost(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse("https://xn--bcher-kva.example/tunnel");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseAceHost);

void BM_ParseBidiHost(benchmark::State& state) {
  for (auto _ : state) {
    auto url = Url::parse("https://a\xD7\x90.com/tunnel");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseBidiHost);

void BM_JoinRelative(benchmark::State& state) {
  const Url base = Url::parse("https://releases.vpntolvek.invalid/current/manifest.json").value();
  for (auto _ : state) {
    auto url = base.join("../bundles/r-42/bundle.zip?sig=abc");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_JoinRelative);

}  // namespace

BENCHMARK_MAIN();
