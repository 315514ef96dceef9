// Throughput of stream_data through the codec, and the cost of a hostile
// payload: time and peak heap of decoding 1 MiB of nested arrays.
//
// The heap is measured by counting every operator new of the process.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "vpntolvek/tunnel_protocol/codec.hpp"
#include "vpntolvek/tunnel_protocol/msgpack.hpp"

namespace {

std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};
std::atomic<std::size_t> allocations{0};

struct alignas(std::max_align_t) Header {
  std::size_t size;
};

void* counted_alloc(std::size_t size) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) throw std::bad_alloc();
  h->size = size;
  const std::size_t now = heap_now.fetch_add(size) + size;
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  allocations.fetch_add(1);
  return h + 1;
}

void counted_free(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  heap_now.fetch_sub(h->size);
  std::free(h);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace vpntolvek::tunnel_protocol;

constexpr std::size_t limit = hard_payload_limit;

// The largest stream_data that fits the 1 MiB payload limit.
constexpr std::size_t largest_data = hard_payload_limit - 32;

TunnelMessage stream_data(std::size_t n) {
  return TunnelMessage{TunnelMessage::StreamData{1, 7, StreamBytes(n, 0x5a)}};
}

void BM_EncodeStreamData(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const TunnelMessage message = stream_data(n);
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = allocations.load();
    auto bytes = encode_tunnel_message(message, limit);
    allocs = allocations.load() - before;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["allocations"] = static_cast<double>(allocs);
}

void BM_DecodeStreamData(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto payload = encode_tunnel_message(stream_data(n), limit).value();
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = allocations.load();
    auto message = decode_tunnel_message(payload.bytes(), limit, true);
    allocs = allocations.load() - before;
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["allocations"] = static_cast<double>(allocs);
}

// 1 MiB that passes the pre-check with the most values it can hold: 256
// arrays of 255 arrays of 15 nils (one value per byte). Reading it fails
// (no kind tag), after the whole tree was built.
std::vector<std::uint8_t> hostile_nested() {
  std::vector<std::uint8_t> p;
  p.reserve(limit);
  p.insert(p.end(), {0xdc, 0x01, 0x00});
  for (int i = 0; i < 256; ++i) {
    p.insert(p.end(), {0xdc, 0x00, 0xff});
    for (int j = 0; j < 255; ++j) {
      p.push_back(0x9f);
      p.insert(p.end(), 15, 0xc0);
    }
  }
  return p;
}

void BM_DecodeHostileNested(benchmark::State& state) {
  const auto payload = hostile_nested();
  std::size_t peak = 0;
  for (auto _ : state) {
    heap_peak.store(heap_now.load());
    const std::size_t base = heap_now.load();
    auto message = decode_tunnel_message(payload, limit, true);
    peak = heap_peak.load() - base;
    benchmark::DoNotOptimize(message);
    if (message) state.SkipWithError("the hostile payload decoded");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
}

void BM_DecodeHugeDeclaredArray(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = {0xdd, 0xff, 0xff, 0xff, 0xff};
  for (auto _ : state) {
    auto message = decode_tunnel_message(payload, limit, true);
    benchmark::DoNotOptimize(message);
  }
}

// A message built from 8-byte writes (a record of many small fields): the
// time must stay linear in the size.
void BM_SmallWrites(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    vpntolvek::tunnel_protocol::BoundedTunnelWriter w(0, size);
    for (std::size_t i = 0; i < size / 8; ++i) benchmark::DoNotOptimize(w.write(eight));
    benchmark::DoNotOptimize(w.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_EncodeStreamData)->Arg(64 * 1024)->Arg(largest_data)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeStreamData)->Arg(64 * 1024)->Arg(largest_data)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeHostileNested)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHugeDeclaredArray);
BENCHMARK(BM_SmallWrites)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)->Arg(4 * 1024 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
